/*
 * Starts POSIX threads on a stack of chosen size and settles them by join or detach.
 * StartThreadWith puts the function and its argument in a heap record, which RunThread frees on
 * the new thread. joinable_ turns true only once pthread_create has succeeded, and a successful
 * join or detach clears it, after which the Thread may be destroyed.
 */
#include "platform/thread_start.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

struct Start {
    void (*run)(void*);
    void* argument;
};

extern "C" void* RunThread(void* p) {
    // Copied to this thread's stack and freed before the call, so the record is gone however long
    // run takes.
    const Start start = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    start.run(start.argument);
    return nullptr;
}

// Whole pages, and never below the least the system takes.
std::size_t UsableStackBytes(std::size_t wanted) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? std::size_t(page) : 4096;
    std::size_t bytes = wanted < std::size_t(PTHREAD_STACK_MIN) ? std::size_t(PTHREAD_STACK_MIN) : wanted;
    // With 4096-byte pages, 100000 leaves 1696 over, so 2400 is added to give 102400, or 25 pages;
    // an exact multiple stays as it is.
    if (bytes % unit != 0) bytes += unit - bytes % unit;
    return bytes;
}

}  // namespace

Thread StartThreadWith(void (*run)(void*), void* argument, std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_attr_init");
    // Frees the attributes on every way out, the throws below included; it is declared only once
    // they have been initialised.
    struct Destroy {
        pthread_attr_t* a;
        ~Destroy() { ::pthread_attr_destroy(a); }
    } destroy{&attributes};
    if (const int error = ::pthread_attr_setstacksize(&attributes, UsableStackBytes(stack_bytes)); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_attr_setstacksize");
    auto* start = new Start{run, argument};
    Thread thread;
    if (const int error = ::pthread_create(&thread.handle_, &attributes, &RunThread, start); error != 0) {
        // No thread exists to take over the record, so it is freed here.
        delete start;
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    thread.joinable_ = true;
    return thread;
}

void Thread::join() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Thread::join");
    // A thread waiting for its own end would never return. The throw leaves joinable_ true, so the
    // thread must still be joined elsewhere or detached.
    if (::pthread_equal(handle_, ::pthread_self()))
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "Thread::join");
    if (const int error = ::pthread_join(handle_, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_join");
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Thread::detach");
    if (const int error = ::pthread_detach(handle_); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_detach");
    joinable_ = false;
}

std::thread::id Thread::get_id() const noexcept {
    // The C++ library's ids are the POSIX handles on this platform.
    return joinable_ ? std::thread::id(handle_) : std::thread::id();
}

}  // namespace platform
