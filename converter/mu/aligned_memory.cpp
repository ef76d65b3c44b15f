/*
 * Checks a block request and rounds it up before the platform's aligned heap serves it.
 */
#include "converter/mu/aligned_memory.h"

#include <new>

#include "platform/aligned_heap.h"

namespace mu {

void* AlignedMalloc(std::uint64_t size, std::uint64_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1))) throw std::bad_alloc();
    if (size > UINT64_MAX - (alignment - 1)) throw std::bad_alloc();
    // With alignment 64, size 65 gives (65 + 63) & ~63 = 128, and size 0 stays 0.
    std::uint64_t rounded = (size + alignment - 1) & ~(alignment - 1);
    if (rounded > SIZE_MAX) throw std::bad_alloc();
    return platform::AlignedAlloc(static_cast<std::size_t>(rounded), static_cast<std::size_t>(alignment));
}

void AlignedFree(void* block) noexcept { platform::AlignedRelease(block); }

}  // namespace mu
