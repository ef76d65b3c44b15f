// A package written through the C functions only, checked with tools that share no code
// with the library (unzip, Python's zipfile and json), then read back bit for bit.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "converter/mu/parallel_workers.h"
#include "platform/debug_output.h"
#include "platform/utf16.h"
#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// The arguments of one MaxAddTriangles call, kept apart from the library's own batch type so that
// the expected values do not come from the code under test.
struct Batch {
    std::string material;
    int32_t mode;
    // Counts triangles in mode 0 and vertices in mode 4: the Leaf batch has count 6 and yields two
    // triangles.
    uint32_t count;
    std::vector<float> positions, normals, uvs;
};

// Three floats per vertex, rising by 0.1 from base: Positions(3, 0) runs from 0 to 0.8. At a base
// like 3.4e37 the steps are lost in rounding and all values are equal.
std::vector<float> Positions(size_t vertices, float base) {
    std::vector<float> out;
    for (size_t i = 0; i < vertices * 3; ++i) out.push_back(base + 0.1f * static_cast<float>(i));
    return out;
}

// Two floats per vertex in steps of a seventh. Most of these have no exact binary form, so a
// detour through shortened decimal text would change their bits.
std::vector<float> Uvs(size_t vertices) {
    std::vector<float> out;
    for (size_t i = 0; i < vertices * 2; ++i) out.push_back(static_cast<float>(i) / 7.0f);
    return out;
}

// The scene of the package, as this test states it.
struct Fixture {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    ScratchDir dir;
    fs::path brickTexture = dir / "brick.png";
    fs::path leafTexture = dir / "leaf.jpg";
    fs::path thumbnail = dir / "icon.png";
    std::string metadata = R"({"unit":"cm","title":"Zoë's house"})";
    // The same text as metadata, in the form the C function takes. The package is compared with
    // the UTF-8 one, so the two must be changed together.
    std::u16string metadata16 = uR"({"unit":"cm","title":"Zoë's house"})";
    // Holds values that a careless copy would alter: a negative zero, and 1e-38, which lies below
    // the smallest normal float.
    Matrix matrixA{0.5f, 0, 0, 0, 0, -0.0f, 1, 0, 0, -1, 0, 0, 10.25f, -3.5f, 1e-38f, 1};
    Matrix matrixB = Translation(100, 200, 300);
    Matrix matrixCopy = Translation(-50, 0, 12.5f);
    std::vector<Batch> batchesA;
    std::vector<Batch> batchesB;
    std::string leafXml;

    Fixture() {
        // The length is given because the text has a zero byte inside, where a plain C string
        // would end.
        WriteFile(brickTexture, std::string("\x89PNG brick pixels\0\1\2", 21));
        WriteFile(leafTexture, "JFIF leaf pixels");
        WriteFile(thumbnail, std::string("\x89PNG thumbnail", 14));
        // The space inside the closing Name tag is deliberate input: the reading test expects the
        // XML back with it, changed in the texture path alone.
        leafXml = "<Material><Name>Leaf</ Name><Type>Custom</Type><DiffuseTexture><Filepath>" + leafTexture.string() +
                  "</Filepath></DiffuseTexture></Material>";
        std::vector<float> uv = Uvs(3);
        uv[1] = std::bit_cast<float>(0x7fc01234u);  // a NaN with a payload survives too
        batchesA.push_back({"Brick", 0, 1, Positions(3, 0), {0, 0, 1, 0, 0, 1, 0, 0, 1}, uv});
        // Normals of negative zero compare equal to zero, so only a comparison of bits notices a
        // lost sign.
        batchesA.push_back({"Water", 0, 2, Positions(6, -5), std::vector<float>(18, -0.0f), Uvs(6)});
        // Has no normals and uses mode 4, so six vertices form two triangles. The positions are
        // about a tenth of the largest float.
        batchesB.push_back({"Leaf", 4, 6, Positions(6, 3.4e37f), {}, Uvs(6)});
    }

    // Writes, saves and destroys a session; the package file.
    fs::path save() const {
        // Each call writes a new session, and always to the same file name. A test that needs
        // several packages side by side has to choose its own names.
        OrvexSession s = write();
        const fs::path file = dir / "house.zizodo";
        EXPECT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
        DestroySession(s);
        return file;
    }

