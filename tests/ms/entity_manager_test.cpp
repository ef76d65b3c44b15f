// Change tracking of entities: orders, dirty and geometry-dirty marks, bare transforms for
// moved meshes, stale records and deletions, records without an entity, changes that keep
// the same word sum, and the checksum tasks (waiting, destruction, bounded threads, adds
// from a parallel loop).
#include "converter/ms/entity_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter/ms/change_digest.h"
#include "converter/ms/mesh.h"
#include "converter/ms/transform.h"
#include "converter/mu/parallel.h"
#include "tests/ms/mesh_fixture.h"

#if defined(__SANITIZE_THREAD__)
#define ORVEX_UNDER_TSAN 1
#else
#define ORVEX_UNDER_TSAN 0
#endif

namespace {

using mstest::setArray;

// What a subclass reaches: the record map, the deleted list and the task wait.
class ProbeManager : public ms::EntityManager {
public:
    const ms::EntityManagerRecord* record(const std::string& path) {
        waitAllRecords();
        auto it = records_.find(path);
        return it == records_.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return records_.size(); }
};

std::shared_ptr<ms::Transform> transform(const std::string& path, float x = 0, std::int32_t host_id = -1) {
    auto t = ms::Transform::create();
    t->path = path;
    t->hostId = host_id;
    t->setIdentity();
    t->position = {x, 0, 0};
    return t;
}

// A grid of n points with one triangle per three points; distinct values per seed.
std::shared_ptr<ms::Mesh> mesh(const std::string& path, std::size_t n = 3, float seed = 0) {
    auto m = ms::Mesh::create();
    m->path = path;
    m->setIdentity();
    m->points.resizeDiscard(n);
    for (std::size_t i = 0; i < n; ++i) m->points.data()[i] = {float(i) + seed, float(i % 7), seed};
    const std::size_t faces = n / 3;
    m->counts.resizeDiscard(faces);
    m->indices.resizeDiscard(faces * 3);
    for (std::size_t f = 0; f < faces; ++f) {
        m->counts.data()[f] = 3;
        for (int k = 0; k < 3; ++k) m->indices.data()[3 * f + k] = std::int32_t(3 * f + k);
    }
    return m;
}

std::vector<std::string> paths(const std::vector<std::shared_ptr<ms::Transform>>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t->path);
    return out;
}

