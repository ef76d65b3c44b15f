// The geometry edits refinement runs: settings matrices, mirroring, back faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "converter/ms/mesh.h"
#include "tests/ms/mesh_fixture.h"

using namespace mstest;
using ms::Mesh;

namespace {

// Does not check that the lists agree, so a test can build a face whose index names no point.
// Channels not set afterwards stay empty.
std::shared_ptr<Mesh> faceMesh(std::initializer_list<mu::float3> pts, std::initializer_list<std::int32_t> counts,
                               std::initializer_list<std::int32_t> indices) {
    auto m = Mesh::create();
    setArray(m->points, pts);
    setArray(m->counts, counts);
    setArray(m->indices, indices);
    return m;
}

// Plane normals for mirror: with distance 0, kX stands for the plane x = 0 and kY for y = 0.
const mu::float3 kX{1, 0, 0}, kY{0, 1, 0};

}  // namespace

TEST(MeshApplyTransform, MovesPointsNormalsVelocitiesOnly) {
    auto m = faceMesh({{1, 2, 3}}, {}, {});
    setArray(m->normals, {mu::float3{2, 0, 0}});
    setArray(m->velocities, {mu::float3{1, 0, 0}});
    setArray(m->tangents, {mu::float4{1, 0, 0, 1}});
    setArray(m->counts, {3});
    setArray(m->indices, {0, 0, 0});

    mu::Matrix4x4 near;
    // One element is off by 0.00009, which still counts as the identity. The normal has length 2
    // on purpose: any pass over the normals would shorten it to 1 and show up.
    near[5] = 1.00009f;
    m->applyTransform(near);
    EXPECT_EQ(m->normals.cdata()[0], (mu::float3{2, 0, 0})) << "near the identity: not even renormalised";

    mu::Matrix4x4 t;
    // Doubles and flips x, then shifts by 1. The point's x goes 1 * -2 + 1 = -1, and the
    // velocity's goes 1 * -2 = -2 because directions take no translation. The normal goes from 2
    // to -4 and is then scaled to unit length, giving -1.
    t[0] = -2.0f;
    t[12] = 1.0f;
    m->applyTransform(t);
    EXPECT_EQ(m->points.cdata()[0], (mu::float3{-1, 2, 3}));
    EXPECT_NEAR(m->normals.cdata()[0].x, -1.0f, 1e-5f);
    EXPECT_EQ(m->velocities.cdata()[0], (mu::float3{-2, 0, 0}));
    EXPECT_EQ(m->tangents.cdata()[0], (mu::float4{1, 0, 0, 1}));
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 0, 0})) << "winding is not touched";
}

TEST(MeshMirror, CopiesOffPlanePointsAndReversesTheCopiedFaces) {
    // One point on the plane x = 0: it is shared by both halves.
    auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {3}, {0, 1, 2});
    setArray(m->normals, {mu::float3{1, 0, 0}, {0, 0, 1}, {0.6f, 0.8f, 0}});                       // per point
    setArray(m->tangents, {mu::float4{1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 0, 1}});                  // per point
    setArray(m->m_uv[1], {mu::float2{0, 0}, {1, 0}, {1, 1}});                                         // per point
    setArray(m->velocities, {mu::float3{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
    setArray(m->material_ids, {4});
    m->bones.push_back(bone("/b", {0.1f, 0.2f, 0.3f}));
    auto shape = ms::BlendShapeData::create();
    auto frame = ms::BlendShapeFrameData::create();
    // Offsets from the base points, one per point. They are reflected as directions, so (1, 0, 0)
    // turns round while (0, 0, 1), parallel to the plane, stays as it is.
    setArray(frame->points, {mu::float3{1, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    shape->frames.push_back(frame);
    m->blend_shapes.push_back(shape);

    // Point 0 maps to itself, and points 1 and 2 get copies 3 and 4. The face 0, 1, 2 therefore
    // becomes 0, 3, 4, stored backwards as 4, 3, 0, since a reflection flips the winding and the
    // reversal turns the face outwards again.
    m->mirror(kX, 0.0f);
    EXPECT_EQ(toVector(m->points), (std::vector<mu::float3>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {-1, 0, 0}, {-1, 1, 0}}));
    EXPECT_EQ(toVector(m->counts), (std::vector<std::int32_t>{3, 3}));
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 4, 3, 0}));
    EXPECT_EQ(toVector(m->normals).back(), (mu::float3{-0.6f, 0.8f, 0}));
    // Three points and three corners make the channel's length ambiguous. Entry 3 holds point 1's
    // reflected tangent, which shows the per-point reading; read per corner, it would come from
    // corner 2, (0, 1, 0, 1).
    EXPECT_EQ(m->tangents.cdata()[3], (mu::float4{-1, 0, 0, -1})) << "w is kept";
    EXPECT_EQ(m->m_uv[1].cdata()[4], (mu::float2{1, 1})) << "uvs are copied, not reflected";
    EXPECT_EQ(m->velocities.cdata()[4], (mu::float3{-3, 0, 0}));
    EXPECT_EQ(toVector(m->material_ids), (std::vector<std::int32_t>{4, 4}));
    // A copied point takes its source's weight, so 0.2 and 0.3 are appended and the shared point
    // adds nothing.
    EXPECT_EQ(toVector(m->bones[0]->weights), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.2f, 0.3f}));
    EXPECT_EQ(frame->points.cdata()[4], (mu::float3{0, 0, 1}));
    EXPECT_EQ(frame->points.cdata()[3], (mu::float3{-1, 0, 0}));
}

