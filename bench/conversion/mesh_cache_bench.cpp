// The mesh cache: converting every instance of the 150 x 150 grid, and the single
// instance of the ~1M-triangle terrain, through a fresh cache on one thread and on all
// cores (the figures are the speed-ups); and what one more instance of a definition
// already built costs, set against one build of the grid's definition. A plain parallel
// loop gives the speed-up the machine itself allows at the time of the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "converter/conversion/context_base.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"
#include "orvex_host/testing.h"

namespace {

class BenchOwner : public msContextBase {
public:
    std::vector<std::string> getInstancePaths(SUComponentDefinitionRef) override { return {}; }
};

std::string TextureFolder() {
    static const std::string folder = [] {
        auto p = std::filesystem::temp_directory_path() / ("mesh_cache_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p.string() + "/";
    }();
    return folder;
}

struct Scene {
    std::unique_ptr<orvex_host::Model> model;
    std::vector<SUEntityRef> instances;
};

Scene& Grid() {
    static Scene s = [] {
        Scene g;
        const int side = benchutil::ShortRun() ? 50 : 150;
        g.model = orvex_host::MakeInstanceGrid(side, side);
        for (auto* inst : g.model->root->instances) g.instances.push_back(SUEntityRef{inst});
        return g;
    }();
    SetCurrentModel(SUModelRef{s.model.get()});
    return s;
}

Scene& Terrain() {
    static Scene s = [] {
        Scene t;
        t.model = orvex_host::MakeTessellatedMesh(benchutil::ShortRun() ? 224 : 708);
        for (auto* inst : t.model->root->instances) t.instances.push_back(SUEntityRef{inst});
        return t;
    }();
    SetCurrentModel(SUModelRef{s.model.get()});
    return s;
}

// Every instance of the scene through a fresh cache, spread over `threads` threads.
void ConvertScene(benchmark::State& state, Scene& scene) {
    mu::ParallelismLimit limit(size_t(state.range(0)));
    BenchOwner owner;
    size_t transforms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<MeshManager>(&owner);
        cache->setTextureFolder(TextureFolder());
        std::vector<size_t> counts(scene.instances.size());
        state.ResumeTiming();
        mu::ParallelFor(scene.instances.size(), [&](size_t i) {
            counts[i] = ConvertInstance(scene.instances[i], SUModelRef{scene.model.get()}, *cache).size();
        });
        state.PauseTiming();
        transforms = 0;
        for (size_t c : counts) transforms += c;
        cache.reset();
        state.ResumeTiming();
    }
    state.counters["transforms"] = double(transforms);
    state.counters["threads"] = double(state.range(0));
}

void BM_GridConversion(benchmark::State& state) { ConvertScene(state, Grid()); }
void BM_TerrainConversion(benchmark::State& state) { ConvertScene(state, Terrain()); }

// One build of the grid's definition (one square face) in a cache that has its material
// already: the GUID is forgotten, so the check plans a build, and the mesh is asked for.
void BM_GridDefinitionBuild(benchmark::State& state) {
    Scene& g = Grid();
    BenchOwner owner;
    MeshManager cache(&owner);
    cache.setTextureFolder(TextureFolder());
    const SUComponentDefinitionRef def = GetInstanceDefinition(g.instances.front());
    const int32_t id = EntityId(SUComponentDefinitionToEntity(def));
    for (auto _ : state) {
        {
            MeshManager::MeshRecord& record = cache.findRecord(id);
            std::lock_guard lock(record.mutex);
            record.guid.clear();
        }
        cache.onDefinitionChanged(def);
        benchmark::DoNotOptimize(cache.getDefinitionMesh(id));
    }
}

// A cache in which the grid's definition is built and its first instance converted.
struct GridWithOneInstance {
    Scene& g = Grid();
    BenchOwner owner;
    MeshManager cache{&owner};
    GridWithOneInstance() {
        cache.setTextureFolder(TextureFolder());
        ConvertInstance(g.instances.front(), SUModelRef{g.model.get()}, cache);
    }
    InstancePathInfo secondPath() const { return CollectInstancePaths(SUModelRef{g.model.get()}, g.instances[1], false).at(0); }
};

// What the cache adds for one more instance of a built definition: finding the variant
// for its path and writing its matrix.
void BM_OneMoreInstanceMesh(benchmark::State& state) {
    GridWithOneInstance built;
    const InstancePathInfo info = built.secondPath();
    ms::Transform t;
    for (auto _ : state) benchmark::DoNotOptimize(built.cache.getInstanceMesh(info, t));
}

// The same inside instance conversion, which knows the definition and only takes the
// variant's path: what the cache adds to converting one more instance.
void BM_OneMoreInstanceReference(benchmark::State& state) {
    GridWithOneInstance built;
    const InstancePathInfo info = built.secondPath();
    const int32_t id = EntityId(SUComponentDefinitionToEntity(GetInstanceDefinition(built.g.instances[1])));
    ms::Transform t;
    for (auto _ : state) benchmark::DoNotOptimize(built.cache.referenceInstanceMesh(id, info, t));
}

// The whole conversion of one more instance: its paths, its transform and its mesh.
void BM_OneMoreInstanceConversion(benchmark::State& state) {
    GridWithOneInstance built;
    const SUModelRef model{built.g.model.get()};
    for (auto _ : state) benchmark::DoNotOptimize(ConvertInstance(built.g.instances[1], model, built.cache));
}

// The speed-up the machine gives at this moment to a plain parallel loop of independent
// arithmetic: on a busy machine the two speed-ups above are to be read against it.
void BM_PlainParallelLoop(benchmark::State& state) {
    mu::ParallelismLimit limit(size_t(state.range(0)));
    std::vector<double> out(4096);
    for (auto _ : state) {
        mu::ParallelFor(out.size(), [&](size_t i) {
            double x = double(i);
            for (int k = 0; k < 20000; ++k) x = x * 0.999999 + 1e-3;
            out[i] = x;
        });
        benchmark::DoNotOptimize(out.data());
    }
}

const int cores = benchutil::Cores();

BENCHMARK(BM_GridConversion)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerrainConversion)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainParallelLoop)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridDefinitionBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneMoreInstanceMesh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneMoreInstanceReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneMoreInstanceConversion)->Unit(benchmark::kMicrosecond);

