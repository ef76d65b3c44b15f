#pragma once
// The scratch block of the vertex kernels (per-point sums, a structure of arrays), taken
// from the aligned heap. Baseline code: the variants call it, so the heap is never entered
// with a variant's instruction set. The variant files declare these two functions
// themselves, since they include nothing but the intrinsics and <cstdint>.
//
// Each thread keeps its block between calls: a fresh block costs a page fault per 4 KB,
// far more than the zeroing of a warm one, and refinement calls the kernels mesh after
// mesh. The kept block only grows, up to kKeptVertexScratchBytes; a call that needs more
// gets a block of its own, which goes back to the heap when the call ends.
#include <cstdint>

namespace kernels {

inline constexpr std::uint64_t kKeptVertexScratchBytes = std::uint64_t(32) << 20;

// A zeroed block of `bytes` bytes aligned to `alignment` (at most 64 to be served from the
// kept block). Throws std::bad_alloc when the heap cannot supply the block or it does not
// fit the address space; a size of 0 gives a releasable block.
void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment);
// Hands a block back: the thread's kept block stays with the thread, any other is freed.
void ReleaseVertexScratch(void* block) noexcept;

// Bytes the calling thread keeps between calls (0 when it has no block), for tests.
std::uint64_t KeptVertexScratchBytes() noexcept;

}  // namespace kernels
