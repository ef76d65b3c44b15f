// The multi-part container writer, checked with tools that share no code with it (unzip,
// Python's zipfile) and with the plug-in stand-in's container reader over real part
// packages saved by the plug-in stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "../plugin/plugin_test_util.h"
#include "converter/mu/parallel_workers.h"
#include "converter/services/package_zip.h"
#include "orvex_plugin/package.h"
#include "platform/debug_output.h"

namespace {

using namespace plugin_test;

// Every name in a folder, recursively: what a failed write must not leave behind.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Saves a one-node package through the plug-in stand-in into `folder`, unpacks it there
// with unzip and deletes the package file, as a part's folder looks before zipping.
void SavePart(const fs::path& folder, const std::u16string& material, uint32_t triangles) {
    fs::create_directories(folder);
    const fs::path file = folder / (folder.filename().string() + ".zizodo");
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, material.c_str());
    OrvexSetMaterialType(s, material.c_str(), 0);
    const auto m = Translation(1, 2, 3);
    if (triangles > 0) {
        OrvexBeginNode(s, u"/root/n", m.data(), u"n");
        std::vector<float> positions(triangles * 9), uvs(triangles * 6);
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = float(i % 17) * 0.5f;
        MaxAddTriangles(s, material.c_str(), triangles, positions.data(), nullptr, uvs.data(), 0);
        OrvexEndNode(s);
    }
    OrvexSetThumbnailPath(s, u"");
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
    CommandResult unzip = RunCommand("cd " + Quote(folder) + " && unzip -q " + Quote(file));
    ASSERT_EQ(unzip.status, 0) << unzip.output;
    fs::remove(file);
}

struct PackageFolder {
    ScratchDir dir;
    fs::path folder = dir / "zizodo";
    const std::string groupInfo = "{\r\n\"resourceDependsType\": 3,\r\n\"models\": [\r\n],\r\n\"groups\": [\r\n]\r\n}\r\n";

    PackageFolder() {
        SavePart(folder / "_0", u"Brick", 5);
        SavePart(folder / "_0_12", u"Glas", 2);
        SavePart(folder / "_0_12_345", u"Wood", 0);  // an empty part is still a package
        WriteFile(folder / "groupinfo.json", groupInfo);
        WriteFile(folder / "icon.png", std::string("\x89PNG icon", 9));
    }
};

TEST(PackageZip, ContainerPassesIndependentReadersAndReadsBackAsTheParts) {
    PackageFolder p;
    const fs::path out = p.dir / "house.zizodo";
    ASSERT_TRUE(ZipPackageFolder(p.folder, out.string()));
    EXPECT_EQ(Listing(p.dir.path()).size(), Listing(p.folder).size() + 2) << "only the container beside the folder";

    CommandResult unzip = RunCommand("unzip -t " + Quote(out));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

    // Every entry relative to the folder, sorted, folders included; files compressed with Deflate.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    kind = 'D' if i.is_dir() else ('F' if i.compress_type == zipfile.ZIP_DEFLATED else 'X')\n"
        "    print(kind, i.filename)\n";
    WriteFile(p.dir / "check.py", script);
    CommandResult py = RunCommand("python3 " + Quote(p.dir / "check.py") + " " + Quote(out));
    ASSERT_EQ(py.status, 0) << py.output;
    std::string want;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(p.folder))
        names.push_back(e.path().lexically_relative(p.folder).generic_string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) want += std::string(n.back() == '/' ? "D " : "F ") + n + "\n";
    EXPECT_EQ(py.output, want);
    EXPECT_NE(want.find("D _0_12/\n"), std::string::npos);

    const orvex_plugin::Container c = orvex_plugin::ReadContainer(out.string());
    EXPECT_EQ(c.groupInfo, p.groupInfo) << "line breaks stored as written";
    EXPECT_TRUE(c.hasIcon);
    ASSERT_EQ(c.parts.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, uint32_t>> parts{
        {"_0", "Brick", 5}, {"_0_12", "Glas", 2}, {"_0_12_345", "Wood", 0}};
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& [folder, material, triangles] = parts[i];
        SCOPED_TRACE(folder);
        const auto& scene = c.parts[i].package.scene;
        EXPECT_EQ(c.parts[i].folder, folder);
        ASSERT_EQ(scene.materials.size(), 1u);
        EXPECT_EQ(scene.materials[0].name, material);
        ASSERT_EQ(scene.nodes.size(), triangles ? 1u : 0u);
        if (triangles) {
            EXPECT_EQ(scene.nodes[0].triangleCount(), triangles);
        }
    }

    // The same folder gives the same bytes but for the times: a stable entry order.
    const fs::path again = p.dir / "again.zip";
    ASSERT_TRUE(ZipPackageFolder(p.folder, again.string()));
    CommandResult listing = RunCommand("unzip -Z1 " + Quote(out) + " && unzip -Z1 " + Quote(again));
    const std::string text = listing.output;
    EXPECT_EQ(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
}

