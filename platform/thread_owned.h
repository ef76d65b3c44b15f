#pragma once
// An object of each thread that goes when the thread ends, for the per-thread state whose
// end frees something. A thread_local of a type with a destructor would do that, but the C
// library registers such a destructor on the thread's first use of the variable, and ends
// the whole process when it has no memory for the registration: a worker that first
// touched one in an export that had run out of memory took the process with it. Here a key
// of the thread library holds the object instead; for the first keys of a process its slot
// lies in the thread itself, and a registration that needs memory it cannot have fails as
// an allocation does, with std::bad_alloc, which the caller reports like any other.
#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace platform {

// One T per thread (and Tag, for two uses of one type), value-initialised on the thread's
// first get() and destroyed when the thread ends.
template <class T, class Tag = T>
class ThreadOwned {
public:
    // Throws std::bad_alloc when the object or its registration cannot be had.
    static T& get() {
        if (T* object = t_object) return *object;
        auto made = std::make_unique<T>();
        if (pthread_setspecific(key(), made.get()) != 0) throw std::bad_alloc();
        t_object = made.release();
        return *t_object;
    }
    // The thread's object, or null before its first get(); makes nothing and never fails.
    static T* find() noexcept { return t_object; }

private:
    static void end(void* object) noexcept {
        t_object = nullptr;
        delete static_cast<T*>(object);
    }
    static pthread_key_t key() {
        static const pthread_key_t made = [] {
            pthread_key_t k;
            if (const int error = pthread_key_create(&k, &end))
                throw std::system_error(error, std::generic_category(), "pthread_key_create");
            return k;
        }();
        return made;
    }
    // Trivially destructible: nothing is registered for it.
    static inline thread_local T* t_object = nullptr;
};

}  // namespace platform
