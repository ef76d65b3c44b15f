// The writer when memory runs out: the write fails with the allocation error (the export
// reports it) instead of passing the geometry over, and the session holds no half-written
// node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/services/writer_fixture.h"

namespace {
// Allocations of at least this many bytes fail while it is not 0.
std::atomic<std::size_t> g_failFrom{0};
}  // namespace

// Both sides use malloc and free, which the compiler cannot see as a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    const std::size_t limit = g_failFrom.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The forms that report failure by a null pointer (a library's temporary buffers) are
// replaced too, so every block is freed by the allocator that made it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    const std::size_t limit = g_failFrom.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) return nullptr;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace writer_test {
namespace {

TEST_F(WriterTest, AllocationFailureFailsTheWriteAndLeavesNoNodeOpen) {
    for (const bool faces : {false, true}) {
        SCOPED_TRACE(faces ? "faces" : "submeshes");
        auto scene = NewScene(true);
        scene->entities.push_back(SubmeshMesh("/small", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {{0, 3, 0}}));
        // 60 000 triangles: each batch array is far beyond the limit below.
        std::vector<mu::float3> pts;
        std::vector<std::int32_t> idx, counts;
        for (int i = 0; i < 60000; ++i) {
            pts.insert(pts.end(), {{float(i), 0, 0}, {float(i), 1, 0}, {float(i), 0, 1}});
            idx.insert(idx.end(), {3 * i, 3 * i + 1, 3 * i + 2});
            counts.push_back(3);
        }
        scene->entities.push_back(faces ? FaceMesh("/big", pts, counts, idx, {})
                                        : SubmeshMesh("/big", pts, idx, {{0, 90000, 0}, {90000, 90000, 1}}));
        pts = {};
        idx = {};
        counts = {};

        OrvexSession s = 0;
        g_failFrom = 1 << 20;
        EXPECT_THROW(WriteSceneToPluginSession(s, scene, false), std::bad_alloc);
        g_failFrom = 0;
        const auto snapshot = orvex_plugin::InspectSession(s);
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_FALSE(snapshot->openNode.has_value());
        EXPECT_NE(snapshot->scene.findNode("/small"), nullptr);
        EXPECT_EQ(snapshot->scene.findNode("/big"), nullptr);
        DestroySession(s);
    }
}

}  // namespace
}  // namespace writer_test
