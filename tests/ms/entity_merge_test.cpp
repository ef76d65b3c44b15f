// Merged nodes: splitting, deletions of what is no longer sent, shared geometry, the
// matrix and mesh helpers, and merged meshes that do not depend on the order members came in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "converter/ms/entity_merge.h"
#include "converter/mu/matrix.h"
#include "tests/ms/merge_fixture.h"

using namespace mergetest;

namespace {

mu::Matrix4x4 Rows(float a0, float a1, float a2, float b0, float b1, float b2, float c0, float c1, float c2) {
    mu::Matrix4x4 m;
    const float v[9] = {a0, a1, a2, b0, b1, b2, c0, c1, c2};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[std::size_t(4 * r + c)] = v[3 * r + c];
    return m;
}

TEST(MergeMatrixHelpers, DecomposableTransformAtAndAroundTheTolerance) {
    const float at = 1e-5f;
    const float under = std::nextafter(at, 0.0f);
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    struct Case {
        const char* what;
        mu::Matrix4x4 m;
        float tolerance;
        bool expected;
    } cases[] = {
        {"rotation with non-uniform scale", Rows(3 * c, 3 * s, 0, -0.5f * s, 0.5f * c, 0, 0, 0, 7), 1e-6f, true},
        {"mirror", Rows(-1, 0, 0, 0, 1, 0, 0, 0, 1), 1e-6f, true},
        {"shear just under the tolerance", Rows(1, 0, 0, under, 1, 0, 0, 0, 1), at, true},
        {"shear at the tolerance", Rows(1, 0, 0, at, 1, 0, 0, 0, 1), at, false},
        {"shear of 1e-5 at the merge tolerance", Rows(1, 0, 0, at, 1, 0, 0, 0, 1), EntityMerge::kOrthogonalTolerance, false},
        {"shear between rows 2 and 0", Rows(1, 0, 0, 0, 1, 0, 0.25f, 0, 1), 1e-6f, false},
        {"zero axis (lengths are not tested)", Rows(0, 0, 0, 0, 1, 0, 0, 0, 1), 1e-6f, true},
    };
    for (const Case& k : cases) EXPECT_EQ(IsDecomposableTransform(k.m, k.tolerance), k.expected) << k.what;
}

TEST(MergeMatrixHelpers, TransformedMeshBounds) {
    auto one = ms::Mesh::create();
    const mu::float3 p{1, 2, 3};
    one->points.assign(&p, 1);
    MeshBounds b = TransformedMeshBounds(*one, Translation(10, 0, 0));
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.max, (mu::float3{11, 2, 3}));
    EXPECT_EQ(b.min, (mu::float3{11, 2, 3}));

    // Later points widen the bounds; the homogeneous part divides.
    auto tri = Triangle("/t");
    mu::Matrix4x4 m = Rows(0, 2, 0, -2, 0, 0, 0, 0, 2);
    m[15] = 2;
    b = TransformedMeshBounds(*tri, m);
    EXPECT_TRUE(b.valid);
    EXPECT_EQ(b.min, (mu::float3{-1, 0, 0}));
    EXPECT_EQ(b.max, (mu::float3{0, 1, 0}));

    b = TransformedMeshBounds(*ms::Mesh::create(), Translation(1, 1, 1));
    EXPECT_FALSE(b.valid);
    EXPECT_EQ(b.max, (mu::float3{0, 0, 0}));
    EXPECT_EQ(b.min, (mu::float3{0, 0, 0}));
}

