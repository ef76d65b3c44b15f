#pragma once
// Threads with a stated stack. A thread started through std::thread or std::async gets the
// C library's default stack, which on this platform is whatever `ulimit -s` said when the
// process started: one host runs every thread of ours on 1 MB, another on 8 MB. Every
// thread the system starts goes through StartThread or StartTask instead, so that what it
// can walk does not depend on the environment.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// The stack of every thread the system starts: the C library's own default under the
// usual `ulimit -s` of 8 MB, room for the task runtime's work that a waiting thread takes
// up besides its own.
inline constexpr std::size_t kThreadStackBytes = std::size_t(8) << 20;

// A thread started by StartThread, used as std::thread is: join or detach it before it is
// destroyed or assigned to, or the process ends (std::terminate), as with std::thread.
class Thread {
public:
    Thread() noexcept = default;
    Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
    Thread& operator=(Thread&& other) noexcept {
        if (joinable_) std::terminate();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() {
        if (joinable_) std::terminate();
    }

    bool joinable() const noexcept { return joinable_; }
    // Throws std::system_error as std::thread::join does (the thread itself, or none).
    void join();
    void detach();
    // The id the thread has for std::this_thread::get_id(); the default id when not joinable.
    std::thread::id get_id() const noexcept;

private:
    friend Thread StartThreadWith(void (*run)(void*), void* argument, std::size_t stack_bytes);
    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts run(argument) on a new thread with `stack_bytes` of stack (rounded up to what the
// system takes). Throws std::system_error when no thread can be started, as std::thread
// does; run is not called then, and `argument` stays the caller's.
Thread StartThreadWith(void (*run)(void*), void* argument, std::size_t stack_bytes);

// Starts fn() on a new thread with `stack_bytes` of stack; throws std::system_error when
// no thread can be started (fn is not called then). What fn throws ends the process, as
// on a std::thread.
template <class Fn>
Thread StartThread(Fn&& fn, std::size_t stack_bytes = kThreadStackBytes) {
    using Body = std::decay_t<Fn>;
    auto body = std::make_unique<Body>(std::forward<Fn>(fn));
    Thread thread = StartThreadWith([](void* p) noexcept { std::unique_ptr<Body>(static_cast<Body*>(p))->operator()(); },
                                    body.get(), stack_bytes);
    body.release();  // the thread's now
    return thread;
}

namespace detail {

template <class R>
struct TaskState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;
    Thread thread;
    std::once_flag joined;

    // The thread has nothing of the state left to touch once it has ended.
    void join() {
        std::call_once(joined, [this] {
            if (thread.joinable()) thread.join();
        });
    }
    void waitDone() {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [this] { return done; });
    }
    ~TaskState() { join(); }
};

}  // namespace detail

// The result of StartTask, used as the std::shared_future of std::async(std::launch::async)
// is: copies share the one task, wait() and get() join its thread once it has finished, and
// the last copy let go of waits for a task still running and joins its thread. That copy
// must not be let go of on the task's own thread.
template <class R>
class Task {
public:
    Task() noexcept = default;

    bool valid() const noexcept { return state_ != nullptr; }
    // Waits for the task and joins its thread.
    void wait() const {
        state_->waitDone();
        state_->join();
    }
    template <class Rep, class Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->finished.wait_for(lock, timeout, [this] { return state_->done; }) ? std::future_status::ready
                                                                                        : std::future_status::timeout;
    }
    // Waits; then the task's value, or what it threw, thrown again.
    decltype(auto) get() const {
        wait();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (std::is_void_v<R>) return;
        else return static_cast<const R&>(*state_->value);
    }
    Task share() const { return *this; }

    // For StartTask.
    explicit Task(std::shared_ptr<detail::TaskState<R>> state) noexcept : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::TaskState<R>> state_;
};

// std::async(std::launch::async, fn) on a thread with `stack_bytes` of stack: throws
// std::system_error when no thread can be started (fn is not called then); what fn throws
// is kept for get().
template <class Fn>
auto StartTask(Fn&& fn, std::size_t stack_bytes = kThreadStackBytes) -> Task<std::invoke_result_t<std::decay_t<Fn>&>> {
    using R = std::invoke_result_t<std::decay_t<Fn>&>;
    auto shared = std::make_shared<detail::TaskState<R>>();
    // The thread reaches the state by its address alone: the state is let go of only after
    // the thread has been joined, so the last Task let go of waits for the thread, not the
    // other way round.
    detail::TaskState<R>* state = shared.get();
    state->thread = StartThread(
        [state, fn = std::forward<Fn>(fn)]() mutable {
            {
                // Gone before the task reads as finished: a waiter that goes on then finds
                // nothing of the task left but its thread's end.
                std::decay_t<Fn> body = std::move(fn);
                try {
                    if constexpr (std::is_void_v<R>) body();
                    else state->value.emplace(body());
                } catch (...) {
                    state->error = std::current_exception();
                }
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->finished.notify_all();
        },
        stack_bytes);
    return Task<R>(std::move(shared));
}

}  // namespace platform