TEST(MeshMirror, PerCornerChannelsAppendEachFaceReversed) {
    // All four points are off the plane and get copies 4 to 7. Six corners against four points
    // make the six-entry channels per corner.
    auto m = faceMesh({{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}}, {3, 3}, {0, 1, 2, 0, 2, 3});
    setArray(m->normals, {mu::float3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}});
    setArray(m->colors, {mu::float4{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5}});
    setArray(m->velocities, {mu::float3{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    m->mirror(kX, 0.0f);
    EXPECT_EQ(m->points.size(), 8u);
    // The copies of the faces are 4, 5, 6 and 4, 6, 7, each reversed within itself while the faces
    // keep their order.
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 0, 2, 3, 6, 5, 4, 7, 6, 4}));
    const auto n = toVector(m->normals);
    ASSERT_EQ(n.size(), 12u);
    // Per-corner values follow the same reversal: entry 6 comes from corner 2 and entry 8 from
    // corner 0, whose x is reflected. Color entry 9 is the second face's last corner, number 5.
    EXPECT_EQ(n[6], (mu::float3{0, 0, 1}));
    EXPECT_EQ(n[8], (mu::float3{-1, 0, 0}));
    EXPECT_EQ(m->colors.cdata()[9].x, 5.0f);
    EXPECT_EQ(m->velocities.size(), 6u) << "velocities are mirrored only when given per point";
}

TEST(MeshMirror, PointsOnThePlaneTwoPlanesAndTheFrame) {
    {
        auto m = faceMesh({{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3}, {0, 1, 2});
        m->mirror(kX, 0.0f);
        EXPECT_EQ(m->points.size(), 3u) << "no point is off the plane";
        EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 2, 1, 0})) << "a back face over the same points";
    }
    {
        auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2});
        m->mirror(kX, 0.0f);
        // The first mirror copies only (1, 0, 0), giving 4 points and 2 faces. The second finds
        // both x points and the origin on y = 0 and copies only (0, 1, 0), giving 5 points and 4
        // faces.
        m->mirror(kY, 0.0f);
        EXPECT_EQ(m->counts.size(), 4u);
        EXPECT_EQ(m->points.size(), 5u);
        // The origin lies on both planes and stays one point, a corner of all four faces.
        const auto idx = toVector(m->indices);
        // Looks for index 0 within each group of three corners, which relies on all the faces
        // being triangles.
        for (int f = 0; f < 4; ++f) EXPECT_NE(std::find(idx.begin() + 3 * f, idx.begin() + 3 * f + 3, 0), idx.begin() + 3 * f + 3);
    }
    {
        // The on-plane test sees the points before the frame moves them.
        auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2});
        m->refine_settings.flags = ms::MeshRefineFlags{.mirror_in_frame = 1};
        m->refine_settings.mirror_frame[12] = 1.0f;
        m->mirror(kX, 0.0f);
        // The frame moves x = 1 to 2, the reflection gives -2, and going back out of the frame
        // gives -3. Points 0 and 2 stay shared because they lie at x = 0 before the move; tested
        // after it they would be at x = 1 and would be copied too.
        EXPECT_EQ(toVector(m->points), (std::vector<mu::float3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-3, 0, 0}}));
    }
}

