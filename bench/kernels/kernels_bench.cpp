// The array kernels most used by the scene-sync library, single thread, in every variant
// this processor runs, at 4 Ki elements (in cache) and 16 Mi elements (out of cache).
// Out of cache each kernel's bytes read + written per second are printed as a ratio to
// memcpy's in the same run; in cache, the AVX and AVX-512 speed-ups over SSE4.1.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "converter/kernels/kernel_variants.h"
#include "converter/kernels/simd_level.h"
#include "converter/mu/aligned_array.h"

namespace {

constexpr std::size_t kInCache = 4u << 10;
constexpr std::size_t kOutOfCache = 16u << 20;

// Arrays of float3 (as floats) big enough for the out-of-cache runs, filled once.
struct Buffers {
    mu::AlignedArray<float> a, b, d;
    Buffers() : a(3 * kOutOfCache), b(3 * kOutOfCache), d(3 * kOutOfCache) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = dist(rng);
        std::memset(d.data(), 0, d.size() * sizeof(float));
    }
};
Buffers& buffers() {
    static Buffers b;
    return b;
}

// A rotation about z: transforming in place over and over keeps the values finite.
const float kMatrix[16] = {0.6f, 0.8f, 0, 0, -0.8f, 0.6f, 0, 0, 0, 0, 1, 0, 0.5f, -0.25f, 0.125f, 1};

struct Kernel {
    const char* name;
    std::size_t bytesPerElement;  // read + written
    std::function<void(const kernels::ArrayKernelTable&, Buffers&, std::int32_t)> run;
};

const Kernel kKernels[] = {
    {"TransformPositions", 24,
     [](auto& k, Buffers& b, std::int32_t n) { k.TransformPositions(kMatrix, b.a.data(), b.a.data(), n); }},
    {"NormalizeFloat3", 24, [](auto& k, Buffers& b, std::int32_t n) { k.NormalizeFloat3(b.a.data(), n); }},
    {"NearlyEqualFloat3Arrays", 24,
     [](auto& k, Buffers& b, std::int32_t n) {
         benchmark::DoNotOptimize(k.NearlyEqualFloats(b.b.data(), b.b.data() + 0, 3 * n, 0.0001f));
     }},
    {"SumWordsOfBuffer", 12,
     [](auto& k, Buffers& b, std::int32_t n) {
         benchmark::DoNotOptimize(k.SumWords(reinterpret_cast<const std::uint32_t*>(b.b.data()), 3 * n));
     }},
    {"ArrayBoundsFloat3", 12,
     [](auto& k, Buffers& b, std::int32_t n) {
         float lo[3], hi[3];
         k.ArrayBoundsFloat3(b.b.data(), n, lo, hi);
         benchmark::DoNotOptimize(lo);
         benchmark::DoNotOptimize(hi);
     }},
    {"ScaleFloat3Array", 24, [](auto& k, Buffers& b, std::int32_t n) { k.ScaleFloats(b.d.data(), -1.0f, 3 * n); }},
    {"NegateXFloat3", 24, [](auto& k, Buffers& b, std::int32_t n) { k.NegateXFloat3(b.d.data(), n); }},
    {"BlendFloat3Arrays", 36,
     [](auto& k, Buffers& b, std::int32_t n) { k.BlendFloats(b.d.data(), b.a.data(), b.b.data(), 3 * n, 0.25f); }},
};

std::string benchName(const char* kernel, const char* variant, std::size_t n) {
    return std::string(kernel) + "/" + variant + "/" + std::to_string(n);
}

// memcpy of the same float3 array: bytes read + written, like the kernels.
void memcpyBench(benchmark::State& state) {
    Buffers& b = buffers();
    const std::size_t bytes = 12 * kOutOfCache;
    for (auto _ : state) {
        std::memcpy(b.d.data(), b.a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(2 * bytes));
}

int registerAll() {
    const std::string memcpyName = "memcpy/" + std::to_string(kOutOfCache);
    benchmark::RegisterBenchmark(memcpyName.c_str(), memcpyBench)->UseRealTime();
    const std::int32_t level = kernels::DetectSimdLevel();
    for (const Kernel& kernel : kKernels) {
        for (const kernels::KernelVariant& v : kernels::kKernelVariants) {
            if (level < v.level) continue;  // this processor cannot run it
            for (std::size_t n : {kInCache, kOutOfCache}) {
                const Kernel* kp = &kernel;
                const kernels::ArrayKernelTable* table = v.kernels;
                benchmark::RegisterBenchmark(benchName(kernel.name, v.name, n).c_str(),
                                             [kp, table, n](benchmark::State& state) {
                                                 Buffers& b = buffers();
                                                 for (auto _ : state) {
                                                     kp->run(*table, b, std::int32_t(n));
                                                     benchmark::ClobberMemory();
                                                 }
                                                 state.SetBytesProcessed(std::int64_t(state.iterations()) *
                                                                         std::int64_t(n * kp->bytesPerElement));
                                             })
                    ->UseRealTime();
            }
            benchutil::AddRatio(std::string("out of cache, ") + kernel.name + " " + v.name + " / memcpy",
                                benchName(kernel.name, v.name, kOutOfCache) + "/real_time", memcpyName + "/real_time",
                                benchutil::RatioKind::Throughput);
        }
        for (int wide : {1, 2}) {
            const kernels::KernelVariant& v = kernels::kKernelVariants[wide];
            if (level < v.level) continue;
            benchutil::AddRatio(std::string("in cache, ") + kernel.name + " speed-up " + v.name + " over SSE4.1",
                                benchName(kernel.name, "SSE4.1", kInCache) + "/real_time",
                                benchName(kernel.name, v.name, kInCache) + "/real_time", benchutil::RatioKind::Time);
        }
    }
    return 0;
}
const int kRegistered = registerAll();

}  // namespace