std::size_t threadCount() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(EntityManager, OrdersFollowFirstRegistrationAndSurviveClear) {
    ProbeManager em;
    auto c = transform("/c"), a = transform("/a"), b = transform("/b");
    em.add(c);
    em.add(a);
    em.add(b);
    EXPECT_EQ(c->order, 1);
    EXPECT_EQ(a->order, 2);
    EXPECT_EQ(b->order, 3);
    // Path order, all dirty, the entities themselves.
    auto dirty = em.getDirtyTransforms();
    EXPECT_EQ(paths(dirty), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(dirty[0].get(), a.get());

    em.clearDirtyFlags();
    for (auto& e : {c, a, b}) em.add(e);
    EXPECT_TRUE(em.getDirtyTransforms().empty());
    // Re-adding a fresh but equal object is no change either; it keeps its order.
    auto a2 = transform("/a");
    em.add(a2);
    EXPECT_EQ(a2->order, 2);
    EXPECT_TRUE(em.getDirtyTransforms().empty());

    em.clear();
    EXPECT_EQ(em.size(), 0u);
    auto d = transform("/d");
    em.add(d);
    EXPECT_EQ(d->order, 4);
}

TEST(EntityManager, AlwaysMarkDirtyMarksTransformDirtyAndMeshGeometryDirtyOnly) {
    ProbeManager em;
    auto t = transform("/t");
    auto m = mesh("/m");
    em.add(t);
    em.add(m);
    em.clearDirtyFlags();
    em.setAlwaysMarkDirty(true);
    em.add(t);
    em.add(m);
    EXPECT_TRUE(em.record("/t")->dirty);
    EXPECT_FALSE(em.record("/t")->geometry_dirty);
    EXPECT_FALSE(em.record("/m")->dirty);
    EXPECT_TRUE(em.record("/m")->geometry_dirty);
    EXPECT_EQ(paths(em.getDirtyTransforms()), (std::vector<std::string>{"/t"}));
}

TEST(EntityManager, MovedMeshComesBackAsBarePooledTransform) {
    ProbeManager em;
    auto moved = mesh("/moved", 30, 1);
    auto reshaped = mesh("/reshaped", 30, 2);
    moved->hostId = 17;
    moved->reference = "/def";
    em.add(moved);
    em.add(reshaped);
    EXPECT_TRUE(em.record("/moved")->geometry_dirty);
    EXPECT_TRUE(em.getDirtyTransforms().empty());  // new meshes go as geometry
    em.clearDirtyFlags();

    moved->position = {5, 6, 7};
    reshaped->points.data()[0].x += 1;
    em.add(moved);
    em.add(reshaped);
    auto dirty = em.getDirtyTransforms();
    ASSERT_EQ(dirty.size(), 1u);
    const ms::Transform& t = *dirty[0];
    EXPECT_NE(static_cast<const void*>(&t), static_cast<const void*>(moved.get()));
    EXPECT_EQ(t.getType(), ms::Entity::Type::Transform);
    EXPECT_EQ(t.path, "/moved");
    EXPECT_EQ(t.hostId, 17);
    EXPECT_EQ(t.reference, "/def");
    EXPECT_EQ(t.order, moved->order);
    EXPECT_EQ(t.position, (mu::float3{5, 6, 7}));
    EXPECT_EQ(t.rotation, moved->rotation);
    EXPECT_FALSE(em.record("/moved")->geometry_dirty);
    EXPECT_TRUE(em.record("/reshaped")->geometry_dirty);
    EXPECT_FALSE(em.record("/reshaped")->dirty);
}

TEST(EntityManager, StalePathsAreDeletedWithHostIdAndReaddingCancels) {
    ProbeManager em;
    em.add(transform("/keep", 0, 1));
    em.add(transform("/gone", 0, 42));
    em.add(mesh("/gone_mesh"));
    em.clearDirtyFlags();

    em.add(transform("/keep", 0, 1));
    em.touch("/gone_mesh");  // used this pass without a new object
    em.touch("/never");      // no record: nothing happens
    EXPECT_EQ(em.size(), 3u);
    em.eraseStaleRecords();
    EXPECT_EQ(em.getDeleted(), (std::vector<ms::NamedId>{{"/gone", 42}}));
    EXPECT_EQ(em.record("/gone"), nullptr);
    EXPECT_NE(em.record("/gone_mesh"), nullptr);

    auto back = transform("/gone", 0, 42);
    em.add(back);
    EXPECT_TRUE(em.getDeleted().empty());
    EXPECT_EQ(back->order, 4);  // a new, higher order
    EXPECT_TRUE(em.record("/gone")->dirty);
}

TEST(EntityManager, RecordWithoutEntityIsSkippedAndDeletedByPath) {
    ProbeManager em;
    em.add(transform("/a"));
    em.findOrCreateRecord("/forced").dirty = true;  // as the mesh cache forces a path
    EXPECT_EQ(paths(em.getDirtyTransforms()), (std::vector<std::string>{"/a"}));
    em.clearDirtyFlags();
    em.add(transform("/a"));
    em.eraseStaleRecords();
    EXPECT_EQ(em.getDeleted(), (std::vector<ms::NamedId>{{"/forced", -1}}));

    // A forced record that an add then fills counts as new.
    em.clearDirtyFlags();
    em.findOrCreateRecord("/late").dirty = true;
    auto late = transform("/late");
    em.add(late);
    EXPECT_EQ(late->order, 2);
    EXPECT_TRUE(em.record("/late")->dirty);
}

// Each change keeps the entity's word-sum checksum (checked, so the trap is real) and
// must still be sent.
TEST(EntityManager, ChangesWithTheSameWordSumAreDetected) {
    const float s = std::sqrt(0.5f), c = std::sqrt(0.5f) + 0.25f;
    {
        ProbeManager em;
        auto t = transform("/rot");
        t->rotation = {0, 0, s, c};
        em.add(t);
        const std::uint64_t before = t->checksumTransform();
        em.clearDirtyFlags();
        t->rotation = {0, s, 0, c};
        ASSERT_EQ(t->checksumTransform(), before);
        em.add(t);
        EXPECT_TRUE(em.record("/rot")->dirty) << "rotation (0,0,s,c) -> (0,s,0,c)";
    }
    {
        ProbeManager em;
        auto m = mstest::triangle();
        m->path = "/faces";
        setArray(m->points, {mu::float3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
        setArray(m->counts, {3, 3});
        setArray(m->indices, {0, 1, 2, 1, 3, 2});
        setArray(m->material_ids, {3, 4});
        em.add(m);
        em.getDirtyTransforms();
        const std::uint64_t before = m->checksumGeometry();
        em.clearDirtyFlags();
        setArray(m->material_ids, {4, 3});
        ASSERT_EQ(m->checksumGeometry(), before);
        em.add(m);
        EXPECT_TRUE(em.record("/faces")->geometry_dirty) << "two faces swap material ids";
    }
    {
        // A mesh that only moved by a same-sum rotation is sent as a transform.
        ProbeManager em;
        auto m = mesh("/turned");
        m->rotation = {0, 0, s, c};
        em.add(m);
        em.clearDirtyFlags();
        m->rotation = {0, s, 0, c};
        em.add(m);
        EXPECT_EQ(paths(em.getDirtyTransforms()), (std::vector<std::string>{"/turned"}));
    }
}

// Arrays of many megabytes (a large mesh's points) are digested in blocks on every core:
// the digest still follows where each word stands, including across a block's edge, and
// the same bytes always give the same digest.
TEST(EntityManager, LargeArraysDigestByPlaceAcrossBlocks) {
    std::vector<std::uint32_t> words(5u << 20);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::uint32_t(i * 2654435761u);
    auto digest = [&] {
        ms::Digest64 d;
        d.add(words.data(), words.size() * sizeof(std::uint32_t));
        return d.value();
    };
    const std::uint64_t before = digest();
    EXPECT_EQ(digest(), before);
    for (const auto& [a, b] : std::vector<std::pair<std::size_t, std::size_t>>{{0, words.size() - 1}, {65535, 65536}, {3, 4}}) {
        std::swap(words[a], words[b]);
        EXPECT_NE(digest(), before) << "words " << a << " and " << b << " swapped";
        std::swap(words[a], words[b]);
    }
    words[1u << 20] ^= 1;
    EXPECT_NE(digest(), before) << "one bit";
}

TEST(EntityManager, ClearDirtyFlagsWaitsForPendingChecksums) {
    // A changed big mesh keeps its task busy; clearing right after the add must not let
    // the task mark the record again afterwards.
    ProbeManager em;
    auto m = mesh("/big", 600000, 1);
    em.add(m);
    em.clearDirtyFlags();
    for (int round = 0; round < 3; ++round) {
        m->points.data()[0].x += 1;
        em.add(m);
        em.clearDirtyFlags();
        const auto* r = em.record("/big");
        EXPECT_FALSE(r->geometry_dirty) << round;
        EXPECT_FALSE(r->dirty) << round;
        EXPECT_EQ(r->geometry_checksum, m->checksumGeometry()) << round;
    }
}

TEST(EntityManagerTasks, DestroyingWhileChecksumsRunIsClean) {
    std::vector<std::shared_ptr<ms::Mesh>> meshes;
    for (int i = 0; i < 40; ++i) meshes.push_back(mesh("/m" + std::to_string(i), 60000, float(i)));
    for (int round = 0; round < 3; ++round) {
        auto em = std::make_unique<ms::EntityManager>();
        for (auto& m : meshes) em->add(m);
        if (round == 1) {
            em->clearDirtyFlags();
            for (auto& m : meshes) em->add(m);  // existing-record tasks
        }
        if (round == 2) {
            em->eraseStaleRecords();  // nothing stale: all updated
            em->clear();              // waits, then erases
        }
        em.reset();  // tasks may still be running here
    }
    // Only the test's references remain: the tasks let go of theirs.
    for (auto& m : meshes) EXPECT_EQ(m.use_count(), 1);
}

TEST(EntityManagerTasks, TenThousandGeometryAddsKeepThreadCountBounded) {
    // The shared pool starts its workers on first use; after that, adds start no thread
    // at all. The slack covers helper threads a sanitizer runtime starts on its own.
    ASSERT_LE(ms::TaskPool::shared().threadCount(), 16u);
    const std::size_t before = threadCount();
    const std::size_t bound = before + 2;
    ProbeManager em;
    std::size_t most = before;
    std::vector<std::shared_ptr<ms::Mesh>> meshes;
    for (int i = 0; i < 10000; ++i) {
        auto m = mesh("/n" + std::to_string(i), 300, float(i));
        em.add(m);
        meshes.push_back(m);
        if (i % 50 == 0) most = std::max(most, threadCount());
    }
    most = std::max(most, threadCount());
    EXPECT_LE(most, bound);
    em.getDirtyTransforms();  // waits for every task
    for (int i : {0, 4999, 9999}) {
        const auto* r = em.record("/n" + std::to_string(i));
        EXPECT_EQ(r->geometry_checksum, meshes[std::size_t(i)]->checksumGeometry());
        EXPECT_EQ(r->order, i + 1);
    }
}

TEST(EntityManagerTasks, AddsFromParallelLoopDoNotDeadlock) {
    // As the mesh cache does: parallel conversion tasks add under one lock of the
    // caller's, often the same path twice, so an add waits for a task that is queued
    // behind the others.
    ProbeManager em;
    std::mutex cache_lock;
    std::vector<std::shared_ptr<ms::Mesh>> meshes;
    for (int i = 0; i < 64; ++i) meshes.push_back(mesh("/p" + std::to_string(i), 3000, float(i)));
    auto body = [&](int i) {
        auto& m = meshes[std::size_t(i) % meshes.size()];
        std::lock_guard<std::mutex> lock(cache_lock);
        em.add(m);
    };
#if ORVEX_UNDER_TSAN
    // libtbb is not instrumented, so ThreadSanitizer takes its own hand-offs for races;
    // plain threads stand in for the loop's workers there.
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < 2000; i += 8) body(i);
        });
    for (auto& t : workers) t.join();
#else
    mu::ParallelFor(2000, [&](std::size_t i) { body(int(i)); });
#endif
    em.getDirtyTransforms();
    EXPECT_EQ(em.size(), meshes.size());
    for (auto& m : meshes) EXPECT_EQ(em.record(m->path)->geometry_checksum, m->checksumGeometry());
}

}  // namespace
