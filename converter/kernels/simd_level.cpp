/*
 * Turns CPUID feature bits and the register state the operating system has enabled into one level,
 * then maps that level to a kernel variant index. The decision is a pure function of its inputs,
 * so it can run on made-up identification words. CurrentSimdLevel fills a process-wide cache on
 * first use and reads it back; VariantForLevel takes the resulting level.
 */
#include "converter/kernels/simd_level.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>

namespace kernels {
namespace {

// Written and read on the first kernel calls of several threads at once: a relaxed atomic,
// so that racing first calls are well defined. They all store the same value.
std::atomic<std::int32_t> g_level{-1};

constexpr std::uint32_t kOsxsave = 1u << 27;
constexpr std::uint32_t kOsxsaveAndAvx = 0x18000000u;
constexpr std::uint32_t kF16cAndRdrand = 0x60000000u;
constexpr std::uint32_t kSse41 = 1u << 19;
constexpr std::uint32_t kSse2 = 1u << 26;
constexpr std::uint32_t kAvx2 = 1u << 5;
constexpr std::uint32_t kAvx2AndAvx512F = 0x10020u;
constexpr std::uint32_t kAvx512DqCdBwVl = 0xD0020000u;
constexpr std::uint32_t kAvx512PfErCd = 0x1C000000u;
constexpr std::uint64_t kAvx512State = 0xE6;  // SSE, AVX, opmask, upper 256 of zmm0-15, zmm16-31
constexpr std::uint64_t kAvxState = 0x6;      // SSE, AVX

}  // namespace

std::int32_t DetectSimdLevelFrom(const CpuIdentification& id, const std::function<std::uint64_t()>& read_xcr0) {
    const std::uint32_t ecx = id.leaf1_ecx, edx = id.leaf1_edx;
    // Without leaf 7 every AVX2 and AVX-512 test fails, which caps the result at level 2.
    const std::uint32_t ebx = id.max_leaf >= 7 ? id.leaf7_ebx : 0;
    if (ecx & kOsxsave) {
        const std::uint64_t xcr0 = read_xcr0();
        // All state bits must be set: XCR0 = 0x7 fails here (0x7 & 0xE6 = 0x6) but passes the AVX
        // test below. AVX-512F with neither extension set also falls through to that test.
        if ((ebx & kAvx2AndAvx512F) == kAvx2AndAvx512F && (xcr0 & kAvx512State) == kAvx512State) {
            if ((ebx & kAvx512DqCdBwVl) == kAvx512DqCdBwVl) return 5;
            if ((ebx & kAvx512PfErCd) == kAvx512PfErCd) return 4;
        }
        if ((ecx & kOsxsaveAndAvx) == kOsxsaveAndAvx && (xcr0 & kAvxState) == kAvxState)
            return (ebx & kAvx2) && (ecx & kF16cAndRdrand) == kF16cAndRdrand ? 3 : 2;
    }
    // Also reached by an AVX processor whose system has not enabled the AVX state.
    if (ecx & kSse41) return 1;
    if (edx & kSse2) return 0;
    return kNoSimd;
}

CpuIdentification ReadCpuIdentification() {
    CpuIdentification id;
    unsigned a = 0, b = 0, c = 0, d = 0;
    id.max_leaf = __get_cpuid_max(0, nullptr);
    if (id.max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
        id.leaf1_ecx = c;
        id.leaf1_edx = d;
    }
    if (id.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        id.leaf7_ebx = b;
    }
    return id;
}

std::uint64_t ReadXcr0() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

std::int32_t DetectSimdLevel() {
    std::int32_t level = DetectSimdLevelFrom(ReadCpuIdentification(), ReadXcr0);
    // Aborting here keeps kNoSimd out of the cache; level 0 passes and is stopped only in
    // VariantForLevel.
    if (level == kNoSimd) std::abort();
    return level;
}

void CachedSimdLevel() {
    if (g_level.load(std::memory_order_relaxed) == -1) g_level.store(DetectSimdLevel(), std::memory_order_relaxed);
}

std::int32_t CurrentSimdLevel() {
    CachedSimdLevel();
    return g_level.load(std::memory_order_relaxed);
}

int VariantForLevel(std::int32_t level) {
    // Highest threshold first, since level 5 satisfies every test; levels 2 to 4 share index 1.
    if (level >= 5) return 2;
    if (level >= 2) return 1;
    if (level >= 1) return 0;
    std::abort();
}

void ResetSimdLevelCacheForTesting() { g_level.store(-1, std::memory_order_relaxed); }

}  // namespace kernels
