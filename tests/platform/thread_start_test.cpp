#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

// The stack size of the calling thread as the C library set it up.
std::size_t OwnStackBytes() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

// Makes the C library's default for new threads small, as a small `ulimit -s` does, and
// puts the previous default back.
constexpr std::size_t kSmallDefault = 256 * 1024;
class SmallDefaultStack {
public:
    SmallDefaultStack() {
        pthread_getattr_default_np(&previous_);
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, kSmallDefault);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
    }
    ~SmallDefaultStack() {
        pthread_setattr_default_np(&previous_);
        pthread_attr_destroy(&previous_);
    }

private:
    pthread_attr_t previous_;
};

}  // namespace

TEST(ThreadStart, ThreadsGetTheStatedStackWhateverTheDefault) {
    std::size_t started = 0, stated = 0, task = 0;
#if !defined(__SANITIZE_THREAD__)
    // The thread sanitizer refuses to start a thread on a changed default.
    const SmallDefaultStack small;
    std::size_t plain = 0;
    std::thread([&] { plain = OwnStackBytes(); }).join();
    EXPECT_EQ(plain, kSmallDefault) << "the environment's default is what std::thread gets";
#endif
    platform::Thread thread = platform::StartThread([&] { started = OwnStackBytes(); });
    thread.join();
    platform::StartThread([&] { stated = OwnStackBytes(); }, std::size_t(3) << 20).join();
    platform::StartTask([&] { task = OwnStackBytes(); }).wait();
    // At least what was asked: the C library may hand a thread the larger stack of one
    // that has ended.
    EXPECT_GE(started, platform::kThreadStackBytes);
    EXPECT_GE(stated, std::size_t(3) << 20);
    EXPECT_GE(task, platform::kThreadStackBytes);
}

TEST(ThreadStart, AThreadThatCannotStartThrowsSystemErrorAndRunsNothing) {
    std::atomic<int> runs{0};
    // No address space holds such a stack.
    const std::size_t impossible = SIZE_MAX / 2;
    EXPECT_THROW(platform::StartThread([&] { ++runs; }, impossible), std::system_error);
    EXPECT_THROW(platform::StartTask([&] { ++runs; }, impossible), std::system_error);
    EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadStart, ThreadsJoinAndDetachAsStdThreadDoes) {
    platform::Thread none;
    EXPECT_FALSE(none.joinable());
    EXPECT_EQ(none.get_id(), std::thread::id());
    EXPECT_THROW(none.join(), std::system_error);

    std::thread::id inside;
    platform::Thread thread = platform::StartThread([&] { inside = std::this_thread::get_id(); });
    const std::thread::id outside = thread.get_id();
    platform::Thread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    ASSERT_TRUE(moved.joinable());
    moved.join();
    EXPECT_EQ(inside, outside) << "get_id names the thread as the thread names itself";
    EXPECT_FALSE(moved.joinable());

    std::atomic<bool> go{false}, ran{false};
    platform::Thread detached = platform::StartThread([&] {
        while (!go) std::this_thread::yield();
        ran = true;
    });
    detached.detach();
    EXPECT_FALSE(detached.joinable());
    go = true;
    while (!ran) std::this_thread::yield();
}

namespace {

// Set when a thread's own objects are destroyed, which happens as it ends.
std::atomic<int> g_thread_ends{0};
struct CountsItsEnd {
    ~CountsItsEnd() { ++g_thread_ends; }
};
thread_local CountsItsEnd t_counts_its_end;

}  // namespace

TEST(ThreadStart, TasksGiveValuesAndErrorsAndWaitJoinsTheThread) {
    const int ends = g_thread_ends.load();
    const platform::Task<int> value = platform::StartTask([] {
        (void)&t_counts_its_end;
        return 42;
    });
    EXPECT_EQ(value.get(), 42);
    EXPECT_EQ(value.get(), 42) << "copies share one value, read as often as asked";
    EXPECT_EQ(g_thread_ends.load(), ends + 1) << "get() returned with the task's thread ended";
    EXPECT_EQ(value.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    const platform::Task<void> failing = platform::StartTask([] { throw std::runtime_error("no"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_FALSE(platform::Task<void>().valid());
}

TEST(ThreadStart, TheLastTaskLetGoOfWaitsForItsThread) {
    std::atomic<bool> open{false}, finished{false};
    auto task = std::make_unique<platform::Task<void>>(platform::StartTask([&] {
        while (!open) std::this_thread::yield();
        finished = true;
    }));
    platform::Task<void> copy = *task;
    EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    task.reset();  // one copy left: the task runs on
    EXPECT_FALSE(finished.load());
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open = true;
    });
    copy = platform::Task<void>();  // the last one: returns only once the task has ended
    EXPECT_TRUE(finished.load());
    opener.join();
}
