/*
 * Checks that aligned blocks can be had and released, even for size zero, and that impossible
 * requests throw.
 */
#include "platform/aligned_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

TEST(AlignedHeap, AlignsZeroAndOrdinarySizes) {
    for (std::size_t size : {0u, 1u, 64u, 1000u}) {
        void* p = platform::AlignedAlloc(size, 64);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
        platform::AlignedRelease(p);
    }
    platform::AlignedRelease(nullptr);
}

TEST(AlignedHeap, ImpossibleRequestThrowsBadAlloc) {
    EXPECT_THROW(platform::AlignedAlloc(SIZE_MAX - 63, 64), std::bad_alloc);
    // The size is small here; the alignment is refused because 48 is not a power of two.
    EXPECT_THROW(platform::AlignedAlloc(16, 48), std::bad_alloc);
}
