#include "converter/mu/parallel_workers.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/thread_start.h"

namespace mu {
namespace {

// Places in the arena for threads that start loops from outside it (the host's main
// thread, an export's, live sync's...). A caller beyond them runs its loop alone.
constexpr std::size_t kCallerPlaces = 8;
// A helper that could not be started is tried again no sooner than this.
constexpr auto kRetryAfter = std::chrono::seconds(1);

thread_local bool t_inArena = false;

std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

struct Helper {
    pthread_t thread{};
    bool joinable = false;  // started, not joined yet
    bool alive = false;     // its loop has not ended
    bool inArena = false;
    bool leave = false;     // asked to end
    // Keeps it waiting in the arena, where it takes the loops' tasks, until released.
    std::optional<tbb::task_handle> hold;
};

class Pool {
public:
    // Never freed: a helper that outlives a stop still finds it.
    static Pool& Get() {
        static Pool* const pool = new Pool;
        return *pool;
    }

    void ensureStarted() {
#if !defined(__SANITIZE_THREAD__)
        if (complete_.load(std::memory_order_acquire) || Now() < nextTry_.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        startMissing();
#endif
    }

    std::size_t available() const { return available_.load(std::memory_order_acquire); }

    std::size_t threads() {
#if defined(__SANITIZE_THREAD__)
        // The loops run on plain threads of their own there (see parallel.h).
        std::lock_guard<std::mutex> lock(mutex_);
        return wanted_ + 1;
#else
        ensureStarted();
        return available() + 1;
#endif
    }

    tbb::task_arena* enter() {
        ensureStarted();
        if (available() == 0) return nullptr;
        if (callers_.fetch_add(1, std::memory_order_relaxed) >= kCallerPlaces) {
            callers_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        return &arena_;
    }

    void leave() { callers_.fetch_sub(1, std::memory_order_relaxed); }

    bool stop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        for (std::size_t i = 0; i < count_; ++i) {
            helpers_[i].leave = true;
            helpers_[i].hold.reset();
        }
        changed_.notify_all();
        const bool ended = changed_.wait_until(lock, deadline, [&] {
            return std::none_of(helpers_.get(), helpers_.get() + count_, [](const Helper& h) { return h.alive; });
        });
        joinEnded();
        stopping_ = false;
        refresh();
        nextTry_ = 0;
        return ended;
    }

    void limit(std::size_t threads, bool add) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (add) {
            limits_.insert(std::max<std::size_t>(threads, 1));
        } else if (auto at = limits_.find(std::max<std::size_t>(threads, 1)); at != limits_.end()) {
            limits_.erase(at);
        }
        wanted_ = limits_.empty() ? count_ : std::min(count_, *limits_.begin() - 1);
        for (std::size_t i = wanted_; i < count_; ++i) helpers_[i].hold.reset();
        changed_.notify_all();
        // The limit holds once the helpers beyond it have finished their task and left.
        changed_.wait(lock, [&] {
            return std::none_of(helpers_.get() + wanted_, helpers_.get() + count_,
                                [](const Helper& h) { return h.inArena; });
        });
        refresh();
        nextTry_ = 0;
    }

private:
    Pool()
        : noRuntimeWorkers_(tbb::global_control::max_allowed_parallelism, 1),
          count_(std::size_t(std::max(1, tbb::info::default_concurrency())) - 1),
          arena_(int(count_ + kCallerPlaces), unsigned(count_ + kCallerPlaces)),
          helpers_(new Helper[count_]),
          wanted_(count_) {}

    struct Start {
        Pool* pool;
        std::size_t index;
    };

    static void* HelperMain(void* arg) {
        const Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        start.pool->run(start.index);
        return nullptr;
    }

    // Joins the helpers whose loop has ended; they hold nothing any more.
    void joinEnded() {
        for (std::size_t i = 0; i < count_; ++i) {
            Helper& h = helpers_[i];
            if (h.joinable && !h.alive) {
                pthread_join(h.thread, nullptr);
                h.joinable = false;
            }
        }
    }