    // Static, so a test can add batches without building the whole fixture. An empty normals
    // vector is passed as null, which means the batch has none. The converted name is a temporary
    // that dies with the call.
    static void Add(OrvexSession s, const Batch& b) {
        MaxAddTriangles(s, U16(b.material).c_str(), b.count, b.positions.data(),
                        b.normals.empty() ? nullptr : b.normals.data(), b.uvs.data(), b.mode);
    }

    // Writes the scene into a new session, in the order the converter writes a package.
    OrvexSession write() const {
        OrvexSession s = CreateSession();
        OrvexSetMaterialVersion(s, 1);
        OrvexSetMetaData(s, metadata16.c_str());

        ZizodOddMaterial(s, u"Brick");
        OrvexSetMaterialStringProperty(s, u"Brick", u"name", u"Brick");
        // The type is kept apart from the properties and does not count among the four that the
        // reading test expects for Brick.
        OrvexSetMaterialType(s, u"Brick", 0);
        OrvexSetMaterialStringProperty(s, u"Brick", u"diffuse_map", U16(brickTexture.string()).c_str());
        OrvexSetMaterialIntProperty(s, u"Brick", u"diffuse_uv_on", 1);
        OrvexSetMaterialFloatProperty(s, u"Brick", u"roughness", 0.25f);
        // The second value takes the place of the first, so the material keeps one roughness
        // entry, as its last property.
        OrvexSetMaterialFloatProperty(s, u"Brick", u"roughness", 0.3f);  // replaces

        ZizodOddMaterial(s, u"Water");
        OrvexSetMaterialType(s, u"Water", 2);
        // JSON has no number for infinity, so this value shows that the manifest can carry floats
        // which a plain JSON number cannot.
        OrvexSetMaterialFloatProperty(s, u"Water", u"transparency_value", std::numeric_limits<float>::infinity());
        OrvexSetMaterialIntProperty(s, u"Water", u"emissive_on", -7);

        AddMaterial(s, u"Leaf", U16(leafXml).c_str());
        // A material given as XML can also take a type and properties through the other functions,
        // and all three must be in the package.
        OrvexSetMaterialType(s, u"Leaf", 7);
        OrvexSetMaterialStringProperty(s, u"Leaf", u"KeyForFurniture", u"Blätter");

        // The hint equals the triangles that follow: one in the Brick batch and two in the Water
        // batch.
        OrvexBeginNodeHint(s, u"/root/a", matrixA.data(), 3, u"/root/a", true);
        for (const auto& b : batchesA) Add(s, b);
        OrvexEndNode(s);

        // Written in full and deleted further down. Neither this node nor its Brick triangle may
        // appear in the package or in the summary's counts.
        OrvexBeginNode(s, u"/root/gone", matrixB.data(), u"/root/gone");
        Add(s, batchesA[0]);
        OrvexEndNode(s);

        // The name differs from the path here, so a mix-up of the two would show when the package
        // is read.
        OrvexBeginNode(s, u"/root/b", matrixB.data(), u"b node");
        for (const auto& b : batchesB) Add(s, b);
        OrvexEndNode(s);

        // Names its source by path, after that node has been ended. It has a matrix of its own and
        // takes no geometry.
        OrvexDuplicateNode(s, u"/root/a", u"/root/a_copy", matrixCopy.data(), u"/root/a_copy", true);
        OrvexDeleteNode(s, u"/root/gone");
        OrvexDeleteNode(s, u"/never/written");  // harmless

        OrvexSetThumbnailPath(s, U16(thumbnail.string()).c_str());
        return s;
    }
};

void ExpectBatches(const std::vector<TriangleBatch>& got, const std::vector<Batch>& want) {
    // The assertion leaves this function when the sizes differ, so the loop does not index past
    // the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].material);
        EXPECT_EQ(got[i].material, want[i].material);
        EXPECT_EQ(got[i].mode, want[i].mode);
        EXPECT_EQ(got[i].count, want[i].count);
        // Compares memory because float equality would fail on the NaN, which does not equal
        // itself, and would take -0.0 for 0.0. The test for empty comes first because data() of an
        // empty vector may be null, which memcmp must not be given.
        auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
        };
        EXPECT_TRUE(sameBits(got[i].positions, want[i].positions));
        EXPECT_TRUE(sameBits(got[i].normals, want[i].normals));
        EXPECT_TRUE(sameBits(got[i].uvs, want[i].uvs));
    }
}

