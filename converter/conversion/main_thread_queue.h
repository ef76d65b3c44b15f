// The one hand-off between the converter's worker threads and the host's main thread.
//
// The host's C API and its Ruby interpreter may only be used on the main thread: Ruby's
// main thread, whichever thread loaded this library (a lazy loader may require it on a
// thread of its own). In a process without an interpreter (the C++ tests) it is the
// thread that loaded the library. Work that another thread needs done there is queued
// here and runs when the main thread drains the queue, which it does on every idle tick
// of the live-sync context. A task posted now, or a blocking call made now from another
// thread, therefore completes at the next tick.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

// A call that must wait for the main thread, made on a thread of the interpreter other
// than the main one. Such a thread holds the interpreter's lock while it waits, and the
// main thread needs that lock for the very tick that would run the work: the call would
// never return. The binding raises it as Ruby's ThreadError.
class OffMainThreadError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class MainThreadQueue {
public:
    // The process-wide queue, created when the library is loaded and never destroyed.
    static MainThreadQueue& Instance();

    // Whether the calling thread is the main thread. A thread of the interpreter asks Ruby;
    // the answer for Ruby's main thread is kept for the threads Ruby does not know (the
    // workers, never the main thread), which cannot ask.
    bool OnMainThread() const;

    // On the main thread: calls fn at once. Elsewhere: queues it and blocks until a drain
    // has run it; on a thread of the interpreter other than the main one, where that
    // drain could never come, throws OffMainThreadError at once and queues nothing. A standard exception from fn (an empty fn raises bad_function_call) is
    // logged with ConverterLog and swallowed. On the main thread other exceptions reach
    // the caller; off it they stay in the task, and the caller is released all the same,
    // as it is when fn raises a Ruby error.
    void Run(const std::function<void()>& fn);

    // Queues fn and returns at once, on any thread (on the main thread too fn runs only
    // at the next drain). Whatever fn raises when it runs is dropped with its task.
    void Post(std::function<void()> fn);

    // Main thread only: takes every queued task and runs them in posting order, each to
    // completion. A task that raises, in C++ or in Ruby, does not stop the others; a Ruby
    // error is written to the debugger output. Tasks posted meanwhile, also by the tasks
    // being run, wait for the next drain. Returns the number of tasks run; called on
    // another thread it runs nothing and returns 0 (said once in the debugger output, not
    // at every poll of a waiting loop).
    std::size_t Drain();

    // Tasks waiting for a drain.
    std::size_t PendingCount() const;

    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

private:
    struct Waiter;
    struct Task;

    MainThreadQueue();
    void Append(std::unique_ptr<Task> task);

    // The main thread's id once known; no thread's while the library was loaded on
    // another thread of the interpreter and the main thread has not called in yet.
    mutable std::atomic<std::thread::id> main_thread_;
    std::atomic<bool> refusal_logged_{false};
    mutable std::mutex mutex_;  // guards tasks_; never held while a task runs
    std::list<std::unique_ptr<Task>> tasks_;
};

// Throws OffMainThreadError, naming `method`, unless called on the main thread. For the
// methods Ruby calls that wait for the main thread, before they change anything.
void RequireMainThread(const char* method);

// The two entry points and the drain, on the process-wide queue.
void RunOnMainThread(const std::function<void()>& fn);
void PostToMainThread(std::function<void()> fn);
std::size_t DrainMainThreadQueue();
