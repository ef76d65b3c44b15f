// Instruction-set detection from the identification words, the level cache, and the
// variant each level runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "converter/kernels/array_kernels.h"
#include "converter/kernels/simd_level.h"

namespace {

using kernels::CpuIdentification;

constexpr std::uint32_t SSE2 = 1u << 26;                      // leaf 1 EDX
constexpr std::uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28, F16C = 1u << 29,
                        RDRAND = 1u << 30, FMA = 1u << 12;    // leaf 1 ECX
constexpr std::uint32_t AVX2 = 1u << 5, F = 1u << 16, DQ = 1u << 17, PF = 1u << 26, ER = 1u << 27, CD = 1u << 28,
                        BW = 1u << 30, VL = 1u << 31;         // leaf 7 EBX

// Each row fakes one processor, so every level can be checked on any machine without executing the
// identification instructions.
TEST(DetectSimdLevel, Table) {
    // The masks build on one another, so a row that takes out a single bit shows what that bit
    // alone decides. For instance, level5Ebx without VL drops the result from 5 to 3.
    const std::uint32_t avxEcx = SSE41 | OSXSAVE | AVX | FMA;
    const std::uint32_t level3Ecx = avxEcx | F16C | RDRAND;
    const std::uint32_t level5Ebx = AVX2 | F | DQ | CD | BW | VL;
    // In the rows, id holds the highest leaf, then leaf 1 ECX, leaf 1 EDX and leaf 7 EBX. xcr0 is
    // the state mask the OS enables: 0x7 covers x87, SSE and AVX, 0xE7 adds the three AVX-512
    // parts, and 0x67 lacks the last of them.
    struct Row {
        const char* what;
        CpuIdentification id;
        std::uint64_t xcr0;
        std::int32_t level;
        bool readsXcr0;
    } rows[] = {
        {"nothing", {1, 0, 0, 0}, 0, kernels::kNoSimd, false},
        {"SSE2 only", {1, 0, SSE2, 0}, 0, 0, false},
        {"SSE4.1", {1, SSE41, SSE2, 0}, 0, 1, false},
        {"OSXSAVE clear: AVX bits ignored, XCR0 never read", {7, SSE41 | AVX | F16C | RDRAND, SSE2, level5Ebx}, 0xE7, 1, false},
        {"OSXSAVE clear without SSE4.1", {7, AVX, SSE2, level5Ebx}, 0xE7, 0, false},
        {"AVX", {1, avxEcx, SSE2, 0}, 0x7, 2, true},
        {"AVX without OS state", {1, avxEcx, SSE2, 0}, 0x3, 1, true},
        {"AVX2, FMA, F16C but no RDRAND", {7, avxEcx | F16C, SSE2, AVX2}, 0x7, 2, true},
        {"level 3", {7, level3Ecx, SSE2, AVX2}, 0x7, 3, true},
        {"level 4 feature set", {7, level3Ecx, SSE2, AVX2 | F | PF | ER | CD}, 0xE7, 4, true},
        {"level 5", {7, level3Ecx, SSE2, level5Ebx}, 0xE7, 5, true},
        {"level 5 with extra XCR0 bits", {0xD, level3Ecx, SSE2, level5Ebx}, 0x2FF, 5, true},
        {"AVX-512F without opmask/upper state", {7, level3Ecx, SSE2, level5Ebx}, 0x7, 3, true},
        {"AVX-512F without upper 16 zmm state", {7, level3Ecx, SSE2, level5Ebx}, 0x67, 3, true},
        {"AVX-512 F without AVX2 bit", {7, level3Ecx, SSE2, level5Ebx & ~AVX2}, 0xE7, 2, true},
        {"AVX-512 missing VL, no PF/ER", {7, level3Ecx, SSE2, level5Ebx & ~VL}, 0xE7, 3, true},
        {"maximum leaf 6: leaf 7 garbage ignored", {6, level3Ecx, SSE2, 0xFFFFFFFFu}, 0xE7, 2, true},
        {"maximum leaf 1, AVX", {1, avxEcx, SSE2, level5Ebx}, 0xE7, 2, true},
    };
    for (const Row& r : rows) {
        int reads = 0;
        // XCR0 is passed as a callback because XGETBV faults when OSXSAVE is clear. Detection may
        // ask for it only after seeing that bit, and the counter records whether it asked.
        std::int32_t level = kernels::DetectSimdLevelFrom(r.id, [&] {
            ++reads;
            return r.xcr0;
        });
        EXPECT_EQ(level, r.level) << r.what;
        // This checks whether XCR0 was read, not how many times.
        EXPECT_EQ(reads > 0, r.readsXcr0) << r.what;
    }
}

TEST(DetectSimdLevel, VariantPerLevel) {
    EXPECT_EQ(kernels::VariantForLevel(1), 0);
    // Levels 2 to 4 share one variant, so telling them apart does not change which kernels run.
    for (int level : {2, 3, 4}) EXPECT_EQ(kernels::VariantForLevel(level), 1) << level;  // AVX
    EXPECT_EQ(kernels::VariantForLevel(5), 2);
}

TEST(DetectSimdLevelDeathTest, LevelZeroAbortsAtTheFirstKernelCall) {
    // The call runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(kernels::VariantForLevel(0), "");
}

TEST(DetectSimdLevel, ThisProcessorRunsAtLeastSse41) {
    const std::int32_t level = kernels::DetectSimdLevel();
    // Level 0 would abort at the first kernel call, so the kernel tests need at least 1 here.
    EXPECT_GE(level, 1);
    EXPECT_LE(level, 5);
}

// The first kernel calls of several threads race on the cache: all of them see the same
// level and compute the same sum.
TEST(SimdLevelCache, FirstCallsOnSeveralThreads) {
    const std::int32_t detected = kernels::DetectSimdLevel();
    std::vector<std::uint32_t> words(1000, 3u);
    for (int round = 0; round < 20; ++round) {
        // The reset comes before any thread of the round starts and after the previous round's
        // threads are joined, so every round races on an empty cache.
        kernels::ResetSimdLevelCacheForTesting();
        // The threads spin on this flag so that their first calls fall close together instead of
        // being spread out by thread creation.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Each thread writes only its own element, so no lock is needed, and the joins make the
        // results visible to the checks.
        std::vector<std::uint64_t> sums(4);
        std::vector<std::int32_t> levels(4);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                sums[t] = kernels::SumWords(words.data(), 1000);
                levels[t] = kernels::CurrentSimdLevel();
            });
        go = true;
        for (auto& th : threads) th.join();
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(sums[t], 3000u);
            EXPECT_EQ(levels[t], detected);
        }
    }
}

}  // namespace
