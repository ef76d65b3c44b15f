#pragma once
// The threads the parallel loops of parallel.h run on: one set for the whole process,
// shared by every library that runs those loops (the converter and the plug-in library
// include the header each), so it lives in a shared library of its own.
//
// The task runtime starts no thread of its own here. It would start its workers itself,
// some of them from other workers, and a thread it cannot start (a process at its thread
// limit) ends the process from inside the runtime, or leaves a worker half started that
// its shutdown then waits for without end. So the process holds the runtime to one thread
// (its own workers: none) and starts the helpers itself: each is an outside thread of one
// task arena, waiting there for work to take. A helper that cannot be started is left out,
// and tried again later; the loops run on the threads there are, and with none on the
// caller alone.
#include <tbb/task_arena.h>

#include <chrono>
#include <cstddef>

namespace mu {

// Ends and joins the helpers, for the end of the interpreter: no thread the extensions
// started may be left running. A helper finishes the task it runs first; false when one
// has not ended by the deadline (it ends later by itself). A parallel loop started
// afterwards starts them again.
bool StopParallelWorkers(std::chrono::steady_clock::time_point deadline);

// How many threads a loop started now may run on: the caller and the helpers there are
// (started here when missing), at most as many as a ParallelismLimit allows.
std::size_t ParallelWorkerThreads();

// While one lives, the loops run on at most `threads` threads (at least one, the caller),
// process-wide; with several, the smallest holds. For tests and benchmarks that compare
// a number of threads with another. The helpers beyond it have left their arena when the
// constructor returns.
class ParallelismLimit {
public:
    explicit ParallelismLimit(std::size_t threads);
    ~ParallelismLimit();
    ParallelismLimit(const ParallelismLimit&) = delete;
    ParallelismLimit& operator=(const ParallelismLimit&) = delete;

private:
    std::size_t threads_;
};

namespace detail {

// Whether this thread runs inside the helpers' arena (a helper, or a caller in a loop):
// a loop it starts is there already.
bool InWorkerArena();

// Marks the thread as inside the arena while it lives.
class WorkerArenaScope {
public:
    WorkerArenaScope();
    ~WorkerArenaScope();
    WorkerArenaScope(const WorkerArenaScope&) = delete;
    WorkerArenaScope& operator=(const WorkerArenaScope&) = delete;

private:
    bool outer_;
};

// A caller's place in the helpers' arena while it lives; arena() is null when the loop is
// to run on the caller alone: no helper is there, or every place for callers is taken (a
// full arena would have the runtime start a thread of its own for the caller's work).
class WorkerArenaEntry {
public:
    WorkerArenaEntry();
    ~WorkerArenaEntry();
    WorkerArenaEntry(const WorkerArenaEntry&) = delete;
    WorkerArenaEntry& operator=(const WorkerArenaEntry&) = delete;

    tbb::task_arena* arena() const { return arena_; }

private:
    tbb::task_arena* arena_ = nullptr;
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds, where plain threads stand in for the task runtime's (parallel.h):
// body(context, i) for every i below n, on the calling thread and at most `helpers` threads
// that the process keeps for the loops, each taking the next index as it is free. No body
// starts once one has thrown; the first exception reaches the caller once the bodies
// running have returned. A helper busy elsewhere, or one that cannot be started, is done
// without.
void RunOnPlainThreads(std::size_t n, std::size_t helpers, void (*body)(void*, std::size_t), void* context);
#endif

}  // namespace detail
}  // namespace mu
