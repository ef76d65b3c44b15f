// Texture coordinates, normals and materials per triangle corner, as the model gives them:
// each model of the table is exported as one package (part strategy 0) and sent in a first
// live update, and every triangle corner of the package (read with the plug-in library's
// reader) and of the sync-server stand-in's copy (refined as the renderer refines what it
// receives) must carry what the model file says for that corner. The oracle reads the files
// itself: the host's JSON models with nlohmann's reader, the other tools' files through
// libassimp; corners are matched by world position within the face they lie on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "converter/binding/export_seam.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/su_context.h"
#include "orvex_plugin/package.h"
#include "standins/sync_server/sync_server.h"
#include "tests/services/live_model_fixture.h"

using namespace importtest;

namespace {

using Json = nlohmann::json;
using Vec = std::array<double, 3>;

struct Corner {
    Vec p{};
    double uv[2] = {0, 0};
    Vec n{};
    std::string material;
};

// A face of the model in world placement: the corners it has (every vertex of its loops)
// and whether the file gives its texture coordinates.
struct ExpectedFace {
    std::vector<Corner> corners;
    bool hasUv = true;
};

using Triangle = std::array<Corner, 3>;

Vec Normalized(Vec v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return l > 0 ? Vec{v[0] / l, v[1] / l, v[2] / l} : v;
}

// ---- the host's JSON models ------------------------------------------------------------

// Row-vector placement: scale, then translation, as the file composes them.
struct Placement {
    Vec scale{1, 1, 1}, translate{0, 0, 0};
    Vec point(const Vec& p) const { return {p[0] * scale[0] + translate[0], p[1] * scale[1] + translate[1], p[2] * scale[2] + translate[2]}; }
    // Directions by the inverse transpose, which for a diagonal scale is the scale's inverse.
    Vec direction(const Vec& n) const { return Normalized({n[0] / scale[0], n[1] / scale[1], n[2] / scale[2]}); }
};

Vec ToVec(const Json& j) { return {j.at(0).get<double>(), j.at(1).get<double>(), j.at(2).get<double>()}; }

void AddJsonFaces(const Json& entities, const Placement& at, std::vector<ExpectedFace>& out) {
    for (const Json& f : entities.value("faces", Json::array())) {
        std::vector<Vec> loop;
        for (const Json& p : f.at("outer")) loop.push_back(ToVec(p));
        const size_t outer = loop.size();
        for (const Json& h : f.value("holes", Json::array()))
            for (const Json& p : h) loop.push_back(ToVec(p));
        // Newell's normal of the outer loop: the front's side.
        Vec n{0, 0, 0};
        for (size_t i = 0; i < outer; ++i) {
            const Vec &a = loop[i], &b = loop[(i + 1) % outer];
            n[0] += (a[1] - b[1]) * (a[2] + b[2]);
            n[1] += (a[2] - b[2]) * (a[0] + b[0]);
            n[2] += (a[0] - b[0]) * (a[1] + b[1]);
        }
        const bool front = f.contains("front");
        const Json& stq = f.at(front ? "front_stq" : "back_stq");
        ExpectedFace face;
        for (size_t i = 0; i < loop.size(); ++i) {
            Corner c;
            c.p = at.point(loop[i]);
            const Vec s = ToVec(stq.at(i));
            c.uv[0] = s[0] / s[2];
            c.uv[1] = -(s[1] / s[2]);
            c.n = at.direction(Normalized(n));
            c.material = f.at(front ? "front" : "back").get<std::string>();
            face.corners.push_back(c);
        }
        out.push_back(std::move(face));
    }
}

std::vector<ExpectedFace> FromJsonModel(const std::string& path) {
    const Json model = Json::parse(std::ifstream(path));
    std::vector<ExpectedFace> out;
    AddJsonFaces(model.at("entities"), Placement{}, out);
    std::map<std::string, const Json*> definitions;
    if (model.contains("definitions"))
        for (const Json& d : model.at("definitions")) definitions[d.at("name")] = &d;
    for (const Json& inst : model.at("entities").value("instances", Json::array())) {
        Placement at;
        const Json& t = inst.value("transform", Json::object());
        if (t.contains("scale")) at.scale = ToVec(t.at("scale"));
        if (t.contains("translate")) at.translate = ToVec(t.at("translate"));
        AddJsonFaces(definitions.at(inst.at("definition"))->at("entities"), at, out);
    }
    return out;
}

// ---- files of other tools, through libassimp ---------------------------------------------

std::vector<ExpectedFace> FromAssimp(const std::string& path) {
    std::vector<ExpectedFace> out;
    const aiScene* s = aiImportFile(path.c_str(), aiProcess_Triangulate | aiProcess_SortByPType);
    if (!s) {
        ADD_FAILURE() << "libassimp cannot read " << path;
        return out;
    }
    const std::string dir = fs::path(path).parent_path().string();
    using Mat = std::array<double, 16>;
    std::function<void(const aiNode*, const Mat&)> walk = [&](const aiNode* node, const Mat& parent) {
        Mat world{};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k) world[size_t(i * 4 + j)] += parent[size_t(i * 4 + k)] * double(node->mTransformation[k][j]);
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            const aiMesh* mesh = s->mMeshes[node->mMeshes[k]];
            if ((mesh->mPrimitiveTypes & 0xF) != aiPrimitiveType_TRIANGLE) continue;
            const aiMaterial* m = s->mMaterials[mesh->mMaterialIndex];
            aiString name;
            aiGetMaterialString(m, AI_MATKEY_NAME, &name);
            const bool textured = HasTexture(*s, *m, dir) && mesh->mTextureCoords[0];
            for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
                ExpectedFace face;
                face.hasUv = textured;
                double v[3][3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned i = mesh->mFaces[f].mIndices[c];
                    const aiVector3D& q = mesh->mVertices[i];
                    double r[3];
                    for (int a = 0; a < 3; ++a)
                        r[a] = world[size_t(a * 4)] * q.x + world[size_t(a * 4 + 1)] * q.y + world[size_t(a * 4 + 2)] * q.z + world[size_t(a * 4 + 3)];
                    // Metres with Y up to inches with Z up.
                    const double inch = 1 / 0.0254;
                    Corner corner;
                    corner.p = {r[0] * inch, -r[2] * inch, r[1] * inch};
                    for (int a = 0; a < 3; ++a) v[c][a] = corner.p[size_t(a)];
                    if (textured) corner.uv[0] = mesh->mTextureCoords[0][i].x, corner.uv[1] = -double(mesh->mTextureCoords[0][i].y);
                    corner.material = name.C_Str();
                    face.corners.push_back(corner);
                }
                if (!HasArea(v)) continue;
                const Vec u{v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]}, w{v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
                const Vec n = Normalized({u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]});
                for (Corner& c : face.corners) c.n = n;
                out.push_back(std::move(face));
            }
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
    };
    walk(s->mRootNode, Mat{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    aiReleaseImport(s);
    return out;
}

// ---- comparing ----------------------------------------------------------------------------

double Distance(const Vec& a, const Vec& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The material a copy names: the file's name, or that name with a number where two
// materials of the file share it.
bool SameMaterial(const std::string& got, const std::string& want) {
    const std::string base = want.empty() ? "Material" : want;
    if (got == base) return true;
    return got.size() > base.size() && got.compare(0, base.size(), base) == 0 &&
           std::all_of(got.begin() + std::ptrdiff_t(base.size()), got.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Every triangle lies on a face of the model that has its three corners, and each corner
// carries that face's texture coordinate, normal and material at its position.
void ExpectCornersOfTheModel(const std::vector<Triangle>& got, const std::vector<ExpectedFace>& want, const char* copy) {
    SCOPED_TRACE(copy);
    ASSERT_FALSE(got.empty());
    double extent = 0;
    for (const ExpectedFace& f : want)
        for (const Corner& c : f.corners) extent = std::max({extent, std::fabs(c.p[0]), std::fabs(c.p[1]), std::fabs(c.p[2])});
    const double tolerance = 1e-5 * extent + 1e-3;
    // Faces by a coarse cell of their corners, so a triangle looks at few.
    const double cell = std::max(tolerance * 8, extent / 256);
    auto key = [&](const Vec& p) { return std::array<long, 3>{long(std::floor(p[0] / cell)), long(std::floor(p[1] / cell)), long(std::floor(p[2] / cell))}; };
    std::map<std::array<long, 3>, std::vector<size_t>> near;
    for (size_t f = 0; f < want.size(); ++f)
        for (const Corner& c : want[f].corners) {
            const auto k = key(c.p);
            for (long dx = -1; dx <= 1; ++dx)
                for (long dy = -1; dy <= 1; ++dy)
                    for (long dz = -1; dz <= 1; ++dz) {
                        auto& list = near[{k[0] + dx, k[1] + dy, k[2] + dz}];
                        if (list.empty() || list.back() != f) list.push_back(f);
                    }
        }
    size_t unplaced = 0, wrongUv = 0, wrongNormal = 0, wrongMaterial = 0, corners = 0;
    for (const Triangle& t : got) {
        // The face holding the three corners whose values agree best; a triangle on an edge
        // shared by faces of other values belongs to the one whose values it carries.
        int bestWrong = 4;
        const Corner* best[3] = {};
        const ExpectedFace* bestFace = nullptr;
        const auto it = near.find(key(t[0].p));
        if (it != near.end())
            for (size_t f : it->second) {
                const Corner* match[3] = {};
                for (int c = 0; c < 3; ++c)
                    for (const Corner& w : want[f].corners)
                        if (Distance(w.p, t[size_t(c)].p) <= tolerance) match[c] = &w;
                if (!match[0] || !match[1] || !match[2]) continue;
                int wrong = 0;
                for (int c = 0; c < 3; ++c)
                    wrong += want[f].hasUv && (std::fabs(match[c]->uv[0] - t[size_t(c)].uv[0]) > 1e-4 || std::fabs(match[c]->uv[1] - t[size_t(c)].uv[1]) > 1e-4);
                if (wrong < bestWrong) {
                    bestWrong = wrong;
                    bestFace = &want[f];
                    std::copy(match, match + 3, best);
                }
            }
        if (!bestFace) {
            if (++unplaced <= 3) ADD_FAILURE() << "a triangle at (" << t[0].p[0] << ", " << t[0].p[1] << ", " << t[0].p[2] << ") lies on no face of the model";
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            ++corners;
            const Corner &g = t[size_t(c)], &w = *best[c];
            if (bestFace->hasUv && (std::fabs(w.uv[0] - g.uv[0]) > 1e-4 || std::fabs(w.uv[1] - g.uv[1]) > 1e-4) && ++wrongUv <= 3)
                ADD_FAILURE() << "corner at (" << g.p[0] << ", " << g.p[1] << ", " << g.p[2] << "): uv (" << g.uv[0] << ", " << g.uv[1]
                              << "), the model gives (" << w.uv[0] << ", " << w.uv[1] << ")";
            const double dot = g.n[0] * w.n[0] + g.n[1] * w.n[1] + g.n[2] * w.n[2];
            if (!(dot > 0.9999) && ++wrongNormal <= 3)
                ADD_FAILURE() << "corner at (" << g.p[0] << ", " << g.p[1] << ", " << g.p[2] << "): normal (" << g.n[0] << ", " << g.n[1] << ", "
                              << g.n[2] << "), the model gives (" << w.n[0] << ", " << w.n[1] << ", " << w.n[2] << ")";
            if (!SameMaterial(g.material, w.material) && ++wrongMaterial <= 3)
                ADD_FAILURE() << "corner at (" << g.p[0] << ", " << g.p[1] << ", " << g.p[2] << "): material " << g.material << ", the model gives " << w.material;
        }
    }
    EXPECT_EQ(unplaced, 0u) << "of " << got.size() << " triangles";
    EXPECT_EQ(wrongUv, 0u) << "of " << corners << " corners";
    EXPECT_EQ(wrongNormal, 0u) << "of " << corners << " corners";
    EXPECT_EQ(wrongMaterial, 0u) << "of " << corners << " corners";
}

// ---- the copies ------------------------------------------------------------------------------

// Package lengths are centimetres with the host's first two axes exchanged; nodes and
// duplicates place their triangles by their matrices (row vectors, translation last).
std::vector<Triangle> FromPackage(const orvex_plugin::Package& package) {
    std::vector<Triangle> out;
    auto add = [&](const orvex_plugin::Node& node, const orvex_plugin::Matrix& m) {
        if (node.path.rfind("/[tiny]", 0) == 0) return;
        for (const orvex_plugin::TriangleBatch& b : node.batches)
            for (size_t v = 0; v + 2 < b.vertexCount(); v += 3) {
                Triangle t;
                for (size_t c = 0; c < 3; ++c) {
                    const float* p = &b.positions[(v + c) * 3];
                    double q[3], n[3] = {0, 0, 0};
                    for (int a = 0; a < 3; ++a) q[a] = p[0] * m[size_t(a)] + p[1] * m[size_t(4 + a)] + p[2] * m[size_t(8 + a)] + m[size_t(12 + a)];
                    if (!b.normals.empty()) {
                        const float* d = &b.normals[(v + c) * 3];
                        for (int a = 0; a < 3; ++a) n[a] = d[0] * m[size_t(a)] + d[1] * m[size_t(4 + a)] + d[2] * m[size_t(8 + a)];
                    }
                    t[c].p = {q[1] / 2.54, q[0] / 2.54, q[2] / 2.54};
                    t[c].n = Normalized({n[1], n[0], n[2]});
                    t[c].uv[0] = b.uvs[(v + c) * 2];
                    t[c].uv[1] = b.uvs[(v + c) * 2 + 1];
                    t[c].material = b.material;
                }
                out.push_back(t);
            }
    };
    for (const orvex_plugin::Node& n : package.scene.nodes) add(n, n.matrix);
    for (const orvex_plugin::Duplicate& d : package.scene.duplicates)
        if (const orvex_plugin::Node* source = package.scene.findNode(d.source)) add(*source, d.matrix);
    return out;
}

// The renderer's copy: every shown mesh, refined as the renderer refines it, through its own
// matrix and that of each placement that shows it.
std::vector<Triangle> FromRenderer(const syncserver::SceneSnapshot& scene) {
    std::vector<Triangle> out;
    auto shown = [](const syncserver::SceneEntity& e) { return !e.visibility || (*e.visibility & 4u); };
    auto add = [&](const syncserver::SceneEntity& mesh, const std::array<double, 16>& m) {
        const std::array<double, 16> ml = mesh.localMatrix();
        const std::vector<syncserver::SceneCorner> corners = syncserver::TriangleCorners(*mesh.geometry);
        auto through = [](const std::array<double, 16>& mat, const double in[3], bool point, double o[3]) {
            for (int c = 0; c < 3; ++c) o[c] = in[0] * mat[size_t(c)] + in[1] * mat[size_t(4 + c)] + in[2] * mat[size_t(8 + c)] + (point ? mat[size_t(12 + c)] : 0);
        };
        for (size_t v = 0; v + 2 < corners.size(); v += 3) {
            Triangle t;
            for (size_t c = 0; c < 3; ++c) {
                const syncserver::SceneCorner& k = corners[v + c];
                const double p[3] = {k.position[0], k.position[1], k.position[2]}, n[3] = {k.normal[0], k.normal[1], k.normal[2]};
                double a[3], w[3], na[3], nw[3];
                through(ml, p, true, a);
                through(m, a, true, w);
                through(ml, n, false, na);
                through(m, na, false, nw);
                t[c].p = {w[0], w[1], w[2]};
                t[c].n = Normalized({nw[0], nw[1], nw[2]});
                t[c].uv[0] = k.uv[0];
                t[c].uv[1] = k.uv[1];
                const auto mat = scene.materials.find(k.materialId);
                t[c].material = mat == scene.materials.end() ? "?" : mat->second.name;
            }
            out.push_back(t);
        }
    };
    std::set<std::string> referenced;
    for (const auto& [path, t] : scene.entities) {
        if (t.type != ms::Entity::Type::Transform || !t.reference) continue;
        referenced.insert(*t.reference);
        auto mesh = scene.entities.find(*t.reference);
        if (shown(t) && mesh != scene.entities.end() && mesh->second.geometry) add(mesh->second, t.localMatrix());
    }
    const std::array<double, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const auto& [path, e] : scene.entities)
        if (e.type == ms::Entity::Type::Mesh && e.geometry && !referenced.count(path) && shown(e)) add(e, identity);
    return out;
}

// ---- the table -----------------------------------------------------------------------------

Json TexturedMaterial() {
    return {{"name", "Brick"}, {"type", "textured"}, {"color", {170, 70, 50}}, {"texture", {{"file", "brick.png"}, {"repeat", {48, 24}}}}};
}

// A face with its own texture coordinates at every loop vertex, q other than 1 on some.
Json Face(const std::vector<Vec>& outer, const std::vector<std::vector<Vec>>& holes = {}, bool back = false) {
    Json f = {{"outer", outer}};
    if (!holes.empty()) f["holes"] = holes;
    Json stq = Json::array();
    size_t i = 0;
    auto coord = [&](const Vec& p) {
        const double q = i++ % 3 == 1 ? 2.0 : 1.0;
        stq.push_back({(p[0] * 0.05 + p[2] * 0.01 + 0.1 * double(i)) * q, (p[1] * 0.07 - p[2] * 0.02) * q, q});
    };
    for (const Vec& p : outer) coord(p);
    for (const auto& h : holes)
        for (const Vec& p : h) coord(p);
    f[back ? "back" : "front"] = "Brick";
    f[back ? "back_stq" : "front_stq"] = stq;
    return f;
}

Json HostModel(Json faces, Json definitions = Json::array(), Json instances = Json::array()) {
    return {{"format", "orvex-host-model"}, {"version", 1}, {"materials", {TexturedMaterial()}},
            {"definitions", definitions}, {"entities", {{"faces", faces}, {"instances", instances}}}};
}

// Separate triangles, as every model read from OBJ, glTF, Collada or IFC is made.
Json TrianglesOnly() {
    Json faces = Json::array();
    for (int i = 0; i < 4; ++i) {
        const double x = 30.0 * i;
        faces.push_back(Face({{x, 0, 0}, {x + 20, 0, 0}, {x + 5, 15, 0}}));
        faces.push_back(Face({{x, 0, 0}, {x + 5, 15, 0}, {x, 10, 12}}));
    }
    return HostModel(faces);
}

// A quad, a pentagon and a square with a square hole.
Json QuadsAndNgons() {
    return HostModel({Face({{0, 0, 0}, {20, 0, 0}, {20, 20, 0}, {0, 20, 0}}),
                  Face({{30, 0, 0}, {50, 0, 0}, {55, 15, 0}, {40, 25, 0}, {25, 15, 0}}),
                  Face({{60, 0, 0}, {90, 0, 0}, {90, 30, 0}, {60, 30, 0}}, {{{70, 10, 0}, {70, 20, 0}, {80, 20, 0}, {80, 10, 0}}})});
}

// One definition placed as it is and mirrored.
Json MirroredInstance() {
    Json faces = Json::array({Face({{0, 0, 0}, {20, 0, 0}, {5, 15, 0}}), Face({{0, 0, 0}, {5, 15, 0}, {0, 10, 12}}),
                              Face({{30, 0, 0}, {50, 0, 0}, {50, 20, 5}, {30, 20, 5}})});
    Json definition = Json::object();
    definition["name"] = "Tile";
    definition["entities"] = Json::object({{"faces", faces}});
    Json placed = Json::object(), mirrored = Json::object();
    placed["definition"] = mirrored["definition"] = "Tile";
    placed["transform"] = Json::object({{"translate", Json::array({0, 100, 0})}});
    mirrored["transform"] = Json::object({{"scale", Json::array({-1, 1, 1})}, {"translate", Json::array({-10, 0, 0})}});
    return HostModel(Json::array(), Json::array({definition}), Json::array({placed, mirrored}));
}

// Faces painted on their back only, among others painted on their front.
Json BackPainted() {
    return HostModel({Face({{0, 0, 0}, {0, 15, 5}, {20, 0, 0}}, {}, true), Face({{30, 0, 0}, {30, 20, 0}, {50, 20, 0}, {50, 0, 0}}, {}, true),
                  Face({{60, 0, 0}, {80, 0, 0}, {65, 15, 0}})});
}

struct TableCase {
    const char* name;
    std::function<Json()> model;  // a host model written by the test, or
    const char* file;             // a file of the test models
};

const std::vector<TableCase>& Table() {
    static const std::vector<TableCase> cases{
        {"TrianglesOnly", TrianglesOnly, nullptr},
        {"QuadsAndNgonsWithHoles", QuadsAndNgons, nullptr},
        {"MirroredInstance", MirroredInstance, nullptr},
        {"BackPaintedFaces", BackPainted, nullptr},
        {"ObjSpider", nullptr, "OBJ/spider.obj"},
        {"GltfBoxTextured", nullptr, "glTF2/BoxTextured-glTF/BoxTextured.gltf"},
    };
    return cases;
}

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TextureCornersTest : public LiveModelFixture, public ::testing::WithParamInterface<TableCase> {
protected:
    void SetUp() override {
        LiveModelFixture::SetUp();
        startServer("corners.skp");
    }

    // The model file of the case and what it says per corner.
    std::string modelFile(std::vector<ExpectedFace>& want) {
        const TableCase& c = GetParam();
        if (c.file) {
            const std::string path = kModels + "/" + c.file;
            want = FromAssimp(path);
            return path;
        }
        const std::string path = scratch + "model.json";
        std::ofstream(path) << c.model().dump(1);
        fs::copy_file(std::string(ORVEX_EXAMPLE_MODELS) + "/brick.png", scratch + "brick.png", fs::copy_options::overwrite_existing);
        want = FromJsonModel(path);
        return path;
    }
};

TEST_P(TextureCornersTest, EveryCornerCarriesWhatTheModelGivesIt) {
    std::vector<ExpectedFace> want;
    const std::string path = modelFile(want);
    ASSERT_FALSE(want.empty());
    {
        SuCacheSettings settings;
        settings.out_file_path = scratch + "corners.zizodo";
        settings.part_strategy = 0;
        ASSERT_TRUE(RunModelFileExport(GetExportProgress(), path, settings));
        ExpectCornersOfTheModel(FromPackage(orvex_plugin::ReadPackage(settings.out_file_path)), want, "package");
    }
    std::string error;
    std::unique_ptr<Model> loaded = LoadModelFile(path, &error);
    ASSERT_TRUE(loaded) << error;
    open(std::move(loaded));
    firstLiveUpdate();
    ExpectCornersOfTheModel(FromRenderer(server->scene()), want, "renderer's copy");
}

INSTANTIATE_TEST_SUITE_P(Models, TextureCornersTest, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
