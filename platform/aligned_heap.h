#pragma once
// The aligned heap. Unlike the C runtime call it stands for, a failed request throws
// std::bad_alloc: sizes often come from counts read off the network, and a null block
// must never be written through.
#include <cstddef>

namespace platform {

// alignment is a power of two; size may be 0 (a unique, freeable block is returned).
void* AlignedAlloc(std::size_t size, std::size_t alignment);
void AlignedRelease(void* block) noexcept;

}  // namespace platform
