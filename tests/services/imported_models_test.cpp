// Models that other tools wrote, end to end: each file of the table is opened as the host
// opens it and either loads or is refused with the host's load error and one line on the
// debugger output. Each loaded model runs a first live update against the sync-server
// stand-in, and the renderer's copy must hold what libassimp itself reports for the file:
// the test reads the file through the importer's C interface and walks the raw node tree
// with its own double-precision matrices (nothing of the host stand-in's import code), then
// compares triangle counts, world bounds, triangles per material colour, the placements of
// meshes that several nodes share, and the textures the materials carry.
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/binding/export_seam.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_host/su_api.h"
#include "orvex_plugin/package.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"
#include "standins/sync_server/sync_server.h"
#include "tests/conversion/host_ruby_fixture.h"
#include "tests/host/image_decode.h"
#include "tests/services/link_fixture.h"

namespace fs = std::filesystem;
using namespace orvex_host;

namespace {

const std::string kModels = ORVEX_ASSIMP_MODELS;
constexpr char kFile[] = "imported.skp";

struct Box {
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    void add(const double p[3]) {
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    }
    double extent() const {
        double e = 0;
        for (int i = 0; i < 3; ++i) e = std::max(e, hi[i] - lo[i]);
        return e;
    }
};

// A material's colour as the renderer names it ("#RRGGBB"), or "texture" for one whose
// picture the renderer gets as a file.
using Paint = std::string;

std::string HexColour(double r, double g, double b) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "#";
    for (double c : {r, g, b}) {
        const int v = int(std::floor(std::min(1.0, std::max(0.0, c)) * 255 + 0.5));
        s += hex[v >> 4];
        s += hex[v & 15];
    }
    return s;
}

// What the file holds, in the host's terms: inches, Z up.
struct Expected {
    uint64_t triangles = 0;
    Box bounds;
    std::map<Paint, uint64_t> trianglesByPaint;
    std::multiset<size_t> sharedPlacements;  // for each mesh listed by several nodes: how many
    std::vector<std::string> materialNames;   // of the materials that colour a triangle
};

