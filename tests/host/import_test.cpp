// Models written by other tools, opened through the host's C API. Each loaded file is
// compared with what the test itself computes from the importer's raw scene: its own walk
// over the nodes with world matrices in double precision, its own triangle and colour
// counts, so the host's build of the model is checked against the file and not against
// itself.
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "host_test_util.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"

using namespace hostutil;
namespace fs = std::filesystem;

namespace {

// The macro comes from the build and must name the folder that holds the test models; the paths in
// the cases below are relative to it.
const std::string kModels = ORVEX_ASSIMP_MODELS;

using Mat = std::array<double, 16>;  // row-major

// Plain row-by-column product, so the order of the arguments carries the meaning. The file's
// matrices act on column vectors, where the right factor applies first, and the callers there pass
// (parent, local). The host's act on row vectors, where the left factor applies first, and the
// callers there pass (local, world).
Mat Mul(const Mat& a, const Mat& b) {
    Mat r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r[i * 4 + j] += a[i * 4 + k] * b[k * 4 + j];
    return r;
}

// The box starts inside out, so the first point added sets both ends on each axis. If nothing is
// added, hi - lo stays minus infinity.
struct Bounds {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    void add(double x, double y, double z) {
        const double p[3] = {x, y, z};
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    }
};

// Colour and opacity (in hundredths) of a material.
using Paint = std::array<int, 4>;

// Both sides of the comparison fill this same shape, so a loaded file can be checked with plain
// equality. Triangles are counted as placed: a mesh of 12 triangles under three nodes gives 36.
// The placements form a multiset because the importer's mesh order and the host's definition order
// need not agree; only how often each shared shape is used is compared.
struct Summary {
    size_t triangles = 0;
    Bounds bounds;
    std::map<Paint, size_t> triangles_by_paint;
    std::multiset<size_t> placements;  // per shared mesh / component definition
};

// What the file holds, from the importer's scene: the file's metres with Y up become inches
// with Z up, and triangles without area are not counted.
Summary FromFile(const std::string& path) {
    // Sorting by primitive type splits a mesh that mixes points, lines and triangles into one mesh
    // per kind, which lets the walk below accept or skip a whole mesh by its type.
    const aiScene* s = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_SortByPType);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed import is recorded
    // here and an empty summary goes back.
    EXPECT_NE(s, nullptr) << aiGetErrorString();
    Summary out;
    if (!s) return out;
    // The diffuse colour wins, then the base colour; with neither, c keeps its opaque white. The
    // opacity starts as the chosen colour's alpha and is replaced only if the material has an
    // opacity of its own.
    auto paint = [&](unsigned mi) {
        const aiMaterial* m = s->mMaterials[mi];
        aiColor4D c(1, 1, 1, 1);
        if (aiGetMaterialColor(m, AI_MATKEY_COLOR_DIFFUSE, &c) != AI_SUCCESS) aiGetMaterialColor(m, AI_MATKEY_BASE_COLOR, &c);
        float opacity = c.a;
        aiGetMaterialFloat(m, AI_MATKEY_OPACITY, &opacity);
        // Clamps to 0..1 and rounds halves up: 0.5 gives floor(127.5 + 0.5) = 128.
        auto byte = [](double v) { return int(std::floor(std::min(1.0, std::max(0.0, v)) * 255 + 0.5)); };
        return Paint{byte(c.r), byte(c.g), byte(c.b), int(std::floor(std::min(1.0, std::max(0.0, double(opacity))) * 100 + 0.5))};
    };
    // Counts how often nodes list each mesh, keyed by the mesh's index in the scene.
    std::map<unsigned, size_t> listings;
    // A std::function, because the lambda has to call itself for the child nodes, and it can do so
    // only through a named variable captured by reference.
    std::function<void(const aiNode*, const Mat&)> walk = [&](const aiNode* n, const Mat& parent) {
        Mat local;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) local[i * 4 + j] = n->mTransformation[i][j];
        // Parent on the left: a point is moved by the node's own matrix first and then by those of
        // its ancestors.
        const Mat world = Mul(parent, local);
        for (unsigned k = 0; k < n->mNumMeshes; ++k) {
            const aiMesh* mesh = s->mMeshes[n->mMeshes[k]];
            // The mask keeps the four bits for points, lines, triangles and polygons, so another
            // flag set in the same field does not make a triangle mesh look like something else.
            if ((mesh->mPrimitiveTypes & 0xF) != aiPrimitiveType_TRIANGLE) continue;  // not points or lines
            // Counted per listing and before the triangles are looked at, so a mesh counts as
            // placed even if some of its triangles are dropped below.
            ++listings[n->mMeshes[k]];
            const Paint p = paint(mesh->mMaterialIndex);
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                const aiFace& face = mesh->mFaces[f];
                double v[3][3];
                for (int c = 0; c < 3; ++c) {
                    const aiVector3D& q = mesh->mVertices[face.mIndices[c]];
                    v[c][0] = q.x, v[c][1] = q.y, v[c][2] = q.z;
                }
                // Two edges from corner 0. Their cross product has twice the triangle's area as
                // its length, and it is taken in the file's own units, before the node's
                // transform.
                const double u[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
                const double w[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
                const double cx = u[1] * w[2] - u[2] * w[1], cy = u[2] * w[0] - u[0] * w[2], cz = u[0] * w[1] - u[1] * w[0];
                const double scale = u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
                // Comparing with the squared edge lengths makes the test independent of the
                // model's size: legs of 1 and 1 give 1 against 2e-10, and legs of 0.001 give 1e-6
                // against 2e-16. Three equal corners give 0 > 0, which is false, so they are
                // skipped. The negated form also skips a triangle whose coordinates are not
                // numbers.
                if (!(std::sqrt(cx * cx + cy * cy + cz * cz) > 1e-10 * scale)) continue;
                ++out.triangles;
                ++out.triangles_by_paint[p];
                for (auto& c : v) {
                    double r[3];
                    // Column vectors in a row-major matrix: the translation sits at indices 3, 7
                    // and 11.
                    for (int i = 0; i < 3; ++i) r[i] = world[i * 4] * c[0] + world[i * 4 + 1] * c[1] + world[i * 4 + 2] * c[2] + world[i * 4 + 3];
                    const double k = 1 / 0.0254;
                    // (x, y, z) in metres becomes (x, -z, y) in inches, a quarter turn about the x
                    // axis. The minus sign keeps it a rotation and not a mirror image. The point
                    // (1, 2, 3) lands at about (39.37, -118.11, 78.74).
                    out.bounds.add(r[0] * k, -r[2] * k, r[1] * k);
                }
            }
        }
        for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c], world);
    };
    // The walk begins at the root node with the identity as its parent, so a transform stored on
    // the root itself, such as a change of units or axes, is applied like the others.
    walk(s->mRootNode, Mat{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Only meshes listed more than once are expected to become component definitions. A mesh
    // listed by three nodes adds a 3; a mesh listed once adds nothing.
    for (auto [mesh, n] : listings)
        if (n > 1) out.placements.insert(n);
    // The nodes, meshes and materials read above all belong to the scene, so it is released last;
    // the summary holds only copied numbers.
    aiReleaseImport(s);
    return out;
}

// The same from the host's model, through the C API: faces triangulated by the mesh helper,
// every group and instance walked with its transform.
// The host's transforms act on row vectors (translation last): the product a * b transforms
// by a, then by b.
using Xf = Mat;

// A face without a material counts as opaque white, the same answer FromFile gives for a material
// that names no colour. Opacity is read by its own call and the alpha of the colour is ignored, so
// 0.5 becomes 50 here.
Paint PaintOf(SUMaterialRef m) {
    if (SUIsInvalid(m)) return Paint{255, 255, 255, 100};
    SUColor c{};
    double opacity = 1;
    SUMaterialGetColor(m, &c);
    SUMaterialGetOpacity(m, &opacity);
    return Paint{c.red, c.green, c.blue, int(std::lround(opacity * 100))};
}

// Calls itself for the contents of each group and instance, with the transform gathered so far. A
// definition placed three times is therefore walked three times, which matches the file side,
// where a mesh is counted once per listing. It returns void because ASSERT_EQ needs that; a failed
// one leaves only the current call, and the callers further up go on.
void WalkHost(SUEntitiesRef entities, const Xf& world, Summary& out) {
    for (SUFaceRef f : List<SUFaceRef>(entities, SUEntitiesGetNumFaces, SUEntitiesGetFaces)) {
        SUMeshHelperRef mesh = SU_INVALID;
        ASSERT_EQ(SUMeshHelperCreate(&mesh, f), SU_ERROR_NONE);
        size_t tris = 0, nv = 0;
        SUMeshHelperGetNumTriangles(mesh, &tris);
        SUMeshHelperGetNumVertices(mesh, &nv);
        std::vector<SUPoint3D> pts(nv);
        SUMeshHelperGetVertices(mesh, nv, pts.data(), &nv);
        // The vertices are already copied into pts, so the helper can go before they are used.
        // Letting it live on would show up later in the handle report.
        SUMeshHelperRelease(&mesh);
        SUMaterialRef m = SU_INVALID;
        // Only the front side is compared. If the call leaves m invalid, PaintOf counts the face
        // as white.
        SUFaceGetFrontMaterial(f, &m);
        out.triangles += tris;
        // A face with no triangles would still create an entry of zero here, and FromFile never
        // makes one, so the maps would differ. The comparison thus also asks that the host keep no
        // empty face under a paint the file does not use.
        out.triangles_by_paint[PaintOf(m)] += tris;
        for (const SUPoint3D& p : pts) {
            double r[3];
            // Row vectors: the translation sits at indices 12 to 14, where the file side has it at
            // 3, 7 and 11.
            for (int j = 0; j < 3; ++j) r[j] = p.x * world[j] + p.y * world[4 + j] + p.z * world[8 + j] + world[12 + j];
            out.bounds.add(r[0], r[1], r[2]);
        }
    }
    auto descend = [&](const SUTransformation& t, SUEntitiesRef inner) {
        Xf local;
        std::copy(t.values, t.values + 16, local.begin());
        // The inner transform goes on the left so that it acts first. With a local shift of 1
        // along x inside a parent that doubles, the point 0 must end at 2; the other order would
        // give 1.
        WalkHost(inner, Mul(local, world), out);
    };
    SUTransformation t;
    SUEntitiesRef inner = SU_INVALID;
    for (SUGroupRef g : List<SUGroupRef>(entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups)) {
        SUGroupGetTransform(g, &t);
        SUGroupGetEntities(g, &inner);
        descend(t, inner);
    }
    // Instances differ from groups only in the way to their entities, which leads through the
    // shared definition.
    for (SUComponentInstanceRef i : List<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) {
        SUComponentDefinitionRef d = SU_INVALID;
        SUComponentInstanceGetTransform(i, &t);
        SUComponentInstanceGetDefinition(i, &d);
        SUComponentDefinitionGetEntities(d, &inner);
        descend(t, inner);
    }
}

Summary FromHost(SUModelRef model) {
    Summary out;
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(model, &root);
    WalkHost(root, Xf{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, out);
    // Groups are not listed here, and each component definition adds its count whatever that is. A
    // definition with a single instance would add a 1 that FromFile never has, so the comparison
    // also fails if the host makes definitions for meshes used once.
    for (auto d : List<SUComponentDefinitionRef>(model, SUModelGetNumComponentDefinitions, SUModelGetComponentDefinitions)) {
        size_t n = 0;
        SUComponentDefinitionGetNumInstances(d, &n);
        out.placements.insert(n);
    }
    return out;
}

// Gathered in a set, so several materials with one texture file give its name once. A material
// without a texture is skipped.
std::set<std::string> TextureNames(SUModelRef model) {
    std::set<std::string> names;
    for (auto m : List<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials)) {
        SUTextureRef t = SU_INVALID;
        if (SUMaterialGetTexture(m, &t) != SU_ERROR_NONE) continue;
        size_t w = 0, h = 0;
        double s = 0, tt = 0;
        SUTextureGetDimensions(t, &w, &h, &s, &tt);
        // The product is zero if either side is, so one check covers both.
        EXPECT_GT(w * h, 0u) << Name(t, SUTextureGetFileName);
        names.insert(Name(t, SUTextureGetFileName));
    }
    return names;
}

// One row of the table below. For a file that is to be refused, only the path and the flag are
// read.
struct FileCase {
    const char* file;  // below the test models folder
    bool loads;
    std::set<std::string> textures;  // texture files the model's materials find
};

class ImportedFile : public ::testing::TestWithParam<FileCase> {};

// A refused file must leave an invalid model, one log line that names the path, and no handles. A
// loaded one is summed up twice, by FromFile and by FromHost, and the two summaries must agree
// before the model is released.
TEST_P(ImportedFile, LoadsAsTheFileDescribesOrIsRefusedCleanly) {
    const FileCase& c = GetParam();
    const std::string path = kModels + "/" + c.file;
    // Without this, a missing file would be refused too, and a case that expects a refusal would
    // pass for the wrong reason.
    ASSERT_TRUE(fs::exists(path)) << path;
    // The capture has to stand before the load, since the refusal line is written during it.
    platform::ScopedDebugCapture log;
    SUModelRef model = SU_INVALID;
    const SUResult r = SUModelCreateFromFile(&model, path.c_str());
    if (!c.loads) {
        EXPECT_EQ(r, SU_ERROR_MODEL_INVALID);
        EXPECT_TRUE(SUIsInvalid(model));
        ASSERT_EQ(log.texts().size(), 1u) << log.joined();
        // rfind with position 0 looks only at the start of the text, so a result of 0 means that
        // the line begins with this prefix.
        EXPECT_EQ(log.texts()[0].rfind("host: cannot import model file " + path + ": ", 0), 0u) << log.joined();
        EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
        return;
    }
    ASSERT_EQ(r, SU_ERROR_NONE) << log.joined();
    const Summary want = FromFile(path);
    const Summary got = FromHost(model);
    // Two empty summaries would agree with each other, so the file side must have found something.
    EXPECT_GT(want.triangles, 0u);
    EXPECT_EQ(got.triangles, want.triangles);
    EXPECT_EQ(got.triangles_by_paint, want.triangles_by_paint);
    EXPECT_EQ(got.placements, want.placements);
    // The tolerance follows the model's longest side: 100 inches allow 1e-4 inch on each axis. A
    // flat model has no thickness on one axis, and this still leaves it a usable margin there.
    double extent = 0;
    for (int i = 0; i < 3; ++i) extent = std::max(extent, want.bounds.hi[i] - want.bounds.lo[i]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.bounds.lo[i], want.bounds.lo[i], 1e-6 * extent) << "axis " << i;
        EXPECT_NEAR(got.bounds.hi[i], want.bounds.hi[i], 1e-6 * extent) << "axis " << i;
    }
    EXPECT_EQ(TextureNames(model), c.textures);
    // Released before the report is read, because the model's own handle would be listed
    // otherwise.
    EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
    EXPECT_EQ(orvex_host::LiveHandleReport(), "");
}