    // Under the lock.
    void startMissing() {
        if (stopping_) return;
        joinEnded();
        for (std::size_t i = 0; i < wanted_; ++i) {
            const Helper& h = helpers_[i];
            if (h.alive && !h.leave) continue;
            // One still ending its task after a stop is replaced once it has ended.
            if (h.alive || !startHelper(i)) {
                nextTry_ = Now() + std::chrono::steady_clock::duration(kRetryAfter).count();
                break;
            }
        }
        refresh();
    }

    bool startHelper(std::size_t i) {
        Helper& h = helpers_[i];
        try {
            if (!arenaReady_) {
                arena_.initialize();
                arenaReady_ = true;
            }
            auto start = std::make_unique<Start>(Start{this, i});
            pthread_attr_t attr;
            if (pthread_attr_init(&attr) != 0) return false;
            // The stack of every thread the system starts (the runtime's own workers had half).
            pthread_attr_setstacksize(&attr, platform::kThreadStackBytes);
            const int error = pthread_create(&h.thread, &attr, &HelperMain, start.get());
            pthread_attr_destroy(&attr);
            if (error != 0) return false;
            start.release();
        } catch (...) {
            // No memory for the arena or the thread's record: the loops do without.
            return false;
        }
        h.joinable = true;
        h.alive = true;
        h.leave = false;
        return true;
    }

    // Under the lock: what the loops may count on now.
    void refresh() {
        std::size_t alive = 0;
        bool complete = true;
        for (std::size_t i = 0; i < wanted_; ++i) {
            if (helpers_[i].alive && !helpers_[i].leave) ++alive;
            else complete = false;
        }
        available_.store(alive, std::memory_order_release);
        complete_.store(complete, std::memory_order_release);
    }

    // A helper's life: in the arena while it is wanted, out of it while a limit leaves it
    // out, ended once asked to or when the runtime refuses it.
    void run(std::size_t i) {
        t_inArena = true;
        Helper& h = helpers_[i];
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return h.leave || i < wanted_; });
            if (h.leave) break;
            bool served = false;
            {
                tbb::task_group group;
                try {
                    // A task deferred and never run keeps the group's wait going, and the
                    // waiting thread takes the arena's other tasks meanwhile.
                    h.hold.emplace(group.defer([] {}));
                    h.inArena = true;
                    lock.unlock();
                    arena_.execute([&] { group.wait(); });
                    served = true;
                } catch (...) {
                }
                if (!lock.owns_lock()) lock.lock();
                // Released before the group goes, which would otherwise wait for it.
                h.hold.reset();
                h.inArena = false;
                changed_.notify_all();
            }
            if (!served) break;
        }
        h.alive = false;
        refresh();
        changed_.notify_all();
    }

    // Held for the life of the process: the runtime starts no worker thread of its own.
    tbb::global_control noRuntimeWorkers_;
    const std::size_t count_;
    tbb::task_arena arena_;
    bool arenaReady_ = false;
    std::unique_ptr<Helper[]> helpers_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t wanted_;
    std::multiset<std::size_t> limits_;
    bool stopping_ = false;

    std::atomic<std::size_t> available_{0};
    std::atomic<bool> complete_{false};
    std::atomic<std::int64_t> nextTry_{0};
    std::atomic<std::size_t> callers_{0};
};

