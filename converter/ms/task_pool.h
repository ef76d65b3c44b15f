#pragma once
// A small, bounded pool of worker threads for the checksum work of the entity managers.
//
// One live-sync pass can add tens of thousands of meshes; starting a thread per mesh
// would exhaust the process, so every manager shares one pool of a few threads. A task
// is claimed exactly once, by a worker or by whoever waits for it: a waiter whose task
// has not started yet runs it on its own thread. Waiting therefore never depends on the
// work queued ahead of the task, so a wait from inside a parallel loop, or while the
// caller holds a lock that a queued task's producer also wants, cannot deadlock. When
// the queue is full, submit runs the task at once on the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_start.h"

namespace ms {

namespace detail {
struct PooledTask;
}

// The pending work of one submit. Empty once waited for.
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    // Destroying a handle does not wait; its owner waits first where it must.
    ~TaskHandle() = default;

    bool valid() const { return done_.valid(); }
    // Returns once the task has finished: runs it here when nobody has started it yet,
    // otherwise blocks until its worker is done. An exception the task threw stays in
    // it and is dropped with it. The handle is empty afterwards.
    void wait();
    // True when the task has finished (or the handle is empty); never blocks.
    bool ready() const;

private:
    friend class TaskPool;
    TaskHandle(std::shared_ptr<detail::PooledTask> task, std::future<void> done)
        : task_(std::move(task)), done_(std::move(done)) {}

    std::shared_ptr<detail::PooledTask> task_;
    std::future<void> done_;
};

class TaskPool {
public:
    // threads >= 1; max_queued >= 1 tasks may wait for a worker before submit runs new
    // ones inline.
    TaskPool(unsigned threads, std::size_t max_queued);
    // Stops and joins the workers. Tasks still queued are not run by the pool; their
    // handles run them when waited for.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    TaskHandle submit(std::function<void()> fn);

    // Stops and joins the workers, as the destructor does, but keeps the pool usable: the
    // next submit starts them again. Tasks still queued run where they are waited for.
    // For the end of the interpreter, after which no worker may be left running.
    void stopWorkers();
    // stopWorkers on the shared pool, when it was ever created (it is not created here).
    static void stopSharedWorkers();

    unsigned threadCount() const;
    std::size_t maxQueued() const { return max_queued_; }

    // The process-wide pool of the managers: one worker per hardware thread, 2 to 16.
    // Like the object pools it is never destroyed, so a manager released late in
    // process exit still finds it; its workers are stopped at interpreter exit
    // (stopSharedWorkers) and would start again should anything submit after that.
    static TaskPool& shared();

private:
    void workerLoop();
    // Starts the workers up to `threads_`; with the mutex held.
    void startWorkers();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::PooledTask>> queue_;
    std::vector<platform::Thread> workers_;
    unsigned threads_;
    std::size_t max_queued_;
    bool stopping_ = false;
    // Set by stopWorkers: the next submit starts the workers again.
    bool stopped_ = false;
};

}  // namespace ms
