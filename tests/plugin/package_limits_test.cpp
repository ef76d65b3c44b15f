// The package limits: the plug-in library's save refuses exactly the packages the reader
// refuses, and packages with 64-bit (zip64) records, ours or another writer's, read back.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// A session of five entries of different sizes: the manifest, the geometry of one node,
// two texture files and the thumbnail.
OrvexSession SampleSession(const ScratchDir& dir) {
    WriteFile(dir / "a.png", std::string(3000, 'a'));
    WriteFile(dir / "b.png", std::string(100, 'b'));
    WriteFile(dir / "icon.png", std::string(40, 'i'));
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    for (const auto& [name, file] : {std::pair{u"A", "a.png"}, std::pair{u"B", "b.png"}}) {
        ZizodOddMaterial(s, name);
        OrvexSetMaterialStringProperty(s, name, u"diffuse_map", U16((dir / file).string()).c_str());
    }
    const Matrix m = Translation(1, 2, 3);
    OrvexBeginNode(s, u"/root/n", m.data(), u"n");
    std::vector<float> positions(100 * 9), uvs(100 * 6);
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = float(i % 23) * 0.25f;
    MaxAddTriangles(s, u"A", 100, positions.data(), nullptr, uvs.data(), 0);
    OrvexEndNode(s);
    OrvexSetThumbnailPath(s, U16((dir / "icon.png").string()).c_str());
    return s;
}

bool Save(const ScratchDir& dir, const fs::path& file) {
    OrvexSession s = SampleSession(dir);
    const bool saved = OrvexSaveRawToZizodo(s, U16(file.string()).c_str());
    DestroySession(s);
    return saved;
}

bool Readable(const fs::path& file) {
    try {
        ReadPackage(file.string());
        return true;
    } catch (const PackageError&) {
        return false;
    }
}

void ExpectSameScene(const Package& a, const Package& b) {
    EXPECT_EQ(a.scene.nodes, b.scene.nodes);
    EXPECT_EQ(a.scene.materials, b.scene.materials);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.thumbnailEntry, b.thumbnailEntry);
}

class PackageLimitsTest : public PluginTest {};

// For each limit, an archive just under it, at it and just over it (the limit set one
// above, at and one below what the sample holds): the save succeeds exactly when the
// reader takes the same package, and a refused save leaves nothing in the folder.
TEST_F(PackageLimitsTest, SaveRefusesExactlyWhatTheReaderRefuses) {
    ScratchDir dir;
    const fs::path reference = dir / "reference.zizodo";
    ASSERT_TRUE(Save(dir, reference));
    // What the sample holds, as libarchive reads it.
    uint64_t largest = 0, total = 0, count = 0;
    for (const auto& [name, bytes] : ReadZip(reference)) {
        largest = std::max<uint64_t>(largest, bytes.size());
        total += bytes.size();
        ++count;
    }
    ASSERT_EQ(count, 5u);

    struct Case {
        const char* limit;
        uint64_t PackageLimits::*field;
        uint64_t held;
    };
    const Case cases[] = {{"entry bytes", &PackageLimits::maxEntryBytes, largest},
                          {"archive bytes", &PackageLimits::maxArchiveBytes, total},
                          {"entries", &PackageLimits::maxEntries, count}};
    for (const Case& c : cases) {
        for (const int delta : {+1, 0, -1}) {
            SCOPED_TRACE(std::string(c.limit) + " limit " + std::to_string(delta) + " from what the package holds");
            PackageLimits limits;
            limits.*c.field = c.held + delta;
            LimitsScope scope(limits);
            const bool fits = delta >= 0;
            const fs::path target = dir / "case.zizodo";
            fs::remove(target);
            const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
            EXPECT_EQ(Save(dir, target), fits);
            EXPECT_EQ(Readable(reference), fits);
            EXPECT_EQ(fs::exists(target), fits);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before + (fits ? 1 : 0));
        }
    }
}

// Zip64 records on every entry, however small: Python's zipfile finds them on every
// central and local header and the zip64 end record, and our reader reads the same scene.
TEST_F(PackageLimitsTest, PackageWithZip64RecordsReadsBack) {
    ScratchDir dir;
    const fs::path plain = dir / "plain.zizodo", wide = dir / "wide.zizodo";
    ASSERT_TRUE(Save(dir, plain));
    {
        PackageLimits limits;
        limits.zip64Always = true;
        LimitsScope scope(limits);
        ASSERT_TRUE(Save(dir, wide));
    }
    const auto report = nlohmann::json::parse(Zip64Report(wide));
    EXPECT_EQ(report, nlohmann::json::parse(
                          R"({"bad": null, "entries": 5, "central64": true, "local64": true, "without64": [], "end64": true})"));
    EXPECT_FALSE(nlohmann::json::parse(Zip64Report(plain))["central64"]) << "only where asked for";
    ExpectSameScene(ReadPackage(wide.string()), ReadPackage(plain.string()));
}

// An archive another writer (Python's zipfile) made with zip64 records: more than 65 535
// entries, so the count is in the zip64 end record only, and a part whose entries carry
// zip64 local headers.
TEST_F(PackageLimitsTest, ContainerOfAnotherWriterWithZip64RecordsReadsBack) {
    ScratchDir dir;
    const fs::path part = dir / "part.zizodo", container = dir / "container.zizodo";
    ASSERT_TRUE(Save(dir, part));
    WriteFile(dir / "make.py", R"(
import io, sys, zipfile
part = zipfile.ZipFile(sys.argv[1])
buffer = io.BytesIO()  # written in memory: a file takes a seek per entry
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('groupinfo.json', '{"groups": []}')
    for name in part.namelist():
        with z.open('_0/' + name, 'w', force_zip64=True) as out:
            out.write(part.read(name))
    for i in range(70000):  # loose files beside the part: a folder would be a part
        z.writestr('pad%05d' % i, b'', compress_type=zipfile.ZIP_STORED)
open(sys.argv[2], 'wb').write(buffer.getvalue())
)");
    CommandResult python = RunCommand("python3 " + Quote(dir / "make.py") + " " + Quote(part) + " " + Quote(container));
    ASSERT_EQ(python.status, 0) << python.output;
    const auto report = nlohmann::json::parse(Zip64Report(container));
    EXPECT_TRUE(report["end64"]);
    EXPECT_TRUE(report["bad"].is_null());

    const Container read = ReadContainer(container.string());
    EXPECT_EQ(read.groupInfo, R"({"groups": []})");
    ASSERT_EQ(read.parts.size(), 1u);
    EXPECT_EQ(read.parts[0].folder, "_0");
    ExpectSameScene(read.parts[0].package, ReadPackage(part.string()));
    {
        // The count the zip64 end record holds is the one the limit is held to, from the
        // headers alone.
        PackageLimits limits;
        limits.maxEntries = 70000;
        LimitsScope scope(limits);
        EXPECT_THROW(IsContainer(container.string()), PackageError);
    }
}

}  // namespace
