#pragma once
// The scratch block of the vertex kernels (per-point sums, a structure of arrays), taken
// from the aligned heap. Baseline code: the variants call it, so the heap is never entered
// with a variant's instruction set. The variant files declare these two functions
// themselves, since they include nothing but the intrinsics and <cstdint>.
#include <cstdint>

namespace kernels {

// Throws std::bad_alloc when the heap cannot supply the block or it does not fit the
// address space; a size of 0 gives a freeable block.
void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment);
void ReleaseVertexScratch(void* block) noexcept;

}  // namespace kernels
