#pragma once
// Per-class object pools. Scene objects are taken from the pool of their class and held
// by shared pointers whose deleter (ms::releaser) clears the object and puts it back, so
// the converter's steady stream of transforms, meshes and scenes reuses objects and the
// storage their clear keeps.
//
// A pool is never destroyed: it is created on first use and then lives until the process
// is gone. Shared pointers held by other static objects may be released late in process
// exit, and such a release must still find its pool intact. The objects a pool holds are
// reachable from it to the end, so leak checkers do not count them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ms {

template <class T>
class ObjectPool {
public:
    static ObjectPool& instance() {
        static ObjectPool* const pool = new ObjectPool();
        return *pool;
    }

    // The most recently returned object, or a new one. The counters move only once the
    // object exists, so a failed construction leaves the pool as it was.
    T* acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_list.empty()) {
            // Room for every object this pool will own, so returning one never allocates
            // (a release runs in a deleter, where a failure could not be reported).
            const std::size_t need = std::size_t(created_) + 1;
            if (free_list.capacity() < need) free_list.reserve(std::max<std::size_t>(need, 2 * free_list.capacity()));
            T* obj = new T();
            ++created_;
            ++in_use;
            return obj;
        }
        T* obj = free_list.back();
        free_list.pop_back();
        ++in_use;
        return obj;
    }

    // Takes back an object that came from this pool; the caller has cleared it.
    void release(T* obj) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_list.push_back(obj);
        --in_use;
    }

    std::int32_t created() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_;
    }
    std::int32_t inUse() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_use;
    }
    std::size_t freeCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_list.size();
    }

private:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    std::vector<T*> free_list;
    mutable std::mutex mutex_;
    std::int32_t created_ = 0;
    std::int32_t in_use = 0;
};

// Deleter of pooled objects: clear first, outside the pool's lock (clearing a scene
// releases its entities into their own pools), then hand the object back.
template <class T>
struct releaser {
    void operator()(T* obj) const {
        if (!obj) return;
        obj->clear();
        ObjectPool<T>::instance().release(obj);
    }
};

// Holds an object taken from its pool until a shared pointer owns it. Should wrapping
// fail (the control block cannot be allocated), the guard still owns the object and hands
// it to the releaser, so it goes back to its pool cleared and the exception goes on.
template <class T>
using PoolReturnGuard = std::unique_ptr<T, releaser<T>>;

// Take-and-wrap. A shared pointer built from the guard takes the object only once its
// control block exists, and keeps releaser<T> as its deleter.
template <class T>
std::shared_ptr<T> MakePooled() {
    PoolReturnGuard<T> guard(ObjectPool<T>::instance().acquire());
    return std::shared_ptr<T>(std::move(guard));
}

// A pooled copy of src, as the entities' clone makes it.
template <class T>
std::shared_ptr<T> PooledCopy(const T& src) {
    auto copy = MakePooled<T>();
    *copy = src;
    return copy;
}

}  // namespace ms