bool SameBits(const Matrix& a, const Matrix& b) { return std::memcmp(a.data(), b.data(), sizeof(Matrix)) == 0; }

class PluginPackageTest : public PluginTest {};

TEST_F(PluginPackageTest, StandardToolsAcceptThePackage) {
    Fixture f;
    const fs::path file = f.save();
    EXPECT_TRUE(Violations().empty());

    // The -t option unpacks every entry in memory and compares it with its stored checksum.
    CommandResult unzip = RunCommand("unzip -t " + Quote(file));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

    const fs::path script = f.dir / "check.py";
    // The script reads the package with Python's standard library alone. In the manifest an array
    // is a byte offset into geometry.bin and a number of floats, read as little-endian. It prints
    // one JSON object for the checks below.
    WriteFile(script, R"(
import json, struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
m = json.loads(z.read('manifest.json').decode('utf-8'))
geo = z.read('geometry.bin')
def floats(ref):
    return list(struct.unpack_from('<%df' % ref['count'], geo, ref['offset']))
print(json.dumps({
  'bad': z.testzip(),
  'names': sorted(z.namelist()),
  'methods': {i.filename: i.compress_type for i in z.infolist()},
  'materials': [[x['name'], x['type']] for x in m['materials']],
  'nodes': [n['path'] for n in m['nodes']],
  'duplicates': [[d['path'], d['source']] for d in m['duplicates']],
  'positions': floats(m['nodes'][0]['batches'][1]['positions']),
  'metadata': m['metadata'],
  'thumbnail': list(z.read(m['thumbnail'])),
}))
)");
    CommandResult python = RunCommand("python3 " + Quote(script) + " " + Quote(file));
    ASSERT_EQ(python.status, 0) << python.output;
    nlohmann::json got = nlohmann::json::parse(python.output);
    // testzip() returns the name of the first damaged entry, or None, which json.dumps prints as
    // null.
    EXPECT_TRUE(got["bad"].is_null());
    // Texture entries are numbered across materials in the order they are met: 0 from Brick's
    // property, 1 from Leaf's XML.
    EXPECT_EQ(got["names"], nlohmann::json({"geometry.bin", "manifest.json", "textures/0_brick.png", "textures/1_leaf.jpg",
                                            "thumbnail.png"}));
    // The text and the geometry deflated (8); the image files stored as they are (0).
    EXPECT_EQ(got["methods"], nlohmann::json::parse(R"({"manifest.json": 8, "geometry.bin": 8, "textures/0_brick.png": 0,
                                                         "textures/1_leaf.jpg": 0, "thumbnail.png": 0})"));
    // Parsed from text because the JSON library would turn a braced list of pairs that each begin
    // with a string into an object.
    EXPECT_EQ(got["materials"], nlohmann::json::parse(R"([["Brick",0],["Water",2],["Leaf",7]])"));
    EXPECT_EQ(got["nodes"], nlohmann::json({"/root/a", "/root/b"}));
    EXPECT_EQ(got["duplicates"], nlohmann::json::parse(R"([["/root/a_copy","/root/a"]])"));
    EXPECT_EQ(got["metadata"], f.metadata);
    const std::string thumb = ReadFile(f.thumbnail);
    EXPECT_EQ(got["thumbnail"], nlohmann::json(std::vector<uint8_t>(thumb.begin(), thumb.end())));
    std::vector<float> positions;
    // Python widens each float to a double and prints enough digits to restore it, so narrowing
    // gives back the original value and the exact comparison below is sound.
    for (double d : got["positions"]) positions.push_back(static_cast<float>(d));
    EXPECT_EQ(positions, f.batchesA[1].positions);
}

