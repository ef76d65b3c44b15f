#pragma once
// The allocator of the node-based containers that a large model fills on every core and
// frees on others (an entity manager's record maps, a merged node's members). The C
// library's allocator takes a block freed on another thread back under the lock of the pool
// it came from, so the cores freeing a large map, and those allocating meanwhile, wait on
// each other's pools; the task runtime's scalable allocator hands such a block back without
// that wait. Sanitizer builds keep the standard allocator, whose blocks they track.
//
// The scalable allocator is reached through node_allocator.cpp rather than its own header:
// that header brings every x86 intrinsic declaration with it, seconds of parsing in each of
// the hundreds of files that include the entity maps.
#include <cstddef>
#include <memory>
#include <new>

namespace mu {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
template <class T>
using NodeAllocator = std::allocator<T>;
#else
namespace detail {
// The scalable allocator's malloc and free; throws std::bad_alloc when it has no memory.
void* ScalableAllocate(std::size_t bytes);
void ScalableFree(void* p) noexcept;
}  // namespace detail

template <class T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() noexcept = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::ScalableAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { detail::ScalableFree(p); }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept {
        return true;
    }
};
#endif

}  // namespace mu
