#pragma once
// Models that other tools wrote, from Debian's assimp-testmodels: the table of files the
// end-to-end suites run, and the oracle they compare with. The oracle reads each file
// through libassimp's C interface and walks the raw node tree with its own double-precision
// matrices (nothing of the host stand-in's import code): triangle counts, world bounds,
// triangles per material colour, the placements of meshes that several nodes share, and
// the names of the materials in use.
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvex_host/testing.h"
#include "tests/conversion/host_ruby_fixture.h"

namespace importtest {

namespace fs = std::filesystem;
using namespace orvex_host;

inline const std::string kModels = ORVEX_ASSIMP_MODELS;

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

inline std::string HexColour(double r, double g, double b) {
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
inline bool HasArea(const double v[3][3]) {
    const double u[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
    const double w[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
    const double cx = u[1] * w[2] - u[2] * w[1], cy = u[2] * w[0] - u[0] * w[2], cz = u[0] * w[1] - u[1] * w[0];
    const double scale = u[0] * u[0] + u[1] * u[1] + u[2] * u[2] + w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    return std::sqrt(cx * cx + cy * cy + cz * cz) > 1e-10 * scale;
}

// The material's texture, when the file names one that exists (beside the model, or in the
// file itself).
inline bool HasTexture(const aiScene& s, const aiMaterial& m, const std::string& modelDir) {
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

inline Expected FromImporter(const std::string& path) {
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

// Figures of what a renderer or a package holds, to hold against Expected.
struct Copy {
    uint64_t triangles = 0;
    Box bounds;
    std::map<Paint, uint64_t> trianglesByPaint;
    std::multiset<size_t> sharedPlacements;
    std::vector<std::string> materialNames;
    std::vector<std::string> textureFiles;
};

// Material names of a renderer's copy or a package against the file's: one each, the file's own name, or that
// name with a number where the file gives several materials one name (or none).
inline ::testing::AssertionResult SameNames(std::vector<std::string> got, const std::vector<std::string>& want) {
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
    bool large = false;  // exported under one strategy only in the sanitizer builds
};

// At least twelve files: every format, textures beside the model and inside it, shared
// meshes, node hierarchies, files in other units, and files the importer refuses.
inline const std::vector<Case>& Cases() {
    static const std::vector<Case> cases{
        // A building in an IFC file: many materials (two of one name), meshes placed by
        // several nodes.
        Case{"IFC/AC14-FZK-Haus.ifc", true, true},
        // Textures beside the model, named with backslashes.
        Case{"OBJ/spider.obj", true},
        Case{"OBJ/concave_polygon.obj", true},
        // A node tree six levels deep whose meshes several nodes share, in one binary file.
        Case{"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", true, true},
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
        Case{"glTF2/RecursiveNodes/RecursiveNodes.gltf", false}};
    return cases;
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.file;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The host with a model file opened as its model, and a scratch folder.
class ImportedModelFixture : public convtest::HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        scratch = ::testing::TempDir() + "imported_model_" + std::to_string(::getpid()) + "/";
        fs::remove_all(scratch);
        fs::create_directories(scratch);
    }
    void TearDown() override {
        fs::remove_all(scratch);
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

    std::string scratch;
};

}  // namespace importtest