INSTANTIATE_TEST_SUITE_P(
    TestModels, ImportedFile,
    ::testing::Values(
        // A building: many materials (two of one name), meshes placed by several nodes.
        FileCase{"IFC/AC14-FZK-Haus.ifc", true, {}},
        // Textures named with backslashes, beside the model ("wal69ar_small.jpg" belongs to a
        // material no mesh uses, and only materials in use are made).
        FileCase{"OBJ/spider.obj", true, {"SpiderTex.jpg", "drkwood2.jpg", "engineflare1.jpg", "wal67ar_small.jpg"}},
        FileCase{"OBJ/concave_polygon.obj", true, {}},
        // A node tree six levels deep with shared meshes, as one binary file.
        FileCase{"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", true, {}},
        FileCase{"glTF2/BoxTextured-glTF/BoxTextured.gltf", true, {"CesiumLogoFlat.png"}},
        // The texture inside the file.
        FileCase{"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", true, {"texture0.png"}},
        // Inches; one mesh placed by several nodes.
        FileCase{"Collada/teapot_instancenodes.DAE", true, {}},
        // Centimetres, a TGA texture.
        FileCase{"Collada/duck.dae", true, {"duckCM.tga"}},
        // The texture named in another case than the file's.
        FileCase{"3DS/cube_with_diffuse_texture.3DS", true, {"test.png"}},
        // A texture that is not there: the material keeps its colour.
        FileCase{"3DS/cubes_with_alpha.3DS", true, {}},
        FileCase{"PLY/Wuson.ply", true, {}},
        FileCase{"STL/Spider_binary.stl", true, {}},
        FileCase{"STL/sphereWithHole.stl", true, {}},
        FileCase{"invalid/empty.obj", false, {}},
        FileCase{"invalid/malformed.obj", false, {}},
        FileCase{"invalid/empty.ply", false, {}},
        FileCase{"invalid/empty.3ds", false, {}},
        FileCase{"PLY/points.ply", false, {}},
        FileCase{"glTF2/RecursiveNodes/RecursiveNodes.gltf", false, {}},
        FileCase{"glTF2/MissingBin/BoxTextured.gltf", false, {}}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
        // GoogleTest accepts no slashes, dots or dashes in a test name, so "OBJ/spider.obj"
        // becomes "OBJ_spider_obj". Names must also be unique, so two files whose paths differ
        // only in such characters cannot both be listed.
        std::string name = info.param.file;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });


// Every file of the readable formats in the test models, odd and broken ones included,
// loads or is refused with one line, and leaves nothing behind.
TEST(ImportSweep, EveryTestModelLoadsOrIsRefusedCleanly) {
    const std::set<std::string> formats{".obj", ".gltf", ".glb", ".dae", ".3ds", ".ply", ".stl", ".ifc"};
    size_t loaded = 0, refused = 0;
    for (const auto& e : fs::recursive_directory_iterator(kModels)) {
        std::string ext = e.path().extension().string();
        // Extensions are compared in lower case, as some of the models end in ".DAE" or ".3DS".
        for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (!e.is_regular_file() || !formats.count(ext)) continue;
        const std::string path = e.path().string();
        platform::ScopedDebugCapture log;
        SUModelRef model = SU_INVALID;
        const SUResult r = SUModelCreateFromFile(&model, path.c_str());
        if (r == SU_ERROR_NONE) {
            ++loaded;
            EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
        } else {
            ++refused;
            EXPECT_EQ(r, SU_ERROR_MODEL_INVALID) << path;
            // An ASSERT, because the lines below index the first text; a failure here ends the
            // whole sweep.
            ASSERT_EQ(log.texts().size(), 1u) << path << "\n" << log.joined();
            EXPECT_EQ(log.texts()[0].rfind("host: cannot import model file ", 0), 0u) << log.joined();
            // The first line break must be the last character, so the message ends its line and
            // has no break inside it.
            EXPECT_EQ(log.texts()[0].find('\n'), log.texts()[0].size() - 1) << "one line: " << log.joined();
        }
        // Checked after each file, loaded or refused, so a handle left behind is blamed on the
        // file that left it.
        EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << path;
    }
    // These floors keep the sweep from passing when the folder is empty or almost nothing in it is
    // recognised.
    EXPECT_GT(loaded, 50u);
    EXPECT_GT(refused, 10u);
}

