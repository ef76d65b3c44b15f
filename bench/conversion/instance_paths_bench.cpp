// CollectInstancePaths over every placed instance of a 150 x 150 instance grid (22 500
// paths), against a plain recursive walk of the same model through the same host
// functions that keeps no path, owner, material or visibility bookkeeping.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/model_queries.h"
#include "orvex_host/testing.h"
#include "tests/host/host_test_util.h"

namespace {

// Holds the model together with references into it, so the references stay valid as long as the
// grid does. ShortRun picks the size: 30 x 30 gives 900 instances, 150 x 150 gives 22 500.
struct Grid {
    std::unique_ptr<orvex_host::Model> model;
    std::vector<SUEntityRef> instances;
    Grid() {
        const int side = benchutil::ShortRun() ? 30 : 150;
        model = orvex_host::MakeInstanceGrid(side, side);
        SetCurrentModel(SUModelRef{model.get()});
        for (orvex_host::Definition* d : model->components)
            for (orvex_host::Instance* i : d->instances) instances.push_back(SUEntityRef{i});
    }
};

// Built on the first call, which has to come from a running benchmark: only then has main set the
// short flag. Both benchmarks share this one model and call here before their timed loops, so
// building it is not measured.
Grid& TheGrid() {
    static Grid grid;
    return grid;
}

// Every instance below `entities`, its world transformation formed on the way down.
size_t PlainWalk(SUEntitiesRef entities, const SUTransformation& parent, double& checksum) {
    size_t paths = 0;
    for (SUComponentInstanceRef inst : hostutil::List<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) {
        SUTransformation local, world;
        SUComponentInstanceGetTransform(inst, &local);
        SUTransformationMultiply(&parent, &local, &world);
        // Summing one value of each world matrix gives the multiplication a result that is used,
        // so the compiler cannot drop the work as dead.
        checksum += world.values[12];
        ++paths;
        SUComponentDefinitionRef def = SU_INVALID;
        SUEntitiesRef inner = SU_INVALID;
        SUComponentInstanceGetDefinition(inst, &def);
        SUComponentDefinitionGetEntities(def, &inner);
        // The walk goes depth first: each instance counts 1 plus whatever its definition contains,
        // and a definition without instances returns 0, which ends the recursion.
        paths += PlainWalk(inner, world, checksum);
    }
    return paths;
}

void BM_PlainWalk(benchmark::State& state) {
    Grid& grid = TheGrid();
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(SUModelRef{grid.model.get()}, &root);
    size_t paths = 0;
    for (auto _ : state) {
        double checksum = 0;
        paths = PlainWalk(root, IdentityTransformation(), checksum);
        benchmark::DoNotOptimize(checksum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths));
    state.counters["paths"] = double(paths);
}

void BM_CollectInstancePaths(benchmark::State& state) {
    Grid& grid = TheGrid();
    const SUModelRef model{grid.model.get()};
    size_t paths = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the paths of one pass while the item total
        // multiplies them by the iterations.
        paths = 0;
        for (SUEntityRef inst : grid.instances) {
            const auto records = CollectInstancePaths(model, inst, false);
            paths += records.size();
            benchmark::DoNotOptimize(records.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(paths));
    state.counters["paths"] = double(paths);
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectInstancePaths)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs during static initialization, before main prints the ratios. The "/real_time" ending is
// what UseRealTime appends to a benchmark's name; without it the lookup would find no result and
// the ratio would be left out.
const int registered = [] {
    benchutil::AddRatio("22 500-instance grid: CollectInstancePaths of every instance / plain recursive walk (time)",
                        "BM_CollectInstancePaths/real_time", "BM_PlainWalk/real_time", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
