// A loop started in one body of an outer loop while another body of it fails: it still
// runs every one of its bodies (or throws), so whatever reads its results after it finds
// them all set. Left to the task runtime, the outer failure would cancel the nested loop,
// which would then return at once with its bodies never run.
#include <gtest/gtest.h>

#include <tbb/task.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "converter/mu/fault_injection.h"
#include "converter/mu/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `done` holds; false when it did not within the bound (a hang guard only).
bool WaitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

constexpr std::size_t kInner = 1000;

struct NestedCase {
    const char* name;
    // Runs the loop under test over kInner items, marking each one it ran.
    std::function<void(std::vector<char>&)> run;
};

std::vector<NestedCase> Cases() {
    return {
        {"ParallelFor", [](std::vector<char>& done) { mu::ParallelFor(done.size(), [&](std::size_t i) { done[i] = 1; }); }},
        {"SameThreads",
         [](std::vector<char>& done) {
             mu::SameThreads threads;
             threads.For(done.size(), [&](std::size_t i) { done[i] = 1; });
         }},
        {"IsolatedParallelFor",
         [](std::vector<char>& done) { mu::IsolatedParallelFor(done.size(), [&](std::size_t i) { done[i] = 1; }); }},
        {"IsolatedInvoke",
         [](std::vector<char>& done) {
             const std::size_t half = done.size() / 2;
             mu::IsolatedInvoke([&] { std::fill(done.begin(), done.begin() + half, 1); },
                                [&] { std::fill(done.begin() + half, done.end(), 1); });
         }},
        {"IsolatedSort",
         [](std::vector<char>& done) {
             std::vector<int> values(20000);
             std::iota(values.rbegin(), values.rend(), 0);
             mu::IsolatedSort(values.begin(), values.end(), std::less<int>());
             if (std::is_sorted(values.begin(), values.end())) std::fill(done.begin(), done.end(), 1);
         }},
        {"IsolatedWalk",
         [](std::vector<char>& done) {
             std::size_t next = 0;
             mu::IsolatedWalk<std::size_t>(
                 done.size(),
                 [&](std::size_t& run) {
                     if (next == done.size()) return false;
                     run = next++;
                     return true;
                 },
                 [&](std::size_t&) {}, [&](std::size_t& run) { done[run] = 1; });
         }},
        {"DropValuesInParallel",
         [](std::vector<char>& done) {
             std::map<std::size_t, char*> values;
             for (std::size_t i = 0; i < done.size(); ++i) values.emplace(i, &done[i]);
             mu::DropValuesInParallel(values, [](char*& flag) { *flag = 1; });
         }},
    };
}

TEST(NestedLoops, RunWholeWhileASiblingBodyFails) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the loops run on plain threads here, which nothing cancels";
#else
    if (mu::ThreadsAvailable() < 2) GTEST_SKIP() << "needs two threads";
    for (const NestedCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::atomic<int> entered{0}, ranCancelled{0}, unfinished{0}, threw{0};
        std::atomic<bool> failed{false};
        EXPECT_THROW(mu::ParallelFor(8,
                                     [&](std::size_t i) {
                                         if (i == 0) {
                                             WaitFor([&] { return entered.load() > 0; });
                                             failed = true;
                                             throw std::runtime_error("sibling failed");
                                         }
                                         ++entered;
                                         // Inside the outer loop's task, which the failure cancels.
                                         if (!WaitFor([&] { return failed.load() && tbb::is_current_task_group_canceling(); }))
                                             return;
                                         ++ranCancelled;
                                         std::vector<char> done(kInner, 0);
                                         try {
                                             c.run(done);
                                         } catch (...) {
                                             ++threw;
                                             throw;
                                         }
                                         if (std::count(done.begin(), done.end(), 0) != 0) ++unfinished;
                                     }),
                     std::runtime_error);
        ASSERT_GT(ranCancelled.load(), 0) << "no body ran beside the failing one";
        EXPECT_EQ(unfinished.load(), 0) << "a nested loop returned with bodies never run";
        EXPECT_EQ(threw.load(), 0);
    }
#endif
}

// A loop whose context the runtime cancels with no failure to give back (it had no memory
// to keep the exception that cancelled it) throws std::bad_alloc rather than return as if
// done with bodies never run. The cancellation is made here from a body, as the runtime
// makes it on such a failure.
TEST(CancelledLoops, ThrowRatherThanReturnWithBodiesNeverRun) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the loops run on plain threads here, which nothing cancels";
#else
    constexpr std::size_t kItems = 200000;
    const auto cancel = [] { tbb::task::current_context()->cancel_group_execution(); };
    const std::function<void(std::vector<char>&)> loops[] = {
        [&](std::vector<char>& done) {
            mu::ParallelFor(done.size(), [&](std::size_t i) {
                if (i == 0) cancel();
                done[i] = 1;
            });
        },
        [&](std::vector<char>& done) {
            mu::SameThreads threads;
            threads.For(done.size(), [&](std::size_t i) {
                if (i == 0) cancel();
                done[i] = 1;
            });
        },
        [&](std::vector<char>& done) {
            mu::IsolatedInvoke(
                [&] {
                    cancel();
                    done[0] = 1;
                },
                [&] { mu::ParallelFor(done.size() - 1, [&](std::size_t i) { done[i + 1] = 1; }); });
        },
    };
    for (std::size_t k = 0; k < std::size(loops); ++k) {
        SCOPED_TRACE(k);
        std::vector<char> done(kItems, 0);
        bool threw = false;
        try {
            loops[k](done);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_TRUE(threw || std::count(done.begin(), done.end(), 0) == 0) << "returned with bodies never run";
        EXPECT_TRUE(threw) << "a cancelled loop returned";
    }
#endif
}

// The injection seam: of many passes on many threads, exactly the one armed throws.
TEST(FaultInjection, OnlyTheArmedPassThrows) {
    mu::ClearInjectedAllocationFailures();
    mu::InjectAllocationFailure(mu::FaultSite::FaceWalk, 700);
    std::atomic<int> thrown{0};
    try {
        mu::ParallelFor(5000, [&](std::size_t) {
            try {
                mu::FaultPoint(mu::FaultSite::PartSave);
                mu::FaultPoint(mu::FaultSite::FaceWalk);
            } catch (const std::bad_alloc&) {
                ++thrown;
            }
        });
    } catch (...) {
        ADD_FAILURE() << "nothing left the bodies";
    }
    EXPECT_EQ(thrown.load(), 1);
    EXPECT_EQ(mu::InjectedAllocationFailuresThrown(), 1u);
    mu::FaultPoint(mu::FaultSite::FaceWalk);  // fired once: disarmed
    mu::ClearInjectedAllocationFailures();
    EXPECT_EQ(mu::InjectedAllocationFailuresThrown(), 0u);
}

}  // namespace
