#pragma once
// The process-wide mutex that spans one live send, from its before-send callback to
// its completion callback, so that two live sends never overlap, even across context
// restarts. Taken and released by the callbacks on the sender's task; released on every
// path a send can end by (releasing it twice is harmless), so no failure leaves the next
// send waiting for ever.
#include <condition_variable>
#include <mutex>

class LiveSendMutex {
public:
    static LiveSendMutex& Instance();

    // Blocks until no live send holds the lock, then holds it.
    void acquire();
    // Lets the next send go; does nothing when the lock is free.
    void release();
    bool held() const;

    // For state a running send reads (its property infos): runs fn while no live send is
    // between its before-send and completion callbacks.
    template <class Fn>
    void whileNoSend(Fn&& fn) {
        acquire();
        struct Release {
            LiveSendMutex* self;
            ~Release() { self->release(); }
        } release{this};
        fn();
    }

private:
    LiveSendMutex() = default;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};
