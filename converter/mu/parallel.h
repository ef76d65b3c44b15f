#pragma once
// The data-parallel loop every component uses: fn(i) for every i below n, spread over the
// task runtime's workers while the caller waits; the first exception reaches the caller.
//
// Every loop here runs every body or throws, also when it is started inside a body of
// another loop whose other bodies fail. The task runtime would otherwise cancel a loop
// nested in a failing one along with it: the nested loop then returns as if done, without
// having run its bodies, and whatever reads their results finds them unset. So each loop
// runs in a task group context of its own, which a failure outside does not cancel; the
// enclosing loop starts no new bodies once one has failed, and reports the failure once
// the bodies already running have returned.
//
// The loops run on the process's own helper threads (parallel_workers.h), never on
// threads the task runtime would start itself.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "converter/mu/parallel_workers.h"

namespace mu {

#if !defined(__SANITIZE_THREAD__)
namespace detail {
// The kind of context each loop runs in: one that only the loop's own failure cancels
// (see above).
constexpr auto kOwnContext = tbb::task_group_context::isolated;

// Throws for a loop whose own context ended cancelled though it returned: only a failure
// cancels these contexts, and the runtime gives that failure back to the caller, unless it
// had no memory to keep it. The loop then returns as if done, bodies never run.
inline void ThrowIfCancelled(tbb::task_group_context& context) {
    if (context.is_group_execution_cancelled()) throw std::bad_alloc();
}

// fn() with the loops of the task runtime it starts running on the helpers: a thread
// outside their arena enters it for the call, isolated, so that while it waits there it
// takes only tasks of its own loops, never another caller's (which might want a lock it
// holds, or this very thread's return). Without a place there (no helper could be
// started, or every callers' place is taken) the loops run on this thread alone.
template <class Fn>
void OnWorkers(Fn&& fn) {
    if (InWorkerArena()) {
        fn();
        return;
    }
    WorkerArenaEntry entry;
    if (!entry.arena()) {
        fn();
        return;
    }
    entry.arena()->execute([&] {
        WorkerArenaScope inside;
        tbb::this_task_arena::isolate([&] { fn(); });
    });
}

// fn() as a task of a context of its own, so that a loop of the task runtime that takes no
// context (the sort) started inside it runs whole.
template <class Fn>
void InOwnContext(Fn&& fn) {
    tbb::task_group_context context(kOwnContext);
    tbb::task_group group(context);
    group.run_and_wait([&] { fn(); });
    ThrowIfCancelled(context);
}
}  // namespace detail
#endif

template <class Fn>
void ParallelFor(std::size_t n, Fn&& fn) {
#if defined(__SANITIZE_THREAD__)
    // libtbb is not instrumented, so ThreadSanitizer would take its hand-offs for races;
    // plain threads stand in for its workers there, and our own code stays checked.
    using Body = std::remove_reference_t<Fn>;
    detail::RunOnPlainThreads(
        n, 3, [](void* body, std::size_t i) { (*static_cast<Body*>(body))(i); },
        const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
#else
    if (n == 0) return;
    detail::OnWorkers([&] {
        tbb::task_group_context context(detail::kOwnContext);
        tbb::parallel_for(std::size_t(0), n, fn, context);
        detail::ThrowIfCancelled(context);
    });
#endif
}

// ParallelFor for loops over the same n, one after the other, where a later loop reads what
// an earlier one made at the same index: each index goes back to the thread that ran it
// first where it can, and finds it in that core's cache.
class SameThreads {
public:
    template <class Fn>
    void For(std::size_t n, Fn&& fn) {
#if defined(__SANITIZE_THREAD__)
        ParallelFor(n, fn);
#else
        detail::OnWorkers([&] {
            tbb::task_group_context context(detail::kOwnContext);
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, n, 1),
                [&](const tbb::blocked_range<std::size_t>& r) {
                    for (std::size_t i = r.begin(); i < r.end(); ++i) fn(i);
                },
                partitioner_, context);
            detail::ThrowIfCancelled(context);
        });
#endif
    }

private:
#if !defined(__SANITIZE_THREAD__)
    tbb::affinity_partitioner partitioner_;
#endif
};

// How many threads a loop started here may run on: a work-heavier parallel form of a pass
// pays only with more than one.
inline std::size_t ThreadsAvailable() {
#if defined(__SANITIZE_THREAD__)
    return ParallelWorkerThreads();
#else
    // An arena of one (a pass kept on its thread) holds its loops to that thread.
    const std::size_t arena = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::min(arena, ParallelWorkerThreads());
#endif
}

