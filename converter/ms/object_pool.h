#pragma once
// Per-class object pools. Scene objects are taken from the pool of their class and held
// by shared pointers whose deleter (ms::releaser) clears the object before it goes back, so
// the converter's steady stream of transforms, meshes and scenes reuses objects and the
// storage their clear keeps.
//
// Each object is made in one block with room for the control block of the shared pointer
// that will hold it, and the shared pointer is built there by a pool allocator. Taking an
// object that came back therefore allocates nothing: at a hundred thousand transforms per
// message, a malloc for each control block cost a fifth of reading them. The block goes
// back to the pool when the control block is destroyed, not when the object is cleared,
// so a weak reference that outlives the object keeps the block out until it goes too.
//
// A pool is never destroyed: it is created on first use and then lives until the process
// is gone. Shared pointers held by other static objects may be released late in process
// exit, and such a release must still find its pool intact. The objects a pool holds are
// reachable from it to the end, so leak checkers do not count them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/thread_owned.h"

namespace ms {

// A class whose objects come and go by the hundred thousand and whose clear touches the
// whole object (a transform: its block and its property list, eight cache lines) may
// leave the clear to the pool's acquire. Cleared on return, each object was read from
// memory twice per use, once to clear it and once, after a whole message of others had
// pushed it out of the cache, to fill it again; cleared when taken, the clear and the
// fill share the fetch. Such a class holds nothing whose release others wait for (no
// entities of other pools, no large buffers), since a returned object keeps what it
// holds until it is taken again.
template <class T>
struct ClearedWhenTaken : std::false_type {};

template <class T>
class ObjectPool {
public:
    // Room kept before each object for its shared pointer's control block (pointer,
    // deleter, allocator and the two counts fit in well under this).
    static constexpr std::size_t kBlockAlign = std::max(alignof(T), alignof(std::max_align_t));
    static constexpr std::size_t kControlBytes = (64 + kBlockAlign - 1) / kBlockAlign * kBlockAlign;

    static ObjectPool& instance() {
        static ObjectPool* const pool = new ObjectPool();
        return *pool;
    }

    // The most recently returned object, or a new one; cleared either way. The counters
    // move only once the object exists, so a failed allocation or construction leaves the
    // pool as it was.
    //
    // Each thread first keeps a few returned objects of its own: converting threads take
    // and return a transform for every instance, and one lock for all of them made the
    // threads queue for it. Objects a thread keeps still count as free, and go back to
    // the shared list when the thread ends or keeps too many.
    T* acquire() {
        T* obj = takeReturned();
        if (obj) {
            if constexpr (ClearedWhenTaken<T>::value) obj->clear();
            return obj;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Room for every object this pool will own, so returning one never allocates
        // (a release runs in a deleter, where a failure could not be reported).
        const std::size_t need = std::size_t(created_) + 1;
        if (free_list.capacity() < need) free_list.reserve(std::max<std::size_t>(need, 2 * free_list.capacity()));
        unsigned char* block = allocateBlock();
        try {
            obj = new (block + kControlBytes) T();
        } catch (...) {
            freeBlock(block);
            throw;
        }
        ++created_;
        return obj;
    }

    // Takes back an object that came from this pool; the caller has cleared it and no
    // control block lives in its block any more.
    void release(T* obj) {
        // A thread that has never taken an object of this class has no cache yet, and a
        // release (run in a deleter) must not allocate one.
        if (LocalCache* local = localCache(false)) {
            if (local->count == kLocalObjects) {
                // The older half goes to the shared list, the newer stays for reuse here.
                std::lock_guard<std::mutex> lock(mutex_);
                free_list.insert(free_list.end(), local->items, local->items + kLocalObjects / 2);
                std::copy(local->items + kLocalObjects / 2, local->items + kLocalObjects, local->items);
                local->count = kLocalObjects - kLocalObjects / 2;
            }
            local->items[local->count++] = obj;
            local->size.store(local->count, std::memory_order_relaxed);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        free_list.push_back(obj);
    }

    // The room for the control block of the shared pointer that holds obj.
    static void* controlRoom(T* obj) { return reinterpret_cast<unsigned char*>(obj) - kControlBytes; }

    std::int32_t created() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_;
    }
    // Exact while no other thread takes or returns objects of this class.
    std::int32_t inUse() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_ - std::int32_t(freeLocked());
    }
    std::size_t freeCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return freeLocked();
    }

private:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    static constexpr std::size_t kBlockBytes = kControlBytes + sizeof(T);

    // The most recently returned object (the thread's own first), or null when none waits.
    T* takeReturned() {
        LocalCache* local = localCache(true);
        if (local && local->count != 0) {
            T* obj = local->items[--local->count];
            local->size.store(local->count, std::memory_order_relaxed);
            // Reading a message takes objects one after another, each filled before the next
            // is taken; fetching the next one's block now overlaps its cache misses with that
            // work.
            if (local->count != 0) prefetchBlock(local->items[local->count - 1]);
            return obj;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_list.empty()) return nullptr;
        T* obj = free_list.back();
        free_list.pop_back();
        // The next few come along into the thread's own list (newest still last): threads
        // that each take a transform per instance otherwise queue for this lock once per
        // object.
        if (local) {
            const std::size_t take = std::min(free_list.size(), kLocalObjects / 2);
            std::copy(free_list.end() - std::ptrdiff_t(take), free_list.end(), local->items);
            free_list.resize(free_list.size() - take);
            local->count = take;
            local->size.store(take, std::memory_order_relaxed);
            if (take != 0) prefetchBlock(local->items[take - 1]);
        } else if (!free_list.empty()) {
            prefetchBlock(free_list.back());
        }
        return obj;
    }

