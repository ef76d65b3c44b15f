// Writing 100 MB into a memory stream in 64 KB chunks, against memcpy of the same bytes
// into a buffer of the same final size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_util.h"
#include "converter/mu/aligned_array.h"
#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"

namespace {

constexpr std::size_t kTotal = 100u << 20;
constexpr std::size_t kChunk = 64u << 10;

const std::vector<char>& chunk() {
    static std::vector<char> c(kChunk, 'a');
    return c;
}

void BM_Memcpy(benchmark::State& state) {
    mu::AlignedArray<char> dst(kTotal);
    std::memset(dst.data(), 0, kTotal);  // fault the pages in once, as the stream's copy must too
    for (auto _ : state) {
        for (std::size_t off = 0; off < kTotal; off += kChunk) std::memcpy(dst.data() + off, chunk().data(), kChunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kTotal);
}

// The same copy into a block taken fresh each time: a growing stream pays for first-touch
// page faults too, which on some virtual machines cost more than the copy itself.
void BM_MemcpyFreshBlock(benchmark::State& state) {
    for (auto _ : state) {
        mu::AlignedArray<char> dst(kTotal);
        for (std::size_t off = 0; off < kTotal; off += kChunk) std::memcpy(dst.data() + off, chunk().data(), kChunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kTotal);
}

void BM_MemoryStreamWrite(benchmark::State& state) {
    for (auto _ : state) {
        mu::MemoryStream s;
        for (std::size_t off = 0; off < kTotal; off += kChunk) s.write(chunk().data(), kChunk);
        s.flush();
        benchmark::DoNotOptimize(s.getBuffer().cdata());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kTotal);
}

void BM_CounterStreamWrite(benchmark::State& state) {
    for (auto _ : state) {
        mu::CounterStream s;
        for (std::size_t off = 0; off < kTotal; off += kChunk) s.write(chunk().data(), kChunk);
        s.flush();
        benchmark::DoNotOptimize(s.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kTotal);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFreshBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryStreamWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CounterStreamWrite)->Unit(benchmark::kMillisecond);

const int registered = [] {
    benchutil::AddRatio("MemoryStream write 100 MB in 64 KB chunks / memcpy (throughput)", "BM_MemoryStreamWrite", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    benchutil::AddRatio("MemoryStream write 100 MB / memcpy into a fresh 100 MB block", "BM_MemoryStreamWrite",
                        "BM_MemcpyFreshBlock", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("CounterStream sizing 100 MB / memcpy (throughput)", "BM_CounterStreamWrite", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
