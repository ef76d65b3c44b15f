/*
 * Checks how MeshRefiner turns polygon faces into vertices, index lists, splits under a vertex
 * limit and submeshes by material. A caller fills the public input fields and registers channels,
 * then runs buildSplits, triangulate and buildSubmeshes in that order; the results stay in the
 * refiner's arrays and in the channel arrays the caller passed in. Refined wraps this for small
 * meshes with hand-worked results. The last part generates random meshes, refines each with the
 * parallel threshold at both extremes through RefineAll, and compares the two outcomes byte for
 * byte.
 */
#include "converter/mu/mesh_refiner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

using mu::float2;
using mu::float3;
using mu::float4;
using mu::MeshRefiner;

namespace {

using Ints = std::vector<std::int32_t>;

// Copies any array type into a std::vector, so results can be compared with a literal list and
// printed on failure.
template <class A>
Ints ints(const A& a) {
    return Ints(a.begin(), a.end());
}

struct RefinerMesh {
    std::vector<float3> points;
    Ints counts, indices;
};

// Runs the three passes with at most one registered channel (per-corner normals).
struct Refined {
    MeshRefiner r;
    mu::AlignedArray<float3> normal_values;
    mu::AlignedArray<std::int32_t> normal_corners;

    // The order matters: inputs come first, a channel must be registered before buildSplits
    // because that pass fills it, and submeshes are built from the faces the earlier passes
    // produced. With no ids given, the faces get material 0.
    Refined(const RefinerMesh& m, const std::vector<float3>* corner_normals = nullptr, int limit = 0, const Ints& ids = {},
        bool packed = false, bool reverse = false) {
        r.vertex_limit = limit;
        r.counts = m.counts;
        r.indices = m.indices;
        r.points = m.points;
        r.refreshConnection();
        if (corner_normals) r.addExpandedAttribute(corner_normals->data(), corner_normals->size(), normal_values, normal_corners);
        r.buildSplits();
        r.triangulate(reverse);
        r.buildSubmeshes(ids, packed);
    }
    // Submesh record k's indices.
    Ints submesh(std::size_t k) const {
        // The offset counts from the start of submesh_indices, which all records share, while the
        // indices themselves count from the first vertex of the record's split.
        const auto& rec = r.submesh_records[k];
        return Ints(r.submesh_indices.begin() + rec.index_offset, r.submesh_indices.begin() + rec.index_offset + rec.index_count);
    }
    // Each submesh record's material id and index count, in record order.
    std::pair<Ints, Ints> materialsAndIndexCounts() const {
        Ints materials, index_counts;
        for (const auto& rec : r.submesh_records) {
            materials.push_back(rec.material_id);
            index_counts.push_back(rec.index_count);
        }
        return {materials, index_counts};
    }
};

RefinerMesh cube() {
    RefinerMesh m;
    // The bits of i are the x, y and z coordinates, so point 5 is (1, 0, 1).
    for (int i = 0; i < 8; ++i) m.points.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    m.counts = Ints(6, 4);
    m.indices = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
    return m;
}

// n separate triangles, or n triangles sharing point 0 when fan is set.
RefinerMesh triangles(int n, bool fan) {
    // Point 0 exists in both layouts. Separate triangles leave it unused and start at point 1, so
    // n of them need 3n + 1 points, while a fan needs 2n + 1.
    RefinerMesh m;
    m.points.push_back({0, 0, 0});
    for (int t = 0; t < n; ++t) {
        // Read before this triangle adds its points, so base is the index of the first one added.
        int base = int(m.points.size());
        if (!fan) m.points.push_back({float(t), 0, 1});
        m.points.push_back({float(t), 1, 0});
        m.points.push_back({float(t), 1, 1});
        m.counts.push_back(3);
        if (fan)
            m.indices.insert(m.indices.end(), {0, base, base + 1});
        else
            m.indices.insert(m.indices.end(), {base, base + 1, base + 2});
    }
    return m;
}

}  // namespace

