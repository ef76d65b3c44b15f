// The reader of packages and of the multi-part container: what it reads back, and what
// it refuses.
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/utf16.h"
#include "plugin_test_util.h"
#include "tests/build_kind.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

const float kReaderTriangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const float kUv[6] = {0, 0, 1, 0, 0, 1};

// A small package saved through the C functions: one material, one node of `triangles`
// triangles, one duplicate.
void SavePart(const fs::path& file, const char16_t* material, int triangles, float x) {
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, material);
    const Matrix m = Translation(x, 0, 0);
    OrvexBeginNodeHint(s, u"/mesh", m.data(), static_cast<uint32_t>(triangles), u"/mesh", true);
    for (int i = 0; i < triangles; ++i) MaxAddTriangles(s, material, 1, kReaderTriangle, kReaderTriangle, kUv, 0);
    OrvexEndNode(s);
    const Matrix d = Translation(x + 10, 0, 0);
    OrvexDuplicateNode(s, u"/mesh", u"/copy", d.data(), u"/copy", true);
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
}

class PluginReaderTest : public PluginTest {};

// An array nested `depth` deep, built from the inside so that no recursion is needed.
nlohmann::json Nested(int depth) {
    nlohmann::json j = nlohmann::json::array();
    for (int i = 1; i < depth; ++i) j = nlohmann::json::array({std::move(j)});
    return j;
}

