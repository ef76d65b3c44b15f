// The node pool when its upstream runs out: whichever upstream call fails, that allocation
// throws std::bad_alloc and the pool goes on handing out sound blocks and taking them back;
// what it took upstream is all given back. The merge mapping's arena is held to the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter/mu/fault_injection.h"
#include "converter/mu/node_pool_resource.h"

namespace {

// Counts its calls and throws std::bad_alloc at the one numbered `failAt` (1 is the first).
class FailingUpstream : public std::pmr::memory_resource {
public:
    explicit FailingUpstream(int failAt = 0) : failAt_(failAt) {}
    int calls = 0;
    std::size_t outstanding = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (++calls == failAt_) throw std::bad_alloc();
        void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
        outstanding += bytes;
        return p;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        outstanding -= bytes;
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    int failAt_;
};

struct Block {
    unsigned char* p;
    std::size_t size;
    std::size_t alignment;
    unsigned char mark;
};

// Sizes of a hash table's nodes and small bucket arrays, the largest pooled size among them.
constexpr std::size_t kSizes[] = {1, 24, 64, 72, 136, 200, 512, 96};
constexpr std::size_t kAlignments[] = {8, 8, 8, 16, 8, 8, 16, 8};

// Now and then one that goes past the pool: larger than its largest size, or aligned more.
bool PastThePool(int i, std::size_t& size, std::size_t& alignment) {
    if (i % 1000 == 500) return size = 1000, alignment = 8, true;
    if (i % 1000 == 999) return size = 64, alignment = 64, true;
    return false;
}

template <class Resource>
void RunFailureTable(const char* name) {
    for (int failAt = 1; failAt <= 10; ++failAt) {
        SCOPED_TRACE(std::string(name) + ", upstream call " + std::to_string(failAt) + " fails");
        FailingUpstream upstream(failAt);
        {
            Resource pool(&upstream);
            std::vector<Block> live;
            int failures = 0, madeAfterFailure = 0, freedAfterFailure = 0;
            for (int i = 0; i < 12000; ++i) {
                std::size_t size = kSizes[std::size_t(i) % std::size(kSizes)];
                std::size_t alignment = kAlignments[std::size_t(i) % std::size(kSizes)];
                PastThePool(i, size, alignment);
                const auto mark = static_cast<unsigned char>(i);
                try {
                    auto* p = static_cast<unsigned char*>(pool.allocate(size, alignment));
                    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
                    std::memset(p, mark, size);
                    live.push_back({p, size, alignment, mark});
                    madeAfterFailure += failures;
                } catch (const std::bad_alloc&) {
                    ++failures;
                }
                // Every third step an earlier block goes back, still holding what was written
                // in it: no two blocks handed out overlap.
                if (i % 3 == 2 && !live.empty()) {
                    const Block b = live[live.size() / 2];
                    live.erase(live.begin() + std::ptrdiff_t(live.size() / 2));
                    for (std::size_t j = 0; j < b.size; ++j) ASSERT_EQ(b.p[j], b.mark) << "block of " << b.size;
                    pool.deallocate(b.p, b.size, b.alignment);
                    freedAfterFailure += failures;
                }
            }
            EXPECT_EQ(failures, 1);
            EXPECT_GT(madeAfterFailure, 0);
            EXPECT_GT(freedAfterFailure, 0);
            EXPECT_GT(upstream.calls, failAt);
            for (const Block& b : live) {
                for (std::size_t j = 0; j < b.size; ++j) ASSERT_EQ(b.p[j], b.mark) << "block of " << b.size;
                pool.deallocate(b.p, b.size, b.alignment);
            }
        }
        EXPECT_EQ(upstream.outstanding, 0u);
    }
}

TEST(NodePoolResource, AFailedUpstreamCallThrowsOnceAndThePoolGoesOn) {
    RunFailureTable<mu::NodePoolResource>("node pool");
    RunFailureTable<std::pmr::monotonic_buffer_resource>("arena");
}

TEST(NodePoolResource, FreedBlocksAreTakenAgainAndLargeOnesGoBackAtOnce) {
    FailingUpstream upstream;
    mu::NodePoolResource pool(&upstream);
    void* a = pool.allocate(100, 8);
    pool.deallocate(a, 100, 8);
    EXPECT_EQ(pool.allocate(100, 8), a);
    const int calls = upstream.calls;
    const std::size_t held = upstream.outstanding;
    for (const auto& [size, alignment] : {std::pair<std::size_t, std::size_t>{4096, 8}, {64, 64}}) {
        void* big = pool.allocate(size, alignment);
        EXPECT_EQ(upstream.outstanding, held + size);
        pool.deallocate(big, size, alignment);
        EXPECT_EQ(upstream.outstanding, held);
    }
    EXPECT_EQ(upstream.calls, calls + 2);
    pool.release();
    EXPECT_EQ(upstream.outstanding, 0u);
    // Usable again after a release.
    void* b = pool.allocate(24, 8);
    pool.deallocate(b, 24, 8);
}

// The path records' tables: an insert whose node could not be had throws, the table keeps
// what it held, and later inserts work.
TEST(NodePoolResource, ATableKeepsItsEntriesWhenAChunkFails) {
    mu::NodePoolResource pool(std::pmr::new_delete_resource(), mu::FaultSite::PathRecordPool);
    std::pmr::unordered_map<std::string, int> table(&pool);
    mu::ClearInjectedAllocationFailures();
    mu::InjectAllocationFailure(mu::FaultSite::PathRecordPool, 3);
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        try {
            table.try_emplace("/model/storey/placement-" + std::to_string(i), i);
        } catch (const std::bad_alloc&) {
            ++failures;
            EXPECT_EQ(table.count("/model/storey/placement-" + std::to_string(i)), 0u);
        }
    }
    EXPECT_EQ(mu::InjectedAllocationFailuresThrown(), 1u);
    mu::ClearInjectedAllocationFailures();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(table.size(), 2999u);
    for (const auto& [path, i] : table) EXPECT_EQ(path, "/model/storey/placement-" + std::to_string(i));
}

}  // namespace