TEST(MeshRefiner, CubeVerticesFollowTheCornerValues) {
    RefinerMesh m = cube();
    std::vector<float3> distinct, per_point;
    for (std::size_t k = 0; k < m.indices.size(); ++k) {
        // Each corner gets a value of its own, so no two corners can share a vertex; per_point
        // gives equal values to corners on the same point, so they all can.
        distinct.push_back({float(k), 0, 0});
        per_point.push_back(m.points[m.indices[k]]);
    }
    Refined a(m, &distinct);
    EXPECT_EQ(a.r.vertex_positions.size(), 24u);
    // Six quads of two triangles each, with three indices per triangle.
    EXPECT_EQ(a.r.triangle_indices.size(), 36u);
    ASSERT_EQ(a.r.splits.size(), 1u);
    ASSERT_EQ(a.r.submesh_records.size(), 1u);
    EXPECT_EQ(a.r.submesh_records[0].index_count, 36);
    ASSERT_EQ(a.normal_values.size(), 24u);
    for (std::size_t v = 0; v < 24; ++v) {
        // Each vertex took its corner's value and position.
        std::int32_t k = a.normal_corners[v];
        // normal_corners leads from a vertex back to the source corner it was made from, which
        // gives both its value and its point.
        EXPECT_EQ(a.normal_values[v], distinct[k]);
        EXPECT_EQ(a.r.vertex_positions[v], m.points[m.indices[k]]);
        EXPECT_EQ(a.r.vertex_points[v], m.indices[k]);
    }
    Refined b(m, &per_point);
    EXPECT_EQ(b.r.vertex_positions.size(), 8u);
    EXPECT_EQ(b.normal_corners.size(), 8u);
}

TEST(MeshRefiner, AlternatingValuesCompareWithTheLatestVertexOnly) {
    // Point 0 is used by three triangles whose corner values read A, B, A.
    RefinerMesh m = triangles(3, true);
    std::vector<float3> vals(9, float3{0, 0, 1});
    // Corners 0, 3 and 6 lie on point 0, so this makes the middle one differ from the other two.
    vals[3] = {1, 0, 0};
    Refined run(m, &vals);
    // Point 0 gets three vertices and the six outer points one each. Corner 6 is compared with the
    // vertex made for corner 3, differs from it, and does not go back to the equal vertex of
    // corner 0.
    EXPECT_EQ(run.r.vertex_positions.size(), 3u + 6u);
    EXPECT_EQ(run.r.corner_vertices[0], 0);
    EXPECT_NE(run.r.corner_vertices[6], run.r.corner_vertices[0]);
}

TEST(MeshRefiner, NaNValuesMatchAnything) {
    RefinerMesh m = triangles(2, true);
    std::vector<float3> vals(6, float3{0, 0, 1});
    // Corner 3 is on point 0, whose vertex came from corner 0.
    vals[3] = {NAN, 0, 1};
    Refined run(m, &vals);
    // The NaN corner joins the existing vertex, leaving one for point 0 and four for the outer
    // points. A test by plain equality would give 6.
    EXPECT_EQ(run.r.vertex_positions.size(), 5u);
}