TEST_F(PluginPackageTest, ReaderReturnsWhatWasWrittenBitForBit) {
    Fixture f;
    const fs::path file = f.save();

    Package p = ReadPackage(file.string());
    const Scene& scene = p.scene;
    EXPECT_EQ(scene.materialVersion, 1);
    EXPECT_EQ(scene.metadata, f.metadata);

    ASSERT_EQ(scene.materials.size(), 3u);
    const Material& brick = scene.materials[0];
    EXPECT_EQ(brick.name, "Brick");
    EXPECT_EQ(brick.type, 0);
    // The four are name, diffuse_map, diffuse_uv_on and roughness, in the order they were first
    // set. Five would mean that the second roughness was added beside the first.
    ASSERT_EQ(brick.properties.size(), 4u);
    EXPECT_EQ(brick.properties[0].key, "name");
    EXPECT_EQ(brick.properties[0].value.s, "Brick");
    // Texture files are named where the package holds them, so a package read on another
    // machine finds them.
    EXPECT_EQ(brick.find("diffuse_map")->value.s, "textures/0_brick.png");
    EXPECT_EQ(brick.find("diffuse_uv_on")->value.i, 1);
    EXPECT_EQ(brick.properties[3].key, "roughness");
    EXPECT_EQ(brick.properties[3].value.type, PropertyValue::Type::Float);
    // Compared as bits: 0.3f has to return exactly, not merely close to it.
    EXPECT_EQ(std::bit_cast<uint32_t>(brick.properties[3].value.f), std::bit_cast<uint32_t>(0.3f));
    ASSERT_EQ(brick.textures.size(), 1u);
    const std::string brickBytes = ReadFile(f.brickTexture);
    // The texture's entry is the key to its bytes, so this follows the same link that a reader of
    // the package would.
    EXPECT_EQ(p.files.at(brick.textures[0].entry), std::vector<uint8_t>(brickBytes.begin(), brickBytes.end()));

    const Material& water = scene.materials[1];
    EXPECT_EQ(water.type, 2);
    EXPECT_TRUE(std::isinf(water.find("transparency_value")->value.f));
    EXPECT_EQ(water.find("emissive_on")->value.i, -7);
    EXPECT_TRUE(water.textures.empty());

    const Material& leaf = scene.materials[2];
    EXPECT_EQ(leaf.type, 7);
    // The path inside the XML is rewritten to the stored entry while everything around it stays as
    // it was.
    EXPECT_EQ(leaf.xml, "<Material><Name>Leaf</ Name><Type>Custom</Type><DiffuseTexture><Filepath>textures/1_leaf.jpg"
                        "</Filepath></DiffuseTexture></Material>");
    EXPECT_EQ(leaf.find("KeyForFurniture")->value.s, "Blätter");
    ASSERT_EQ(leaf.textures.size(), 1u);
    EXPECT_EQ(leaf.textures[0].source, "textures/1_leaf.jpg");
    EXPECT_EQ(p.files.count(leaf.textures[0].entry), 1u);

    ASSERT_EQ(scene.nodes.size(), 2u);
    EXPECT_EQ(scene.nodes[0].path, "/root/a");
    EXPECT_TRUE(SameBits(scene.nodes[0].matrix, f.matrixA));
    EXPECT_EQ(scene.nodes[0].hintTriangles, 3u);
    ExpectBatches(scene.nodes[0].batches, f.batchesA);
    EXPECT_EQ(scene.nodes[1].path, "/root/b");
    EXPECT_EQ(scene.nodes[1].name, "b node");
    // Begun without a hint, and a reader must be able to tell that from a hint of zero.
    EXPECT_FALSE(scene.nodes[1].hintTriangles.has_value());
    EXPECT_TRUE(SameBits(scene.nodes[1].matrix, f.matrixB));
    ExpectBatches(scene.nodes[1].batches, f.batchesB);
    EXPECT_EQ(scene.nodes[1].triangleCount(), 2u);  // mode 4 counts vertices

    ASSERT_EQ(scene.duplicates.size(), 1u);
    EXPECT_EQ(scene.duplicates[0].path, "/root/a_copy");
    EXPECT_EQ(scene.duplicates[0].source, "/root/a");
    EXPECT_TRUE(SameBits(scene.duplicates[0].matrix, f.matrixCopy));

    EXPECT_EQ(p.thumbnailEntry, "thumbnail.png");
    EXPECT_EQ(p.files.at("thumbnail.png").size(), 14u);
}

