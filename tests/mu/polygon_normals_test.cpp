#include "converter/mu/polygon_normals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "converter/mu/vertex_face_connection.h"

using mu::float3;

namespace {

struct Mesh {
    std::vector<float3> points;
    std::vector<std::int32_t> counts, indices;
};

void expectVec(const float3& v, float x, float y, float z, const char* what) {
    EXPECT_NEAR(v.x, x, 1e-5f) << what;
    EXPECT_NEAR(v.y, y, 1e-5f) << what;
    EXPECT_NEAR(v.z, z, 1e-5f) << what;
}
bool isNaN(const float3& v) { return std::isnan(v.x) && std::isnan(v.y) && std::isnan(v.z); }

mu::AlignedArray<float3> pointNormals(const Mesh& m, bool reverse) {
    mu::AlignedArray<float3> n;
    EXPECT_TRUE(mu::ComputePolygonVertexNormals(n, m.points, m.counts, m.indices, reverse));
    return n;
}
mu::AlignedArray<float3> cornerNormals(const Mesh& m, float angle, bool reverse = false) {
    mu::AlignedArray<float3> n;
    mu::ComputeCornerNormalsWithSmoothingAngle(n, m.points, m.counts, m.indices, angle, reverse);
    return n;
}

// Two triangles hinged on the edge from point 0 to point 1; the second one's far point is
// rotated by `degrees` out of the first one's plane, so their normals differ by that angle.
Mesh hinge(float degrees) {
    float a = degrees * 3.14159265f / 180.0f;
    return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -std::cos(a), std::sin(a)}}, {3, 3}, {0, 1, 2, 1, 0, 3}};
}

}  // namespace

TEST(PolygonNormals, QuadUsesItsFirstThreeCornersAndReverseFlipsThem) {
    // The fourth corner is lifted: only corners 0, 1, 2 decide the face normal.
    Mesh quad{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 5}}, {4}, {0, 1, 2, 3}};
    auto n = pointNormals(quad, false);
    ASSERT_EQ(n.size(), 4u);
    for (const float3& v : n) expectVec(v, 0, 0, 1, "per point");
    auto r = pointNormals(quad, true);
    for (const float3& v : r) expectVec(v, 0, 0, -1, "reversed");
    auto c = cornerNormals(quad, 30, true);
    ASSERT_EQ(c.size(), 4u);
    for (const float3& v : c) expectVec(v, 0, 0, -1, "per corner reversed");
}

TEST(PolygonNormals, LineBeforeTriangleAndUnusedPointsAreNaN) {
    // Points 0, 1 only on the line; point 5 on nothing. The triangle starts at corner 2.
    Mesh m{{{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {9, 9, 9}}, {2, 3}, {0, 1, 2, 3, 4}};
    auto n = pointNormals(m, false);
    ASSERT_EQ(n.size(), 6u);
    EXPECT_TRUE(isNaN(n[0]) && isNaN(n[1]) && isNaN(n[5]));
    for (int p = 2; p <= 4; ++p) expectVec(n[p], 1, 0, 0, "triangle point");
    auto c = cornerNormals(m, 45);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_TRUE(isNaN(c[0]) && isNaN(c[1]));
    for (int k = 2; k <= 4; ++k) expectVec(c[k], 1, 0, 0, "triangle corner");
}

TEST(PolygonNormals, PointNormalsWeighFacesByArea) {
    // Point 0 is shared by a big face in the xy plane and a small one in the xz plane.
    Mesh m{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, -1}}, {3, 3}, {0, 1, 2, 0, 3, 1}};
    auto n = pointNormals(m, false);
    // Sums: (0,0,16) and (0,-4,0) -> leaning towards the big face in proportion 16 : 4.
    float len = std::sqrt(16.0f * 16 + 4 * 4);
    expectVec(n[0], 0, -4 / len, 16 / len, "shared point");
}

TEST(CornerNormals, SmoothingAngleAroundARightAngle) {
    Mesh m = hinge(90);
    auto at60 = cornerNormals(m, 60);
    ASSERT_EQ(at60.size(), 6u);
    for (int k = 0; k < 3; ++k) expectVec(at60[k], 0, 0, 1, "first face at 60");
    for (int k = 3; k < 6; ++k) expectVec(at60[k], 0, 1, 0, "second face at 60");
    auto at100 = cornerNormals(m, 100);
    const float h = std::sqrt(0.5f);
    // Corners on the shared edge (points 0 and 1) average both faces; the far corners cannot.
    expectVec(at100[0], 0, h, h, "edge corner");
    expectVec(at100[1], 0, h, h, "edge corner");
    expectVec(at100[2], 0, 0, 1, "far corner");
    expectVec(at100[3], 0, h, h, "edge corner");
    expectVec(at100[4], 0, h, h, "edge corner");
    expectVec(at100[5], 0, 1, 0, "far corner");
}