TEST(MeshRefiner, VertexLimitCutsSplits) {
    struct Case {
        int triangles, limit;
        bool fan;
        // One entry for each expected split, in order, so the length also fixes the number of
        // splits.
        Ints vertex_counts;
    } cases[] = {
        {3, 6, false, {6, 3}},   // 3 + 3 <= 6 fits, 6 + 3 > 6 opens a new split
        {3, 6, true, {5, 3}},    // the shared point gets a vertex again in the new split
        {1, 2, false, {0, 3}},   // a face larger than the limit: an empty split first
        {4, 0, true, {9}},       // no limit
        {4, -1, true, {9}},
    };
    for (const Case& c : cases) {
        Refined run(triangles(c.triangles, c.fan), nullptr, c.limit);
        Ints got;
        for (const auto& s : run.r.splits) got.push_back(s.vertex_count);
        EXPECT_EQ(got, c.vertex_counts) << c.triangles << " triangles, limit " << c.limit;
    }
    // Limit 6 with a fan: the second split's indices start again at 0.
    Refined run(triangles(3, true), nullptr, 6);
    ASSERT_EQ(run.r.submesh_records.size(), 2u);
    EXPECT_EQ(run.submesh(0), (Ints{0, 1, 2, 0, 3, 4}));
    // Relative to the second split, whose vertices start at 5; as positions in vertex_positions
    // these are 5, 6 and 7.
    EXPECT_EQ(run.submesh(1), (Ints{0, 1, 2}));
    EXPECT_EQ(run.r.submesh_records[1].split_index, 1);
    // The first split took two triangles: 5 vertices, as point 0 is shared, then 1 submesh, 2
    // faces and 6 corners. The second split starts right after each of these.
    EXPECT_EQ(run.r.splits[1].vertex_offset, 5);
    EXPECT_EQ(run.r.splits[1].submesh_offset, 1);
    EXPECT_EQ(run.r.splits[1].face_offset, 2);
    EXPECT_EQ(run.r.splits[1].corner_offset, 6);
}

TEST(MeshRefiner, SmallLimitsKeepEverySplitSelfContained) {
    // A 12 x 12 grid of quads with per-point values, cut under several small limits: every
    // split stays within the limit, indexes only its own vertices, and reproduces the
    // source triangles' positions; no vertex is shared across a split boundary.
    RefinerMesh m;
    // Points per side, one more than the quads per side; the point at (x, y) has index y * n + x.
    const int n = 13;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) m.points.push_back({float(x), float(y), float(x * y)});
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            int p = y * n + x;
            m.counts.push_back(4);
            m.indices.insert(m.indices.end(), {p, p + 1, p + n + 1, p + n});
        }
    std::vector<float3> vals;
    for (std::int32_t i : m.indices) vals.push_back(m.points[i]);
    // A limit of 4 is the smallest that can hold a whole quad. With per-point values neighbouring
    // quads may share vertices, so larger limits fit more faces into a split.
    for (int limit : {4, 5, 7, 16, 100}) {
        Refined run(m, &vals, limit);
        // Runs on across the records, so the check also requires that the splits keep the source
        // order of the faces.
        std::size_t tri = 0;
        for (const auto& rec : run.r.submesh_records) {
            const auto& s = run.r.splits[rec.split_index];
            EXPECT_LE(s.vertex_count, limit);
            for (std::int32_t i : run.submesh(&rec - run.r.submesh_records.begin())) {
                ASSERT_GE(i, 0);
                ASSERT_LT(i, s.vertex_count);
                // Triangle entry 'tri' came from quad tri / 6 in fan order.
                std::size_t q = tri / 6, j = tri % 6;
                // Entry 9 gives q = 1 and j = 3, so fan[3] = 0 selects corner 4 of the mesh, the
                // first corner of quad 1.
                static const int fan[6] = {0, 1, 2, 0, 2, 3};
                EXPECT_EQ(run.r.vertex_positions[s.vertex_offset + i], m.points[m.indices[q * 4 + fan[j]]]) << limit;
                ++tri;
            }
        }
        // 144 quads with 6 entries each: no triangle was lost or emitted twice at a split
        // boundary.
        EXPECT_EQ(tri, 144u * 6);
    }
}

TEST(MeshRefiner, NoFacesGiveOneEmptySplit) {
    Refined run(RefinerMesh{{{0, 0, 0}}, {}, {}});
    // There is a split even without faces, so code that reads splits[0] needs no special case.
    ASSERT_EQ(run.r.splits.size(), 1u);
    const auto& s = run.r.splits[0];
    EXPECT_EQ(s.vertex_count + s.corner_count + s.face_count + s.triangle_index_count + s.line_index_count + s.point_index_count, 0);
    EXPECT_TRUE(run.r.submesh_records.empty());
    EXPECT_TRUE(run.r.submesh_indices.empty());
}