// Before a send, channels given per point on a mesh of as many points as corners become
// per corner, as every receiver reads a channel of that length; channels already per
// corner (marked so, or longer than the points) stay as they are.
TEST(MergeMatrixHelpers, ReorderChannelsByIndices) {
    // Two separate triangles, wound as the face walk winds them (host corners a, b, c
    // stored a, c, b): six points, six corners.
    auto m = ms::Mesh::create();
    mu::float3 pts[6];
    mu::float2 uv[6];
    mu::float3 n[6];
    for (int i = 0; i < 6; ++i) pts[i] = {float(i), 0, 0}, uv[i] = {float(i), -float(i)}, n[i] = {0, 0, float(i)};
    m->points.assign(pts, 6);
    const std::int32_t idx[6] = {0, 2, 1, 3, 5, 4}, counts[2] = {3, 3};
    m->indices.assign(idx, 6);
    m->counts.assign(counts, 2);
    m->m_uv[0].assign(uv, 6);
    m->m_uv[1].assign(uv, 6);
    m->normals.assign(n, 6);
    m->colors.assign(std::vector<mu::float4>(6, mu::float4{1, 1, 1, 1}).data(), 6);
    ASSERT_TRUE(NeedsChannelReorder(*m));
    ReorderChannelsByIndices(*m);
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(m->m_uv[0][std::size_t(c)].x, float(idx[c])) << "corner " << c << " takes its point's value";
        EXPECT_EQ(m->m_uv[1][std::size_t(c)].x, float(idx[c])) << c;
        EXPECT_EQ(m->normals[std::size_t(c)].z, float(idx[c])) << c;
    }
    EXPECT_TRUE(m->isPerCorner(m->m_uv[0]) && m->isPerCorner(m->m_uv[1]) && m->isPerCorner(m->normals) && m->isPerCorner(m->colors));
    EXPECT_FALSE(NeedsChannelReorder(*m)) << "once per corner, a channel is not reordered again";
    ReorderChannelsByIndices(*m);
    EXPECT_EQ(m->m_uv[0][1].x, 2.0f);

    // A quad: four points, six corners. A channel one per point stays; one as long as the
    // corners is reordered unless it is marked per corner.
    auto q = ms::Mesh::create();
    q->points.assign(pts, 4);
    const std::int32_t quad[6] = {0, 1, 2, 0, 2, 3};
    q->indices.assign(quad, 6);
    q->counts.assign(counts, 2);
    q->m_uv[0].assign(uv, 4);
    q->m_uv[1].assign(uv, 6);
    q->normals.assign(n, 6);
    q->setPerCorner(q->normals, true);
    ASSERT_TRUE(NeedsChannelReorder(*q));
    ReorderChannelsByIndices(*q);
    EXPECT_EQ(q->normals[3].z, 3.0f);
    EXPECT_EQ(q->m_uv[1][5].x, 3.0f);
    EXPECT_EQ(q->m_uv[0].size(), 4u);

    // An index that names no entry leaves the channel alone.
    auto bad = ms::Mesh::create();
    bad->points.assign(pts, 6);
    const std::int32_t wrong[6] = {0, 1, 2, 0, 2, 6};
    bad->indices.assign(wrong, 6);
    bad->counts.assign(counts, 2);
    bad->m_uv[0].assign(uv, 6);
    EXPECT_FALSE(NeedsChannelReorder(*bad));
    ReorderChannelsByIndices(*bad);
    EXPECT_EQ(bad->m_uv[0][1].x, 1.0f);
}

// A node "/0" with `n` members at "/0/i", each placing the shared triangle "/[Mesh]1".
void FillNode(ms::MyEntityManager& mgr, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
        mgr.addEntity(Placed("/0/" + std::to_string(i), "/[Mesh]1", Translation(float(i % 1000) * 2, float(i / 1000) * 2, 0)), false, true);
}

MergeMapping NodeMapping(std::size_t n) {
    MergeMapping m;
    m.reserve(n + 1);
    m["/0"] = "/0";
    for (std::size_t i = 0; i < n; ++i) m["/0/" + std::to_string(i)] = "/0";
    return m;
}

