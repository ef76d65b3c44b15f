#include "converter/kernels/vertex_scratch.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/aligned_heap.h"

namespace kernels {

void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment) {
    if (bytes > SIZE_MAX || alignment > SIZE_MAX) throw std::bad_alloc();
    void* block = platform::AlignedAlloc(static_cast<std::size_t>(bytes), static_cast<std::size_t>(alignment));
    // The sums start at zero, the rounded-up tail of every array included.
    if (bytes) std::memset(block, 0, static_cast<std::size_t>(bytes));
    return block;
}

void ReleaseVertexScratch(void* block) noexcept { platform::AlignedRelease(block); }

}  // namespace kernels