    static void prefetchBlock(T* obj) {
        const auto* block = static_cast<const unsigned char*>(controlRoom(obj));
        for (std::size_t at = 0; at < kBlockBytes; at += 64) __builtin_prefetch(block + at, 1);
    }

    static unsigned char* allocateBlock() {
        if constexpr (kBlockAlign > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return static_cast<unsigned char*>(::operator new(kBlockBytes, std::align_val_t(kBlockAlign)));
        else
            return static_cast<unsigned char*>(::operator new(kBlockBytes));
    }
    static void freeBlock(unsigned char* block) {
        if constexpr (kBlockAlign > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            ::operator delete(block, std::align_val_t(kBlockAlign));
        else
            ::operator delete(block);
    }

    static constexpr std::size_t kLocalObjects = 32;

    // A thread's own returned objects, newest last. Only its thread touches the items;
    // `size` mirrors `count` for the counters read from other threads. Made on the heap and
    // listed by the pool, so what it holds stays reachable from the pool.
    struct LocalCache {
        T* items[kLocalObjects];
        std::size_t count = 0;
        std::atomic<std::size_t> size{0};
    };

    // Gives the thread's objects back to the shared list when the thread ends. After that
    // (late in the thread's or the process's exit) the thread uses the shared list alone.
    struct LocalHolder {
        LocalCache* cache = nullptr;
        ~LocalHolder() {
            t_ended = true;
            if (cache) instance().retire(cache);
        }
    };

    // The holder is a thread's own object, not a thread_local with a destructor, whose
    // registration at the thread's first object could end the process with no memory left
    // (platform/thread_owned.h).
    static inline thread_local bool t_ended = false;
    using ThreadHolder = platform::ThreadOwned<LocalHolder>;

    LocalCache* localCache(bool create) {
        if (t_ended) return nullptr;
        LocalHolder* holder = ThreadHolder::find();
        if (holder && holder->cache) return holder->cache;
        if (!create) return nullptr;
        holder = &ThreadHolder::get();
        auto cache = std::make_unique<LocalCache>();
        std::lock_guard<std::mutex> lock(mutex_);
        caches_.push_back(cache.get());
        holder->cache = cache.release();
        return holder->cache;
    }

    void retire(LocalCache* cache) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_list.insert(free_list.end(), cache->items, cache->items + cache->count);
            caches_.erase(std::find(caches_.begin(), caches_.end(), cache));
        }
        delete cache;
    }

    // Caller holds mutex_.
    std::size_t freeLocked() const {
        std::size_t n = free_list.size();
        for (const LocalCache* cache : caches_) n += cache->size.load(std::memory_order_relaxed);
        return n;
    }

    std::vector<T*> free_list;
    std::vector<LocalCache*> caches_;
    mutable std::mutex mutex_;
    std::int32_t created_ = 0;
};

// Deleter of pooled objects: clear first, outside the pool's lock (clearing a scene
// releases its entities into their own pools), then hand the object back. A shared
// pointer from MakePooled only clears: its control block lives in the object's block, so
// the block goes back once that control block is gone (see PooledControlAllocator). An
// object of a class ClearedWhenTaken is cleared by the acquire that hands it out again.
template <class T>
struct releaser {
    bool returnsToPool = true;
    void operator()(T* obj) const {
        if (!obj) return;
        if constexpr (!ClearedWhenTaken<T>::value) obj->clear();
        if (returnsToPool) ObjectPool<T>::instance().release(obj);
    }
};

// Places a shared pointer's control block in the room kept before its object, and hands
// the object back to its pool when the control block is destroyed.
template <class T, class U = void>
struct PooledControlAllocator {
    using value_type = U;
    T* obj;

    explicit PooledControlAllocator(T* o) noexcept : obj(o) {}
    template <class V>
    PooledControlAllocator(const PooledControlAllocator<T, V>& other) noexcept : obj(other.obj) {}
    template <class V>
    struct rebind {
        using other = PooledControlAllocator<T, V>;
    };

    U* allocate(std::size_t n) {
        static_assert(sizeof(U) <= ObjectPool<T>::kControlBytes, "control block does not fit its room");
        static_assert(alignof(U) <= ObjectPool<T>::kBlockAlign, "control block needs a stricter alignment");
        if (n != 1) throw std::bad_alloc();  // a control block is the only thing made here
        return static_cast<U*>(ObjectPool<T>::controlRoom(obj));
    }
    void deallocate(U*, std::size_t) noexcept { ObjectPool<T>::instance().release(obj); }

    template <class V>
    bool operator==(const PooledControlAllocator<T, V>& other) const noexcept { return obj == other.obj; }
    template <class V>
    bool operator!=(const PooledControlAllocator<T, V>& other) const noexcept { return obj != other.obj; }
};

// Holds an object taken from its pool until a shared pointer owns it. Should wrapping
// fail, the guard still owns the object and hands it to the releaser, so it goes back to
// its pool cleared and the exception goes on.
template <class T>
using PoolReturnGuard = std::unique_ptr<T, releaser<T>>;

// Take-and-wrap. The guard lets go of the object only once the shared pointer holds it.
// Were the control block's construction to throw, the shared pointer calls its deleter
// (a clear) and the guard still returns the object.
template <class T>
std::shared_ptr<T> MakePooled() {
    PoolReturnGuard<T> guard(ObjectPool<T>::instance().acquire());
    std::shared_ptr<T> held(guard.get(), releaser<T>{false}, PooledControlAllocator<T>(guard.get()));
    guard.release();
    return held;
}

// A pooled copy of src, as the entities' clone makes it.
template <class T>
std::shared_ptr<T> PooledCopy(const T& src) {
    auto copy = MakePooled<T>();
    *copy = src;
    return copy;
}

}  // namespace ms
