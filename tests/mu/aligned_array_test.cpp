/*
 * Pins down the storage rules of the two array types and of the aligned allocator beneath them.
 * AlignedArray owns a 64-byte aligned block, grows by a fixed rule and has to stay consistent when
 * an allocation fails. BorrowingArray can also point at foreign memory, which it must copy before
 * the first write. The tests therefore compare block addresses, capacities and the untouched
 * source as well as element values.
 */
#include "converter/mu/aligned_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

using mu::AlignedArray;
using mu::BorrowingArray;

namespace {
bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }
}

// A request beyond the capacity gives the larger of the request and twice the size. With 3
// elements in a block of 4, asking for 5 gives 6, not 8; asking for 10 gives 10; asking for 4 fits
// and changes nothing.
TEST(AlignedArray, GrowthRuleUsesTwiceTheSizeNotTheCapacity) {
    struct Case { std::size_t size, reserve, resizeTo, capacity; };
    for (Case c : {Case{3, 4, 5, 6}, Case{3, 4, 10, 10}, Case{0, 0, 7, 7}, Case{3, 4, 4, 4}}) {
        AlignedArray<int> a;
        a.reserve(c.reserve);
        a.resize(c.size);
        std::iota(a.begin(), a.end(), 1);
        a.resize(c.resizeTo);
        EXPECT_EQ(a.capacity(), c.capacity) << c.size << "->" << c.resizeTo;
        for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(a[i], int(i + 1));
        EXPECT_TRUE(a.data() == nullptr || aligned64(a.data()));
    }
}

TEST(AlignedArray, EmptyOperationsAllocateNothing) {
    AlignedArray<float> a;
    a.resize(0);
    a.reserve(0);
    EXPECT_EQ(a.data(), nullptr);
    a.resize(5);
    a.clear();
    auto* block = a.data();
    // clear only sets the size to 0 and keeps the block of 5, so the address must not change.
    // Releasing the memory takes shrinkToFit, which at size 0 goes back to a null pointer.
    a.reserve(3);  // within capacity, also when size is 0
    EXPECT_EQ(a.data(), block);
    a.shrinkToFit();
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.capacity(), 0u);
}

TEST(AlignedArray, ShrinkDiscardAndAssign) {
    AlignedArray<std::uint8_t> a(100);
    EXPECT_TRUE(aligned64(a.data()));
    // Shrinking the size leaves the capacity at 100; only the next call cuts the block to 10. That
    // sets up the growth from size 10 checked below.
    a.resize(10);
    a.shrinkToFit();
    EXPECT_EQ(a.capacity(), 10u);
    a.resizeDiscard(50);
    EXPECT_EQ(a.capacity(), 50u);  // max(50, 2 * 10)
    AlignedArray<std::uint8_t> b;
    std::vector<std::uint8_t> src(33, 7);
    b.assign(src.data(), src.size());
    a.assign(b);
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(a[32], 7);
    // The copy gets a block of its own, while the move takes over b's block and leaves b with a
    // null pointer.
    AlignedArray<std::uint8_t> copy(a), moved(std::move(b));
    EXPECT_NE(copy.data(), a.data());
    EXPECT_EQ(moved.size(), 33u);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(BorrowingArray, WritesCopyFirstAndLeaveTheSourceUntouched) {
    alignas(64) float source[6] = {1, 2, 3, 4, 5, 6};
    BorrowingArray<float> a;
    a.borrow(source, 6);
    EXPECT_TRUE(a.isBorrowing());
    EXPECT_EQ(a.cdata(), source);
    EXPECT_EQ(a.capacity(), 6u);

    // Releasing storage of a view does nothing: the view stays valid.
    a.shrinkToFit();
    a.freeStorage();
    EXPECT_EQ(a.cdata(), source);
    EXPECT_EQ(a.size(), 6u);

    *a.elementAt(2) = 30;
    EXPECT_FALSE(a.isBorrowing());
    EXPECT_NE(a.cdata(), source);
    EXPECT_EQ(a.capacity(), 6u);  // exact, no doubling
    EXPECT_TRUE(aligned64(a.cdata()));
    EXPECT_EQ(a[2], 30);
    EXPECT_EQ(source[2], 3);
    EXPECT_EQ(a[5], 6);
}

// Each operation runs on a fresh view and must leave it owning its storage. resizeDiscard(2) and
// the two-element assign would fit into the borrowed capacity of 4, so having enough room must not
// be a reason to write in place.
TEST(BorrowingArray, EveryMutatingOperationDetachesFromTheSource) {
    alignas(64) int source[4] = {1, 2, 3, 4};
    using Op = void (*)(BorrowingArray<int>&);
    const Op ops[] = {
        [](BorrowingArray<int>& a) { a.data()[0] = 9; },
        [](BorrowingArray<int>& a) { a.end()[-1] = 9; },
        [](BorrowingArray<int>& a) { a.resize(8); a[0] = 9; },
        [](BorrowingArray<int>& a) { a.reserve(9); a[0] = 9; },
        [](BorrowingArray<int>& a) { int v = 9; a.append(&v, 1); a[0] = 9; },
        [](BorrowingArray<int>& a) { a.resizeDiscard(2); a[0] = 9; },
        [](BorrowingArray<int>& a) { int v[2] = {9, 9}; a.assign(v, 2); },
        [](BorrowingArray<int>& a) { a.zeroClear(); },
    };
    for (Op op : ops) {
        BorrowingArray<int> a;
        a.borrow(source, 4);
        op(a);
        EXPECT_FALSE(a.isBorrowing());
        // The first and the last element are both checked, because one of the operations writes
        // through end()[-1].
        EXPECT_EQ(source[0], 1);
        EXPECT_EQ(source[3], 4);
    }
}

TEST(BorrowingArray, ViewSurvivesClearAndCopiesOwnTheirElements) {
    alignas(64) int source[3] = {5, 6, 7};
    BorrowingArray<int> a;
    a.borrow(source, 3);
    BorrowingArray<int> copy(a);
    EXPECT_FALSE(copy.isBorrowing());
    EXPECT_EQ(copy[1], 6);
    // Moving hands the view over without copying the elements, and the moved-from array stops
    // borrowing.
    BorrowingArray<int> moved(std::move(a));
    EXPECT_TRUE(moved.isBorrowing());
    EXPECT_FALSE(a.isBorrowing());
    // The way entities clear: size 0 then shrink; the view is kept until the next write.
    moved.clear();
    moved.shrinkToFit();
    EXPECT_EQ(moved.cdata(), source);
    // With size 0 the new element belongs at index 0, which in the view is source[0]. The array
    // has to leave the view first, or the 5 would become 1.
    moved.push_back(1);
    EXPECT_FALSE(moved.isBorrowing());
    EXPECT_EQ(source[0], 5);
}

TEST(BorrowingArray, AssignFromItsOwnViewKeepsTheValues) {
    alignas(64) int source[4] = {1, 2, 3, 4};
    BorrowingArray<int> a;
    a.borrow(source, 4);
    // The input overlaps the array's own view and is shifted by one, so the elements must be read
    // before the view is given up: 2, 3, 4 is the expected result.
    a.assign(a.cdata() + 1, 3);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a[2], 4);
}

