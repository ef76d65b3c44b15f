/*
 * Gives out aligned blocks from posix_memalign, which is why plain free can release them.
 */
#include "platform/aligned_heap.h"

#include <cstdlib>
#include <new>

namespace platform {

void* AlignedAlloc(std::size_t size, std::size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    // A power of two has a single bit set: 24 & 23 leaves 16, so 24 throws.
    if (alignment & (alignment - 1)) throw std::bad_alloc();
    if (size == 0) size = alignment;  // posix_memalign(0) may hand back null
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size) != 0 || !block) throw std::bad_alloc();
    return block;
}

void AlignedRelease(void* block) noexcept { std::free(block); }

}  // namespace platform
