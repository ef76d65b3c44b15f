#pragma once
// The data-parallel loop every component uses: fn(i) for every i below n, spread over the
// task runtime's workers while the caller waits; the first exception reaches the caller.
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mu {

template <class Fn>
void ParallelFor(std::size_t n, Fn&& fn) {
#if defined(__SANITIZE_THREAD__)
    // libtbb is not instrumented, so ThreadSanitizer would take its hand-offs for races;
    // plain threads stand in for its workers there, and our own code stays checked.
    const std::size_t workers = std::min<std::size_t>(n, 4);
    std::vector<std::thread> threads;
    std::exception_ptr error;
    std::mutex error_lock;
    for (std::size_t w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            try {
                for (std::size_t i = w; i < n; i += workers) fn(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_lock);
                if (!error) error = std::current_exception();
            }
        });
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
#else
    tbb::parallel_for(std::size_t(0), n, fn);
#endif
}

// How many threads a loop started here may run on: a work-heavier parallel form of a pass
// pays only with more than one.
inline std::size_t ThreadsAvailable() {
    const std::size_t arena = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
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
    tbb::this_task_arena::isolate([&] { ParallelFor(n, fn); });
#endif
}

// first() and second() at once, isolated as IsolatedParallelFor; the first exception
// reaches the caller after both have ended.
template <class First, class Second>
void IsolatedInvoke(First&& first, Second&& second) {
#if defined(__SANITIZE_THREAD__)
    std::exception_ptr error;
    std::thread other([&] {
        try {
            second();
        } catch (...) {
            error = std::current_exception();
        }
    });
    try {
        first();
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (error) std::rethrow_exception(error);
#else
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(first, second); });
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
    tbb::this_task_arena::isolate([&] { tbb::parallel_sort(first, last, less); });
#endif
}

}  // namespace mu