// Triangles the importer gives that bound no area are not faces; the same test as a
// modeller's: the cross product against the edges' lengths.
bool HasArea(const double v[3][3]) {
    const double u[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
    const double w[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
    const double cx = u[1] * w[2] - u[2] * w[1], cy = u[2] * w[0] - u[0] * w[2], cz = u[0] * w[1] - u[1] * w[0];
    const double scale = u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    return std::sqrt(cx * cx + cy * cy + cz * cz) > 1e-10 * scale;
}

// The material's texture, when the file names one that exists (beside the model, or in the
// file itself).
bool HasTexture(const aiScene& s, const aiMaterial& m, const std::string& modelDir) {
    aiString t;
    if (aiGetMaterialTexture(&m, aiTextureType_DIFFUSE, 0, &t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != AI_SUCCESS &&
        aiGetMaterialTexture(&m, aiTextureType_BASE_COLOR, 0, &t, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != AI_SUCCESS)
        return false;
    std::string ref = t.C_Str();
    if (ref.empty()) return false;
    if (ref[0] == '*') return std::stoul(ref.substr(1)) < s.mNumTextures;
    for (unsigned i = 0; i < s.mNumTextures; ++i)
        if (s.mTextures[i]->mFilename.C_Str() == ref) return true;
    std::replace(ref.begin(), ref.end(), '\\', '/');
    const std::string leaf = fs::path(ref).filename().string();
    auto lower = [](std::string x) {
        for (char& c : x) c = char(std::tolower(static_cast<unsigned char>(c)));
        return x;
    };
    for (const auto& e : fs::directory_iterator(modelDir))
        if (lower(e.path().filename().string()) == lower(leaf)) return true;
    return false;
}

Expected FromImporter(const std::string& path) {
    const aiScene* s = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_SortByPType);
    Expected out;
    if (!s) {
        ADD_FAILURE() << "libassimp cannot read " << path << ": " << aiGetErrorString();
        return out;
    }
    const std::string dir = fs::path(path).parent_path().string();
    auto paint = [&](unsigned mi) -> Paint {
        const aiMaterial* m = s->mMaterials[mi];
        if (HasTexture(*s, *m, dir)) return "texture";
        aiColor4D c(1, 1, 1, 1);
        if (aiGetMaterialColor(m, AI_MATKEY_COLOR_DIFFUSE, &c) != AI_SUCCESS) aiGetMaterialColor(m, AI_MATKEY_BASE_COLOR, &c);
        return HexColour(c.r, c.g, c.b);
    };
    using Mat = std::array<double, 16>;  // acting on column vectors, row by row
    std::map<unsigned, size_t> listings;
    std::set<unsigned> usedMaterials;
    std::function<void(const aiNode*, const Mat&)> walk = [&](const aiNode* n, const Mat& parent) {
        Mat world{};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k) world[size_t(i * 4 + j)] += parent[size_t(i * 4 + k)] * double(n->mTransformation[k][j]);
        for (unsigned k = 0; k < n->mNumMeshes; ++k) {
            const aiMesh* mesh = s->mMeshes[n->mMeshes[k]];
            if ((mesh->mPrimitiveTypes & 0xF) != aiPrimitiveType_TRIANGLE) continue;
            const Paint p = paint(mesh->mMaterialIndex);
            uint64_t counted = 0;
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                double v[3][3];
                for (int c = 0; c < 3; ++c) {
                    const aiVector3D& q = mesh->mVertices[mesh->mFaces[f].mIndices[c]];
                    v[c][0] = q.x, v[c][1] = q.y, v[c][2] = q.z;
                }
                if (!HasArea(v)) continue;
                ++counted;
                for (auto& c : v) {
                    double r[3];
                    for (int i = 0; i < 3; ++i)
                        r[i] = world[size_t(i * 4)] * c[0] + world[size_t(i * 4 + 1)] * c[1] + world[size_t(i * 4 + 2)] * c[2] + world[size_t(i * 4 + 3)];
                    // Metres with Y up to inches with Z up.
                    const double k = 1 / 0.0254;
                    const double host[3] = {r[0] * k, -r[2] * k, r[1] * k};
                    out.bounds.add(host);
                }
            }
            if (!counted) continue;
            ++listings[n->mMeshes[k]];
            out.triangles += counted;
            out.trianglesByPaint[p] += counted;
            usedMaterials.insert(mesh->mMaterialIndex);
        }
        for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c], world);
    };
    walk(s->mRootNode, Mat{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    for (auto [mesh, n] : listings)
        if (n > 1) out.sharedPlacements.insert(n);
    for (unsigned mi : usedMaterials) {
        aiString name;
        aiGetMaterialString(s->mMaterials[mi], AI_MATKEY_NAME, &name);
        out.materialNames.push_back(name.C_Str());
    }
    aiReleaseImport(s);
    return out;
}

// The same figures from the renderer's copy: every shown placement's mesh through the
// placement's matrix, each face counted under its material's colour.
struct Copy {
    uint64_t triangles = 0;
    Box bounds;
    std::map<Paint, uint64_t> trianglesByPaint;
    std::multiset<size_t> sharedPlacements;
    std::vector<std::string> materialNames;
    std::vector<std::string> textureFiles;
};

Copy FromRenderer(const syncserver::SceneSnapshot& scene) {
    Copy out;
    std::map<std::string, size_t> placementsOf;
    std::set<int32_t> used;
    auto shown = [](const syncserver::SceneEntity& e) { return !e.visibility || (*e.visibility & 4u); };
    auto count = [&](const std::string& path, const syncserver::SceneEntity& mesh, const std::array<double, 16>& m) {
        const syncserver::SceneGeometry& g = *mesh.geometry;
        const std::array<double, 16> ml = mesh.localMatrix();
        for (const auto& q : g.points) {
            double a[3], w[3];
            for (int c = 0; c < 3; ++c) a[c] = q[0] * ml[c] + q[1] * ml[4 + c] + q[2] * ml[8 + c] + ml[12 + c];
            for (int c = 0; c < 3; ++c) w[c] = a[0] * m[c] + a[1] * m[4 + c] + a[2] * m[8 + c] + m[12 + c];
            out.bounds.add(w);
        }
        out.triangles += g.triangleCount();
        const size_t faces = g.counts.empty() ? g.indices.size() / 3 : g.counts.size();
        for (size_t f = 0; f < faces; ++f) {
            const uint64_t tris = g.counts.empty() ? 1 : uint64_t(std::max(0, g.counts[f] - 2));
            const int32_t id = f < g.materialIds.size() ? g.materialIds[f] : -1;
            auto mat = scene.materials.find(id);
            if (mat == scene.materials.end()) {
                ADD_FAILURE() << path << ": a face of a material the renderer does not hold";
                continue;
            }
            used.insert(id);
            out.trianglesByPaint[mat->second.param("diffuse_map") ? Paint("texture") : mat->second.param("diffuse_color").value_or("?")] += tris;
        }
    };
    // Meshes that placements show, once per placement.
    std::set<std::string> referenced;
    for (const auto& [path, t] : scene.entities) {
        if (t.type != ms::Entity::Type::Transform || !t.reference) continue;
        referenced.insert(*t.reference);
        if (!shown(t)) continue;
        auto mesh = scene.entities.find(*t.reference);
        if (mesh == scene.entities.end() || !mesh->second.geometry) {
            ADD_FAILURE() << path << " places " << *t.reference << ", which the renderer does not hold";
            continue;
        }
        if (mesh->second.geometry->triangleCount() == 0) continue;
        ++placementsOf[*t.reference];
        count(path, mesh->second, t.localMatrix());
    }
    // Meshes shown where they are (the model's own faces).
    const std::array<double, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const auto& [path, e] : scene.entities)
        if (e.type == ms::Entity::Type::Mesh && e.geometry && !referenced.count(path) && shown(e)) count(path, e, identity);
    for (auto [mesh, n] : placementsOf)
        if (n > 1) out.sharedPlacements.insert(n);
    for (int32_t id : used) {
        const syncserver::SceneMaterial& m = scene.materials.at(id);
        out.materialNames.push_back(m.name);
        if (auto map = m.param("diffuse_map")) out.textureFiles.push_back(*map);
    }
    return out;
}

