#pragma once
// The processor's instruction-set level, which selects the variant of every array kernel.
//
//   -1 not yet detected   0 SSE2 only (no variant: the process is aborted at the first call)
//    1 SSE4.1 -> SSE4.1   2 AVX -> AVX   3 AVX2 with F16C and RDRAND -> AVX
//    4 AVX-512 F, PF, ER, CD -> AVX   5 AVX-512 F, DQ, CD, BW, VL -> AVX-512
#include <cstdint>
#include <functional>

namespace kernels {

// The identification words detection looks at.
struct CpuIdentification {
    std::uint32_t max_leaf = 0;   // leaf 0 EAX: the highest basic leaf
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf1_edx = 0;
    std::uint32_t leaf7_ebx = 0;  // leaf 7 sub-leaf 0; ignored unless max_leaf >= 7
};

// Returned by DetectSimdLevelFrom when not even SSE2 is present.
inline constexpr std::int32_t kNoSimd = -2;

// Detection as a pure function of the identification words. read_xcr0 is called only when
// OSXSAVE is set (otherwise the instruction that reads XCR0 would fault).
std::int32_t DetectSimdLevelFrom(const CpuIdentification& id, const std::function<std::uint64_t()>& read_xcr0);

// The words of this processor. Leaf 7 is read only when the processor has it: a leaf above
// the maximum returns another leaf's data on some processors.
CpuIdentification ReadCpuIdentification();
std::uint64_t ReadXcr0();

// This processor's level 0 to 5; aborts the process without SSE2.
std::int32_t DetectSimdLevel();
// Detects once and keeps the level in a process-wide cache.
void CachedSimdLevel();
// CachedSimdLevel, then the cached level.
std::int32_t CurrentSimdLevel();

// The variant a level runs: index into kKernelVariants (0 SSE4.1, 1 AVX, 2 AVX-512);
// aborts the process for level 0 and below.
int VariantForLevel(std::int32_t level);

// Puts the cache back to "not yet detected", for tests of the first-call race.
void ResetSimdLevelCacheForTesting();

}  // namespace kernels
