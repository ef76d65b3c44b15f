#pragma once
#include <cstddef>
#include <cstdint>

namespace mu {

// Rounds size up to a multiple of alignment (a power of two) and takes that many bytes
// at that alignment. Throws std::bad_alloc when the heap cannot supply the block or the
// rounded size does not fit in 64 bits, so no caller ever writes through a null block.
void* AlignedMalloc(std::uint64_t size, std::uint64_t alignment);
void AlignedFree(void* block) noexcept;

}  // namespace mu