// The same figures from an exported package, read by the plug-in library's own reader:
// every node and duplicate but the one-triangle nodes each material carries, placed by its
// matrix (row vectors, translation last), and for a multi-part package each part moved by
// its placement in the group index. The package's lengths are centimetres with the host's
// first two axes exchanged.
using PackageFigures = Copy;

using Mat4 = std::array<double, 16>;  // row vectors, translation in the last row
constexpr Mat4 kIdentity4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void AddPackage(const orvex_plugin::Package& package, const Mat4& placement, PackageFigures& out) {
    const orvex_plugin::Scene& scene = package.scene;
    std::set<std::string> used;
    auto tiny = [](const std::string& path) { return path.rfind("/[tiny]", 0) == 0; };
    auto add = [&](const orvex_plugin::Node& node, const orvex_plugin::Matrix& matrix) {
        for (const orvex_plugin::TriangleBatch& b : node.batches) {
            const orvex_plugin::Material* mat = scene.findMaterial(b.material);
            if (!mat) {
                ADD_FAILURE() << node.path << ": a batch of the undeclared material \"" << b.material << "\"";
                continue;
            }
            used.insert(b.material);
            const orvex_plugin::MaterialProperty* map = mat->find("diffuse_map");
            const orvex_plugin::MaterialProperty* colour = mat->find("diffuse_color");
            out.trianglesByPaint[map ? Paint("texture") : colour ? colour->value.s : Paint("?")] += b.triangleCount();
            out.triangles += b.triangleCount();
            for (size_t i = 0; i + 2 < b.positions.size(); i += 3) {
                const double p[3] = {b.positions[i], b.positions[i + 1], b.positions[i + 2]};
                double q[3], w[3];
                for (int c = 0; c < 3; ++c) q[c] = p[0] * matrix[size_t(c)] + p[1] * matrix[size_t(4 + c)] + p[2] * matrix[size_t(8 + c)] + matrix[size_t(12 + c)];
                // Through the part's placement, which is given in the host's frame.
                const double h[3] = {q[1] / 2.54, q[0] / 2.54, q[2] / 2.54};
                for (int c = 0; c < 3; ++c) w[c] = h[0] * placement[size_t(c)] + h[1] * placement[size_t(4 + c)] + h[2] * placement[size_t(8 + c)] + placement[size_t(12 + c)];
                const double back[3] = {w[1] * 2.54, w[0] * 2.54, w[2] * 2.54};
                out.bounds.add(back);
            }
        }
    };
    std::map<std::string, size_t> placementsOf;
    for (const orvex_plugin::Node& n : scene.nodes) {
        if (tiny(n.path)) continue;
        add(n, n.matrix);
        if (n.triangleCount()) ++placementsOf[n.path];
    }
    for (const orvex_plugin::Duplicate& d : scene.duplicates) {
        const orvex_plugin::Node* source = scene.findNode(d.source);
        if (!source) {
            ADD_FAILURE() << d.path << " duplicates " << d.source << ", which the package does not hold";
            continue;
        }
        add(*source, d.matrix);
        if (source->triangleCount()) ++placementsOf[d.source];
    }
    for (auto [node, n] : placementsOf)
        if (n > 1) out.sharedPlacements.insert(n);
    // A material that several parts declare is one material of the model.
    for (const std::string& name : used)
        if (std::find(out.materialNames.begin(), out.materialNames.end(), name) == out.materialNames.end()) out.materialNames.push_back(name);
}