TEST(AlignedArray, HugeRequestsThrowInsteadOfWritingThroughNull) {
    AlignedArray<double> a;
    // 2^61 doubles are 2^64 bytes, which wraps to 0 and would look like a tiny request. The next
    // size, 2^60 bytes, does not wrap and has to be refused by the allocation itself.
    EXPECT_THROW(a.resize(std::size_t(1) << 61), std::bad_alloc);  // overflows 64-bit bytes
    EXPECT_THROW(a.resize(std::size_t(1) << 57), std::bad_alloc);  // more than any heap
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
}

// A failed request (a count read off the network can ask for anything) leaves an array
// that still tells the truth about its block: copying growths keep the old elements,
// a discarding one is left empty, never with a size and no block.
TEST(AlignedArray, FailedGrowthLeavesAConsistentArray) {
    const std::size_t huge = std::size_t(1) << 57;
    struct Case { const char* name; void (*op)(AlignedArray<double>&, std::size_t); bool keeps; };
    // The last column says whether the old elements survive. resize and reserve may release the
    // old block only after the new one exists, whereas resizeDiscard does not promise to keep
    // anything.
    const Case cases[] = {
        {"resize", [](AlignedArray<double>& a, std::size_t n) { a.resize(n); }, true},
        {"reserve", [](AlignedArray<double>& a, std::size_t n) { a.reserve(n); }, true},
        {"resizeDiscard", [](AlignedArray<double>& a, std::size_t n) { a.resizeDiscard(n); }, false},
    };
    for (const Case& c : cases) {
        AlignedArray<double> a(5);
        for (std::size_t i = 0; i < 5; ++i) a[i] = double(i);
        EXPECT_THROW(c.op(a, huge), std::bad_alloc) << c.name;
        if (c.keeps) {
            ASSERT_EQ(a.size(), 5u) << c.name;
            EXPECT_EQ(a.capacity(), 5u) << c.name;
            EXPECT_EQ(a[4], 4.0) << c.name;
        } else {
            EXPECT_EQ(a.size(), 0u) << c.name;
            EXPECT_EQ(a.capacity(), 0u) << c.name;
            EXPECT_EQ(a.data(), nullptr) << c.name;
        }
        // Runs after both outcomes: from 5 kept elements and from an empty array without a block.
        a.resize(7);  // still usable afterwards
        a[6] = 1.0;
    }
}

TEST(AlignedMalloc, RoundsToWholeAlignedBlocksAndRefusesBadRequests) {
    // The sizes surround the 64-byte step: 1 and 63 round up to 64, 64 stays, 65 becomes 128. Size
    // 0 rounds to 0 bytes but still has to return a pointer that is not null.
    for (std::uint64_t size : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        void* p = mu::AlignedMalloc(size, 64);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_TRUE(aligned64(p)) << size;
        // The whole rounded block is writable (the kernels store whole vectors at the tail).
        std::memset(p, 0xAB, (size + 63) & ~std::uint64_t(63));
        mu::AlignedFree(p);
    }
    mu::AlignedFree(nullptr);
    // An alignment must be a power of two, which rules out 48 and 0. In the third request, adding
    // 63 to round up would wrap around to 52 and mask to 0, so the overflow has to be caught
    // before rounding.
    EXPECT_THROW(mu::AlignedMalloc(16, 48), std::bad_alloc);
    EXPECT_THROW(mu::AlignedMalloc(16, 0), std::bad_alloc);
    EXPECT_THROW(mu::AlignedMalloc(UINT64_MAX - 10, 64), std::bad_alloc);
    EXPECT_THROW(mu::AlignedMalloc(std::uint64_t(1) << 62, 64), std::bad_alloc);
}
