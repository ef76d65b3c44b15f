// The reader of packages and of the multi-part container: what it reads back, and what
// it refuses.
#include <nlohmann/json.hpp>

#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

const float kTriangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const float kUv[6] = {0, 0, 1, 0, 0, 1};

// A small package saved through the C functions: one material, one node of `triangles`
// triangles, one duplicate.
void SavePart(const fs::path& file, const char16_t* material, int triangles, float x) {
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, material);
    const Matrix m = Translation(x, 0, 0);
    OrvexBeginNodeHint(s, u"/mesh", m.data(), static_cast<uint32_t>(triangles), u"/mesh", true);
    for (int i = 0; i < triangles; ++i) MaxAddTriangles(s, material, 1, kTriangle, kTriangle, kUv, 0);
    OrvexEndNode(s);
    const Matrix d = Translation(x + 10, 0, 0);
    OrvexDuplicateNode(s, u"/mesh", u"/copy", d.data(), u"/copy", true);
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
}

class PluginReaderTest : public PluginTest {};

TEST_F(PluginReaderTest, ContainerOfUnpackedPartsReadsLikeItsParts) {
    // Laid out as the multi-part export lays it out: each part's package unpacked into a
    // folder of its own and deleted, "groupinfo.json" (CR LF line breaks) and "icon.png"
    // beside the folders, an empty folder for a part whose save failed, all zipped.
    ScratchDir dir;
    const fs::path tree = dir / "zizodo";
    fs::create_directories(tree);
    const struct {
        const char* folder;
        const char16_t* material;
        int triangles;
    } parts[] = {{"_0", u"Root", 1}, {"_0_12", u"Chair", 3}};
    for (const auto& part : parts) {
        const fs::path folder = tree / part.folder;
        fs::create_directories(folder);
        const fs::path file = folder / (std::string(part.folder) + ".zizodo");
        SavePart(file, part.material, part.triangles, 1);
        CommandResult unzip = RunCommand("cd " + Quote(folder) + " && unzip -q " + Quote(file));
        ASSERT_EQ(unzip.status, 0) << unzip.output;
        fs::remove(file);
    }
    fs::create_directories(tree / "_0_99");
    WriteFile(tree / "groupinfo.json", "{\r\n\"resourceDependsType\": 3,\r\n\"models\": [\r\n],\r\n\"groups\": [\r\n]\r\n}\r\n");
    WriteFile(tree / "icon.png", "png");
    const fs::path container = dir / "out.zizodo";
    const fs::path zipper = dir / "zip.py";
    WriteFile(zipper, R"(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            z.write(os.path.join(folder, d), os.path.relpath(os.path.join(folder, d), root) + '/')
        for f in files:
            z.write(os.path.join(folder, f), os.path.relpath(os.path.join(folder, f), root))
)");
    CommandResult zip = RunCommand("python3 " + Quote(zipper) + " " + Quote(tree) + " " + Quote(container));
    ASSERT_EQ(zip.status, 0) << zip.output;

    ASSERT_TRUE(IsContainer(container.string()));
    Container c = ReadContainer(container.string());
    EXPECT_TRUE(c.hasIcon);
    EXPECT_NE(c.groupInfo.find("\r\n"), std::string::npos);
    ASSERT_EQ(c.parts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(parts[i].folder);
        EXPECT_EQ(c.parts[i].folder, parts[i].folder);
        const Scene& scene = c.parts[i].package.scene;
        ASSERT_EQ(scene.nodes.size(), 1u);
        EXPECT_EQ(scene.nodes[0].triangleCount(), static_cast<uint32_t>(parts[i].triangles));
        ASSERT_EQ(scene.duplicates.size(), 1u);
    }

    CommandResult summary = RunCommand(std::string(ORVEX_PACKAGE_SUMMARY) + " " + Quote(container));
    ASSERT_EQ(summary.status, 0) << summary.output;
    nlohmann::json j = nlohmann::json::parse(summary.output);
    EXPECT_EQ(j["kind"], "container");
    EXPECT_EQ(j["groupinfo"]["resourceDependsType"], 3);
    EXPECT_EQ(j["parts"][1]["folder"], "_0_12");
    EXPECT_EQ(j["parts"][1]["triangles_per_material"]["Chair"], 3);
    EXPECT_EQ(j["parts"][1]["bounds"]["max"][0], 12.0);  // the duplicate, 10 further along x
}