// Where a part's geometry lands, from its model entry in the group index, as a matrix of
// the host's frame (inches, row vectors). The index gives the part's placement with the
// first two axes exchanged, w negated and the translation in centimetres; the translation
// is the part's pivot in the world, where its geometry already stands but unturned: the
// renderer turns and scales the geometry about that point.
Mat4 PlacementOf(const nlohmann::json& transform) {
    if (transform.is_null()) return kIdentity4;
    const auto& r = transform.at("rotation");
    const double x = r.at("y"), y = r.at("x"), z = r.at("z"), w = -double(r.at("w"));
    const auto& t = transform.at("translation");
    const auto& s = transform.at("scale3D");
    const double length[3] = {s.at("y"), s.at("x"), s.at("z")};
    // The rotation acting on column vectors, row by row.
    const double rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                              {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                              {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat4 m{};
    // Row i: the image of axis i, at its length.
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) m[size_t(4 * i + c)] = rot[c][i] * length[i];
    const double pivot[3] = {double(t.at("y")) / 2.54, double(t.at("x")) / 2.54, double(t.at("z")) / 2.54};
    for (int c = 0; c < 3; ++c)
        m[size_t(12 + c)] = pivot[c] - (pivot[0] * m[size_t(c)] + pivot[1] * m[size_t(4 + c)] + pivot[2] * m[size_t(8 + c)]);
    m[15] = 1;
    return m;
}

PackageFigures FromPackageFile(const std::string& path) {
    PackageFigures out;
    if (!orvex_plugin::IsContainer(path)) {
        AddPackage(orvex_plugin::ReadPackage(path), kIdentity4, out);
        return out;
    }
    const orvex_plugin::Container container = orvex_plugin::ReadContainer(path);
    const nlohmann::json index = nlohmann::json::parse(container.groupInfo);
    std::map<std::string, nlohmann::json> transforms;
    for (const auto& model : index.at("models")) transforms[model.at("id")] = model.value("transform", nlohmann::json());
    for (const orvex_plugin::ContainerPart& part : container.parts) {
        auto it = transforms.find(part.folder);
        AddPackage(part.package, it == transforms.end() ? kIdentity4 : PlacementOf(it->second), out);
    }
    return out;
}

// The renderer's material names against the file's: one each, the file's own name, or that
// name with a number where the file gives several materials one name (or none).
::testing::AssertionResult SameNames(std::vector<std::string> got, const std::vector<std::string>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " materials in the renderer's copy, " << want.size() << " in the file";
    std::vector<std::string> left;
    for (const std::string& name : want) {
        auto it = std::find(got.begin(), got.end(), name.empty() ? "Material" : name);
        if (it == got.end()) left.push_back(name);
        else got.erase(it);
    }
    for (const std::string& name : left) {
        auto it = std::find_if(got.begin(), got.end(), [&](const std::string& g) {
            const std::string base = name.empty() ? "Material" : name;
            return g.size() > base.size() && g.compare(0, base.size(), base) == 0 &&
                   std::all_of(g.begin() + std::ptrdiff_t(base.size()), g.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        });
        if (it == got.end()) return ::testing::AssertionFailure() << "no material for \"" << name << "\" of the file";
        got.erase(it);
    }
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* file;  // below the test models folder
    bool loads;
};

class ImportedModelFixture : public convtest::HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        server = std::make_unique<syncserver::SyncServer>();
        server->setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
        linktest::AnnouncePort(server->port());
        ruby_test::Eval(std::string("OrvexScripts.model_file_identifier = '") + kFile + "'");
        texDir = ::testing::TempDir() + "imported_model_textures_" + std::to_string(::getpid()) + "/";
        fs::remove_all(texDir);
        fs::create_directories(texDir);
    }

    void TearDown() override {
        if (context) {
            if (auto f = context->updateFuture(); f.valid())
                while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
            context->sender.wait();
            context->started = false;
            context.reset();
        }
        server.reset();
        fs::remove_all(texDir);
        HostRubyTest::TearDown();
    }

    // Makes the loaded model the host's open one.
    void open(std::unique_ptr<Model> loaded) {
        SetCurrentModel(SUModelRef SU_INVALID);
        SetActiveModel(nullptr);
        model = std::move(loaded);
        SetActiveModel(model.get());
        SetCurrentModel(convtest::M(model.get()));
    }

    // A live session's start and its first update, as the scripts drive them.
    void firstLiveUpdate() {
        context = std::make_unique<msSuContext>();
        context->model = convtest::M(model.get());
        context->textureFolderFromScripts = false;
        context->meshManager->setTextureFolder(texDir);
        ASSERT_EQ(context->onPreStart(), "");
        context->meshManager->onStart();
        context->allowWaits();
        context->started = true;
        ++context->editCounter;
        context->onSync();
        if (auto f = context->updateFuture(); f.valid())
            while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
        context->sender.wait();
        DrainMainThreadQueue();
    }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;
    std::string texDir;
};

