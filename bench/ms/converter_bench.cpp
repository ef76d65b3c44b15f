// The package import's converters (scale, X mirror, Y/Z exchange) over a point cloud of
// one million points, in place, against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "converter/ms/entity_converter.h"
#include "converter/ms/points.h"

namespace {

constexpr std::size_t kPoints = 1000000;
constexpr std::int64_t kBytes = std::int64_t(kPoints) * 12 * 2;  // points and directions

std::shared_ptr<ms::Points> cloud() {
    auto p = ms::Points::create();
    p->path = "/cloud";
    p->points.resize(kPoints);
    p->directions.resize(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
        p->points[i] = {float(i), 1.0f, 2.0f};
        p->directions[i] = {0.0f, 0.0f, 1.0f};
    }
    return p;
}

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, std::size_t(kBytes)); }

void BM_ImportConverters(benchmark::State& state) {
    auto p = cloud();
    const auto list = ms::GetEntityConverters(3, 39.3700787f, 0);
    for (auto _ : state) {
        for (const auto& c : list) c->convert(*p);
        benchmark::DoNotOptimize(p->points.cdata());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kBytes);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportConverters)->Unit(benchmark::kMillisecond);

const int registered = [] {
    benchutil::AddRatio("1M-point cloud: scale + mirror + Y/Z exchange in place / memcpy of its bytes", "BM_ImportConverters",
                        "BM_Memcpy", benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
