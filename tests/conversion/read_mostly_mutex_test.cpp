// The reader-counted lock of the mesh cache: readers share it and never see a writer's
// work half done, writers exclude each other and the readers, on more threads than it
// has reader slots.
#include "converter/conversion/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

TEST(ReadMostlyMutex, ReadersNeverSeeAHalfDoneWriteAndWritesAreNotLost) {
    ReadMostlyMutex mutex;
    // Plain fields: only the lock orders them (ThreadSanitizer would see any race).
    long first = 0, second = 0;
    std::atomic<int> torn{0};
    std::atomic<int> readersInside{0}, writersWithReaders{0};
    constexpr int kReaders = 20, kWriters = 3, kWrites = 300, kReads = 3000;
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                std::shared_lock lock(mutex);
                readersInside.fetch_add(1);
                if (first != second) torn.fetch_add(1);
                readersInside.fetch_sub(1);
            }
        });
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                std::lock_guard lock(mutex);
                if (readersInside.load() != 0) writersWithReaders.fetch_add(1);
                ++first;
                std::this_thread::yield();
                ++second;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(writersWithReaders.load(), 0);
    EXPECT_EQ(first, long(kWriters) * kWrites);
    EXPECT_EQ(second, first);
}
