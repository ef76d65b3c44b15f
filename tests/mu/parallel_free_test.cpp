// Freeing a large container on every core: every value (or element) is let go exactly once,
// below and above the size from which the work is spread, on one thread and on several,
// and what the caller keeps (the keys, the emptied container) stays sound.
// Loops sent back to an earlier loop's threads take every index once as well.
#include <gtest/gtest.h>


#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter/mu/parallel.h"

namespace {

std::atomic<int> g_live{0};

struct Counted {
    Counted() { ++g_live; }
    ~Counted() { --g_live; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// Keys longer than a short string's inline room, so that each owns memory of its own.
std::string KeyOf(int i) { return "/model/storey-" + std::to_string(i % 7) + "/placement-" + std::to_string(i); }

// body(size) for a container size below and one above the size from which the work is
// spread, on one thread and on four.
template <class Body>
void ForEachCase(Body&& body) {
    for (std::size_t threads : {1, 4}) {
        for (int size : {10, 5000}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " entries");
            mu::ParallelismLimit limit(threads);
            body(size);
        }
    }
}

TEST(ParallelFree, MapValuesDroppedOnceEachAndKeysKept) {
    ForEachCase([](int size) {
        std::map<std::string, std::shared_ptr<Counted>> map;
        for (int i = 0; i < size; ++i) map.emplace(KeyOf(i), std::make_shared<Counted>());
        ASSERT_EQ(g_live, size);
        std::atomic<int> calls{0};
        mu::DropValuesInParallel(map, [&](std::shared_ptr<Counted>& value) {
            ++calls;
            value.reset();
        });
        EXPECT_EQ(calls, size);
        EXPECT_EQ(g_live, 0);
        // The keys stay as they were, every value is empty.
        std::map<std::string, std::shared_ptr<Counted>> expected;
        for (int i = 0; i < size; ++i) expected.emplace(KeyOf(i), nullptr);
        EXPECT_EQ(map, expected);
    });
}

TEST(ParallelFree, NodesFreedAndContainerLeftEmptyAndUsable) {
    ForEachCase([](int size) {
        std::unordered_map<std::string, std::unique_ptr<Counted>> set;
        for (int i = 0; i < size; ++i) set.emplace(KeyOf(i), std::make_unique<Counted>());
        ASSERT_EQ(g_live, size);
        mu::FreeNodesInParallel(set);
        EXPECT_EQ(g_live, 0);
        EXPECT_TRUE(set.empty());
        set.emplace(KeyOf(1), std::make_unique<Counted>());
        EXPECT_EQ(set.count(KeyOf(1)), 1u);
        set.clear();
        EXPECT_EQ(g_live, 0);
    });
}

}  // namespace

// Loops that go back to the threads of an earlier loop: each takes every index once,
// whatever the length of the loop before it (none, the same, another).
TEST(SameThreads, EveryLoopTakesEveryIndexOnce) {
    for (std::size_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        mu::ParallelismLimit limit(threads);
        mu::SameThreads same;
        for (std::size_t n : {0, 300, 300, 17, 300}) {
            std::vector<std::atomic<int>> taken(n);
            same.For(n, [&](std::size_t i) { ++taken[i]; });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(taken[i].load(), 1) << "index " << i << " of " << n;
        }
    }
}
