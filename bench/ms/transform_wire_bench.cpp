// Serialising 100 000 transforms (each with one user property) into a memory stream and
// reading them back from it, against memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "bench/ms/transform_fixture.h"
#include "converter/ms/transform.h"
#include "converter/mu/memory_stream.h"

namespace {

// Measures how fast a fixed list of transforms goes through its wire encoding in each direction
// and as a round trip. The list and its encoded size are built once, on first use, and shared by
// the benchmarks, so they all handle the same bytes. Each benchmark reports iterations times that
// size as bytes processed, which lets the ratios registered at the end compare throughputs.
// Reading relies on the transforms lying back to back in the stream, with the count known from the
// constant.
constexpr int kTransforms = 100000;

const std::vector<std::shared_ptr<ms::Transform>>& transforms() {
    static const auto list = [] {
        std::vector<std::shared_ptr<ms::Transform>> v;
        v.reserve(kTransforms);
        for (int i = 0; i < kTransforms; ++i) v.push_back(benchutil::InstanceTransform(i));
        return v;
    }();
    return list;
}

std::int64_t encodedBytes() {
    // Computed on the first call and then kept; the lambda writes the same sequence the benchmarks
    // write, so the size matches their streams.
    static const std::int64_t n =
        benchutil::CountBytes([](std::ostream& os) { for (const auto& t : transforms()) t->serialize(os); });
    return n;
}

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, std::size_t(encodedBytes())); }

void BM_TransformsWrite(benchmark::State& state) {
    const auto& list = transforms();
    for (auto _ : state) {
        // A new stream every round, so growing its buffer is part of the measured time.
        mu::MemoryStream s;
        for (const auto& t : list) t->serialize(s);
        s.flush();
        benchmark::DoNotOptimize(s.getBuffer().cdata());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

void BM_TransformsRead(benchmark::State& state) {
    mu::MemoryStream s;
    for (const auto& t : transforms()) t->serialize(s);
    s.flush();
    std::vector<std::shared_ptr<ms::Entity>> back;
    back.reserve(kTransforms);
    for (auto _ : state) {
        // Each round decodes the same bytes, so the read position must return to the start;
        // otherwise the second round would begin where the first ended.
        s.seekg(0);
        back.clear();  // the previous round's transforms go back to the pool
        for (int i = 0; i < kTransforms; ++i) back.push_back(ms::Entity::create(s));
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

// Write, then read back: the bytes count once, as a round trip of the encoding.
void BM_TransformsRoundTrip(benchmark::State& state) {
    const auto& list = transforms();
    std::vector<std::shared_ptr<ms::Entity>> back;
    back.reserve(kTransforms);
    for (auto _ : state) {
        mu::MemoryStream s;
        for (const auto& t : list) t->serialize(s);
        s.flush();
        // Drops the previous round's entities inside the timing but keeps the vector's capacity,
        // so the push_back calls below do not reallocate.
        back.clear();
        for (int i = 0; i < kTransforms; ++i) back.push_back(ms::Entity::create(s));
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformsRoundTrip)->Unit(benchmark::kMillisecond);

// Runs during static initialisation. The names passed to AddRatio repeat the benchmark function
// names, so renaming a function means changing them here too.
const int registered = [] {
    // Figures read across runs on a shared machine: repeated, interleaved, medians.
    benchutil::SetFullRunOptions(5, false);
    benchutil::AddRatio("100k transforms: serialise into MemoryStream / memcpy of the bytes", "BM_TransformsWrite", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    benchutil::AddRatio("100k transforms: read back from MemoryStream / memcpy of the bytes", "BM_TransformsRead", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    benchutil::AddRatio("100k transforms: serialise + read back / memcpy of the bytes", "BM_TransformsRoundTrip", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
