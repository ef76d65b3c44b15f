// Preloaded into a child interpreter (LD_PRELOAD): pthread_create as a process that may
// start only a few more threads sees it, as under a container's pids limit or
// RLIMIT_NPROC. Once armed, it starts the next N threads and refuses every later one with
// EAGAIN, until disarmed. Armed at a moment of the test's choosing (through Fiddle from
// Ruby), after start-up, so that what the interpreter and a sanitizer runtime start for
// themselves is not counted.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

namespace {

// Threads still allowed; negative while disarmed.
std::atomic<long> g_left{-1};
std::atomic<long> g_refused{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn RealCreate() {
    static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
    long left = g_left.load();
    while (left >= 0) {
        if (left == 0) {
            g_refused.fetch_add(1);
            return EAGAIN;
        }
        if (g_left.compare_exchange_weak(left, left - 1)) break;
    }
    const CreateFn real = RealCreate();
    return real ? real(thread, attr, start, arg) : ENOSYS;
}

// From now on `more` threads may still start (THREAD_SHORTAGE_AFTER when negative).
__attribute__((visibility("default"))) void thread_shortage_arm(long more) {
    if (more < 0) {
        const char* text = getenv("THREAD_SHORTAGE_AFTER");
        more = text ? strtol(text, nullptr, 10) : 0;
        if (more < 0) more = 0;
    }
    g_refused.store(0);
    g_left.store(more);
}

__attribute__((visibility("default"))) void thread_shortage_disarm() { g_left.store(-1); }

// Threads refused since the last arm.
__attribute__((visibility("default"))) long thread_shortage_refused() { return g_refused.load(); }

}  // extern "C"