// ParallelFor for a caller that holds a lock: while it waits, its thread runs only this
// loop's iterations, never an outer loop's task that may want the same lock. Short loops
// stay on the calling thread.
template <class Fn>
void IsolatedParallelFor(std::size_t n, Fn&& fn) {
    constexpr std::size_t kSerialBelow = 64;
    if (n < kSerialBelow) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    ParallelFor(n, fn);
#else
    detail::OnWorkers([&] { tbb::this_task_arena::isolate([&] { ParallelFor(n, fn); }); });
#endif
}

namespace detail {
constexpr std::size_t kRun = 256;
// Whether n items are worth spreading in runs: two runs at least, and more than one thread.
inline bool WorthRuns(std::size_t n) { return n >= 2 * kRun && ThreadsAvailable() > 1; }
// fn(i) for every i below n, in runs spread over the workers (isolated as IsolatedParallelFor).
template <class Fn>
void InRuns(std::size_t n, Fn&& fn) {
    IsolatedParallelFor((n + kRun - 1) / kRun, [&](std::size_t run) {
        const std::size_t end = std::min(n, (run + 1) * kRun);
        for (std::size_t i = run * kRun; i < end; ++i) fn(i);
    });
}
}  // namespace detail

// drop(value) for every value of a large map, on every core, for a caller about to free
// the map (isolated as IsolatedParallelFor). What the values own is most of what freeing a
// large map costs, and one thread alone waits on memory for each of them; the nodes
// themselves are then freed by one thread, with little left in them.
template <class Map, class Drop>
void DropValuesInParallel(Map& map, Drop&& drop) {
    if (!detail::WorthRuns(map.size())) {
        for (auto& entry : map) drop(entry.second);
        return;
    }
    std::vector<typename Map::mapped_type*> values;
    values.reserve(map.size());
    for (auto& entry : map) values.push_back(&entry.second);
    detail::InRuns(values.size(), [&](std::size_t i) { drop(*values[i]); });
}

// Frees a large node-based set (or map) on every core, for a caller about to drop it
// (isolated as IsolatedParallelFor): its nodes are taken out one by one, which only
// unlinks them, and freed in runs, each with what it owns.
template <class Set>
void FreeNodesInParallel(Set& set) {
    if (!detail::WorthRuns(set.size())) {
        Set().swap(set);
        return;
    }
    std::vector<typename Set::node_type> nodes;
    nodes.reserve(set.size());
    while (!set.empty()) nodes.push_back(set.extract(set.begin()));
    Set().swap(set);
    detail::InRuns(nodes.size(), [&](std::size_t i) { nodes[i] = typename Set::node_type(); });
}

// One block of bytes to copy, for CopyInPieces.
struct CopySpan {
    void* to;
    const void* from;
    std::size_t bytes;
};

// Copies every span, cut into pieces of a megabyte that the workers take: one thread
// copying (and first touching) a hundred megabytes is a pause, and a task per span would
// leave the largest span to one thread. (The builtin is named directly: this header is
// also read after ruby.h, which turns the name memcpy into a macro of its own.)
inline void CopyInPieces(const std::vector<CopySpan>& spans) {
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    std::vector<CopySpan> pieces;
    for (const CopySpan& span : spans)
        for (std::size_t at = 0; at < span.bytes; at += kPiece)
            pieces.push_back({static_cast<char*>(span.to) + at, static_cast<const char*>(span.from) + at,
                              std::min(kPiece, span.bytes - at)});
    ParallelFor(pieces.size(), [&](std::size_t i) { __builtin_memcpy(pieces[i].to, pieces[i].from, pieces[i].bytes); });
}