// Small files written here, where the answer is known without the importer.
struct ImportFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("orvex_import_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "model");
    }
    void TearDown() override {
        fs::remove_all(dir);
        EXPECT_EQ(orvex_host::LiveHandleReport(), "");
    }
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // when its path is returned. Binary mode keeps the line ends as given. A second call with the
    // same name replaces the file.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir / "model" / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // A chain of `depth` nodes, the innermost holding one triangle with corners (0,0,0),
    // (1,0,0) and (0,1,0) metres.
    std::string gltfChain(int depth) {
        // Each node but the last has the next one as its only child: depth 2 gives
        // {"children":[1]},{"mesh":0}. The depth must be at least 1, since the scene names node 0.
        std::string nodes;
        for (int i = 0; i < depth; ++i) {
            if (i) nodes += ",";
            nodes += i + 1 < depth ? "{\"children\":[" + std::to_string(i + 1) + "]}" : "{\"mesh\":0}";
        }
        // The buffer's 36 bytes are 3 corners of 3 floats of 4 bytes. The primitive has no
        // indices, so the corners are taken in order as one triangle.
        return write("chain.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)" + nodes +
                                       R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                                       R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
                                       R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
                                       R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}]})");
    }
};

TEST_F(ImportFixture, MetresWithYUpBecomeInchesWithZUpAndFlatTrianglesAreDroppedWithACount) {
    // The texture the material names lies above the model's folder: it is not read.
    ASSERT_TRUE(orvex_host::WritePng((dir / "outside.png").string(), 2, 2, std::vector<uint8_t>(16, 200)));
    // Red at half opacity, which must come out as the paint {255, 0, 0, 50} checked below.
    write("plain.mtl", "newmtl paint\nKd 1 0 0\nd 0.5\nmap_Kd ../outside.png\n");
    // Only the first face has an area. Corners 1, 2 and 4 lie at x = 0, 1 and 0.5 on the x axis,
    // and corners 1, 5 and 4 at 0, 3 and 0.5, so those two faces are the ones counted as dropped.
    const std::string path = write("plain.obj",
                                   "mtllib plain.mtl\nv 0 0 0\nv 1 0 0\nv 0 2 0\nv 0.5 0 0\nv 3 0 0\n"
                                   "usemtl paint\nf 1 2 3\nf 1 2 4\nf 1 5 4\n");
    platform::ScopedDebugCapture log;
    SUModelRef model = SU_INVALID;
    ASSERT_EQ(SUModelCreateFromFile(&model, path.c_str()), SU_ERROR_NONE) << log.joined();
    const std::string lines = log.joined();
    EXPECT_NE(lines.find("host: " + path + ": 2 degenerate triangles dropped\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("texture \"../outside.png\" not found"), std::string::npos) << lines;

    const Summary got = FromHost(model);
    EXPECT_EQ(got.triangles, 1u);
    const double inch = 1 / 0.0254;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.bounds.lo[i], 0, 1e-9);
    // One metre and not three: corner 5 at x = 3 belongs only to a dropped triangle and must not
    // widen the model.
    EXPECT_NEAR(got.bounds.hi[0], inch, 1e-9);
    EXPECT_NEAR(got.bounds.hi[1], 0, 1e-9);
    // The file's y of 2 metres has become the height, about 78.74 inches, and the file's z of 0 is
    // the flat axis above.
    EXPECT_NEAR(got.bounds.hi[2], 2 * inch, 1e-9);
    EXPECT_EQ(got.triangles_by_paint, (std::map<Paint, size_t>{{Paint{255, 0, 0, 50}, 1}}));
    EXPECT_EQ(TextureNames(model), std::set<std::string>{});
    EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
}