TEST_F(PluginReaderTest, UnsafeEntryNamesAreRefused) {
    ScratchDir dir;
    const fs::path good = dir / "good.zizodo";
    SavePart(good, u"M", 1, 0);
    std::vector<std::pair<std::string, std::string>> entries = ReadZip(good);
    const char* hostile[] = {"../evil.txt", "/etc/evil.txt", "_0/../../evil.txt", "C:/evil.txt", "a\\..\\..\\evil.txt",
                             "textures/../../evil.png"};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        for (bool asContainer : {false, true}) {
            auto all = entries;
            if (asContainer) {
                for (auto& e : all) e.first = "_0/" + e.first;
                all.emplace_back("groupinfo.json", "{}");
            }
            all.emplace_back(name, "x");
            const fs::path file = dir / "hostile.zizodo";
            WriteZip(file, all);
            EXPECT_THROW(asContainer ? (void)ReadContainer(file.string()) : (void)ReadPackage(file.string()), PackageError);
            CommandResult summary = RunCommand(std::string(ORVEX_PACKAGE_SUMMARY) + " " + Quote(file));
            EXPECT_EQ(summary.status, 1) << summary.output;
        }
    }
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil.txt"));

    // A link entry could point anywhere once unpacked.
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    const fs::path linked = dir / "link.zizodo";
    archive_write_open_filename(a, linked.c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "textures/t.png");
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, "/etc/passwd");
    archive_write_header(a, e);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    EXPECT_THROW(ReadPackage(linked.string()), PackageError);
}

TEST_F(PluginReaderTest, MalformedPackagesAreErrorsNotCrashes) {
    ScratchDir dir;
    const fs::path good = dir / "good.zizodo";
    SavePart(good, u"M", 2, 0);
    const auto entries = ReadZip(good);
    auto manifestOf = [&] {
        for (const auto& [name, bytes] : entries)
            if (name == "manifest.json") return nlohmann::json::parse(bytes);
        return nlohmann::json();
    };
    using Edit = std::function<void(nlohmann::json&)>;
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"positions beyond geometry.bin", [](nlohmann::json& m) { m["nodes"][0]["batches"][0]["positions"]["offset"] = 1u << 20; }},
        {"offset near 2^64", [](nlohmann::json& m) { m["nodes"][0]["batches"][0]["uvs"]["offset"] = 18446744073709551612ull; }},
        {"unaligned offset", [](nlohmann::json& m) { m["nodes"][0]["matrix"]["offset"] = 2; }},
        {"negative offset", [](nlohmann::json& m) { m["nodes"][0]["matrix"]["offset"] = -4; }},
        {"matrix of 15 floats", [](nlohmann::json& m) { m["nodes"][0]["matrix"]["count"] = 15; }},
        {"vertices disagree with count", [](nlohmann::json& m) { m["nodes"][0]["batches"][0]["count"] = 2; }},
        {"unknown mode", [](nlohmann::json& m) { m["nodes"][0]["batches"][0]["mode"] = 9; }},
        {"duplicate of a missing node", [](nlohmann::json& m) { m["duplicates"][0]["source"] = "/nowhere"; }},
        {"node written twice", [](nlohmann::json& m) { m["nodes"].push_back(m["nodes"][0]); }},
        {"thumbnail entry missing", [](nlohmann::json& m) { m["thumbnail"] = "thumbnail.png"; }},
        {"materials not a list", [](nlohmann::json& m) { m["materials"] = 3; }},
        {"property of unknown type", [](nlohmann::json& m) {
             m["materials"][0]["properties"] = nlohmann::json::parse(R"([{"key":"k","type":"blob","value":1}])");
         }},
        {"type out of int32", [](nlohmann::json& m) { m["materials"][0]["type"] = 1ll << 40; }},
        {"missing field", [](nlohmann::json& m) { m["nodes"][0].erase("path"); }},
        {"not a package manifest", [](nlohmann::json& m) { m["format"] = "something-else"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json manifest = manifestOf();
        c.edit(manifest);
        auto edited = entries;
        for (auto& [name, bytes] : edited)
            if (name == "manifest.json") bytes = manifest.dump();
        const fs::path file = dir / "bad.zizodo";
        WriteZip(file, edited);
        EXPECT_THROW(ReadPackage(file.string()), PackageError);
    }

    // Damaged archives.
    const std::string bytes = ReadFile(good);
    EXPECT_THROW(ReadPackageBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)), PackageError);
    EXPECT_THROW(ReadPackageBytes(std::vector<uint8_t>{'n', 'o', 't', ' ', 'z', 'i', 'p'}), PackageError);
    EXPECT_THROW(ReadPackage((dir / "absent.zizodo").string()), PackageError);
    auto withoutGeometry = entries;
    std::erase_if(withoutGeometry, [](const auto& e) { return e.first == "geometry.bin"; });
    WriteZip(dir / "nogeo.zizodo", withoutGeometry);
    EXPECT_THROW(ReadPackage((dir / "nogeo.zizodo").string()), PackageError);
    WriteZip(dir / "badjson.zizodo", {{"manifest.json", "{not json"}, {"geometry.bin", ""}});
    EXPECT_THROW(ReadPackage((dir / "badjson.zizodo").string()), PackageError);

    const std::vector<uint8_t> goodBytes(bytes.begin(), bytes.end());
    EXPECT_EQ(ReadPackageBytes(goodBytes).scene.nodes.at(0).triangleCount(), 2u);
}

}  // namespace