#if defined(__SANITIZE_THREAD__)
// The plain threads of ThreadSanitizer builds, kept for the process: a thread started for
// each loop (tens of thousands in one export of a test) cost those suites more than all
// the loops' work.
class PlainThreads {
public:
    // Never freed: its threads wait on it until the process ends.
    static PlainThreads& Get() {
        static PlainThreads* const threads = [] {
            auto* created = new PlainThreads;
            // A child forked while a thread held the lock would wait on it for ever; it has
            // none of the threads either.
            pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                           [] {
                               PlainThreads& self = Get();
                               self.jobs_.clear();
                               self.threads_ = self.idle_ = 0;
                               self.mutex_.unlock();
                           });
            return created;
        }();
        return *threads;
    }

    void run(std::size_t n, std::size_t helpers, void (*body)(void*, std::size_t), void* context) {
        auto job = std::make_shared<Job>(n, body, context);
        helpers = std::min(helpers, n > 0 ? n - 1 : 0);
        if (helpers > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            job->places = helpers;
            jobs_.push_back(job);
            wanted_ += helpers;
            while (idle_ < wanted_ && threads_ < kMostThreads && start()) {
            }
            changed_.notify_all();
        }
        job->work();
        std::unique_lock<std::mutex> lock(mutex_);
        // No thread takes it up any more; those that did return from their bodies.
        if (const auto at = std::find(jobs_.begin(), jobs_.end(), job); at != jobs_.end()) {
            wanted_ -= job->places;
            jobs_.erase(at);
        }
        changed_.wait(lock, [&] { return job->active == 0; });
        lock.unlock();
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    static constexpr std::size_t kMostThreads = 32;

    struct Job {
        Job(std::size_t count, void (*fn)(void*, std::size_t), void* argument) : n(count), body(fn), context(argument) {}

        void work() {
            while (!failed.load(std::memory_order_acquire)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                try {
                    body(context, i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(errorLock);
                    if (!error) error = std::current_exception();
                    failed.store(true, std::memory_order_release);
                }
            }
        }

        const std::size_t n;
        void (*const body)(void*, std::size_t);
        void* const context;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex errorLock;
        std::exception_ptr error;
        // Under the threads' lock: helpers it still takes, helpers in its bodies.
        std::size_t places = 0;
        std::size_t active = 0;
    };

    // Under the lock. False when the system starts no more threads.
    bool start() {
        try {
            platform::StartThread([this] { serve(); }).detach();
        } catch (...) {
            return false;
        }
        ++threads_;
        ++idle_;
        return true;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            std::shared_ptr<Job> job = jobs_.front();
            if (--job->places == 0) jobs_.pop_front();
            --wanted_;
            --idle_;
            ++job->active;
            lock.unlock();
            job->work();
            lock.lock();
            --job->active;
            ++idle_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::size_t wanted_ = 0;  // places still open in jobs_
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};
#endif

// The runtime is held to its one thread as soon as a library that runs the loops is
// loaded, before anything can start its workers.
[[maybe_unused]] const bool g_heldAtLoad = (Pool::Get(), true);

}  // namespace

bool StopParallelWorkers(std::chrono::steady_clock::time_point deadline) { return Pool::Get().stop(deadline); }

std::size_t ParallelWorkerThreads() { return Pool::Get().threads(); }

ParallelismLimit::ParallelismLimit(std::size_t threads) : threads_(threads) { Pool::Get().limit(threads_, true); }

ParallelismLimit::~ParallelismLimit() { Pool::Get().limit(threads_, false); }

namespace detail {

bool InWorkerArena() { return t_inArena; }

#if defined(__SANITIZE_THREAD__)
void RunOnPlainThreads(std::size_t n, std::size_t helpers, void (*body)(void*, std::size_t), void* context) {
    PlainThreads::Get().run(n, helpers, body, context);
}
#endif

WorkerArenaScope::WorkerArenaScope() : outer_(t_inArena) { t_inArena = true; }

WorkerArenaScope::~WorkerArenaScope() { t_inArena = outer_; }

WorkerArenaEntry::WorkerArenaEntry() : arena_(Pool::Get().enter()) {}

WorkerArenaEntry::~WorkerArenaEntry() {
    if (arena_) Pool::Get().leave();
}

}  // namespace detail
}  // namespace mu