class ImportedModelTest : public ImportedModelFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ImportedModelTest, LoadsOrIsRefusedAndTheRenderersCopyHoldsTheFile) {
    const Case& c = GetParam();
    const std::string path = kModels + "/" + c.file;
    ASSERT_TRUE(fs::exists(path)) << path;
    {
        platform::ScopedDebugCapture log;
        SUModelRef probe = SU_INVALID;
        const SUResult r = SUModelCreateFromFile(&probe, path.c_str());
        if (!c.loads) {
            EXPECT_EQ(r, SU_ERROR_MODEL_INVALID);
            EXPECT_TRUE(SUIsInvalid(probe));
            ASSERT_EQ(log.texts().size(), 1u) << log.joined();
            EXPECT_EQ(log.texts()[0].rfind("host: cannot import model file " + path + ": ", 0), 0u) << log.joined();
            return;
        }
        ASSERT_EQ(r, SU_ERROR_NONE) << log.joined();
        SUModelRelease(&probe);
    }
    std::string error;
    std::unique_ptr<Model> loaded = LoadModelFile(path, &error);
    ASSERT_TRUE(loaded) << error;
    open(std::move(loaded));

    const Expected want = FromImporter(path);
    ASSERT_GT(want.triangles, 0u);
    firstLiveUpdate();
    const Copy got = FromRenderer(server->scene());
    if (std::getenv("ORVEX_DUMP_SCENE")) std::printf("%s\n", server->sceneJson().dump(1).c_str());

    EXPECT_EQ(got.triangles, want.triangles);
    EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);
    EXPECT_EQ(got.sharedPlacements, want.sharedPlacements);
    // Names are the file's; two materials of one name are told apart by a number.
    EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
    const double tolerance = 1e-5 * want.bounds.extent() + 1e-4;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.bounds.lo[i], want.bounds.lo[i], tolerance) << "axis " << i;
        EXPECT_NEAR(got.bounds.hi[i], want.bounds.hi[i], tolerance) << "axis " << i;
    }
    // Every picture the renderer is told of is a file it can read.
    for (const std::string& file : got.textureFiles) {
        std::error_code ec;
        EXPECT_GT(fs::file_size(file, ec), 0u) << file;
    }
}

// The file exported as a package under each part strategy, through the export of a model
// file (the file is loaded by the export itself), read back with the plug-in library's
// reader.
TEST_P(ImportedModelTest, ExportsUnderEveryStrategyAsTheFileDescribes) {
    const Case& c = GetParam();
    const std::string path = kModels + "/" + c.file;
    const fs::path outDir = fs::path(texDir) / "packages";
    fs::create_directories(outDir);
    if (!c.loads) {
        SuCacheSettings settings;
        settings.out_file_path = (outDir / "refused.zizodo").string();
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(RunModelFileExport(GetExportProgress(), path, settings));
        EXPECT_FALSE(fs::exists(settings.out_file_path));
        EXPECT_NE(log.joined().find("host: cannot import model file " + path + ": "), std::string::npos) << log.joined();
        return;
    }
    const Expected want = FromImporter(path);
    ASSERT_GT(want.triangles, 0u);
    // Inches to centimetres, the first two axes exchanged.
    Box wantCm;
    for (const double* corner : {want.bounds.lo, want.bounds.hi}) {
        const double p[3] = {corner[1] * 2.54, corner[0] * 2.54, corner[2] * 2.54};
        wantCm.add(p);
    }
    const double tolerance = 1e-5 * wantCm.extent() + 1e-3;
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE("part strategy " + std::to_string(strategy));
        SuCacheSettings settings;
        settings.out_file_path = (outDir / ("model" + std::to_string(strategy) + ".zizodo")).string();
        settings.part_strategy = strategy;
        ASSERT_TRUE(RunModelFileExport(GetExportProgress(), path, settings));
        const PackageFigures got = FromPackageFile(settings.out_file_path);
        EXPECT_EQ(got.triangles, want.triangles);
        EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);
        EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
        // Instancing is kept inside one package.
        if (strategy == 0) {
            EXPECT_EQ(got.sharedPlacements, want.sharedPlacements);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got.bounds.lo[i], wantCm.lo[i], tolerance) << "axis " << i;
            EXPECT_NEAR(got.bounds.hi[i], wantCm.hi[i], tolerance) << "axis " << i;
        }
    }
}

