/*
 * Ownership is the held_ flag, not a locked std::mutex, so one thread may acquire and another
 * release.
 */
#include "converter/services/live_send_mutex.h"

LiveSendMutex& LiveSendMutex::Instance() {
    static LiveSendMutex* const lock = new LiveSendMutex();
    return *lock;
}

void LiveSendMutex::acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return !held_; });
    held_ = true;
}

void LiveSendMutex::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        held_ = false;
    }
    // Notified after the block, so the woken waiter need not wait for this thread's unlock.
    freed_.notify_one();
}

bool LiveSendMutex::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}