// Files of many megabytes are compressed in pieces on several threads and joined into one
// stream per entry: the container must read back byte for byte, and its compressed bytes
// must not depend on the number of threads. Sizes straddle the piece boundaries and the
// runs of pieces compressed together; the content mixes repeats that reach across a
// boundary with bytes that do not compress.
TEST(PackageZip, LargeFilesReadBackWhateverTheNumberOfThreads) {
    ScratchDir dir;
    const fs::path folder = dir / "zizodo";
    fs::create_directories(folder / "_0");
    const std::vector<std::pair<std::string, size_t>> files{
        {"_0/geometry.bin", (size_t(9) << 20) + 12345}, {"_0/exact.bin", size_t(4) << 20},
        {"_0/empty.bin", 0}, {"_0/one_more.bin", (size_t(1) << 20) + 1}, {"groupinfo.json", 100}};
    uint64_t state = 88172645463325252ull;
    for (const auto& [name, size] : files) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            // Mostly a slowly changing pattern, with noise in every eighth 4 KiB block.
            bytes[i] = (i >> 12) % 8 == 3 ? char(state) : char((i * 7 + i / 5000) & 0xFF);
        }
        WriteFile(folder / name, bytes);
    }
    // Each entry as the folder holds it, and its compressed size.
    const std::string script =
        "import os, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    if not i.is_dir():\n"
        "        assert z.read(i) == open(os.path.join(sys.argv[2], i.filename), 'rb').read(), i.filename\n"
        "    print(i.filename, i.file_size, i.compress_size)\n";
    WriteFile(dir / "check.py", script);
    std::string first;
    for (size_t threads : {size_t(1), size_t(2), size_t(0)}) {
        SCOPED_TRACE(threads);
        std::optional<mu::ParallelismLimit> limit;
        if (threads) limit.emplace(threads);
        const fs::path out = dir / ("c" + std::to_string(threads) + ".zip");
        ASSERT_TRUE(ZipPackageFolder(folder, out.string()));
        CommandResult unzip = RunCommand("unzip -tq " + Quote(out));
        EXPECT_EQ(unzip.status, 0) << unzip.output;
        CommandResult py = RunCommand("python3 " + Quote(dir / "check.py") + " " + Quote(out) + " " + Quote(folder));
        ASSERT_EQ(py.status, 0) << py.output;
        if (first.empty()) first = py.output;
        EXPECT_EQ(py.output, first);
    }
    EXPECT_NE(first.find("_0/geometry.bin 9449529 "), std::string::npos) << first;
}

TEST(PackageZip, ReplacesAnExistingFileOnlyWhenComplete) {
    PackageFolder p;
    const fs::path out = p.dir / "house.zizodo";
    WriteFile(out, "an older export");
    ASSERT_TRUE(ZipPackageFolder(p.folder, out.string()));
    EXPECT_EQ(orvex_plugin::ReadContainer(out.string()).parts.size(), 3u);

    // A failing write keeps the older file as it was.
    fs::remove_all(p.folder / "_0_12");
    std::vector<ZipSourceEntry> entries = ListZipEntries(p.folder);
    fs::remove(p.folder / "icon.png");
    const std::string before = ReadFile(out);
    EXPECT_FALSE(WriteZipContainer(p.folder, entries, out));
    EXPECT_EQ(ReadFile(out), before);
}

