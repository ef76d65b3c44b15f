#pragma once
// A memory resource for one thread at a time that hands out small blocks (a hash table's
// nodes) from chunks taken from an upstream resource, and keeps the blocks given back on a
// free list per size: making and freeing many nodes then costs no lock and no trip to the
// allocator. Blocks larger than the largest size class, or aligned more than
// max_align_t, go straight to the upstream resource and back to it when freed. The chunks
// are given back when the resource is released or destroyed.
//
// The library's own pool resource is not safe once its upstream resource fails: after one
// std::bad_alloc from a new chunk, its next allocation may crash. Here a failed chunk leaves
// the resource as it was: the failure reaches the caller as std::bad_alloc, and the next
// allocation and every free behave.
#include <cstddef>
#include <memory_resource>

#include "converter/mu/fault_injection.h"

namespace mu {

class NodePoolResource final : public std::pmr::memory_resource {
public:
    // `chunkSite`: the fault-injection site passed before each chunk is taken (Count: none).
    explicit NodePoolResource(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource(),
                              FaultSite chunkSite = FaultSite::Count) noexcept
        : upstream_(upstream), chunkSite_(chunkSite) {}
    ~NodePoolResource() override { release(); }
    NodePoolResource(const NodePoolResource&) = delete;
    NodePoolResource& operator=(const NodePoolResource&) = delete;

    // Gives every chunk back. Blocks handed out from them are no longer valid; blocks that
    // went to the upstream resource directly are the caller's to free as before.
    void release() noexcept;
    std::pmr::memory_resource* upstream_resource() const noexcept { return upstream_; }

    static constexpr std::size_t kGrain = alignof(std::max_align_t);
    static constexpr std::size_t kClasses = 32;
    static constexpr std::size_t kLargestBlock = kGrain * kClasses;

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct alignas(kGrain) Chunk {
        Chunk* next;
        std::size_t size;
    };
    static constexpr std::size_t kFirstChunk = 4096;
    static constexpr std::size_t kLargestChunk = 256 * 1024;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    // A block of `size` bytes cut from the current chunk, a new one taken when it is short.
    void* carve(std::size_t size);

    FreeBlock* free_[kClasses] = {};
    char* cur_ = nullptr;  // the current chunk's room not yet handed out
    char* end_ = nullptr;
    Chunk* chunks_ = nullptr;
    std::size_t nextChunk_ = kFirstChunk;
    std::pmr::memory_resource* upstream_;
    FaultSite chunkSite_;
};

}  // namespace mu