TEST_F(PluginPackageTest, SummaryProgramCountsTrianglesAndBounds) {
    Fixture f;
    const fs::path file = f.save();

    CommandResult run = RunCommand(std::string(ORVEX_PACKAGE_SUMMARY) + " " + Quote(file));
    ASSERT_EQ(run.status, 0) << run.output;
    nlohmann::json summary = nlohmann::json::parse(run.output);
    EXPECT_EQ(summary["kind"], "package");
    // Leaf's six vertices in mode 4 make two triangles. The deleted node's Brick triangle is
    // absent.
    EXPECT_EQ(summary["triangles_per_material"], nlohmann::json::parse(R"({"Brick":1,"Water":2,"Leaf":2})"));
    // 1 + 2 + 2. The copy of /root/a is not counted, or the total would be 8.
    EXPECT_EQ(summary["triangles"], 5);
    EXPECT_EQ(summary["metadata"]["title"], "Zoë's house");
    EXPECT_EQ(summary["materials"][1]["properties"]["emissive_on"], -7);
    EXPECT_EQ(summary["duplicates"][0]["source"], "/root/a");

    // Bounds: every vertex of every node and duplicate, placed as a row vector times its
    // matrix, in double precision.
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    auto place = [&](const std::vector<Batch>& batches, const Matrix& m) {
        for (const auto& b : batches)
            for (size_t v = 0; v < b.positions.size(); v += 3)
                for (int c = 0; c < 3; ++c) {
                    // Elements 12 to 14 are the translation. With matrixA the second vertex (0.3,
                    // 0.4, 0.5) goes to about (10.4, -4, 0.4): x is 0.3 * 0.5 + 10.25, y is 0.5 *
                    // -1 - 3.5, and z takes the old y.
                    double w = double(b.positions[v]) * m[c] + double(b.positions[v + 1]) * m[4 + c] +
                               double(b.positions[v + 2]) * m[8 + c] + m[12 + c];
                    lo[c] = std::min(lo[c], w);
                    hi[c] = std::max(hi[c], w);
                }
    };
    place(f.batchesA, f.matrixA);
    place(f.batchesB, f.matrixB);
    // The copy places its source's batches with its own matrix, which replaces the source's and is
    // not combined with it.
    place(f.batchesA, f.matrixCopy);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(summary["bounds"]["min"][c].get<double>(), lo[c]);
        EXPECT_DOUBLE_EQ(summary["bounds"]["max"][c].get<double>(), hi[c]);
    }
}

// Paths and names go into the manifest as JSON strings, printable ASCII by a short way and
// the rest through the JSON library: quotes, backslashes, control characters, DEL and
// non-ASCII letters all come back as they were given.
TEST_F(PluginPackageTest, PathsNeedingEscapesComeBackAsGiven) {
    ScratchDir dir;
    const std::string paths[] = {"/plain", "/q\"uote\"", "/back\\slash\\", "/\"\\\"", "/tab\there",
                                 "/del\x7f", "/caf\xC3\xA9", "/new\nline\x01"};
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, u"M");
    const Matrix m = Translation(1, 2, 3);
    const std::vector<float> pos = Positions(3, 0), uv = Uvs(3);
    for (const std::string& path : paths) {
        // The name is the path with "#" added, so a reader that returned one for the other would
        // fail. The hint of 1 matches the single triangle below.
        OrvexBeginNodeHint(s, platform::Utf8ToUtf16(path).c_str(), m.data(), 1, platform::Utf8ToUtf16(path + "#").c_str(), true);
        MaxAddTriangles(s, u"M", 1, pos.data(), nullptr, uv.data(), 0);
        OrvexEndNode(s);
        // Here the name is the source's path and the copy's own path gains a backslash, so the
        // three strings of a duplicate need escaping separately.
        OrvexDuplicateNode(s, platform::Utf8ToUtf16(path).c_str(), platform::Utf8ToUtf16(path + "\\copy").c_str(), m.data(), platform::Utf8ToUtf16(path).c_str(), true);
    }
    const fs::path file = dir / "escapes.zizodo";
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
    const Scene scene = ReadPackage(file.string()).scene;
    for (const std::string& path : paths) {
        // Looked up by the unescaped path, so a string that was escaped twice or cut short is
        // simply not found.
        const Node* node = scene.findNode(path);
        ASSERT_NE(node, nullptr) << path;
        EXPECT_EQ(node->name, path + "#");
        const Duplicate* copy = scene.findDuplicate(path + "\\copy");
        ASSERT_NE(copy, nullptr) << path;
        EXPECT_EQ(copy->source, path);
        EXPECT_EQ(copy->name, path);
    }
}