// Each case breaks the folder after it was listed (or the target) and expects false with
// nothing left at the target or beside it.
TEST(PackageZip, FailuresLeaveNoFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> breakFolder;
        bool targetMissingFolder = false;
    };
    const std::vector<Case> cases{
        {"file vanished after listing", [](const fs::path& f) { fs::remove(f / "_0_12" / "manifest.json"); }},
        {"folder vanished after listing", [](const fs::path& f) { fs::remove_all(f / "_0_12_345"); }},
        {"file became a folder", [](const fs::path& f) {
             fs::remove(f / "icon.png");
             fs::create_directory(f / "icon.png");
         }},
        {"file shrank", [](const fs::path& f) { fs::resize_file(f / "_0" / "geometry.bin", 3); }},
        {"file grew", [](const fs::path& f) { WriteFile(f / "groupinfo.json", std::string(100000, 'x')); }},
        {"target folder missing", [](const fs::path&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageFolder p;
        const fs::path outDir = c.targetMissingFolder ? p.dir / "no" / "such" : p.dir / "out";
        if (!c.targetMissingFolder) fs::create_directory(outDir);
        const std::vector<ZipSourceEntry> entries = ListZipEntries(p.folder);
        c.breakFolder(p.folder);
        EXPECT_FALSE(WriteZipContainer(p.folder, entries, outDir / "house.zizodo"));
        if (!c.targetMissingFolder) {
            EXPECT_TRUE(Listing(outDir).empty());
        }
        EXPECT_FALSE(fs::exists(outDir / "house.zizodo"));
    }
}

TEST(PackageZip, UnwritableOrUnusableTargetsAndFolders) {
    PackageFolder p;
    // A target that is a folder: the temporary file is written, the rename fails.
    fs::create_directory(p.dir / "taken");
    WriteFile(p.dir / "taken" / "keep", "x");
    EXPECT_FALSE(ZipPackageFolder(p.folder, (p.dir / "taken").string()));
    EXPECT_EQ(Listing(p.dir / "taken"), std::vector<std::string>{"keep"});
    EXPECT_EQ(Listing(p.dir.path()).size(), Listing(p.folder).size() + 3) << "no temporary file left beside it";

    EXPECT_FALSE(ZipPackageFolder(p.dir / "missing", (p.dir / "a.zip").string()));
    EXPECT_FALSE(fs::exists(p.dir / "a.zip"));

    // A link could pull files from outside the package into it.
    fs::create_symlink("/etc/hostname", p.folder / "_0" / "outside");
    EXPECT_FALSE(ZipPackageFolder(p.folder, (p.dir / "b.zip").string()));
    EXPECT_FALSE(fs::exists(p.dir / "b.zip"));
    fs::remove(p.folder / "_0" / "outside");

    if (::geteuid() != 0) {  // permissions do not stop the superuser
        fs::permissions(p.folder / "_0" / "manifest.json", fs::perms::none);
        EXPECT_FALSE(ZipPackageFolder(p.folder, (p.dir / "c.zip").string()));
        EXPECT_FALSE(fs::exists(p.dir / "c.zip"));
        fs::permissions(p.folder / "_0" / "manifest.json", fs::perms::owner_all);
        fs::permissions(p.dir / "taken", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(ZipPackageFolder(p.folder, (p.dir / "taken" / "c.zip").string()));
        fs::permissions(p.dir / "taken", fs::perms::owner_all);
        EXPECT_EQ(Listing(p.dir / "taken"), std::vector<std::string>{"keep"});
    }
}

TEST(PackageZip, EmptyFolderAndNamesBeyondAscii) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    ASSERT_TRUE(ZipPackageFolder(dir / "empty", (dir / "empty.zip").string()));
    EXPECT_EQ(RunCommand("python3 -c \"import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).namelist() == []\" " +
                         Quote(dir / "empty.zip"))
                  .status,
              0);

    fs::create_directories(dir / "p" / "_0_Küche");
    WriteFile(dir / "p" / "_0_Küche" / "a.txt", "");
    ASSERT_TRUE(ZipPackageFolder(dir / "p", (dir / "Zoë.zip").string()));
    CommandResult py = RunCommand(
        "python3 -c \"import zipfile,sys; z = zipfile.ZipFile(sys.argv[1]); print(z.namelist()); "
        "assert z.testzip() is None\" " + Quote(dir / "Zoë.zip"));
    EXPECT_EQ(py.status, 0) << py.output;
    EXPECT_EQ(py.output, "['_0_Küche/', '_0_Küche/a.txt']\n");
}

bool ReaderTakes(const fs::path& container) {
    try {
        orvex_plugin::ReadContainer(container.string());
        return true;
    } catch (const orvex_plugin::PackageError&) {
        return false;
    }
}

// For each limit, a container just under it, at it and just over it (the limit set one
// above, at and one below what the folder holds): the container is written exactly when
// the reader takes the same container, and a refused one is one line in the log and
// nothing in the target's folder.
TEST(PackageZip, WriterRefusesExactlyWhatTheReaderRefuses) {
    PackageFolder p;
    const fs::path reference = p.dir / "reference.zizodo";
    ASSERT_TRUE(ZipPackageFolder(p.folder, reference.string()));
    uint64_t largest = 0, total = 0;
    const std::vector<ZipSourceEntry> entries = ListZipEntries(p.folder);
    for (const ZipSourceEntry& e : entries) {
        largest = std::max(largest, e.size);
        total += e.size;
    }
    struct Case {
        const char* limit;
        uint64_t orvex_plugin::PackageLimits::*field;
        uint64_t held;
    };
    const Case cases[] = {{"entry bytes", &orvex_plugin::PackageLimits::maxEntryBytes, largest},
                          {"archive bytes", &orvex_plugin::PackageLimits::maxArchiveBytes, total},
                          {"entries", &orvex_plugin::PackageLimits::maxEntries, entries.size()}};
    const fs::path outDir = p.dir / "out";
    fs::create_directory(outDir);
    for (const Case& c : cases) {
        for (const int delta : {+1, 0, -1}) {
            SCOPED_TRACE(std::string(c.limit) + " limit " + std::to_string(delta) + " from what the folder holds");
            orvex_plugin::PackageLimits limits;
            limits.*c.field = c.held + delta;
            LimitsScope scope(limits);
            const bool fits = delta >= 0;
            fs::remove_all(outDir);
            fs::create_directory(outDir);
            std::vector<std::string> lines;
            platform::DebugSink before = platform::SetDebugSink([&](std::string_view line) { lines.emplace_back(line); });
            EXPECT_EQ(ZipPackageFolder(p.folder, (outDir / "house.zizodo").string()), fits);
            platform::SetDebugSink(before);
            EXPECT_EQ(ReaderTakes(reference), fits);
            EXPECT_EQ(Listing(outDir), fits ? std::vector<std::string>{"house.zizodo"} : std::vector<std::string>{});
            EXPECT_EQ(lines.size(), fits ? 0u : 1u);
        }
    }
}

// Zip64 records asked for: Python's zipfile finds the zip64 end record, and the plug-in's
// reader reads the same parts.
TEST(PackageZip, ContainerWithZip64RecordsReadsBack) {
    PackageFolder p;
    const fs::path plain = p.dir / "plain.zizodo", wide = p.dir / "wide.zizodo";
    ASSERT_TRUE(ZipPackageFolder(p.folder, plain.string()));
    {
        orvex_plugin::PackageLimits limits;
        limits.zip64Always = true;
        LimitsScope scope(limits);
        ASSERT_TRUE(ZipPackageFolder(p.folder, wide.string()));
    }
    // libarchive, asked for them, writes the zip64 end record; an entry's own 64-bit
    // fields it writes only where its sizes or offset need them.
    const auto report = nlohmann::json::parse(Zip64Report(wide));
    EXPECT_TRUE(report["bad"].is_null());
    EXPECT_TRUE(report["end64"]);
    EXPECT_FALSE(nlohmann::json::parse(Zip64Report(plain))["end64"]) << "only where asked for";
    const orvex_plugin::Container a = orvex_plugin::ReadContainer(wide.string());
    const orvex_plugin::Container b = orvex_plugin::ReadContainer(plain.string());
    EXPECT_EQ(a.groupInfo, b.groupInfo);
    ASSERT_EQ(a.parts.size(), 3u);
    ASSERT_EQ(a.parts.size(), b.parts.size());
    for (size_t i = 0; i < a.parts.size(); ++i) {
        EXPECT_EQ(a.parts[i].folder, b.parts[i].folder);
        EXPECT_EQ(a.parts[i].package.scene.nodes, b.parts[i].package.scene.nodes);
        EXPECT_EQ(a.parts[i].package.scene.materials, b.parts[i].package.scene.materials);
    }
}

}  // namespace
