#include "converter/kernels/vertex_scratch.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/aligned_heap.h"

namespace kernels {
namespace {

// The widest variant's vector width; the kept block serves every variant.
constexpr std::size_t kKeptAlignment = 64;
// Kept blocks grow in whole pages, so a mesh a few points larger reuses the block.
constexpr std::size_t kGrowthGranule = 64 * 1024;

struct ThreadScratch {
    void* block = nullptr;
    std::size_t capacity = 0;
    bool lent = false;  // handed out to a call that has not given it back yet
    ~ThreadScratch() { platform::AlignedRelease(block); }
};
thread_local ThreadScratch t_scratch;

}  // namespace

void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment) {
    if (bytes > SIZE_MAX || alignment > SIZE_MAX) throw std::bad_alloc();
    const std::size_t n = static_cast<std::size_t>(bytes);
    ThreadScratch& kept = t_scratch;
    void* block;
    if (!kept.lent && alignment <= kKeptAlignment && bytes <= kKeptVertexScratchBytes) {
        if (!kept.block || kept.capacity < n) {
            const std::size_t capacity = (n / kGrowthGranule + 1) * kGrowthGranule;
            void* grown = platform::AlignedAlloc(capacity, kKeptAlignment);
            platform::AlignedRelease(kept.block);
            kept.block = grown;
            kept.capacity = capacity;
        }
        kept.lent = true;
        block = kept.block;
    } else {
        block = platform::AlignedAlloc(n, static_cast<std::size_t>(alignment));
    }
    // The sums start at zero, the rounded-up tail of every array included.
    if (n) std::memset(block, 0, n);
    return block;
}

void ReleaseVertexScratch(void* block) noexcept {
    ThreadScratch& kept = t_scratch;
    if (block && block == kept.block) {
        kept.lent = false;
        return;
    }
    platform::AlignedRelease(block);
}

std::uint64_t KeptVertexScratchBytes() noexcept { return t_scratch.capacity; }

}  // namespace kernels
