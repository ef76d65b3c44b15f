#include "converter/mu/node_pool_resource.h"

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free blocks and the chunks' room not yet handed out are poisoned, so that a use after
// free of a node is reported as it would be without the pool.
#define NODE_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define NODE_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define NODE_POOL_POISON(p, n) ((void)(p), (void)(n))
#define NODE_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace mu {

void* NodePoolResource::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes > kLargestBlock || alignment > kGrain) return upstream_->allocate(bytes, alignment);
    const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / kGrain;
    if (FreeBlock* b = free_[c]) {
        NODE_POOL_UNPOISON(b, (c + 1) * kGrain);
        free_[c] = b->next;
        return b;
    }
    return carve((c + 1) * kGrain);
}

void NodePoolResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    if (bytes > kLargestBlock || alignment > kGrain) return upstream_->deallocate(p, bytes, alignment);
    const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / kGrain;
    auto* b = static_cast<FreeBlock*>(p);
    b->next = free_[c];
    free_[c] = b;
    NODE_POOL_POISON(b, (c + 1) * kGrain);
}

void* NodePoolResource::carve(std::size_t size) {
    if (std::size_t(end_ - cur_) < size) {
        const std::size_t chunkSize = std::max(nextChunk_, sizeof(Chunk) + size);
        // Everything that can fail comes before the resource is changed: a chunk that could
        // not be had leaves the free lists, the current chunk and the chunk list as they were.
        if (chunkSite_ != FaultSite::Count) FaultPoint(chunkSite_);
        auto* chunk = static_cast<Chunk*>(upstream_->allocate(chunkSize, alignof(Chunk)));
        chunk->next = chunks_;
        chunk->size = chunkSize;
        chunks_ = chunk;
        nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
        // The old chunk's last room (less than one block of the size asked for, a whole
        // number of grains) is kept as one free block of its size.
        if (const std::size_t rest = std::size_t(end_ - cur_); rest >= kGrain) {
            const std::size_t c = std::min(rest / kGrain, kClasses) - 1;
            auto* b = reinterpret_cast<FreeBlock*>(cur_);
            NODE_POOL_UNPOISON(b, sizeof(FreeBlock));
            b->next = free_[c];
            free_[c] = b;
            NODE_POOL_POISON(b, (c + 1) * kGrain);
        }
        cur_ = reinterpret_cast<char*>(chunk) + sizeof(Chunk);
        end_ = reinterpret_cast<char*>(chunk) + chunkSize;
        NODE_POOL_POISON(cur_, std::size_t(end_ - cur_));
    }
    void* p = cur_;
    cur_ += size;
    NODE_POOL_UNPOISON(p, size);
    return p;
}

void NodePoolResource::release() noexcept {
    while (Chunk* chunk = chunks_) {
        chunks_ = chunk->next;
        const std::size_t size = chunk->size;
        NODE_POOL_UNPOISON(chunk, size);
        upstream_->deallocate(chunk, size, alignof(Chunk));
    }
    std::fill(std::begin(free_), std::end(free_), nullptr);
    cur_ = end_ = nullptr;
    nextChunk_ = kFirstChunk;
}

}  // namespace mu