TEST(MergedNodes, LargeNodesSplitIntoParts) {
    struct Case {
        std::size_t members;
        std::vector<std::size_t> parts;  // members per mesh; one entry: no split
    } cases[] = {{10000, {10000}}, {10001, {8000, 2001}}, {18000, {8000, 8000, 2000}}, {17999, {8000, 9999}}};
    for (const Case& k : cases) {
        ms::MyEntityManager mgr;
        UseMapping(mgr, NodeMapping(k.members));
        mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
        FillNode(mgr, 0, k.members);
        const Sent s = Collect(mgr);
        std::vector<std::string> expected_names;
        if (k.parts.size() == 1) expected_names.push_back("/0/MergedMesh");
        else
            for (std::size_t p = 0; p < k.parts.size(); ++p) expected_names.push_back("/0/MergedMesh_p" + std::to_string(p));
        EXPECT_EQ(s.geometryPaths(), expected_names) << k.members;  // the member transforms are not sent
        for (std::size_t p = 0; p < k.parts.size(); ++p) {
            auto mesh = s.mesh(expected_names[p]);
            ASSERT_TRUE(mesh) << expected_names[p];
            EXPECT_EQ(mesh->points.size(), 3 * k.parts[p]) << expected_names[p];
            EXPECT_EQ(mesh->counts.size(), k.parts[p]) << expected_names[p];
        }
        EXPECT_TRUE(s.transforms.empty()) << k.members;
        EXPECT_TRUE(s.deleted.empty()) << k.members;
    }
}

// The merged-node deletions of one collection, in name order.
std::vector<std::string> MergedDeletions(const Sent& s) {
    std::vector<std::string> out;
    for (const std::string& d : s.deletedNames())
        if (d.find("MergedMesh") != std::string::npos) out.push_back(d);
    return out;
}

TEST(MergedNodes, ShrinkingAndEmptyingDeleteExactlyWhatIsNoLongerSent) {
    const std::vector<std::string> three{"/0/MergedMesh_p0", "/0/MergedMesh_p1", "/0/MergedMesh_p2"};
    struct Step {
        std::size_t members;
        std::vector<std::string> sent, deleted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // from 18 000 members, sent as three parts
    } cases[] = {
        {"18 000 -> 9 000", {{9000, {"/0/MergedMesh"}, three}}},
        {"18 000 -> 12 000", {{12000, {"/0/MergedMesh_p0", "/0/MergedMesh_p1"}, {"/0/MergedMesh_p2"}}}},
        {"18 000 -> 0", {{0, {}, three}}},
        {"18 000 -> 12 000 -> 9 000 -> 0",
         {{12000, {"/0/MergedMesh_p0", "/0/MergedMesh_p1"}, {"/0/MergedMesh_p2"}},
          {9000, {"/0/MergedMesh"}, {"/0/MergedMesh_p0", "/0/MergedMesh_p1"}},
          {0, {}, {"/0/MergedMesh"}}}},
    };
    for (const Case& k : cases) {
        ms::MyEntityManager mgr;
        UseMapping(mgr, NodeMapping(18000));
        mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
        FillNode(mgr, 0, 18000);
        ASSERT_EQ(Collect(mgr).geometryPaths(), three);
        mgr.clearDirtyFlags();
        std::size_t members = 18000;
        for (const Step& step : k.steps) {
            for (std::size_t i = step.members; i < members; ++i) mgr.erasePath("/0/" + std::to_string(i));
            const std::size_t erased = members - step.members;
            members = step.members;
            const Sent s = Collect(mgr);
            EXPECT_EQ(s.geometryPaths(), step.sent) << k.what << " at " << step.members;
            // The erased members themselves are on the list by their plain paths.
            EXPECT_EQ(MergedDeletions(s), step.deleted) << k.what << " at " << step.members;
            EXPECT_EQ(s.deleted.size(), erased + step.deleted.size()) << k.what << " at " << step.members;
            mgr.clearDirtyFlags();
        }
        // An empty node is deleted once, not at every update.
        mgr.RemoveMergedMember("/0", "/0/1");
        const Sent s = Collect(mgr);
        if (members == 0) {
            EXPECT_TRUE(s.deleted.empty()) << k.what;
        }
    }
}

TEST(MergedNodes, NodeSentAgainIsNoLongerDeleted) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, NodeMapping(2));
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    FillNode(mgr, 0, 1);
    Collect(mgr);
    mgr.clearDirtyFlags();
    mgr.erasePath("/0/0");
    Sent s = Collect(mgr);
    ASSERT_EQ(s.deletedNames(), (std::vector<std::string>{"/0/0", "/0/MergedMesh"}));
    // The send failed; before the next one the node gets a member again.
    FillNode(mgr, 1, 2);
    s = Collect(mgr);
    EXPECT_EQ(s.deletedNames(), (std::vector<std::string>{"/0/0"}));
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh"}));
}

