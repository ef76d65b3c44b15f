#include "converter/conversion/main_thread_queue.h"

#include <condition_variable>
#include <exception>
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/ruby_call.h"
#include "platform/debug_output.h"

namespace {

struct GuardedCall {
    const std::function<void()>* body;
    std::exception_ptr error;
};

// Runs inside rb_protect: keeps any C++ exception instead of letting it cross Ruby's
// frames; it is rethrown (or stored) once rb_protect has returned.
VALUE RunGuardedBody(VALUE data) {
    auto* call = reinterpret_cast<GuardedCall*>(data);
    try {
        (*call->body)();
    } catch (...) {
        call->error = std::current_exception();
    }
    return Qnil;
}

// Runs body and returns what it raised in C++. While the interpreter runs on this thread,
// body runs under rb_protect, so a Ruby error raised by a task (one that called Ruby
// without the helpers of ruby_call.h) stops at this frame: it is written to the debugger
// output and the caller goes on with its own frames intact.
std::exception_ptr RunGuarded(const std::function<void()>& body) {
    GuardedCall call{&body, nullptr};
    if (!RubyIsCallable()) {
        RunGuardedBody(reinterpret_cast<VALUE>(&call));
        return call.error;
    }
    int state = 0;
    rb_protect(&RunGuardedBody, reinterpret_cast<VALUE>(&call), &state);
    if (state != 0) {
        try {
            platform::DebugOutput("[OrvexConverter Log] Ruby error in a main-thread task: " + TakeRubyErrorText() + "\n");
        } catch (...) {
            // The report is best effort; the task's end must still be signalled.
        }
    }
    return call.error;
}

// The task of a blocking call: runs the caller's function and logs a standard exception
// the way the caller would have seen it.
void RunLoggingStandardErrors(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        ConverterLog(e.what());
    }
}

// Created with the library, on the thread that loads it, which may then learn whether it
// is the main thread while it can ask.
[[maybe_unused]] MainThreadQueue& g_queue_at_load = MainThreadQueue::Instance();

// Whether Ruby's main thread is the calling thread, which the interpreter knows.
bool IsRubyMainThread() { return rb_thread_current() == rb_thread_main(); }

}  // namespace

struct MainThreadQueue::Waiter {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;

    // Signalled while the mutex is held: the caller may return (and its waiter vanish
    // from its stack) as soon as it sees the flag, so nothing may touch the waiter after
    // the mutex is released.
    void Complete() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        done_changed.notify_one();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        done_changed.wait(lock, [this] { return done; });
    }
};

struct MainThreadQueue::Task {
    std::function<void()> fn;
    Waiter* waiter = nullptr;  // the blocked caller's, for a blocking call
    std::exception_ptr error;  // what fn raised; kept with the task and dropped with it
};

// A thread of the interpreter other than the main one is not taken for it; any other
// loading thread is, as only a process without an interpreter loads the library there.
MainThreadQueue::MainThreadQueue()
    : main_thread_(RubyIsCallable() && !IsRubyMainThread() ? std::thread::id() : std::this_thread::get_id()) {}

MainThreadQueue& MainThreadQueue::Instance() {
    // Never destroyed: worker threads may still post while the process exits.
    static MainThreadQueue* const queue = new MainThreadQueue();
    return *queue;
}

bool MainThreadQueue::OnMainThread() const {
    const std::thread::id self = std::this_thread::get_id();
    if (self == main_thread_.load(std::memory_order_acquire)) return true;
    if (!RubyIsCallable() || !IsRubyMainThread()) return false;
    main_thread_.store(self, std::memory_order_release);
    return true;
}

void MainThreadQueue::Append(std::unique_ptr<Task> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
}

void MainThreadQueue::Run(const std::function<void()>& fn) {
    const std::function<void()> body = [&fn] { RunLoggingStandardErrors(fn); };
    if (OnMainThread()) {
        if (std::exception_ptr error = RunGuarded(body)) std::rethrow_exception(error);
        return;
    }
    if (RubyIsCallable())
        throw OffMainThreadError("a call that waits for the main thread was made on another thread of the interpreter");
    Waiter waiter;
    auto task = std::make_unique<Task>();
    task->fn = body;
    task->waiter = &waiter;
    Append(std::move(task));
    waiter.Wait();
}

void MainThreadQueue::Post(std::function<void()> fn) {
    auto task = std::make_unique<Task>();
    task->fn = std::move(fn);
    Append(std::move(task));
}

std::size_t MainThreadQueue::Drain() {
    if (!OnMainThread()) {
        if (!refusal_logged_.exchange(true))
            platform::DebugOutput("[OrvexConverter Log] main-thread queue drain refused off the main thread\n");
        return 0;
    }
    std::list<std::unique_ptr<Task>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(tasks_);
    }
    const std::size_t count = taken.size();
    while (!taken.empty()) {
        std::unique_ptr<Task> task = std::move(taken.front());
        taken.pop_front();
        task->error = RunGuarded(task->fn);
        if (task->waiter != nullptr) task->waiter->Complete();
    }
    return count;
}

std::size_t MainThreadQueue::PendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void RequireMainThread(const char* method) {
    if (MainThreadQueue::Instance().OnMainThread()) return;
    throw OffMainThreadError(std::string(method) +
                             " must be called on the main thread: it waits for work that only the main thread's"
                             " ticks run, and they cannot run while this thread holds the interpreter's lock");
}

void RunOnMainThread(const std::function<void()>& fn) {
    MainThreadQueue::Instance().Run(fn);
}

void PostToMainThread(std::function<void()> fn) {
    MainThreadQueue::Instance().Post(std::move(fn));
}

std::size_t DrainMainThreadQueue() {
    return MainThreadQueue::Instance().Drain();
}