// first() and second() at once, isolated as IsolatedParallelFor; the first exception
// reaches the caller after both have ended.
template <class First, class Second>
void IsolatedInvoke(First&& first, Second&& second) {
#if defined(__SANITIZE_THREAD__)
    // Both run whatever the other does.
    std::exception_ptr errors[2];
    ParallelFor(2, [&](std::size_t i) {
        try {
            if (i == 0) first();
            else second();
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
#else
    detail::OnWorkers([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::task_group_context context(detail::kOwnContext);
            tbb::parallel_invoke(first, second, context);
            detail::ThrowIfCancelled(context);
        });
    });
#endif
}

// std::sort of [first, last) by `less` on the task runtime's workers, isolated as
// IsolatedParallelFor (callers may hold a lock). For keys that are all distinct the result
// is std::sort's; equal keys may end up in another order.
template <class It, class Less>
void IsolatedSort(It first, It last, Less&& less) {
#if defined(__SANITIZE_THREAD__)
    std::sort(first, last, less);
#else
    detail::OnWorkers([&] {
        tbb::this_task_arena::isolate([&] { detail::InOwnContext([&] { tbb::parallel_sort(first, last, less); }); });
    });
#endif
}

// A serial walk whose finds are worked on while it goes on, for a caller that holds a lock
// (isolated as IsolatedParallelFor). produce(run) fills the next run on the calling thread
// (false when nothing is left; at most `max_runs` runs are made); work(run) runs on any
// thread, several runs at once; consume(run) takes the runs in the order they were made,
// each once it is worked, one run at a time, on whichever thread finds the next one worked
// (after the walk the calling thread works and takes what is left). The first exception
// reaches the caller once no run is being worked or taken any more.
template <class Run, class Produce, class Work, class Consume>
void IsolatedWalk(std::size_t max_runs, Produce&& produce, Work&& work, Consume&& consume) {
#if defined(__SANITIZE_THREAD__)
    std::deque<Run> runs;
    for (;;) {
        if (!produce(runs.emplace_back())) {
            runs.pop_back();
            break;
        }
        if (runs.size() > max_runs) throw std::length_error("IsolatedWalk: more runs than announced");
    }
    ParallelFor(runs.size(), [&](std::size_t i) { work(runs[i]); });
    for (Run& run : runs) consume(run);
#else
    // Every run has its place from the start: a thread finds the one it takes by number
    // while the walk goes on.
    std::vector<Run> runs(max_runs);
    std::unique_ptr<std::atomic<bool>[]> worked(new std::atomic<bool>[max_runs]());
    std::atomic<std::size_t> made{0}, taken{0}, consumed{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock, consume_lock;
    auto fail = [&] {
        std::lock_guard<std::mutex> lock(error_lock);
        if (!error) error = std::current_exception();
        failed = true;
    };
    // Works the first run that nobody has taken; false when every run made so far is taken.
    auto workNext = [&] {
        std::size_t k = taken.load(std::memory_order_relaxed);
        do {
            if (k >= made.load(std::memory_order_acquire)) return false;
        } while (!taken.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel));
        try {
            work(runs[k]);
            worked[k].store(true, std::memory_order_release);
        } catch (...) {
            fail();
        }
        return true;
    };
    auto nextWorked = [&] {
        const std::size_t k = consumed.load(std::memory_order_acquire);
        return !failed.load(std::memory_order_acquire) && k < made.load(std::memory_order_acquire) &&
               worked[k].load(std::memory_order_acquire);
    };
    // Takes the runs that are worked, in order, unless another thread is taking them: a run
    // worked meanwhile is seen by that thread after it has let go.
    auto consumeWorked = [&] {
        while (nextWorked()) {
            std::unique_lock<std::mutex> lock(consume_lock, std::try_to_lock);
            if (!lock.owns_lock()) return;
            try {
                while (nextWorked()) {
                    const std::size_t k = consumed.load(std::memory_order_relaxed);
                    consume(runs[k]);
                    consumed.store(k + 1, std::memory_order_release);
                }
            } catch (...) {
                fail();
            }
        }
    };
    detail::OnWorkers([&] { tbb::this_task_arena::isolate([&] {
        // Its own context: in a cancelled one the runs handed to the workers would never
        // start, and this thread would work them all alone.
        tbb::task_group_context context(detail::kOwnContext);
        tbb::task_group group(context);
        std::size_t count = 0;
        try {
            for (; count < max_runs && !failed && produce(runs[count]);) {
                made.store(++count, std::memory_order_release);
                group.run([&] {
                    if (workNext()) consumeWorked();
                });
                consumeWorked();
            }
            if (count == max_runs && !failed) {
                Run beyond;
                if (produce(beyond)) throw std::length_error("IsolatedWalk: more runs than announced");
            }
            while (!failed && consumed.load(std::memory_order_acquire) < count) {
                const bool did = workNext();
                consumeWorked();
                // The run next in order is worked or taken elsewhere: it ends without this thread.
                if (!did && !failed && consumed.load(std::memory_order_acquire) < count) std::this_thread::yield();
            }
        } catch (...) {
            group.cancel();
            group.wait();
            throw;
        }
        group.wait();
    }); });
    if (error) std::rethrow_exception(error);
#endif
}

}  // namespace mu