TEST(MergedNodes, KeysSharingAGeometryNameShareOneMesh) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0/1", "/0/1"}, {"/0/2", "/0/2"}, {"/0/3", "/0/3"}, {"/0/1/9", "/0/1"}, {"/0/2/9", "/0/2"}, {"/0/3/9", "/0/3"}});
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    const mu::Matrix4x4 a = Translation(100, 0, 0);
    mu::Matrix4x4 b = Translation(0, 50, 0);
    b[0] = 0, b[1] = 2, b[4] = -2, b[5] = 0;  // rotated and scaled
    mu::Matrix4x4 sheared = Translation(0, 0, 30);
    sheared[4] = 0.5f;
    const std::pair<const char*, mu::Matrix4x4> keys[] = {{"/0/1", a}, {"/0/2", b}, {"/0/3", sheared}};
    for (const auto& [key, m] : keys) {
        mgr.addEntity(Placed(key, "/[Mesh]1", m), false, true);
        mgr.addEntity(Placed(std::string(key) + "/9", "/[Mesh]1", mu::MultiplyMatrices(Translation(5, 0, 0), m)), false, true);
        mgr.SetMergedNodeInfo(key, "/[D]7[M]0____", m);
    }
    const Sent s = Collect(mgr);

    auto shared = s.mesh("/[D]7[M]0____");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->visibility & ms::MyEntityManager::kVisibleBit, 0u);
    EXPECT_EQ(shared->points.size(), 6u);
    // In the key's own frame: the key's triangle at the origin, its child 5 along x.
    EXPECT_NEAR(shared->points[0].x, 0, 1e-5);
    EXPECT_NEAR(shared->points[3].x, 5, 1e-5);

    for (const char* key : {"/0/1", "/0/2"}) {
        auto t = s.transform(std::string(key) + "/MergedMesh");
        ASSERT_TRUE(t) << key;
        EXPECT_EQ(t->reference, "/[D]7[M]0____");
        EXPECT_FALSE(t->isGeometry());
    }
    EXPECT_EQ(s.transform("/0/1/MergedMesh")->position, (mu::float3{100, 0, 0}));
    EXPECT_NEAR(s.transform("/0/2/MergedMesh")->scale.x, 2, 1e-5);

    // The sheared key gets a visible copy with the shear applied and an identity placement.
    auto copy = s.mesh("/0/3/MergedMesh");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->visibility & ms::MyEntityManager::kVisibleBit, 0u);
    EXPECT_EQ(copy->local_matrix, mu::Matrix4x4::identity());
    EXPECT_NEAR(copy->points[2].x, 0.5f, 1e-5);  // (0, 1, 0) leans along x
    EXPECT_NEAR(copy->points[2].z, 30, 1e-5);
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/3/MergedMesh", "/[D]7[M]0____"}));
}

// The merged mesh is the same, bit for bit, whatever order and threads its members came in.
TEST(MergedNodes, MergedMeshDoesNotDependOnMemberOrder) {
    constexpr std::size_t n = 3000;
    auto build = [&](unsigned seed, int threads) {
        ms::MyEntityManager mgr;
        UseMapping(mgr, NodeMapping(n));
        mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (std::size_t k = std::size_t(t); k < n; k += std::size_t(threads)) FillNode(mgr, order[k], order[k] + 1);
            });
        for (auto& th : pool) th.join();
        return Collect(mgr).mesh("/0/MergedMesh");
    };
    auto a = build(1, 1), b = build(2, 4);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->points.size(), b->points.size());
    EXPECT_EQ(0, std::memcmp(a->points.cdata(), b->points.cdata(), a->points.sizeInBytes()));
    EXPECT_EQ(0, std::memcmp(a->normals.cdata(), b->normals.cdata(), a->normals.sizeInBytes()));
    ASSERT_EQ(a->indices.size(), b->indices.size());
    for (std::size_t i = 0; i < a->indices.size(); ++i) ASSERT_EQ(a->indices[i], b->indices[i]) << i;
}