std::string Brackets(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A manifest with no materials, nodes or duplicates, around the given metadata text.
std::string EmptyManifest(const std::string& metadata) {
    return nlohmann::json{{"format", "orvex-package"}, {"format_version", 1}, {"material_version", 1},
                          {"metadata", metadata}, {"thumbnail", nullptr}, {"materials", nlohmann::json::array()},
                          {"nodes", nlohmann::json::array()}, {"duplicates", nlohmann::json::array()}}
        .dump();
}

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
        // Arrays that together take more than geometry.bin holds must share bytes: reading
        // would copy the shared bytes once a reference.
        {"a batch read twice", [](nlohmann::json& m) {
             auto& batches = m["nodes"][0]["batches"];
             batches.push_back(batches[0]);
         }},
        {"a second duplicate on the first one's matrix", [](nlohmann::json& m) {
             nlohmann::json copy = m["duplicates"][0];
             copy["path"] = "/copy2";
             m["duplicates"].push_back(copy);
         }},
        {"manifest nested 300 deep", [](nlohmann::json& m) { m["extra"] = Nested(300); }},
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

// Names beyond ASCII as a material, a texture file and a node path: the plug-in's save
// flags them UTF-8, so Python's zipfile reads the same text, and the reader and the
// summary program take the bytes the archive holds under any locale. The zip library's
// own names came out as none in the C locale ("an entry has no name") and with accents
// composed in a UTF-8 one (the manifest's texture entry then missing).
TEST_F(PluginReaderTest, NamesBeyondAsciiReadAsTheArchiveHoldsThem) {
    ScratchDir dir;
    const float uv[6] = {0, 0, 1, 0, 0, 1};
    for (const std::string& name : kNamesBeyondAscii) {
        SCOPED_TRACE(name);
        const fs::path texture = dir / (name + ".png");
        WriteFile(texture, "png");
        const std::u16string material = platform::Utf8ToUtf16(name), path = u"/" + material;
        OrvexSession s = CreateSession();
        OrvexSetMaterialVersion(s, 1);
        ZizodOddMaterial(s, material.c_str());
        OrvexSetMaterialStringProperty(s, material.c_str(), u"diffuse_map", platform::Utf8ToUtf16(texture.string()).c_str());
        const Matrix m = Translation(0, 0, 0);
        OrvexBeginNodeHint(s, path.c_str(), m.data(), 1, path.c_str(), true);
        MaxAddTriangles(s, material.c_str(), 1, kReaderTriangle, kReaderTriangle, uv, 0);
        OrvexEndNode(s);
        const fs::path file = dir / "names.zizodo";
        ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
        DestroySession(s);
        const std::string entry = "textures/0_" + name + ".png";

        for (const char* locale : {"C", "C.UTF-8"}) {
            SCOPED_TRACE(locale);
            LocaleScope scope(locale);
            try {
                const Package p = ReadPackage(file.string());
                ASSERT_EQ(p.scene.materials.size(), 1u);
                EXPECT_EQ(p.scene.materials[0].name, name);
                ASSERT_EQ(p.scene.materials[0].textures.size(), 1u);
                EXPECT_EQ(p.scene.materials[0].textures[0].entry, entry);
                EXPECT_EQ(p.files.count(entry), 1u);
                ASSERT_EQ(p.scene.nodes.size(), 1u);
                EXPECT_EQ(p.scene.nodes[0].path, "/" + name);
            } catch (const PackageError& e) {
                ADD_FAILURE() << e.what();
            }
        }
        CommandResult summary = RunCommand("LC_ALL=C " + std::string(ORVEX_PACKAGE_SUMMARY) + " " + Quote(file));
        ASSERT_EQ(summary.status, 0) << summary.output;
        const nlohmann::json j = nlohmann::json::parse(summary.output);
        EXPECT_EQ(j["materials"][0]["name"], name);
        EXPECT_EQ(j["materials"][0]["textures"][0], entry);
        EXPECT_EQ(j["nodes"][0]["path"], "/" + name);

        const nlohmann::json python = nlohmann::json::parse(ZipTextReport(file));
        EXPECT_TRUE(python["bad"].is_null()) << python;
        EXPECT_EQ(python["entries"], nlohmann::json::array({entry})) << python;
        EXPECT_EQ(std::count(python["names"].begin(), python["names"].end(), entry), 1) << python;
        EXPECT_EQ(python["materials"], nlohmann::json::array({name})) << python;
    }
}

// JSON texts the summary shows as JSON (metadata, the group info) are nested at most 256
// deep; deeper ones are shown as their text. A million levels fit in a 2 KB package and
// overflowed the stack when the summary copied the parsed value.
TEST_F(PluginReaderTest, SummaryShowsDeepJsonAsText) {
    ScratchDir dir;
    const struct {
        size_t depth;
        bool asJson;
    } cases[] = {{256, true}, {257, false}, {1000000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string text = Brackets(c.depth);
        const fs::path package = dir / "deep.zizodo", container = dir / "deep_container.zizodo";
        WriteZip(package, {{"manifest.json", EmptyManifest(text)}, {"geometry.bin", ""}});
        WriteZip(container, {{"groupinfo.json", text},
                             {"_0/manifest.json", EmptyManifest(text)},
                             {"_0/geometry.bin", ""}});
        for (const fs::path& file : {package, container}) {
            CommandResult run = RunCommand(std::string(ORVEX_PACKAGE_SUMMARY) + " " + Quote(file));
            ASSERT_EQ(run.status, 0) << run.output.substr(0, 400);
            const nlohmann::json summary = nlohmann::json::parse(run.output);
            std::vector<nlohmann::json> shown;
            if (summary["kind"] == "container") {
                shown = {summary["groupinfo"], summary["parts"][0]["metadata"]};
            } else {
                shown = {summary["metadata"]};
            }
            for (const nlohmann::json& j : shown) {
                if (c.asJson) {
                    EXPECT_TRUE(j.is_array());
                } else {
                    EXPECT_EQ(j, text);
                }
            }
        }
    }
}

// A package cut short or damaged in its records is refused, with what is wrong, as Python's
// zipfile refuses it; one whole in every record reads, whatever zip features its writer
// chose. Cut inside its central directory or end record, a package once read as sound.
TEST_F(PluginReaderTest, DamagedArchivesAreRefusedAndWholeOnesRead) {
    ScratchDir dir;
    const fs::path good = dir / "good.zizodo";
    SavePart(good, u"M", 2, 0);
    const std::string bytes = ReadFile(good);
    const std::vector<uint8_t> goodBytes(bytes.begin(), bytes.end());
    const Package expected = ReadPackageBytes(goodBytes);
    const size_t endRecord = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(endRecord, std::string::npos);
    uint32_t directory = 0;
    std::memcpy(&directory, bytes.data() + endRecord + 16, 4);

    // Every cut from the start of the central directory on.
    size_t cutsRead = 0;
    for (size_t cut = directory; cut < bytes.size(); ++cut) {
        try {
            ReadPackageBytes(std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + long(cut)));
            ++cutsRead;
        } catch (const PackageError&) {
        }
    }
    EXPECT_EQ(cutsRead, 0u) << "of " << bytes.size() - directory << " cut points";

    // The other damaged archives and the whole ones other writers make, from Python, which
    // also says which of them it refuses.
    WriteFile(dir / "variants.py", R"(
import io, sys, zipfile, zlib
good, out = sys.argv[1], sys.argv[2]
data = open(good, 'rb').read()
z = zipfile.ZipFile(good)
entries = [(i.filename, z.read(i)) for i in z.infolist()]
def rezip(name, method, zip64=False, extra=()):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', method) as w:
        for n, b in list(entries) + list(extra):
            with w.open(n, 'w', force_zip64=zip64) as f:
                f.write(b)
    open(out + '/' + name, 'wb').write(buffer.getvalue())
rezip('whole-lzma-with-empty-entry', zipfile.ZIP_LZMA, extra=[('empty.bin', b'')])
rezip('whole-bzip2', zipfile.ZIP_BZIP2)
rezip('whole-stored-zip64', zipfile.ZIP_STORED, zip64=True)
open(out + '/whole-after-other-bytes', 'wb').write(b'#!/bin/sh\nexit 0\n' + data)
d = bytearray(data)
at = [i for i in range(len(d)) if d[i:i+4] == b'PK\x01\x02' and d[i+46:i+46+13] == b'manifest.json'][0]
d[at + 16] ^= 1
open(out + '/damaged-central-checksum', 'wb').write(bytes(d))
d = bytearray(data)
local = [i for i in range(len(d)) if d[i:i+4] == b'PK\x03\x04' and d[i+30:i+30+13] == b'manifest.json'][0]
d[local + 30] = ord('M')
open(out + '/damaged-local-name', 'wb').write(bytes(d))
d = bytearray(data)
size = int.from_bytes(d[at + 20:at + 24], 'little')
d[at + 20:at + 24] = (size // 2).to_bytes(4, 'little')
open(out + '/damaged-central-compressed-size', 'wb').write(bytes(d))
# A name in bytes of another code page (CP437 "\x84\x94" for "\u00e4\u00f6"), beside the
# package's entries: read as those bytes unflagged, refused when flagged UTF-8.
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as w:
    for n, b in entries + [('textures/XY.png', b'png')]:
        w.writestr(n, b)
d = bytearray(buffer.getvalue().replace(b'textures/XY.png', b'textures/\x84\x94.png'))
open(out + '/whole-unflagged-cp437-name', 'wb').write(bytes(d))
for i in range(len(d) - 4):
    if d[i:i+4] in (b'PK\x03\x04', b'PK\x01\x02'):
        flags = i + (6 if d[i:i+4] == b'PK\x03\x04' else 8)
        d[flags + 1] |= 0x08
open(out + '/damaged-flagged-name-not-utf8', 'wb').write(bytes(d))
for name in ['whole-lzma-with-empty-entry', 'whole-bzip2', 'whole-stored-zip64', 'whole-after-other-bytes',
             'damaged-central-checksum', 'damaged-local-name', 'damaged-central-compressed-size',
             'whole-unflagged-cp437-name', 'damaged-flagged-name-not-utf8']:
    try:
        refused = zipfile.ZipFile(out + '/' + name).testzip() is not None
    except Exception:
        refused = True
    print(name, 'refused' if refused else 'read')
)");
    CommandResult python = RunCommand("python3 " + Quote(dir / "variants.py") + " " + Quote(good) + " " + Quote(dir.path()));
    ASSERT_EQ(python.status, 0) << python.output;
    const struct {
        const char* file;
        const char* problem;  // in the message; null when the archive reads
    } cases[] = {
        {"whole-lzma-with-empty-entry", nullptr}, {"whole-bzip2", nullptr},
        {"whole-stored-zip64", nullptr},          {"whole-after-other-bytes", nullptr},
        {"damaged-central-checksum", "checksum"}, {"damaged-local-name", "local header names it Manifest.json"},
        {"damaged-central-compressed-size", "manifest.json: its local header gives another compressed size"},
        {"whole-unflagged-cp437-name", nullptr},
        {"damaged-flagged-name-not-utf8", "its name is flagged UTF-8 but is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_NE(python.output.find(std::string(c.file) + (c.problem ? " refused" : " read")), std::string::npos)
            << python.output;
        try {
            const Package read = ReadPackage((dir / c.file).string());
            EXPECT_EQ(c.problem, nullptr) << "read as sound";
            ASSERT_EQ(read.scene.nodes.size(), 1u);
            EXPECT_EQ(read.scene.nodes[0].triangleCount(), expected.scene.nodes[0].triangleCount());
            EXPECT_EQ(read.scene.nodes[0].batches.at(0).positions, expected.scene.nodes[0].batches.at(0).positions);
        } catch (const PackageError& e) {
            ASSERT_NE(c.problem, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
    }

    // The unflagged name is the archive's bytes, in any locale.
    for (const char* locale : {"C", "C.UTF-8"}) {
        LocaleScope scope(locale);
        EXPECT_EQ(ReadPackage((dir / "whole-unflagged-cp437-name").string()).files.count("textures/\x84\x94.png"), 1u)
            << locale;
    }
    CommandResult summary = RunCommand("LC_ALL=C " + std::string(ORVEX_PACKAGE_SUMMARY) + " " +
                                       Quote(dir / "whole-unflagged-cp437-name"));
    EXPECT_EQ(summary.status, 0) << summary.output;

    // A container whose part lost its manifest is refused, not read with one part fewer.
    std::vector<std::pair<std::string, std::string>> container = {{"groupinfo.json", "{}"}};
    for (const char* folder : {"_0/", "_1/"})
        for (const auto& [name, data] : ReadZip(good))
            if (!(std::string(folder) == "_1/" && name == "manifest.json")) container.emplace_back(folder + name, data);
    WriteZip(dir / "container.zizodo", container);
    try {
        ReadContainer((dir / "container.zizodo").string());
        ADD_FAILURE() << "a container missing a part's manifest read as sound";
    } catch (const PackageError& e) {
        EXPECT_NE(std::string(e.what()).find("part _1: no manifest.json"), std::string::npos) << e.what();
    }
}

// The nesting bound costs one pass, however many values a level holds: a million empty
// objects in the manifest and in the metadata the summary shows as JSON took minutes when the
// bound was checked after every value.
TEST_F(PluginReaderTest, ManyObjectsReadInLinearTime) {
    ScratchDir dir;
    // A tenth as many under a sanitizer, which slows the parser tenfold and more: still
    // minutes where each value cost a scan of its parent.
    const size_t kObjects = kSanitizedBuild ? 100000 : 1000000;
    std::string objects = "[";
    for (size_t i = 0; i < kObjects; ++i) objects += i ? ",{}" : "{}";
    objects += "]";
    std::string manifest = EmptyManifest(objects);
    manifest.insert(manifest.size() - 1, ",\"spare\":" + objects);
    WriteZip(dir / "objects.zizodo", {{"manifest.json", manifest}, {"geometry.bin", ""}});

    // The processor time the process spent, not the time on the wall: on a machine busy
    // with other suites the wall clock says more about them than about this parse.
    const std::clock_t start = std::clock();
    const Package package = ReadPackage((dir / "objects.zizodo").string());
    const std::string text = SummaryJson(package);
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    const nlohmann::json summary = nlohmann::json::parse(text);
    EXPECT_EQ(summary["metadata"].size(), kObjects);
    EXPECT_LT(seconds, 10.0);
}

// Thousands of nodes, each with its own material, and as many duplicates: every name and
// path is looked up by hash, not searched for in a list (50 000 nodes took 6.5 s to read
// and 100 000 material names a minute to summarise). The material's property keys, one of
// them set twice, keep their first place and their last value.
TEST_F(PluginReaderTest, ManyNamesReadAndSummarise) {
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    ScratchDir dir;
    constexpr int kNodes = 10000;
    std::string geometry;
    auto floats = [&](std::initializer_list<float> values) {
        nlohmann::json ref = {{"offset", geometry.size()}, {"count", values.size()}};
        for (float f : values) geometry.append(reinterpret_cast<const char*>(&f), sizeof f);
        return ref;
    };
    nlohmann::json properties = nlohmann::json::array();
    for (int i = 0; i < kNodes; ++i)
        properties.push_back({{"key", "k" + std::to_string(i)}, {"type", "int"}, {"value", i}});
    properties.push_back({{"key", "k0"}, {"type", "int"}, {"value", -1}});
    nlohmann::json nodes = nlohmann::json::array(), duplicates = nlohmann::json::array();
    for (int i = 0; i < kNodes; ++i) {
        const float x = float(i);
        const std::string path = "/n" + std::to_string(i);
        nlohmann::json batch = {{"material", "m" + std::to_string(i)}, {"mode", 0}, {"count", 1}, {"vertices", 3}};
        batch["positions"] = floats({x, 0, 0, x + 1, 0, 0, x, 1, 0});
        batch["normals"] = nullptr;
        batch["uvs"] = floats({0, 0, 1, 0, 0, 1});
        nodes.push_back({{"path", path}, {"name", path}, {"hint_triangles", nullptr},
                         {"matrix", floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})},
                         {"batches", nlohmann::json::array({batch})}});
    }
    for (int i = 0; i < kNodes; ++i) {
        const std::string source = "/n" + std::to_string(kNodes - 1 - i);
        duplicates.push_back({{"path", "/d" + std::to_string(i)}, {"source", source}, {"name", "d"},
                              {"matrix", floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1})}});
    }
    nlohmann::json manifest = nlohmann::json::parse(EmptyManifest(""));
    manifest["materials"] = nlohmann::json::array({nlohmann::json{
        {"name", "m0"}, {"type", 1}, {"properties", properties}, {"textures", nlohmann::json::array()}}});
    manifest["nodes"] = std::move(nodes);
    manifest["duplicates"] = std::move(duplicates);
    const fs::path file = dir / "many.zizodo";
    WriteZip(file, {{"manifest.json", manifest.dump()}, {"geometry.bin", geometry}});

    const Package package = ReadPackage(file.string());
    ASSERT_EQ(package.scene.nodes.size(), size_t(kNodes));
    ASSERT_EQ(package.scene.duplicates.size(), size_t(kNodes));
    const std::string text = SummaryJson(package);
    const nlohmann::json summary = nlohmann::json::parse(text);
    EXPECT_EQ(summary["triangles"], kNodes);
    const nlohmann::json& perMaterial = summary["triangles_per_material"];
    ASSERT_EQ(perMaterial.size(), size_t(kNodes));
    EXPECT_EQ(perMaterial["m0"], 1);
    EXPECT_EQ(perMaterial["m" + std::to_string(kNodes - 1)], 1);
    const nlohmann::json& props = summary["materials"][0]["properties"];
    ASSERT_EQ(props.size(), size_t(kNodes));
    EXPECT_EQ(props["k0"], -1);
    EXPECT_EQ(props["k1"], 1);
    EXPECT_LT(text.find("\"k0\": -1,"), text.find("\"k1\": 1,")) << "k0 keeps its first place";
    EXPECT_EQ(summary["bounds"]["min"], nlohmann::json::parse("[0, 0, 0]"));
    EXPECT_EQ(summary["bounds"]["max"], nlohmann::json::parse("[10000, 1, 5]"));
}

// Many duplicates of a large node: the summary places the node's box once a duplicate
// rather than walking its triangles again (10 000 duplicates of a million triangles took
// three minutes). The node's vertices include its box's corners, so the bounds of every
// vertex placed, computed here in double precision, are exactly what the summary gives,
// rotated duplicates included.
TEST_F(PluginReaderTest, SummaryBoundsOfManyDuplicatesOfALargeNode) {
    ScratchDir dir;
    constexpr uint32_t kTriangles = 100000;
    constexpr int kDuplicates = 2000;
    std::vector<float> positions;
    positions.reserve(size_t(kTriangles) * 9);
    const float corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 2, 0}, {0, 0, 3}, {1, 0, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto& c : corners) positions.insert(positions.end(), c, c + 3);
    uint32_t state = 12345;
    while (positions.size() < size_t(kTriangles) * 9) {
        state = state * 1664525u + 1013904223u;
        const float scale[3] = {1, 2, 3};
        positions.push_back(float(state >> 8) / float(1 << 24) * scale[positions.size() % 3]);
    }
    const std::vector<float> uvs(size_t(kTriangles) * 6, 0.5f);

    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, u"M");
    const Matrix identity = Translation(0, 0, 0);
    OrvexBeginNodeHint(s, u"/big", identity.data(), kTriangles, u"/big", true);
    MaxAddTriangles(s, u"M", kTriangles, positions.data(), nullptr, uvs.data(), 0);
    OrvexEndNode(s);
    std::vector<Matrix> matrices;
    for (int i = 0; i < kDuplicates; ++i) {
        // A turn about z by a different angle each time, moved along x.
        const double a = 0.001 * i;
        Matrix m = Translation(float(10 * i), 0, 0);
        m[0] = float(std::cos(a)), m[1] = float(std::sin(a)), m[4] = float(-std::sin(a)), m[5] = float(std::cos(a));
        matrices.push_back(m);
        const std::u16string path = U16("/copy" + std::to_string(i));
        OrvexDuplicateNode(s, u"/big", path.c_str(), m.data(), path.c_str(), true);
    }
    const fs::path file = dir / "dups.zizodo";
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);

    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    matrices.push_back(identity);
    for (const Matrix& m : matrices)
        for (const auto& c : corners)
            for (int k = 0; k < 3; ++k) {
                const double w = double(c[0]) * m[k] + double(c[1]) * m[4 + k] + double(c[2]) * m[8 + k] + m[12 + k];
                lo[k] = std::min(lo[k], w);
                hi[k] = std::max(hi[k], w);
            }
    const nlohmann::json summary = nlohmann::json::parse(SummaryJson(ReadPackage(file.string())));
    ASSERT_EQ(summary["duplicates"].size(), size_t(kDuplicates));
    for (int k = 0; k < 3; ++k) {
        EXPECT_DOUBLE_EQ(summary["bounds"]["min"][k].get<double>(), lo[k]) << k;
        EXPECT_DOUBLE_EQ(summary["bounds"]["max"][k].get<double>(), hi[k]) << k;
    }
}

}  // namespace