// A chain of 200 nodes must load and one of 300 must be refused, so the limit lies somewhere
// between. The loaded chain is also expected to give one group definition fewer than it has nodes.
TEST_F(ImportFixture, NestingIsBoundedLikeTheJsonLoaders) {
    SUModelRef model = SU_INVALID;
    std::string path = gltfChain(200);
    ASSERT_EQ(SUModelCreateFromFile(&model, path.c_str()), SU_ERROR_NONE);
    EXPECT_EQ(FromHost(model).triangles, 1u);
    EXPECT_EQ(List<SUComponentDefinitionRef>(model, SUModelGetNumGroupDefinitions, SUModelGetGroupDefinitions).size(), 199u);
    EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);

    path = gltfChain(300);
    // Set up only after the first load, so the one line expected here can come only from the
    // refused file.
    platform::ScopedDebugCapture log;
    EXPECT_EQ(SUModelCreateFromFile(&model, path.c_str()), SU_ERROR_MODEL_INVALID);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_NE(log.texts()[0].find("nested too deeply"), std::string::npos) << log.joined();
}

TEST_F(ImportFixture, TexturesTheFileCarriesLiveInAFolderTheModelOwns) {
    const std::string path = kModels + "/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
    const aiScene* s = aiImportFile(path.c_str(), 0);
    // In the importer's scene a height of 0 marks a texture still in its compressed form, and the
    // width is then its size in bytes. The next line depends on that.
    ASSERT_TRUE(s && s->mNumTextures == 1 && s->mTextures[0]->mHeight == 0);
    // Copied out, since the bytes belong to the scene that is released next.
    const std::string carried(reinterpret_cast<const char*>(s->mTextures[0]->pcData), s->mTextures[0]->mWidth);
    aiReleaseImport(s);

    SUModelRef model = SU_INVALID;
    ASSERT_EQ(SUModelCreateFromFile(&model, path.c_str()), SU_ERROR_NONE);
    // Looks behind the handle at the host's own model, because the test needs the path under which
    // the texture is stored.
    auto* m = static_cast<orvex_host::Model*>(model.ptr);
    std::string cache;
    for (const orvex_host::Material* mat : m->materials)
        if (mat->texture) cache = fs::path(mat->texture->source_path).parent_path().string();
    ASSERT_FALSE(cache.empty());
    EXPECT_TRUE(fs::is_directory(cache));
    // The texture must not have been unpacked beside the model file, in a folder that belongs to
    // the user.
    EXPECT_NE(cache, fs::path(path).parent_path().string());

    const auto materials = List<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials);
    SUTextureRef t = SU_INVALID;
    // Stops at the first material with a texture; if there is none, t stays invalid and the check
    // below fails.
    for (auto mat : materials)
        if (SUMaterialGetTexture(mat, &t) == SU_ERROR_NONE) break;
    ASSERT_TRUE(SUIsValid(t));
    const std::string out = (dir / "out.png").string();
    ASSERT_EQ(SUTextureWriteToFile(t, out.c_str()), SU_ERROR_NONE);
    std::ifstream in(out, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of two images.
    EXPECT_TRUE(written == carried) << "the texture file is the file's own bytes";

    // After this, m and the materials behind it must not be touched. The folder's path was copied
    // into cache earlier so that it can still be looked up.
    EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
    EXPECT_FALSE(fs::exists(cache)) << "the model's texture folder goes with the model";
}

}  // namespace