TEST(MeshRefiner, SubmeshesByMaterialInFirstAppearanceOrder) {
    RefinerMesh m = triangles(3, false);
    Refined run(m, nullptr, 0, {5, 3, 5});
    ASSERT_EQ(run.r.submesh_records.size(), 2u);
    EXPECT_EQ(run.r.submesh_records[0].material_id, 5);
    // Faces 0 and 2 share id 5 and are joined in face order. Nothing is shared between the
    // triangles, so face 2 owns vertices 6 to 8.
    EXPECT_EQ(run.submesh(0), (Ints{0, 1, 2, 6, 7, 8}));
    EXPECT_EQ(run.r.submesh_records[1].material_id, 3);
    EXPECT_EQ(run.submesh(1), (Ints{3, 4, 5}));
    EXPECT_EQ(run.r.submesh_records[1].submesh_in_split, 1);
    EXPECT_EQ(run.r.submesh_records[1].index_offset, 6);
}

TEST(MeshRefiner, PackedAndNegativeIds) {
    struct Case {
        Ints ids;
        // Packed ids are grouped by the upper 16 bits, and the submesh takes the lower 16 bits of
        // the last id in the group. Otherwise the whole id is the key, and a negative id counts as
        // 0.
        bool packed;
        Ints materials, index_counts;
    } cases[] = {
        {{(2 << 16) | 5, (2 << 16) | 6, 1}, true, {6, 1}, {6, 3}},  // key 2 keeps the last id's lower half
        {{(2 << 16) | 5, (2 << 16) | 6, 1}, false, {(2 << 16) | 5, (2 << 16) | 6, 1}, {3, 3, 3}},
        {{-7, 0, 4}, false, {0, 4}, {6, 3}},
        {{-7, 0, 4}, true, {4}, {9}},  // 4 >> 16 is key 0 as well; the last id names it
    };
    for (const Case& c : cases) {
        Refined run(triangles(3, false), nullptr, 0, c.ids, c.packed);
        const auto [materials, index_counts] = run.materialsAndIndexCounts();
        EXPECT_EQ(materials, c.materials);
        EXPECT_EQ(index_counts, c.index_counts);
    }
}