TEST(CornerNormals, AngleZeroAveragesOnlyWithinTheFixedThreshold) {
    // At angle 0 the threshold is 0.999, about 2.6 degrees: a 2-degree hinge is averaged
    // (the edge corner leans half way), a 3-degree one is not; coplanar faces always are.
    struct Case {
        float hinge_degrees;
        bool averaged;
    } cases[] = {{0, true}, {2.0f, true}, {3.0f, false}};
    for (const Case& c : cases) {
        auto n = cornerNormals(hinge(c.hinge_degrees), 0);
        float lean = (c.averaged ? c.hinge_degrees / 2 : 0) * 3.14159265f / 180.0f;
        expectVec(n[0], 0, std::sin(lean), std::cos(lean), "edge corner of the first face");
        expectVec(n[2], 0, 0, 1, "far corner keeps its own face");
    }
}

TEST(VertexFaceConnection, EntriesInCornerOrderAndOffsetsOfUnusedPoints) {
    // Point 1 is used by three corners; point 2 by none.
    std::vector<float3> pts(5, float3{0, 0, 0});
    std::vector<std::int32_t> counts{3, 0, 3, 1}, indices{0, 1, 3, 1, 4, 3, 1};
    mu::VertexFaceConnection c;
    c.build(indices, counts, pts);
    ASSERT_EQ(c.point_counts.size(), 5u);
    EXPECT_EQ(std::vector<std::int32_t>(c.point_counts.begin(), c.point_counts.end()), (std::vector<std::int32_t>{1, 3, 0, 2, 1}));
    EXPECT_EQ(std::vector<std::int32_t>(c.point_offsets.begin(), c.point_offsets.end()), (std::vector<std::int32_t>{0, 1, 4, 4, 6}));
    const int first = c.point_offsets[1];
    EXPECT_EQ(c.entry_corners[first], 1);
    EXPECT_EQ(c.entry_corners[first + 1], 3);
    EXPECT_EQ(c.entry_corners[first + 2], 6);
    EXPECT_EQ(c.entry_faces[first], 0);
    EXPECT_EQ(c.entry_faces[first + 1], 2);  // the empty face 1 takes no corner
    EXPECT_EQ(c.entry_faces[first + 2], 3);
}

TEST(VertexFaceConnection, WeldGroupsIdenticalPositions) {
    std::vector<float3> pts{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}};
    std::vector<std::int32_t> counts{2, 1}, indices{2, 1, 0};
    mu::VertexFaceConnection c;
    c.rebuild(indices, counts, pts, true);
    auto v = [](const mu::AlignedArray<std::int32_t>& a) { return std::vector<std::int32_t>(a.begin(), a.end()); };
    EXPECT_EQ(v(c.weld_map), (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(v(c.weld_counts), (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_EQ(v(c.weld_offsets), (std::vector<std::int32_t>{0, 2, 3}));
    EXPECT_EQ(v(c.weld_points), (std::vector<std::int32_t>{0, 2, 1}));
    // Corners of points 0 and 2 are listed under the representative 0.
    EXPECT_EQ(v(c.point_counts), (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_EQ(c.entry_corners[0], 0);
    EXPECT_EQ(c.entry_corners[1], 2);
}

TEST(VertexFaceConnection, ParallelWeldMatchesSerialSearchOnManyPoints) {
    // Enough points for the parallel loop to use several workers; positions repeat every 37.
    std::vector<float3> pts;
    for (int i = 0; i < 5000; ++i) pts.push_back({float(i % 37), 0, 1});
    pts[100].y = NAN;  // a NaN component matches anything: x and z still decide
    mu::VertexFaceConnection c;
    c.findWeldRepresentatives(pts);
    for (int i = 0; i < 5000; ++i) {
        int expect = i < 37 ? i : i % 37;
        ASSERT_EQ(c.weld_map[i], expect) << i;
    }
}

TEST(PolygonNormals, InconsistentCountsAndIndicesAreLeftOut) {
    // Face 1 names point 7 of 4, face 2 runs past the end, a negative count is empty.
    Mesh m{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {3, -4, 3, 9}, {0, 1, 2, 0, 7, 3, 1}};
    auto n = pointNormals(m, false);
    expectVec(n[0], 0, 0, 1, "valid face");
    EXPECT_TRUE(isNaN(n[3]));
    auto c = cornerNormals(m, 30);
    ASSERT_EQ(c.size(), 7u);
    expectVec(c[1], 0, 0, 1, "valid face");
    EXPECT_TRUE(isNaN(c[4]) && isNaN(c[6]));
    mu::VertexFaceConnection conn;
    conn.build(m.indices, m.counts, m.points);
    EXPECT_EQ(conn.point_counts[3], 1);  // the in-range corner of the bad face is listed
}
