// Our package export against what a user would otherwise use to move a model between
// tools: libassimp writing the same scene as a binary glTF file ("glb2"). Two models: the
// IFC house of Debian's assimp-testmodels (libassimp's own scene of the file against the
// host's model of it) and the terrain of just over a million triangles (the host's model,
// and a libassimp scene built here from its faces). Printed: our time / libassimp's, per
// model (goal <= 1, ours faster).
#include <benchmark/benchmark.h>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "bench/services/package_export.h"
#include "orvex_host/model.h"
#include "orvex_host/testing.h"

namespace {

namespace fs = std::filesystem;

const std::string kHouse = std::string(ORVEX_ASSIMP_MODELS) + "/IFC/AC14-FZK-Haus.ifc";

std::string OutPath(const std::string& name) { return (benchutil::ScratchFolder("orvex_export_vs_glb") / name).string(); }

// A libassimp scene of a host model whose root places definitions of plain faces (the
// terrain): one mesh per definition, its faces fanned into triangles, one node per
// placement, one material.
std::unique_ptr<aiScene> SceneOf(const orvex_host::Model& model) {
    auto scene = std::make_unique<aiScene>();
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1];
    scene->mMaterials[0] = new aiMaterial();
    aiString name("Terrain");
    scene->mMaterials[0]->AddProperty(&name, AI_MATKEY_NAME);
    const aiColor4D grey(0.6f, 0.6f, 0.6f, 1.0f);
    scene->mMaterials[0]->AddProperty(&grey, 1, AI_MATKEY_COLOR_DIFFUSE);

    std::map<const orvex_host::Definition*, unsigned> meshOf;
    std::vector<aiMesh*> meshes;
    std::vector<aiNode*> nodes;
    for (const orvex_host::Instance* inst : model.root->instances) {
        const orvex_host::Definition* d = inst->definition;
        auto [it, added] = meshOf.emplace(d, unsigned(meshes.size()));
        if (added) {
            size_t corners = 0, triangles = 0;
            for (const orvex_host::Face* f : d->entities->faces) corners += f->outer.size(), triangles += f->outer.size() - 2;
            auto* mesh = new aiMesh();
            mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
            mesh->mMaterialIndex = 0;
            mesh->mNumVertices = unsigned(corners);
            mesh->mVertices = new aiVector3D[corners];
            mesh->mNumFaces = unsigned(triangles);
            mesh->mFaces = new aiFace[triangles];
            unsigned v = 0, t = 0;
            for (const orvex_host::Face* f : d->entities->faces) {
                const unsigned first = v;
                for (const orvex_host::Vec3& p : f->outer) mesh->mVertices[v++] = aiVector3D(float(p.x), float(p.y), float(p.z));
                for (unsigned k = 1; k + 1 < f->outer.size(); ++k) {
                    aiFace& face = mesh->mFaces[t++];
                    face.mNumIndices = 3;
                    face.mIndices = new unsigned[3]{first, first + k, first + k + 1};
                }
            }
            meshes.push_back(mesh);
        }
        auto* node = new aiNode(inst->name);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) node->mTransformation[r][c] = float(inst->transform.m[size_t(c * 4 + r)]);
        node->mNumMeshes = 1;
        node->mMeshes = new unsigned[1]{it->second};
        nodes.push_back(node);
    }
    scene->mNumMeshes = unsigned(meshes.size());
    scene->mMeshes = new aiMesh*[meshes.size()];
    std::copy(meshes.begin(), meshes.end(), scene->mMeshes);
    scene->mRootNode = new aiNode("root");
    scene->mRootNode->addChildren(unsigned(nodes.size()), nodes.data());
    return scene;
}

struct Subject {
    std::unique_ptr<orvex_host::Model> model;  // what we export
    Assimp::Importer importer;                 // owns `scene` when it was read from a file
    std::unique_ptr<aiScene> built;
    const aiScene* scene = nullptr;             // what libassimp exports
};

Subject& House() {
    static Subject* s = [] {
        auto* x = new Subject;
        x->model = orvex_host::LoadModelFile(kHouse);
        x->scene = x->importer.ReadFile(kHouse, aiProcess_Triangulate | aiProcess_SortByPType);
        return x;
    }();
    return *s;
}

Subject& Terrain() {
    static Subject* s = [] {
        auto* x = new Subject;
        x->model = orvex_host::MakeTessellatedMesh(benchutil::ShortRun() ? 224 : 708);
        x->built = SceneOf(*x->model);
        x->scene = x->built.get();
        return x;
    }();
    return *s;
}

Subject& Of(int which) { return which == 0 ? House() : Terrain(); }

void BM_OurPackage(benchmark::State& state) {
    Subject& s = Of(int(state.range(0)));
    if (!s.model) return state.SkipWithError("the model did not load");
    const std::string out = OutPath("ours.zizodo");
    for (auto _ : state) {
        std::string error;
        if (!benchexport::ExportPackage(*s.model, out, 0, &error)) return state.SkipWithError(error.c_str());
    }
    state.counters["bytes"] = double(fs::file_size(out));
}

void BM_AssimpGlb(benchmark::State& state) {
    Subject& s = Of(int(state.range(0)));
    if (!s.scene) return state.SkipWithError("libassimp did not read the model");
    const std::string out = OutPath("assimp.glb");
    Assimp::Exporter exporter;
    for (auto _ : state)
        if (exporter.Export(s.scene, "glb2", out) != AI_SUCCESS) return state.SkipWithError(exporter.GetErrorString());
    state.counters["bytes"] = double(fs::file_size(out));
}

BENCHMARK(BM_OurPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AssimpGlb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const int registered = [] {
    // Both sides of the IFC house take tens of milliseconds: a burst of load would decide
    // the ratio of single runs.
    benchutil::SetFullRunOptions(5, false);
    benchutil::AddRatio("IFC house: our package export / libassimp's GLB export (time; goal <= 1)",
                        "BM_OurPackage/0/iterations:3/real_time", "BM_AssimpGlb/0/iterations:3/real_time",
                        benchutil::RatioKind::Time);
    benchutil::AddRatio("1M-triangle terrain: our package export / libassimp's GLB export (time; goal <= 1)",
                        "BM_OurPackage/1/iterations:3/real_time", "BM_AssimpGlb/1/iterations:3/real_time",
                        benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
