#include "converter/kernels/vertex_scratch.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/aligned_heap.h"
#include "platform/thread_owned.h"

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
// Not a thread_local with a destructor: its registration at a worker's first mesh could
// end the process when memory has run out (platform/thread_owned.h).
using ThreadScratchOf = platform::ThreadOwned<ThreadScratch>;

}  // namespace

void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment) {
    if (bytes > SIZE_MAX || alignment > SIZE_MAX) throw std::bad_alloc();
    const std::size_t n = static_cast<std::size_t>(bytes);
    ThreadScratch& kept = ThreadScratchOf::get();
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
    ThreadScratch* kept = ThreadScratchOf::find();
    if (block && kept && block == kept->block) {
        kept->lent = false;
        return;
    }
    platform::AlignedRelease(block);
}

std::uint64_t KeptVertexScratchBytes() noexcept {
    const ThreadScratch* kept = ThreadScratchOf::find();
    return kept ? kept->capacity : 0;
}

}  // namespace kernels
