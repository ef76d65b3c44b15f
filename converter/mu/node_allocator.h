#pragma once
// The allocator of the node-based containers that a large model fills on every core and
// frees on others (an entity manager's record maps, a merged node's members). The C
// library's allocator takes a block freed on another thread back under the lock of the pool
// it came from, so the cores freeing a large map, and those allocating meanwhile, wait on
// each other's pools; the task runtime's scalable allocator hands such a block back without
// that wait. Sanitizer builds keep the standard allocator, whose blocks they track.
#include <memory>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <tbb/scalable_allocator.h>
#endif

namespace mu {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
template <class T>
using NodeAllocator = std::allocator<T>;
#else
template <class T>
using NodeAllocator = tbb::scalable_allocator<T>;
#endif

}  // namespace mu
