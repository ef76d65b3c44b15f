// The bounded task pool: a waiter runs a task nobody started, a full queue makes submit
// run the task itself, exceptions stay in the task.
#include "converter/ms/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Keeps the pool's only worker busy until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, open = false;
    void block() {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void waitStarted() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(TaskPool, WaiterRunsATaskQueuedBehindBlockedWork) {
    ms::TaskPool pool(1, 16);
    Gate gate;
    ms::TaskHandle blocker = pool.submit([&] { gate.block(); });
    gate.waitStarted();
    std::thread::id ran_on;
    ms::TaskHandle queued = pool.submit([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_FALSE(queued.ready());
    queued.wait();  // would hang forever if it waited for the worker
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(queued.valid());
    gate.release();
    blocker.wait();
    EXPECT_TRUE(blocker.ready());
}

TEST(TaskPool, FullQueueRunsSubmitInline) {
    ms::TaskPool pool(1, 1);
    Gate gate;
    ms::TaskHandle blocker = pool.submit([&] { gate.block(); });
    gate.waitStarted();
    std::atomic<int> runs{0};
    ms::TaskHandle queued = pool.submit([&] { ++runs; });
    std::thread::id ran_on;
    ms::TaskHandle inline_task = pool.submit([&] {
        ran_on = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_TRUE(inline_task.ready());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    gate.release();
    queued.wait();
    EXPECT_EQ(runs.load(), 2);
    // The worker may still be leaving the gate, which goes before the pool does.
    blocker.wait();
}

TEST(TaskPool, ExceptionStaysInTheTaskAndEveryTaskRunsOnce) {
    ms::TaskPool pool(3, 1000);
    ms::TaskHandle bad = pool.submit([] { throw std::runtime_error("checksum failed"); });
    EXPECT_NO_THROW(bad.wait());
    std::atomic<int> runs{0};
    std::vector<ms::TaskHandle> handles;
    for (int i = 0; i < 500; ++i) handles.push_back(pool.submit([&] { ++runs; }));
    for (auto& h : handles) h.wait();  // waiters and workers race for each claim
    EXPECT_EQ(runs.load(), 500);
    ms::TaskHandle empty;
    EXPECT_NO_THROW(empty.wait());
}

// At interpreter exit the workers are joined; a task queued then still runs once, where it
// is waited for, and a later submit brings the workers back.
TEST(TaskPool, StoppedWorkersLeaveQueuedTasksToWaitersAndComeBackOnSubmit) {
    ms::TaskPool pool(1, 16);
    Gate gate;
    ms::TaskHandle blocker = pool.submit([&] { gate.block(); });
    gate.waitStarted();
    std::atomic<int> runs{0};
    ms::TaskHandle queued = pool.submit([&] { ++runs; });
    std::thread stopper([&] { pool.stopWorkers(); });
    gate.release();
    stopper.join();
    EXPECT_EQ(pool.threadCount(), 0u);
    blocker.wait();
    queued.wait();
    EXPECT_EQ(runs.load(), 1);

    // Runs on a worker: submit returns while the task still waits for its gate.
    Gate again;
    ms::TaskHandle later = pool.submit([&] { again.block(); });
    EXPECT_EQ(pool.threadCount(), 1u);
    again.waitStarted();
    again.release();
    later.wait();
}

}  // namespace