// Arrays of odd lengths are left alone. They are views of exact-size vectors, so the
// sanitizer build reports a read one element past the end.
TEST(MeshMirror, ShortChannelsAreLeftAloneWithoutOverRead) {
    // Four points and three corners, so the two normals match neither count, and the single weight
    // and three deltas fall short of one per point.
    auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 2, 0}}, {3}, {0, 1, 2});
    std::vector<mu::float3> shortNormals{{0, 0, 1}, {0, 0, 1}};
    std::vector<float> shortWeights{1.0f};
    std::vector<mu::float3> shortDeltas{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    m->normals.borrow(shortNormals.data(), shortNormals.size());
    m->bones.push_back(ms::BoneData::create());
    m->bones[0]->path = "/b";
    m->bones[0]->weights.borrow(shortWeights.data(), shortWeights.size());
    auto shape = ms::BlendShapeData::create();
    shape->frames.push_back(ms::BlendShapeFrameData::create());
    shape->frames[0]->points.borrow(shortDeltas.data(), shortDeltas.size());
    m->blend_shapes.push_back(shape);

    m->mirror(kX, 0.0f);
    // The points are mirrored despite the odd channels: three of the four are off the plane,
    // including point 3, which no face uses.
    EXPECT_EQ(m->points.size(), 7u);
    EXPECT_EQ(m->normals.size(), 2u);
    EXPECT_EQ(m->bones[0]->weights.size(), 1u);
    EXPECT_EQ(shape->frames[0]->points.size(), 3u);
    m->addBackFaces();
    EXPECT_EQ(m->normals.size(), 2u);
    // The mesh is declared before the vectors it borrows from and so is destroyed after them. The
    // borrowed arrays are let go here while their storage still exists.
    m->blend_shapes.clear();
    m->bones.clear();
    m->normals.clear();
}

TEST(MeshBackFaces, ReversedCopiesWithNegatedNormals) {
    // A triangle and a two-corner line: only the triangle gets a back face.
    auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {5, 5, 5}}, {3, 2}, {0, 1, 2, 2, 3});
    setArray(m->normals, {mu::float3{0, 0, 1}, {0, 0.6f, 0.8f}, {1, 0, 0}, {0, 1, 0}});  // per point
    setArray(m->tangents, {mu::float4{1, 0, 0, 1}, {1, 0, 0, -1}, {0, 1, 0, 1}, {0, 0, 1, 1}});
    setArray(m->m_uv[0], {mu::float2{0, 0}, {1, 0}, {1, 1}, {2, 2}});                                   // per point
    setArray(m->colors, {mu::float4{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5}});  // per corner
    setArray(m->velocities, {mu::float3{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    setArray(m->material_ids, {7, 8});
    // The back face uses the same points as the front, so normals and tangents must become per
    // corner to hold opposite values at one point. Channels with the same value on both sides can
    // stay per point.
    m->addBackFaces();
    EXPECT_EQ(toVector(m->counts), (std::vector<std::int32_t>{3, 2, 3}));
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 2, 3, 2, 1, 0}));
    EXPECT_EQ(toVector(m->material_ids), (std::vector<std::int32_t>{7, 8, 7}));
    // The first five entries are the point normals spread over corners 0, 1, 2, 2, 3. The last
    // three are those of corners 2, 1, 0, negated, matching the back face's index order.
    EXPECT_EQ(toVector(m->normals), (std::vector<mu::float3>{{0, 0, 1},
                                                             {0, 0.6f, 0.8f},
                                                             {1, 0, 0},
                                                             {1, 0, 0},
                                                             {0, 1, 0},
                                                             {-1, 0, 0},
                                                             {0, -0.6f, -0.8f},
                                                             {0, 0, -1}}));
    ASSERT_EQ(m->tangents.size(), 8u);
    EXPECT_EQ(m->tangents.cdata()[6], (mu::float4{-1, 0, 0, -1})) << "w is kept";
    EXPECT_EQ(m->m_uv[0].size(), 4u) << "per-point uvs stay shared";
    EXPECT_EQ(m->colors.size(), 8u);
    // A channel already per corner grows by the reversed corners, so entry 5 repeats corner 2.
    EXPECT_EQ(m->colors.cdata()[5], (mu::float4{3, 3, 3, 3}));
    EXPECT_EQ(m->velocities.size(), 4u);
}

TEST(MeshBackFaces, WithoutFacesOfThreeCornersOnlyNormalsBecomePerCorner) {
    // Neither face has three corners, so no face is added. The corners name points 0, 1, 2 in
    // order, so spreading the normals over them leaves the values as they were.
    auto m = faceMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {2, 1}, {0, 1, 2});
    setArray(m->normals, {mu::float3{0, 0, 1}, {0, 1, 0}, {1, 0, 0}});
    m->addBackFaces();
    EXPECT_EQ(toVector(m->counts), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(toVector(m->normals), (std::vector<mu::float3>{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));

    // Index 7 names none of the three points, and both edits then leave the mesh whole. Without
    // that check the mirror would add copies of the two points off the plane, making five.
    auto inconsistent = faceMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {3}, {0, 1, 7});
    inconsistent->addBackFaces();
    inconsistent->mirror(kX, 0.0f);
    EXPECT_EQ(toVector(inconsistent->indices), (std::vector<std::int32_t>{0, 1, 7}));
    EXPECT_EQ(inconsistent->points.size(), 3u);
}