TEST_F(PluginPackageTest, UnwritableTargetGivesFalseAndLeavesNothing) {
    ScratchDir dir;
    WriteFile(dir / "plain_file", "x");
    fs::create_directories(dir / "a_folder");
    // Three separate reasons why no file can be put at the target, each of which must end in false
    // and not in an exception.
    struct Case {
        const char* what;
        fs::path target;
    } cases[] = {
        {"folder does not exist", dir / "missing" / "out.zizodo"},
        {"parent is a file", dir / "plain_file" / "out.zizodo"},
        {"target is a folder", dir / "a_folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexSession s = CreateSession();
        OrvexSetMaterialVersion(s, 1);
        ZizodOddMaterial(s, u"M");
        // Made anew for each case, so the message found below belongs to this save and not to an
        // earlier one.
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(OrvexSaveRawToZizodo(s, U16(c.target.string()).c_str()));
        EXPECT_NE(log.joined().find("OrvexSaveRawToZizodo"), std::string::npos);
        DestroySession(s);
    }
    // The save must not create missing folders on the way to its target.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(ReadFile(dir / "plain_file"), "x");
    EXPECT_TRUE(fs::is_directory(dir / "a_folder"));
    EXPECT_TRUE(fs::is_empty(dir / "a_folder"));
    // No temporary file left beside any target.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a_folder", "plain_file"}));
    // A save that fails on the file system is an ordinary result and is not recorded as a misuse
    // of the functions.
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginPackageTest, SavingReplacesAnOlderPackageWhole) {
    ScratchDir dir;
    const fs::path file = dir / "p.zizodo";
    // Not a zip file at all, so reading succeeds below only if none of these bytes get in the way
    // of the new package.
    WriteFile(file, "an older package");
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, u"M");
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
    EXPECT_EQ(ReadPackage(file.string()).scene.materials.at(0).name, "M");
    // One entry in the folder: neither a temporary file nor a backup of the old package stays
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(PluginPackageTest, MissingThumbnailAndTextureFilesAreLeftOut) {
    // The host may not write a thumbnail, and a texture of zero size is never written:
    // the package still saves, naming what was missing.
    ScratchDir dir;
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, u"M");
    // Neither this file nor the thumbnail below is ever created, and yet the save has to return
    // true.
    OrvexSetMaterialStringProperty(s, u"M", u"diffuse_map", U16((dir / "absent.png").string()).c_str());
    OrvexSetThumbnailPath(s, U16((dir / "icon.png").string()).c_str());
    const fs::path file = dir / "p.zizodo";
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
    Package p = ReadPackage(file.string());
    EXPECT_TRUE(p.thumbnailEntry.empty());
    // The missing texture stays listed, with an empty entry, so a reader can tell a lost file from
    // a material without textures.
    ASSERT_EQ(p.scene.materials.at(0).textures.size(), 1u);
    // Only its name: the path of the saving machine means nothing where the package is read.
    EXPECT_EQ(p.scene.materials[0].textures[0].source, "absent.png");
    EXPECT_EQ(p.scene.materials[0].find("diffuse_map")->value.s, "absent.png");
    EXPECT_TRUE(p.scene.materials[0].textures[0].entry.empty());
    EXPECT_TRUE(p.files.empty());
}

// A texture named in material XML is escaped there: the file is still found and stored,
// and the XML names the stored copy, escaped again.
TEST_F(PluginPackageTest, EscapedTexturePathsInMaterialXmlAreStored) {
    ScratchDir dir;
    const fs::path texture = dir / "a&b.png";
    WriteFile(texture, "pixels");
    std::string escaped = texture.string();
    // Replaces the first ampersand in the whole path, so the scratch folder's own path must not
    // contain one.
    escaped.replace(escaped.find('&'), 1, "&amp;");
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    AddMaterial(s, u"M", U16("<Material><DiffuseTexture><Filepath>" + escaped + "</Filepath></DiffuseTexture></Material>").c_str());
    const fs::path file = dir / "p.zizodo";
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);
    Package p = ReadPackage(file.string());
    ASSERT_EQ(p.scene.materials.at(0).textures.size(), 1u);
    // The entry name carries the plain ampersand, since zip names need no XML escaping. The XML
    // two lines down refers to the same entry in escaped form.
    EXPECT_EQ(p.scene.materials[0].textures[0].entry, "textures/0_a&b.png");
    EXPECT_EQ(p.files.count("textures/0_a&b.png"), 1u);
    EXPECT_EQ(p.scene.materials[0].xml, "<Material><DiffuseTexture><Filepath>textures/0_a&amp;b.png</Filepath></DiffuseTexture></Material>");
}