// Members that join a node holding some already land among them in path order: a node
// filled in two passes (the second adding paths before, between and after the first's, and
// moving one of them or not) merges as the node filled at once.
TEST(MergedNodes, MembersJoiningAFilledNodeMergeAsIfAddedAtOnce) {
    constexpr std::size_t n = 200;
    auto list = [&](auto&& take, bool move) {
        std::vector<std::shared_ptr<ms::Entity>> out;
        for (std::size_t i = 0; i < n; ++i)
            if (take(i))
                out.push_back(Placed("/0/" + std::to_string(i), "/[Mesh]1",
                                     Translation(float(i) * 2, move && i == 4 ? 5.f : 0.f, 0)));
        return out;
    };
    const auto all = [](std::size_t) { return true; };
    for (bool move : {false, true}) {
        ms::MyEntityManager twice, once;
        for (ms::MyEntityManager* mgr : {&twice, &once}) {
            UseMapping(*mgr, NodeMapping(n));
            mgr->addEntity(Triangle("/[Mesh]1", 0, false), false, true);
        }
        twice.addEntities(list([](std::size_t i) { return i % 3 == 1; }, false), false, true);
        ASSERT_TRUE(Collect(twice).mesh("/0/MergedMesh"));
        twice.clearDirtyFlags();
        twice.addEntities(list(all, move), false, true);
        once.addEntities(list(all, move), false, true);
        auto a = Collect(twice).mesh("/0/MergedMesh"), b = Collect(once).mesh("/0/MergedMesh");
        ASSERT_TRUE(a && b) << move;
        ASSERT_EQ(a->points.size(), b->points.size()) << move;
        EXPECT_EQ(0, std::memcmp(a->points.cdata(), b->points.cdata(), a->points.sizeInBytes())) << move;
        ASSERT_EQ(a->indices.size(), b->indices.size()) << move;
        for (std::size_t i = 0; i < a->indices.size(); ++i) ASSERT_EQ(a->indices[i], b->indices[i]) << move << " " << i;
    }
}

// A member laid out per corner takes the general append; the result equals the members'
// world geometry appended one after another.
TEST(MergedNodes, MixedChannelLayoutsMergeAsAppended) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/1", "/0"}, {"/0/2", "/0"}});
    auto per_corner = Triangle("/[Mesh]2", 0, false);
    const mu::float2 uv[3] = {{7, 7}, {8, 8}, {9, 9}};
    per_corner->m_uv[1].assign(uv, 3);
    per_corner->normals.clear();
    const std::int32_t idx[6] = {0, 1, 2, 2, 1, 0}, counts[2] = {3, 3}, ids[2] = {1, 2};
    per_corner->indices.assign(idx, 6);
    per_corner->counts.assign(counts, 2);
    per_corner->material_ids.assign(ids, 2);
    mu::float2 corner_uv[6];
    for (int i = 0; i < 6; ++i) corner_uv[i] = {float(i), 1};
    per_corner->m_uv[1].assign(corner_uv, 6);
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    mgr.addEntity(per_corner, false, true);
    mgr.addEntity(Placed("/0/1", "/[Mesh]1", Translation(10, 0, 0)), false, true);
    mgr.addEntity(Placed("/0/2", "/[Mesh]2", Translation(20, 0, 0)), false, true);
    auto merged = Collect(mgr).mesh("/0/MergedMesh");
    ASSERT_TRUE(merged);

    auto expected = ms::Mesh::create();
    expected->appendGeometry(*mgr.getWorldGeometry(*Placed("/0/1", "/[Mesh]1", Translation(10, 0, 0))));
    expected->appendGeometry(*mgr.getWorldGeometry(*Placed("/0/2", "/[Mesh]2", Translation(20, 0, 0))));
    ASSERT_EQ(merged->points.size(), expected->points.size());
    for (std::size_t i = 0; i < merged->points.size(); ++i) EXPECT_EQ(merged->points[i], expected->points[i]) << i;
    ASSERT_EQ(merged->m_uv[1].size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(merged->m_uv[1][i], expected->m_uv[1][i]) << i;
    EXPECT_EQ(merged->material_ids.size(), 3u);
}

}  // namespace
