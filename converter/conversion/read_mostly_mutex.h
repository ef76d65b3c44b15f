#pragma once
// A reader/writer mutex for data that every converted instance reads and that changes
// rarely: the mesh cache's record map and its records. With a plain reader/writer lock
// every reader writes the lock's one counter, so when all cores convert instances of the
// same definition that counter's cache line is handed from core to core on every lock and
// unlock, and the conversion stops scaling. Here readers are counted in slots of their own
// cache line, one per thread (threads beyond the slot count share slots), and only a
// writer looks at all of them.
//
// Waiting writers go first: a reader that meets a writer steps back and waits for it. As
// with any writer-preferring lock a thread must not take it shared twice, and a writer must
// not wait for a reader that waits for it.
//
// Under ThreadSanitizer the lock is announced as a mutex, so its lock-order checker and its
// race reports see it as they see a standard one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ORVEX_TSAN_MUTEX(call) call
#else
#define ORVEX_TSAN_MUTEX(call) ((void)0)
#endif

class ReadMostlyMutex {
public:
    ReadMostlyMutex() { ORVEX_TSAN_MUTEX(__tsan_mutex_create(this, __tsan_mutex_not_static)); }
    ~ReadMostlyMutex() { ORVEX_TSAN_MUTEX(__tsan_mutex_destroy(this, __tsan_mutex_not_static)); }
    ReadMostlyMutex(const ReadMostlyMutex&) = delete;
    ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

    void lock() {
        ORVEX_TSAN_MUTEX(__tsan_mutex_pre_lock(this, 0));
        writerMutex_.lock();
        // Raise the flag, then look for readers; a reader announces itself, then looks for
        // the flag. Both in sequential consistency, so one of the two sees the other.
        writer_.store(true, std::memory_order_seq_cst);
        for (Slot& slot : slots_)
            while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        ORVEX_TSAN_MUTEX(__tsan_mutex_post_lock(this, 0, 0));
    }

    void unlock() {
        ORVEX_TSAN_MUTEX(__tsan_mutex_pre_unlock(this, 0));
        writer_.store(false, std::memory_order_seq_cst);
        writerMutex_.unlock();
        ORVEX_TSAN_MUTEX(__tsan_mutex_post_unlock(this, 0));
    }

    void lock_shared() {
        ORVEX_TSAN_MUTEX(__tsan_mutex_pre_lock(this, __tsan_mutex_read_lock));
        Slot& slot = slots_[SlotOfThisThread()];
        for (;;) {
            slot.readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writer_.load(std::memory_order_seq_cst)) break;
            slot.readers.fetch_sub(1, std::memory_order_seq_cst);
            // The writer holds this for its whole turn.
            std::lock_guard waitForWriter(writerMutex_);
        }
        ORVEX_TSAN_MUTEX(__tsan_mutex_post_lock(this, __tsan_mutex_read_lock, 0));
    }

    void unlock_shared() {
        ORVEX_TSAN_MUTEX(__tsan_mutex_pre_unlock(this, __tsan_mutex_read_lock));
        slots_[SlotOfThisThread()].readers.fetch_sub(1, std::memory_order_release);
        ORVEX_TSAN_MUTEX(__tsan_mutex_post_unlock(this, __tsan_mutex_read_lock));
    }

private:
    static constexpr size_t kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<int32_t> readers{0};
    };

    // Each thread keeps to one slot, handed out in turn as threads first lock any such
    // mutex; defined once for the whole program so that lock and unlock agree.
    static size_t SlotOfThisThread();

    Slot slots_[kSlots];
    alignas(64) std::atomic<bool> writer_{false};
    // Held by the writer for its whole turn; readers that meet a writer wait on it.
    std::mutex writerMutex_;
};

#undef ORVEX_TSAN_MUTEX