TEST_F(PluginPackageTest, EmptySessionSavesAnEmptyPackage) {
    // A part with an empty scene is still saved as a package of its own.
    ScratchDir dir;
    OrvexSession s = CreateSession();
    OrvexSetThumbnailPath(s, u"");
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16((dir / "empty.zizodo").string()).c_str()));
    DestroySession(s);
    Package p = ReadPackage((dir / "empty.zizodo").string());
    EXPECT_TRUE(p.scene.materials.empty());
    EXPECT_TRUE(p.scene.nodes.empty());
    // Saving with no material version, materials or nodes counts as correct use of the functions.
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginPackageTest, GeometryWaitingInTheScratchFileSavesTheSamePackage) {
    // A session that holds much geometry keeps what comes after in a scratch file until the
    // save: all of it (limit 0), or the first batches in memory and the rest there. The
    // session and the package must not show where the arrays waited. One batch is tens of
    // megabytes, which the file takes in pieces on several threads; its arrays' lengths
    // are no whole number of pieces, so pieces straddle one array's end and the next's start.
    Fixture f;
    const uint32_t manyTriangles = 180001;
    // 540003 vertices at eight floats each come to about 17 MB. Added before the reference is
    // saved, so that package and the later ones hold the same scene.
    f.batchesB.push_back({"Water", 0, manyTriangles, Positions(manyTriangles * 3, 7.0f),
                          Positions(manyTriangles * 3, -1.0f), Uvs(manyTriangles * 3)});
    // The setter returns the former limit. With the largest value all geometry stays in memory,
    // which gives the reference, and the former limit goes back right after the save.
    const uint64_t defaultLimit = SetSessionGeometryMemoryLimit(UINT64_MAX);
    const fs::path reference = f.save();
    SetSessionGeometryMemoryLimit(defaultLimit);
    const Package expected = ReadPackage(reference.string());
    // Hashes the unpacked geometry and manifest and not the package file, so the comparison covers
    // content and not how the zip file is laid out. The first word printed is the result of
    // testzip().
    auto entryBytes = [](const fs::path& file) {
        CommandResult r = RunCommand("python3 -c \"import sys, zipfile, hashlib; z = zipfile.ZipFile(sys.argv[1]); "
                                     "print(z.testzip(), hashlib.sha256(z.read('geometry.bin')).hexdigest(), "
                                     "hashlib.sha256(z.read('manifest.json')).hexdigest())\" " +
                                     Quote(file));
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    };
    const std::string expectedBytes = entryBytes(reference);
    // Searching backwards from position 0 can match at the start alone, so this requires the
    // output to begin with None, meaning no damaged entry.
    EXPECT_EQ(expectedBytes.rfind("None ", 0), 0u) << expectedBytes;

    for (uint64_t limit : {uint64_t{0}, uint64_t{100}}) {
        SCOPED_TRACE(limit);
        // Set before the scene is written, because the limit decides where arrays wait as they
        // arrive. It is put back once the session is gone.
        const uint64_t before = SetSessionGeometryMemoryLimit(limit);
        OrvexSession s = f.write();
        std::optional<SessionSnapshot> snap = InspectSession(s);
        ASSERT_TRUE(snap.has_value());
        // Brick's texture coordinates contain a NaN, so this relies on an equality that compares
        // floats by their bits. Inspecting also has to bring back arrays that already wait in the
        // scratch file, without disturbing the save that follows.
        EXPECT_EQ(snap->scene.nodes, expected.scene.nodes);
        EXPECT_EQ(snap->scene.duplicates, expected.scene.duplicates);
        const fs::path file = f.dir / ("spilled" + std::to_string(limit) + ".zizodo");
        EXPECT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
        DestroySession(s);
        SetSessionGeometryMemoryLimit(before);
        const Package got = ReadPackage(file.string());
        EXPECT_EQ(got.scene.nodes, expected.scene.nodes);
        EXPECT_EQ(got.scene.duplicates, expected.scene.duplicates);
        EXPECT_EQ(got.scene.materials, expected.scene.materials);
        EXPECT_EQ(entryBytes(file), expectedBytes);
    }
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginPackageTest, ALargeGeometryIsOneValidEntryOnAnyNumberOfThreads) {
    // Several megabytes of geometry, deflated in chunks on several threads: the chunks must
    // join into one stream whose bytes and checksum every reader accepts, the same bytes as
    // on one thread. Part of it repeats at a distance below the Deflate window across the
    // chunk borders, part of it does not compress at all, and the arrays' borders fall
    // inside chunks.
    ScratchDir dir;
    std::vector<Batch> batches;
    // A fixed start value makes the sequence the same on every run, so a failure can be repeated.
    // The arithmetic wraps at 32 bits, which is well defined for unsigned values.
    uint32_t state = 12345;
    for (int b = 0; b < 3; ++b) {
        // The first batch is large enough that the library copies it on several threads.
        const size_t vertices = (b == 0 ? 360000 : 150000) + 777 * size_t(b);
        Batch batch{"M", 0, uint32_t(vertices / 3), {}, {}, {}};
        for (size_t i = 0; i < vertices * 3; ++i) {
            state = state * 1664525u + 1013904223u;
            // Runs of 2048 floats alternate. The first kind repeats every 97 floats, or 388 bytes.
            // The second is pseudo-random, and the shift clears the top two bits, so each value is
            // finite, not negative and below 2.
            batch.positions.push_back(i % 4096 < 2048 ? float(i % 97) : std::bit_cast<float>(state >> 2));
        }
        batch.normals.assign(vertices * 3, 0.5f);
        batch.uvs = Uvs(vertices);
        batches.push_back(std::move(batch));
    }
    // States the whole geometry entry byte for byte: the node's matrix comes first, then the
    // positions, normals and texture coordinates of each batch, with nothing between them.
    std::string expected(reinterpret_cast<const char*>(Translation(1, 2, 3).data()), sizeof(Matrix));
    for (const auto& b : batches)
        for (const auto* v : {&b.positions, &b.normals, &b.uvs})
            expected.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(float));
    // Guards the test itself: if the batches were ever made small, the chunks and threads it is
    // about might no longer come into play.
    ASSERT_GT(expected.size(), size_t(4) << 20);

    for (const size_t threads : {size_t(1), size_t(4)}) {
        SCOPED_TRACE(threads);
        // Declared inside the loop, so each pass writes and saves under its own number of threads.
        mu::ParallelismLimit limit(threads);
        OrvexSession s = CreateSession();
        OrvexSetMaterialVersion(s, 1);
        ZizodOddMaterial(s, u"M");
        OrvexBeginNode(s, u"/big", Translation(1, 2, 3).data(), u"/big");
        for (const auto& b : batches) Fixture::Add(s, b);
        OrvexEndNode(s);
        const fs::path file = dir / ("big" + std::to_string(threads) + ".zizodo");
        ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
        DestroySession(s);

        CommandResult unzip = RunCommand("unzip -t " + Quote(file));
        EXPECT_EQ(unzip.status, 0) << unzip.output;
        const fs::path extracted = dir / ("geometry" + std::to_string(threads) + ".bin");
        // Python unpacks the entry to a file of its own, so the bytes compared below have not
        // passed through the library's reader.
        CommandResult python = RunCommand("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                          "assert z.testzip() is None; open(sys.argv[2], 'wb').write(z.read('geometry.bin'))\" " +
                                          Quote(file) + " " + Quote(extracted));
        ASSERT_EQ(python.status, 0) << python.output;
        // Not EXPECT_EQ, which would print both strings, some 21 MB each, when they differ.
        EXPECT_TRUE(ReadFile(extracted) == expected);
        Package p = ReadPackage(file.string());
        ASSERT_EQ(p.scene.nodes.size(), 1u);
        // The library's own reader must agree as well, bit for bit and batch by batch.
        ExpectBatches(p.scene.nodes[0].batches, batches);
    }
    EXPECT_TRUE(Violations().empty());
}

}  // namespace