const int registered = [] {
    // Figures read on a shared machine: repeated, interleaved, medians.
    benchutil::SetFullRunOptions(5, false);
    const std::string goal = " (time; goal >= " + std::to_string(0.6 * cores).substr(0, 3) + ")";
    const std::string n = std::to_string(cores);
    benchutil::AddRatio("150 x 150 grid through the mesh cache: speed-up, 1 thread / " + n + " threads" + goal,
                        "BM_GridConversion/1/real_time", "BM_GridConversion/" + n + "/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("~1M-triangle terrain through the mesh cache: speed-up, 1 thread / " + n + " threads" + goal,
                        "BM_TerrainConversion/1/iterations:3/real_time",
                        "BM_TerrainConversion/" + n + "/iterations:3/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("plain parallel loop (reference for the machine's load): speed-up, 1 thread / " + n + " threads",
                        "BM_PlainParallelLoop/1/real_time", "BM_PlainParallelLoop/" + n + "/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("one more instance's mesh / one build of the grid's definition (time; goal <= 0.01)",
                        "BM_OneMoreInstanceMesh", "BM_GridDefinitionBuild", benchutil::RatioKind::Time);
    benchutil::AddRatio("one more instance's mesh as instance conversion takes it / one build of the grid's definition (time)",
                        "BM_OneMoreInstanceReference", "BM_GridDefinitionBuild", benchutil::RatioKind::Time);
    benchutil::AddRatio("one more instance's whole conversion / one build of the grid's definition (time)",
                        "BM_OneMoreInstanceConversion", "BM_GridDefinitionBuild", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
