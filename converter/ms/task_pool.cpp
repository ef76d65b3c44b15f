#include "converter/ms/task_pool.h"

#include <algorithm>

namespace ms {

namespace detail {

// Whoever flips `claimed` first runs the work; everyone else waits for the future.
struct PooledTask {
    std::atomic<bool> claimed{false};
    std::function<void()> work;
    std::promise<void> done;

    explicit PooledTask(std::function<void()> fn) : work(std::move(fn)) {}

    bool tryRun() {
        if (claimed.exchange(true, std::memory_order_acq_rel)) return false;
        std::exception_ptr failure;
        {
            // What the function holds (the entity it checksums) is released before the
            // waiter wakes; the queue may keep this object a while longer.
            std::function<void()> fn = std::move(work);
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure)
            done.set_exception(failure);  // kept in the future, never thrown by wait
        else
            done.set_value();
        return true;
    }
};

}  // namespace detail

void TaskHandle::wait() {
    if (!done_.valid()) return;
    task_->tryRun();
    done_.wait();
    done_ = std::future<void>();
    task_.reset();
}

bool TaskHandle::ready() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TaskPool::TaskPool(unsigned threads, std::size_t max_queued)
    : threads_(std::max(threads, 1u)), max_queued_(std::max<std::size_t>(max_queued, 1)) {
    std::lock_guard<std::mutex> lock(mutex_);
    startWorkers();
}

void TaskPool::startWorkers() {
    workers_.reserve(threads_);
    try {
        while (workers_.size() < threads_) workers_.push_back(platform::StartThread([this] { workerLoop(); }));
    } catch (...) {
        // Should a thread fail to start, the pool still works with the ones it has.
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (platform::Thread& t : workers_) t.join();
}

void TaskPool::stopWorkers() {
    std::vector<platform::Thread> leaving;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        leaving.swap(workers_);
    }
    wake_.notify_all();
    for (platform::Thread& t : leaving) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    stopped_ = true;
}

namespace {
std::atomic<TaskPool*> g_shared{nullptr};
}  // namespace

void TaskPool::stopSharedWorkers() {
    if (TaskPool* pool = g_shared.load()) pool->stopWorkers();
}

unsigned TaskPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsigned(workers_.size());
}

TaskHandle TaskPool::submit(std::function<void()> fn) {
    auto task = std::make_shared<detail::PooledTask>(std::move(fn));
    TaskHandle handle(task, task->done.get_future());
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ && !stopping_) {
            stopped_ = false;
            startWorkers();
        }
        // With no worker at all every task runs where it is submitted or waited for.
        if (!stopping_ && !workers_.empty() && queue_.size() < max_queued_) {
            queue_.push_back(task);
            queued = true;
        }
    }
    if (queued)
        wake_.notify_one();
    else
        task->tryRun();  // saturated: the caller does the work itself
    return handle;
}

void TaskPool::workerLoop() {
    for (;;) {
        std::shared_ptr<detail::PooledTask> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task->tryRun();  // false when a waiter already ran it
    }
}

TaskPool& TaskPool::shared() {
    static TaskPool* const pool = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        const unsigned threads = std::clamp(hw == 0 ? 2u : hw, 2u, 16u);
        TaskPool* created = new TaskPool(threads, std::size_t(threads) * 64);
        g_shared = created;
        return created;
    }();
    return *pool;
}

}  // namespace ms