TEST(MeshRefiner, ReverseFans) {
    RefinerMesh quad{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 2}}, {5}, {0, 1, 2, 3, 4}};
    // The single face has five corners and becomes 5 - 2 = 3 triangles around its first corner.
    EXPECT_EQ(ints(Refined(quad).r.triangle_indices), (Ints{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    // Reversing swaps the last two indices of each triangle and keeps corner 0 in front, so 0, 1,
    // 2 becomes 0, 2, 1.
    EXPECT_EQ(ints(Refined(quad, nullptr, 0, {}, false, true).r.triangle_indices), (Ints{0, 2, 1, 0, 3, 2, 0, 4, 3}));
}

TEST(MeshRefiner, LinesAndPointsFollowTheTrianglesOfTheirSplit) {
    // Faces: empty, triangle, line, point, triangle.
    RefinerMesh m{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {0, 3, 2, 1, 3}, {0, 1, 2, 3, 0, 3, 2, 1, 0}};
    // Both triangles have id 8, so the number of records is the same with and without ids. The
    // empty face's id 1 must not show up.
    for (bool with_ids : {false, true}) {
        Refined run(m, nullptr, 0, with_ids ? Ints{1, 8, 2, 2, 8} : Ints{});
        ASSERT_EQ(run.r.submesh_records.size(), 3u);
        Ints topo, mats;
        for (const auto& rec : run.r.submesh_records) {
            topo.push_back(rec.topology);
            mats.push_back(rec.material_id);
        }
        // The topology number is the corner count less one: 2 for triangles, 1 for lines, 0 for
        // points.
        EXPECT_EQ(topo, (Ints{2, 1, 0}));
        // Lines and points are not grouped by material: their faces have id 2, yet the records say
        // 0.
        EXPECT_EQ(mats, (Ints{with_ids ? 8 : 0, 0, 0}));
        EXPECT_EQ(run.submesh(0), (Ints{0, 1, 2, 2, 1, 0}));
        EXPECT_EQ(run.submesh(1), (Ints{3, 0}));
        EXPECT_EQ(run.submesh(2), (Ints{3}));
        // The empty face is dropped, so positions in face_counts no longer match those in the
        // source counts.
        EXPECT_EQ(run.r.face_counts.size(), 4u);
    }
    // Kinds that are not emitted are skipped and keep no vertex.
    MeshRefiner r;
    // Set before buildSplits, because that pass already decides which faces are kept and which
    // points get a vertex.
    r.emit_lines = r.emit_points = false;
    r.counts = m.counts;
    r.indices = m.indices;
    r.points = m.points;
    r.buildSplits();
    r.triangulate(false);
    Ints ids{1, 8, 2, 2, 9};
    r.buildSubmeshes(ids, false);
    // Point 3 is used only by the line and the point face, so it gets no vertex once both are
    // skipped.
    EXPECT_EQ(r.vertex_positions.size(), 3u);
    ASSERT_EQ(r.submesh_records.size(), 2u);
    EXPECT_EQ(r.submesh_records[0].material_id, 8);
    // The last face keeps its own id 9, although three of the faces before it were dropped.
    EXPECT_EQ(r.submesh_records[1].material_id, 9);
}

TEST(MeshRefiner, MaterialIdsStayOnTheirFaces) {
    // The id vectors are exactly sized heap blocks, so ASan sees any read past them.
    struct Case {
        // Ids are looked up by the face's position in the source counts, not among the faces kept.
        // In the last case the second triangle is source face 3, past the three ids, so it gets 0.
        Ints counts, ids, materials, index_counts;
    } cases[] = {
        {{0, 3, 3}, {9, 5, 3}, {5, 3}, {3, 3}},  // a zero-corner face first keeps its own id
        {{3, 0, 3}, {5, 9, 3}, {5, 3}, {3, 3}},
        {{3, 3, 3}, {4}, {4, 0}, {3, 6}},  // a short array: missing ids are 0
        {{3, 0, 0, 3}, {7, 1, 2}, {7, 0}, {3, 3}},
    };
    for (const Case& c : cases) {
        // Only the triangles need points and indices. The zero-corner faces put in by the next
        // line consume no index, so counts and indices still agree.
        RefinerMesh m = triangles(int(std::count(c.counts.begin(), c.counts.end(), 3)), false);
        m.counts = c.counts;
        Refined run(m, nullptr, 0, c.ids);
        const auto [materials, index_counts] = run.materialsAndIndexCounts();
        EXPECT_EQ(materials, c.materials);
        EXPECT_EQ(index_counts, c.index_counts);
    }
}

TEST(MeshRefiner, ChannelsAreResetAndBounded) {
    RefinerMesh m = triangles(2, false);
    std::vector<float2> uv(6, float2{0.5f, 0.5f});
    mu::AlignedArray<float2> values;
    mu::AlignedArray<std::int32_t> corners;
    values.push_back({9, 9});
    corners.push_back(77);  // left over from an earlier use: prepare must forget it too
    MeshRefiner r;
    r.counts = m.counts;
    r.indices = m.indices;
    r.points = m.points;
    // Only 4 source values for 6 corners: the rest read as zero, not past the block.
    r.addExpandedAttribute(uv.data(), 4, values, corners);
    r.buildSplits();
    // Six and not seven: the entry left in the array from before is gone.
    ASSERT_EQ(values.size(), 6u);
    ASSERT_EQ(corners.size(), 6u);
    EXPECT_EQ(corners[0], 0);
    // Vertex 5 comes from corner 5, beyond the 4 values announced, although uv itself holds 0.5
    // there.
    EXPECT_EQ(values[5], (float2{0, 0}));

    MeshRefiner full;
    for (int i = 0; i < MeshRefiner::kMaxAttributes; ++i) full.addExpandedAttribute(uv.data(), uv.size(), values, corners);
    // The table is full, so one more registration is refused with an exception.
    EXPECT_THROW(full.addExpandedAttribute(uv.data(), uv.size(), values, corners), std::length_error);
}

TEST(MeshRefiner, InconsistentFacesAreNotTaken) {
    // Face 1 names a point that does not exist; face 2 runs past the end of the indices.
    RefinerMesh m{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3, 3, 4}, {0, 1, 2, 0, 1, 3, 2, 1}};
    // The mesh has points 0 to 2, but face 1 names 3. Faces 0 and 1 use six of the eight indices,
    // which leaves two for the four corners of face 2.
    Refined run(m);
    EXPECT_EQ(run.r.face_counts.size(), 1u);
    EXPECT_EQ(ints(run.r.submesh_indices), (Ints{0, 1, 2}));
}

namespace {

// A mesh with three channels and material ids, refined on one thread or on every core.
struct ChanneledMesh {
    RefinerMesh mesh;
    std::vector<float3> normals;
    std::vector<float2> uv;
    std::vector<float4> colors;
    Ints material_ids;
    bool packed = false, reverse = false;
    bool emit_points = true, emit_lines = true;
    int limit = 0;
};

// The refiner fills the channel arrays long after they are registered, so they must stay at the
// same address until the passes are done. Holding both in one object keeps their lifetimes
// together; do not copy or move it between registration and the last pass.
struct Outcome {
    MeshRefiner r;
    mu::AlignedArray<float3> normals;
    mu::AlignedArray<float2> uv;
    mu::AlignedArray<float4> colors;
    mu::AlignedArray<std::int32_t> normal_corners, uv_corners, color_corners;
};

void RefineAll(const ChanneledMesh& m, bool every_core, Outcome& o) {
    MeshRefiner& r = o.r;
    // A threshold of 0 sends even the smallest mesh down the parallel path, and the largest size_t
    // keeps each test mesh on the serial one.
    r.parallel_from_corners = every_core ? 0 : std::numeric_limits<std::size_t>::max();
    r.vertex_limit = m.limit;
    r.emit_points = m.emit_points;
    r.emit_lines = m.emit_lines;
    r.counts = m.mesh.counts;
    r.indices = m.mesh.indices;
    r.points = m.mesh.points;
    // MakeMesh fills the three channels to the same length, so testing one is enough; when they
    // are empty the refiner runs with no channel registered.
    if (!m.normals.empty()) {
        r.addExpandedAttribute(m.normals.data(), m.normals.size(), o.normals, o.normal_corners);
        r.addExpandedAttribute(m.uv.data(), m.uv.size(), o.uv, o.uv_corners);
        r.addExpandedAttribute(m.colors.data(), m.colors.size(), o.colors, o.color_corners);
    }
    r.buildSplits();
    r.triangulate(m.reverse);
    r.buildSubmeshes(m.material_ids, m.packed);
}

template <class T>
bool SameBytes(const mu::AlignedArray<T>& a, const mu::AlignedArray<T>& b) {
    // Comparing bytes lets a NaN equal itself, which a comparison by value would not. The empty
    // check comes first because memcmp must not be given a null pointer, even for zero bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Every array the passes fill, bit for bit; submesh records without their write cursors.
void ExpectSameResults(const Outcome& a, const Outcome& b) {
    EXPECT_TRUE(SameBytes(a.r.point_vertex, b.r.point_vertex));
    EXPECT_TRUE(SameBytes(a.r.vertex_points, b.r.vertex_points));
    EXPECT_TRUE(SameBytes(a.r.face_counts, b.r.face_counts));
    EXPECT_TRUE(SameBytes(a.r.face_sources, b.r.face_sources));
    EXPECT_TRUE(SameBytes(a.r.corner_vertices, b.r.corner_vertices));
    EXPECT_TRUE(SameBytes(a.r.triangle_indices, b.r.triangle_indices));
    EXPECT_TRUE(SameBytes(a.r.line_indices, b.r.line_indices));
    EXPECT_TRUE(SameBytes(a.r.point_indices, b.r.point_indices));
    EXPECT_TRUE(SameBytes(a.r.submesh_indices, b.r.submesh_indices));
    EXPECT_TRUE(SameBytes(a.r.vertex_positions, b.r.vertex_positions));
    EXPECT_TRUE(SameBytes(a.r.splits, b.r.splits));
    EXPECT_TRUE(SameBytes(a.normals, b.normals));
    EXPECT_TRUE(SameBytes(a.uv, b.uv));
    EXPECT_TRUE(SameBytes(a.colors, b.colors));
    EXPECT_TRUE(SameBytes(a.normal_corners, b.normal_corners));
    EXPECT_TRUE(SameBytes(a.uv_corners, b.uv_corners));
    EXPECT_TRUE(SameBytes(a.color_corners, b.color_corners));
    // Stops here when the counts differ, since the loop indexes both lists by the size of the
    // first.
    ASSERT_EQ(a.r.submesh_records.size(), b.r.submesh_records.size());
    for (std::size_t k = 0; k < a.r.submesh_records.size(); ++k) {
        auto x = a.r.submesh_records[k], y = b.r.submesh_records[k];
        // The cursors are addresses in each outcome's own memory and so differ between equal
        // results. Only the copies x and y are changed.
        x.write_cursor = y.write_cursor = nullptr;
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "submesh " << k;
    }
}

// OnePoint puts each in-range corner on point 0, so all faces compete for the vertices of a single
// point. NoFaces leaves counts and indices empty.
enum class Shape { Random, OnePoint, NoFaces };

struct Variant {
    const char* name;
    Shape shape;
    int points, faces;
    int values;              // distinct values per channel (few make corners share vertices); 0: no channels
    double bad_corner_rate;  // corners naming no point
    int missing_indices;     // the last faces run past the end of the indices
    int short_channels;      // values missing at the end of every channel
    int limit;
    bool emit_points, emit_lines, with_ids, packed, reverse;
};

ChanneledMesh MakeMesh(const Variant& v, unsigned seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and n must be above zero. The remainder is taken directly because the
    // output of mt19937 is fixed by the standard while that of the library distributions is not,
    // so a seed names the same mesh everywhere.
    auto uniform = [&](int n) { return int(rng() % unsigned(n)); };
    // Must not be called when v.values is 0, which would divide by zero; the channel loop below
    // checks for that.
    auto value = [&] {
        // Now and then a NaN component, which matches anything.
        const int k = uniform(v.values);
        return uniform(50) == 0 ? std::numeric_limits<float>::quiet_NaN() : float(k);
    };
    ChanneledMesh m;
    for (int p = 0; p < v.points; ++p) m.mesh.points.push_back({float(p), float(p % 7), -float(p)});
    for (int f = 0; f < v.faces && v.shape != Shape::NoFaces; ++f) {
        const int n = uniform(8) - 1;  // -1 to 6 corners: negative counts, empty faces, points, lines, polygons
        m.mesh.counts.push_back(n);
        // A count of -1 or 0 adds no index, so the faces after it stay aligned with their own
        // corners.
        for (int k = 0; k < n; ++k) {
            int p = v.shape == Shape::OnePoint ? 0 : uniform(v.points);
            // A rate of 0.01 hits 100 out of 10000 draws. Bad corners fall on both sides of the
            // valid range, from -3 to -1 or from points to points + 2.
            if (rng() % 10000 < unsigned(v.bad_corner_rate * 10000)) p = uniform(2) ? -1 - uniform(3) : v.points + uniform(3);
            m.mesh.indices.push_back(p);
        }
        // About a quarter of the faces have a negative id. The others have 0 to 2 in the upper
        // half and 0 to 4 in the lower, so several ids share a packed key.
        if (v.with_ids) m.material_ids.push_back(uniform(4) == 0 ? -1 : (uniform(3) << 16) | uniform(5));
    }
    if (v.with_ids) m.material_ids.resize(m.material_ids.size() * 3 / 4);  // the last faces have none
    // The min keeps the unsigned subtraction from wrapping when there are fewer indices than
    // should be removed.
    m.mesh.indices.resize(m.mesh.indices.size() - std::min<std::size_t>(m.mesh.indices.size(), std::size_t(v.missing_indices)));
    const std::size_t channel = m.mesh.indices.size() - std::min<std::size_t>(m.mesh.indices.size(), std::size_t(v.short_channels));
    // With v.values at 0 all three channels stay empty, which is how a variant asks for none.
    for (std::size_t k = 0; k < channel && v.values > 0; ++k) {
        m.normals.push_back({value(), 0, 1});
        m.uv.push_back({value(), value()});
        m.colors.push_back({1, value(), 0, 1});
    }
    m.packed = v.packed;
    m.reverse = v.reverse;
    m.emit_points = v.emit_points;
    m.emit_lines = v.emit_lines;
    m.limit = v.limit;
    return m;
}

}  // namespace

// The passes on every core give what the serial passes give, array for array.
TEST(MeshRefiner, EveryCoreMatchesTheSerialPasses) {
    // At most 3000 faces with 6 corners each give 18000 corners, so the limit of 1 << 20 is set
    // but cannot cut, while 500 does. Both are needed to cover a limit that is present with and
    // without an effect.
    const Variant variants[] = {
        {"shared points", Shape::Random, 400, 3000, 2, 0.0, 0, 0, 0, true, true, true, false, false},
        {"distinct values", Shape::Random, 400, 3000, 1000, 0.0, 0, 0, 0, true, true, true, true, true},
        {"out-of-range corners", Shape::Random, 300, 3000, 3, 0.01, 0, 0, 0, true, true, true, false, false},
        {"indices end early", Shape::Random, 300, 3000, 2, 0.0, 7, 0, 0, true, true, false, false, true},
        {"short channels", Shape::Random, 300, 3000, 2, 0.0, 0, 500, 0, true, true, true, true, false},
        {"no points or lines", Shape::Random, 300, 3000, 2, 0.0, 0, 0, 0, false, false, true, false, false},
        {"no channels", Shape::Random, 400, 3000, 0, 0.01, 3, 0, 0, true, true, true, false, false},
        {"no channels, every corner taken", Shape::Random, 400, 3000, 0, 0.0, 0, 0, 0, true, true, true, false, false},
        {"one point", Shape::OnePoint, 1, 500, 3, 0.0, 0, 0, 0, true, true, true, false, false},
        {"no faces", Shape::NoFaces, 50, 0, 2, 0.0, 0, 0, 0, true, true, true, false, false},
        {"no faces, no channels", Shape::NoFaces, 50, 0, 0, 0.0, 0, 0, 0, true, true, true, false, false},
        {"limit above the corners", Shape::Random, 300, 3000, 2, 0.0, 0, 0, 1 << 20, true, true, true, false, false},
        {"limit that cuts", Shape::Random, 300, 3000, 2, 0.0, 0, 0, 500, true, true, true, true, false},
    };
    for (const Variant& v : variants) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(v.name) + ", seed " + std::to_string(seed));
            const ChanneledMesh m = MakeMesh(v, seed);
            // Each run gets a fresh Outcome, so nothing left by the serial passes can hide an
            // array the parallel passes fail to fill.
            Outcome serial, every_core;
            RefineAll(m, false, serial);
            RefineAll(m, true, every_core);
            ExpectSameResults(serial, every_core);
        }
    }
}
