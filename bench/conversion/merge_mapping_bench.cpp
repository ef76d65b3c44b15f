// BuildGlobalMergeMapping over a 100 000-path model (five definitions nested three levels
// deep) on one thread and on all cores; the figure is the speed-up.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "converter/conversion/global_merge_mapping.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel_workers.h"
#include "orvex_host/assembly_generators.h"

namespace {

struct Assembly {
    std::unique_ptr<orvex_host::Model> model;
    Assembly() {
        model = orvex_host::MakeNestedAssembly(benchutil::ShortRun() ? orvex_host::Assembly30k() : orvex_host::Assembly100k());
        SetCurrentModel(SUModelRef{model.get()});
    }
};

// Built on first use, outside the timed loop and after main has read --short, which selects the
// smaller assembly.
Assembly& TheAssembly() {
    static Assembly a;
    return a;
}

void BM_MergeMapping(benchmark::State& state) {
    Assembly& a = TheAssembly();
    // Declared before the loop so that it stays in scope for every iteration; its argument is the
    // benchmark's thread count.
    mu::ParallelismLimit limit(std::size_t(state.range(0)));
    std::size_t entries = 0;
    for (auto _ : state) {
        // The mapping is destroyed at the end of each iteration, so freeing it is part of the
        // measured time.
        const MergeMapping mapping = BuildGlobalMergeMapping(SUModelRef{a.model.get()}, [](std::string) {});
        entries = mapping.size();
    }
    state.counters["entries"] = double(entries);
    state.counters["threads"] = double(state.range(0));
}

// Must stay above the registrations: globals of one file initialize in order of definition, and
// both the benchmark argument and the ratio names use it. With 8 cores the names end in
// "/8/real_time" and the goal reads 4.8.
const int cores = benchutil::Cores();

BENCHMARK(BM_MergeMapping)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();

const int registered = [] {
    benchutil::AddRatio("100 000-path model: BuildGlobalMergeMapping speed-up, 1 thread / " + std::to_string(cores) +
                            " threads (time; goal >= " + std::to_string(0.6 * cores).substr(0, 3) + ")",
                        "BM_MergeMapping/1/real_time", "BM_MergeMapping/" + std::to_string(cores) + "/real_time",
                        benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