// The IFC house as the open model, exported as one package with its thumbnail: the plug-in
// library's reader finds every triangle the importer gives, nothing outside the file's
// bounds, every material of the file, and a thumbnail that shows something.
TEST_F(ImportedModelFixture, TheIfcHouseExportsWithEveryTriangleMaterialAndAThumbnail) {
    const std::string path = kModels + "/IFC/AC14-FZK-Haus.ifc";
    std::string error;
    std::unique_ptr<Model> loaded = LoadModelFile(path, &error);
    ASSERT_TRUE(loaded) << error;
    open(std::move(loaded));
    const Expected want = FromImporter(path);

    SuCacheSettings settings;
    settings.out_file_path = texDir + "house.zizodo";
    settings.part_strategy = 0;
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), settings, convtest::M(model.get())));
    const orvex_plugin::Package package = orvex_plugin::ReadPackage(settings.out_file_path);
    PackageFigures got;
    AddPackage(package, kIdentity4, got);

    EXPECT_EQ(got.triangles, want.triangles);
    const double slack = 1e-5 * want.bounds.extent() * 2.54 + 1e-3;
    for (int i = 0; i < 3; ++i) {
        const int host = i == 0 ? 1 : i == 1 ? 0 : 2;
        EXPECT_GE(got.bounds.lo[i], want.bounds.lo[host] * 2.54 - slack) << "axis " << i;
        EXPECT_LE(got.bounds.hi[i], want.bounds.hi[host] * 2.54 + slack) << "axis " << i;
    }
    // Every material of the file colours the triangles it colours in the file.
    EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
    EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);

    ASSERT_FALSE(package.thumbnailEntry.empty());
    auto entry = package.files.find(package.thumbnailEntry);
    ASSERT_NE(entry, package.files.end());
    const std::string picture = texDir + "thumbnail.png";
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(entry->second.data()), std::streamsize(entry->second.size()));
    const auto image = hosttest::DecodeImage(picture);
    ASSERT_TRUE(image.has_value());
    ASSERT_GT(image->width * image->height, 0);
    // Not one flat colour: the background's colour (a corner) covers far from all of it,
    // and the house shows in several shades.
    std::set<uint32_t> colours;
    size_t background = 0;
    const uint8_t* corner = image->rgba.data();
    for (size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
        const uint8_t* px = &image->rgba[i];
        colours.insert(uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
        background += std::equal(px, px + 3, corner);
    }
    const size_t pixels = size_t(image->width) * size_t(image->height);
    EXPECT_LT(background, pixels * 95 / 100);
    EXPECT_GE(colours.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    TestModels, ImportedModelTest,
    ::testing::Values(
        // A building in an IFC file: many materials (two of one name), meshes placed by
        // several nodes.
        Case{"IFC/AC14-FZK-Haus.ifc", true},
        // Textures beside the model, named with backslashes.
        Case{"OBJ/spider.obj", true},
        Case{"OBJ/concave_polygon.obj", true},
        // A node tree six levels deep whose meshes several nodes share, in one binary file.
        Case{"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", true},
        Case{"glTF2/BoxTextured-glTF/BoxTextured.gltf", true},
        // The texture inside the file.
        Case{"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", true},
        // A node hierarchy placing one mesh several times, in inches.
        Case{"Collada/teapot_instancenodes.DAE", true},
        // Centimetres and a TGA texture.
        Case{"Collada/duck.dae", true},
        Case{"3DS/cube_with_diffuse_texture.3DS", true},
        Case{"3DS/cubes_with_alpha.3DS", true},
        Case{"PLY/Wuson.ply", true},
        Case{"STL/Spider_binary.stl", true},
        Case{"invalid/empty.obj", false},
        Case{"invalid/malformed.obj", false},
        Case{"PLY/points.ply", false},
        Case{"glTF2/RecursiveNodes/RecursiveNodes.gltf", false}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.file;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
