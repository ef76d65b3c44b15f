// The walk whose runs are worked while it goes on: every run is worked once and taken in
// the order it was made, on any number of threads, and a failure anywhere reaches the
// caller with nothing worked or taken after it left running.
#include <gtest/gtest.h>


#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "converter/mu/parallel.h"

namespace {

struct WalkRun {
    int number = -1;
    long value = 0;
};

// Walks `runs` runs, announcing `announced`; returns the numbers consumed, in order.
std::vector<int> Walk(int runs, std::size_t announced, int fail_work_at = -1, int fail_produce_at = -1) {
    int next = 0;
    std::vector<int> taken;
    std::atomic<int> worked{0};
    mu::IsolatedWalk<WalkRun>(
        announced,
        [&](WalkRun& run) {
            if (next == fail_produce_at) throw std::runtime_error("produce");
            if (next == runs) return false;
            run.number = next++;
            return true;
        },
        [&](WalkRun& run) {
            if (run.number == fail_work_at) throw std::runtime_error("work");
            // Later runs finish first now and then: the order taken must not follow it.
            if (run.number % 7 == 0) std::this_thread::yield();
            run.value = long(run.number) * run.number;
            ++worked;
        },
        [&](WalkRun& run) {
            EXPECT_EQ(run.value, long(run.number) * run.number) << "taken before it was worked";
            taken.push_back(run.number);
        });
    EXPECT_EQ(worked.load(), runs);
    return taken;
}

std::vector<int> Numbers(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(i);
    return out;
}

TEST(IsolatedWalk, TakesEveryRunOnceInTheOrderMade) {
    for (int threads : {1, 4}) {
        mu::ParallelismLimit limit{std::size_t(threads)};
        for (int runs : {0, 1, 3, 200}) {
            EXPECT_EQ(Walk(runs, std::size_t(runs)), Numbers(runs)) << runs << " runs on " << threads << " threads";
            // Announcing more than are made is fine.
            EXPECT_EQ(Walk(runs, std::size_t(runs) + 5), Numbers(runs)) << runs << " runs on " << threads << " threads";
        }
    }
}

TEST(IsolatedWalk, FailuresReachTheCaller) {
    for (int threads : {1, 4}) {
        mu::ParallelismLimit limit{std::size_t(threads)};
        EXPECT_THROW(Walk(3, 2), std::length_error) << threads;
        EXPECT_THROW(Walk(50, 50, -1, 20), std::runtime_error) << threads;
        int next = 0;
        std::vector<int> taken;
        EXPECT_THROW(mu::IsolatedWalk<WalkRun>(
                         50,
                         [&](WalkRun& run) {
                             if (next == 50) return false;
                             run.number = next++;
                             return true;
                         },
                         [&](WalkRun& run) {
                             if (run.number == 20) throw std::runtime_error("work");
                         },
                         [&](WalkRun& run) { taken.push_back(run.number); }),
                     std::runtime_error)
            << threads;
        // Runs before the failed one may have been taken; none after it.
        for (int n : taken) EXPECT_LT(n, 20) << threads;
    }
}

}  // namespace
