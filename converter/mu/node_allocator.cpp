/*
 * Passes requests to TBB's scalable heap, turning null into an exception.
 */
#include "converter/mu/node_allocator.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <tbb/scalable_allocator.h>

namespace mu::detail {

void* ScalableAllocate(std::size_t bytes) {
    // Zero bytes become one, so null can only mean failure.
    if (void* p = scalable_malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}

void ScalableFree(void* p) noexcept { scalable_free(p); }

}  // namespace mu::detail
#endif
