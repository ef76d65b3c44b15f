// The main-thread queue without an interpreter: the test program's main thread is the
// thread that loaded the conversion library, so gtest's thread is the converter's main
// thread and every drain below runs there.
#include "converter/conversion/main_thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"

namespace {

using namespace std::chrono_literals;

// Drains until nothing is left, so one test's leftovers never run in the next.
void DrainAll() {
    while (DrainMainThreadQueue() != 0) {
    }
}

class MainThreadQueueTest : public ::testing::Test {
protected:
    void SetUp() override { DrainAll(); }
    void TearDown() override { DrainAll(); }
};

// The debugger lines that carry the converter log prefix.
std::vector<std::string> LogLines(const platform::ScopedDebugCapture& capture) {
    std::vector<std::string> lines;
    for (const std::string& text : capture.texts()) {
        if (text.rfind("[OrvexConverter Log] ", 0) == 0 && text.find("orvex_puts failed") == std::string::npos) {
            lines.push_back(text);
        }
    }
    return lines;
}

// Calls RunOnMainThread(fn) on a worker, drains once the call is queued, and reports
// whether the worker came back.
bool RunFromWorker(const std::function<void()>& fn) {
    std::atomic<bool> returned{false};
    const std::size_t before = MainThreadQueue::Instance().PendingCount();
    std::thread worker([&] {
        RunOnMainThread(fn);
        returned = true;
    });
    while (MainThreadQueue::Instance().PendingCount() == before) std::this_thread::yield();
    DrainMainThreadQueue();
    worker.join();
    return returned;
}

TEST_F(MainThreadQueueTest, OnTheMainThreadRunsAtOnceWithoutQueueing) {
    ASSERT_TRUE(MainThreadQueue::Instance().OnMainThread());
    bool ran = false;
    RunOnMainThread([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 0u);
}

TEST_F(MainThreadQueueTest, AWorkerReturnsOnlyAfterTheDrainHasRunItsFunction) {
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_FALSE(MainThreadQueue::Instance().OnMainThread());
        RunOnMainThread([&] { ran = true; });
        returned = true;
    });
    while (MainThreadQueue::Instance().PendingCount() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(30ms);  // time enough to see a caller that does not wait
    EXPECT_FALSE(ran);
    EXPECT_FALSE(returned);
    EXPECT_EQ(DrainMainThreadQueue(), 1u);
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(returned);
}

// What a function raises, on either path: the caller always comes back; standard errors
// become one log line with their text; other exceptions reach a caller on the main
// thread and stay in the task for a caller elsewhere.
TEST_F(MainThreadQueueTest, RaisingFunctionsOnBothPaths) {
    struct Case {
        const char* name;
        std::function<void()> fn;
        std::vector<std::string> log;
        bool rethrown_on_main;
    };
    const std::vector<Case> cases = {
        {"standard", [] { throw std::runtime_error("boom"); }, {"[OrvexConverter Log] boom\n"}, false},
        {"length error", [] { throw std::length_error("list too long"); }, {"[OrvexConverter Log] list too long\n"}, false},
        {"empty function", std::function<void()>(), {"[OrvexConverter Log] bad_function_call\n"}, false},
        {"non-standard", [] { throw 42; }, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            platform::ScopedDebugCapture capture;
            bool rethrown = false;
            try {
                RunOnMainThread(c.fn);
            } catch (int) {
                rethrown = true;
            }
            EXPECT_EQ(rethrown, c.rethrown_on_main) << "main thread";
            EXPECT_EQ(LogLines(capture), c.log) << "main thread";
        }
        DrainAll();
        {
            platform::ScopedDebugCapture capture;
            EXPECT_TRUE(RunFromWorker(c.fn)) << "worker";
            EXPECT_EQ(LogLines(capture), c.log) << "worker";
        }
        DrainAll();
    }
}

TEST_F(MainThreadQueueTest, PostsRunAtTheNextDrainInPostingOrder) {
    std::vector<std::string> order;
    PostToMainThread([&] { order.push_back("A"); });
    PostToMainThread([&] {
        order.push_back("B");
        PostToMainThread([&] { order.push_back("D, posted by B"); });
    });
    PostToMainThread([&] { order.push_back("C"); });
    EXPECT_TRUE(order.empty()) << "a post on the main thread waits for the drain too";

    EXPECT_EQ(DrainMainThreadQueue(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 1u);

    EXPECT_EQ(DrainMainThreadQueue(), 1u);
    EXPECT_EQ(order.back(), "D, posted by B");
}

TEST_F(MainThreadQueueTest, APostedFunctionThatRaisesIsDroppedSilentlyAndTheDrainGoesOn) {
    platform::ScopedDebugCapture capture;
    bool after = false;
    PostToMainThread([] { throw std::runtime_error("lost"); });
    PostToMainThread([] { throw 7; });
    PostToMainThread([&] { after = true; });
    EXPECT_EQ(DrainMainThreadQueue(), 3u);
    EXPECT_TRUE(after);
    EXPECT_TRUE(capture.texts().empty());
}

// A thread that polls the queue in a loop is told so once in the debugger output, not at
// every poll (the only refusals of this program are here).
TEST_F(MainThreadQueueTest, ADrainOffTheMainThreadRunsNothing) {
    platform::ScopedDebugCapture capture;
    bool ran = false;
    PostToMainThread([&] { ran = true; });
    std::size_t run_elsewhere = 0;
    std::thread([&] {
        for (int poll = 0; poll < 50; ++poll) run_elsewhere += DrainMainThreadQueue();
    }).join();
    EXPECT_EQ(run_elsewhere, 0u);
    EXPECT_FALSE(ran);
    EXPECT_EQ(LogLines(capture),
              std::vector<std::string>{"[OrvexConverter Log] main-thread queue drain refused off the main thread\n"});
    EXPECT_EQ(DrainMainThreadQueue(), 1u);
    EXPECT_TRUE(ran);
}

// Eight threads make a thousand blocking calls each, each call after a post, while the
// main thread drains at random moments, often right after a call is queued and before
// its caller waits.
TEST_F(MainThreadQueueTest, RaceOfBlockingCallsAgainstRandomDrains) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 1000;
    std::vector<std::vector<int>> ran(kThreads);  // written on the main thread only
    std::vector<int> returned(kThreads, 0);       // written by each caller only
    std::atomic<int> finished{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                PostToMainThread([&, t, i] { ran[t].push_back(-1 - i); });
                RunOnMainThread([&, t, i] {
                    EXPECT_TRUE(MainThreadQueue::Instance().OnMainThread());
                    ran[t].push_back(i);
                });
                ++returned[t];
            }
            ++finished;
        });
    }
    std::mt19937 random(12345);
    while (finished < kThreads) {
        switch (random() % 4) {
            case 0: std::this_thread::yield(); break;
            case 1: std::this_thread::sleep_for(std::chrono::microseconds(random() % 50)); break;
            default: DrainMainThreadQueue(); break;
        }
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 0u);

    // Each post ran before the blocking call queued after it, and each call exactly once.
    std::vector<int> in_order;
    for (int i = 0; i < kCalls; ++i) {
        in_order.push_back(-1 - i);
        in_order.push_back(i);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(returned[t], kCalls) << "thread " << t;
        EXPECT_EQ(ran[t], in_order) << "thread " << t;
    }
}

}  // namespace
