/*
 * A process-wide flag guarded by a mutex: acquire sleeps until it is clear, and release clears it
 * and wakes one waiter.
 */
#include "converter/services/live_send_lock.h"

LiveSendLock& LiveSendLock::Instance() {
    // Never deleted, so it outlives static destruction.
    static LiveSendLock* const lock = new LiveSendLock();
    return *lock;
}

void LiveSendLock::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return !held_; });
    held_ = true;
}

void LiveSendLock::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        held_ = false;
    }
    freed_.notify_one();
}

bool LiveSendLock::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}
