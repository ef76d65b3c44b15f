// The helper threads of the parallel loops: started by the process itself, so that a thread
// that cannot be started (the process at its thread limit) leaves the loops running on the
// threads there are; joined by a stop, and started again by a later loop. The refusing
// pthread_create of the thread-shortage suites is linked in, armed only inside a test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <tbb/info.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "converter/mu/parallel.h"

extern "C" {
void thread_shortage_arm(long more);
void thread_shortage_disarm();
long thread_shortage_refused();
}

namespace {

using Clock = std::chrono::steady_clock;

// Threads of this process.
std::size_t ProcessThreads() {
    std::size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The threads one loop of `n` bodies ran on; every body must run exactly once.
std::set<std::thread::id> LoopThreads(std::size_t n = 2000) {
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> ran(n);
    mu::ParallelFor(n, [&](std::size_t i) {
        ++ran[i];
        // Long enough that idle helpers have time to take some of the bodies.
        const auto until = Clock::now() + std::chrono::microseconds(50);
        while (Clock::now() < until) {
        }
        std::lock_guard<std::mutex> hold(lock);
        ids.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << "body " << i;
    return ids;
}

std::size_t Helpers() { return std::size_t(std::max(1, tbb::info::default_concurrency())) - 1; }

// Runs loops until the helpers are all back (they are tried again a second after a refusal);
// false after a minute, far beyond that.
bool AllHelpersBack() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (mu::ThreadsAvailable() < Helpers() + 1) {
        if (Clock::now() > deadline) return false;
        LoopThreads(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const auto kStopBound = std::chrono::seconds(30);

}  // namespace

TEST(ParallelWorkers, LoopsRunOnTheThreadsThatCouldStart) {
    for (const long more : {0L, 1L, 3L}) {
        SCOPED_TRACE(more);
        ASSERT_TRUE(mu::StopParallelWorkers(Clock::now() + kStopBound));
        thread_shortage_arm(more);
        const std::size_t started = std::min<std::size_t>(std::size_t(more), Helpers());
        const std::set<std::thread::id> ran = LoopThreads();
        EXPECT_EQ(mu::ThreadsAvailable(), started + 1);
        EXPECT_LE(ran.size(), started + 1);
        if (started == 0) {
            EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
        }
        // Nested and isolated loops, a sort and a walk run whole on them as well.
        std::vector<int> values(5000);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = int((i * 7919) % values.size());
        mu::IsolatedSort(values.begin(), values.end(), std::less<int>());
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        std::atomic<std::size_t> inner{0};
        mu::ParallelFor(16, [&](std::size_t) { mu::IsolatedParallelFor(100, [&](std::size_t) { ++inner; }); });
        EXPECT_EQ(inner.load(), 1600u);
        if (Helpers() > std::size_t(more)) {
            EXPECT_GT(thread_shortage_refused(), 0);
        }
        thread_shortage_disarm();
        // Once threads may start again, the loops get their helpers back.
        EXPECT_TRUE(AllHelpersBack());
    }
}

TEST(ParallelWorkers, StopJoinsThemAndALaterLoopStartsThemAgain) {
    ASSERT_TRUE(mu::StopParallelWorkers(Clock::now() + kStopBound));
    const std::size_t before = ProcessThreads();
    LoopThreads();
    // Only the helpers: the task runtime starts no thread of its own.
    EXPECT_EQ(ProcessThreads(), before + mu::ThreadsAvailable() - 1);
    EXPECT_EQ(mu::ThreadsAvailable(), Helpers() + 1);
    ASSERT_TRUE(mu::StopParallelWorkers(Clock::now() + kStopBound));
    EXPECT_EQ(ProcessThreads(), before);
    LoopThreads();
    EXPECT_EQ(mu::ThreadsAvailable(), Helpers() + 1);
    EXPECT_EQ(ProcessThreads(), before + Helpers());
    ASSERT_TRUE(mu::StopParallelWorkers(Clock::now() + kStopBound));
    EXPECT_EQ(ProcessThreads(), before);
}

TEST(ParallelWorkers, ALimitHoldsTheLoopsToItsThreads) {
    LoopThreads();
    for (const std::size_t threads : {std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE(threads);
        mu::ParallelismLimit limit(threads);
        EXPECT_EQ(mu::ThreadsAvailable(), std::min(threads, Helpers() + 1));
        EXPECT_LE(LoopThreads().size(), threads);
    }
    EXPECT_EQ(mu::ThreadsAvailable(), Helpers() + 1);
}
