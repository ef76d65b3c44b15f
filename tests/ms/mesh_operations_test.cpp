// Transforming, appending, flag derivation, diff/strip/merge/lerp and hashes of meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "converter/ms/mesh.h"
#include "tests/ms/mesh_fixture.h"

using namespace mstest;
using ms::Mesh;

namespace {

// 4 points, 2 triangles (6 corners).
std::shared_ptr<Mesh> twoTriangles() {
    auto m = Mesh::create();
    setArray(m->points, {mu::float3{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    setArray(m->counts, {3, 3});
    setArray(m->indices, {0, 1, 2, 0, 2, 3});
    return m;
}

// 4 points and one triangle.
std::shared_ptr<Mesh> triangleOf4() {
    // The fourth point is used by no face, so 3 values mean per corner and 4 mean per point; with
    // triangle() a length of 3 would fit both.
    auto m = Mesh::create();
    setArray(m->points, {mu::float3{5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {9, 9, 9}});
    setArray(m->counts, {3});
    setArray(m->indices, {0, 1, 2});
    return m;
}

mu::float3 n3(float v) { return {v, v, v}; }
mu::float2 n2(float v) { return {v, v}; }

}  // namespace

// ---- appendGeometry -------------------------------------------------------------------

TEST(MeshAppend, ChannelLayoutsFollowTheCaseTable) {
    // a and b are builders, not meshes, because appendGeometry changes its target: each row gets
    // fresh ones. check sees a after b has been appended.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Mesh>()> a, b;
        std::function<void(const Mesh&)> check;
    };
    const Case cases[] = {
        {"missing + per point: zeros for the first mesh's points", twoTriangles,
         [] {
             auto b = triangle();
             // Three values fit both the points and the corners of triangle(). They are taken as
             // per point, so the first mesh gets 4 zeros and not 6.
             setArray(b->normals, {n3(1), n3(2), n3(3)});
             return b;
         },
         [](const Mesh& m) {
             EXPECT_EQ(m.points.size(), 7u);
             EXPECT_EQ(toVector(m.counts), (std::vector<std::int32_t>{3, 3, 3}));
             EXPECT_EQ(toVector(m.indices), (std::vector<std::int32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
             EXPECT_EQ(toVector(m.normals), (std::vector<mu::float3>{n3(0), n3(0), n3(0), n3(0), n3(1), n3(2), n3(3)}));
         }},
        {"missing + per corner: zeros for the first mesh's corners", twoTriangles,
         [] {
             auto b = triangleOf4();
             // Three values match the 3 corners and not the 4 points, so the gap in front is one
             // zero for each of the first mesh's 6 corners.
             setArray(b->m_uv[2], {n2(1), n2(2), n2(3)});
             return b;
         },
         [](const Mesh& m) {
             EXPECT_EQ(toVector(m.m_uv[2]), (std::vector<mu::float2>{n2(0), n2(0), n2(0), n2(0), n2(0), n2(0), n2(1), n2(2), n2(3)}));
         }},
        {"per point + per corner: first mesh expanded to its corners",
         [] {
             auto a = twoTriangles();
             setArray(a->normals, {n3(10), n3(11), n3(12), n3(13)});
             return a;
         },
         [] {
             auto b = triangleOf4();
             setArray(b->normals, {n3(1), n3(2), n3(3)});
             return b;
         },
         [](const Mesh& m) {
             // The first six are 10 to 13 looked up through indices 0, 1, 2, 0, 2, 3. Without this
             // expansion the joined array would have 4 + 3 values, fitting neither the 8 points
             // nor the 9 corners.
             EXPECT_EQ(toVector(m.normals), (std::vector<mu::float3>{n3(10), n3(11), n3(12), n3(10), n3(12), n3(13), n3(1),
                                                                    n3(2), n3(3)}));
         }},
        {"per point and per corner alike + per corner: appended unchanged",
         [] {
             auto a = triangle();
             // Length 3 fits points and corners here. The other mesh's 6 values are per corner
             // only, so this side can be read as per corner too; with indices 0, 1, 2 both
             // readings give the same values.
             setArray(a->m_uv[0], {n2(1), n2(2), n2(3)});
             return a;
         },
         [] {
             auto b = twoTriangles();
             setArray(b->m_uv[0], {n2(4), n2(5), n2(6), n2(7), n2(8), n2(9)});
             return b;
         },
         [](const Mesh& m) {
             EXPECT_EQ(toVector(m.m_uv[0]),
                       (std::vector<mu::float2>{n2(1), n2(2), n2(3), n2(4), n2(5), n2(6), n2(7), n2(8), n2(9)}));
         }},
        {"per point + missing: zeros for the other's points",
         [] {
             auto a = triangle();
             setArray(a->m_uv[0], {n2(1), n2(2), n2(3)});
             return a;
         },
         twoTriangles,
         [](const Mesh& m) {
             // The first mesh's 3 values are read as per point when the other has none: 4 zeros
             // for its points, not 6 for its corners.
             EXPECT_EQ(toVector(m.m_uv[0]), (std::vector<mu::float2>{n2(1), n2(2), n2(3), n2(0), n2(0), n2(0), n2(0)}));
         }},
        {"per corner + per point: the other's expanded to its corners",
         [] {
             auto a = twoTriangles();
             setArray(a->colors, {mu::float4{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5}, {6, 6, 6, 6}});
             return a;
         },
         [] {
             auto b = triangleOf4();
             // Reversed indices make the expansion visible: the appended corners take colors 2, 1,
             // 0, so slot 6 holds 9s and slot 8 holds 7s. The fourth color sits on the unused
             // point and disappears.
             setArray(b->indices, {2, 1, 0});
             setArray(b->colors, {mu::float4{7, 7, 7, 7}, {8, 8, 8, 8}, {9, 9, 9, 9}, {0, 0, 0, 0}});
             return b;
         },
         [](const Mesh& m) {
             ASSERT_EQ(m.colors.size(), 9u);
             EXPECT_EQ(m.colors.cdata()[6], (mu::float4{9, 9, 9, 9}));
             EXPECT_EQ(m.colors.cdata()[8], (mu::float4{7, 7, 7, 7}));
         }},
        {"a length that fits nothing: left alone",
         [] {
             auto a = twoTriangles();
             // Two values fit neither 4 points nor 6 corners, so nothing can be lined up: the
             // array stays as it is and the other mesh's normals are not added.
             setArray(a->normals, {n3(1), n3(2)});
             return a;
         },
         [] {
             auto b = triangle();
             setArray(b->normals, {n3(3), n3(4), n3(5)});
             return b;
         },
         [](const Mesh& m) { EXPECT_EQ(toVector(m.normals), (std::vector<mu::float3>{n3(1), n3(2)})); }},
        {"per point + per corner with an index past the points: left alone",
         [] {
             auto a = twoTriangles();
             // Expanding would look up normal 99 of 4, so the channel must keep its 4 values
             // instead of being read out of range.
             setArray(a->indices, {0, 1, 2, 0, 2, 99});
             setArray(a->normals, {n3(10), n3(11), n3(12), n3(13)});
             return a;
         },
         [] {
             auto b = triangleOf4();
             setArray(b->normals, {n3(1), n3(2), n3(3)});
             return b;
         },
         [](const Mesh& m) { EXPECT_EQ(m.normals.size(), 4u); }},
        {"material ids only on the first mesh: zeros for the appended faces",
         [] {
             auto a = twoTriangles();
             setArray(a->material_ids, {5, 6});
             return a;
         },
         triangle, [](const Mesh& m) { EXPECT_EQ(toVector(m.material_ids), (std::vector<std::int32_t>{5, 6, 0})); }},
        {"material ids only on the other: zeros for the first mesh's faces", twoTriangles,
         [] {
             auto b = triangle();
             setArray(b->material_ids, {9});
             return b;
         },
         [](const Mesh& m) { EXPECT_EQ(toVector(m.material_ids), (std::vector<std::int32_t>{0, 0, 9})); }},
        {"material ids on both, first list too long: cut to its faces",
         [] {
             auto a = twoTriangles();
             // The surplus third id has to go before appending, or the appended face, number 2,
             // would get id 3 and not 9.
             setArray(a->material_ids, {1, 2, 3});
             return a;
         },
         [] {
             auto b = triangle();
             setArray(b->material_ids, {9});
             return b;
         },
         [](const Mesh& m) { EXPECT_EQ(toVector(m.material_ids), (std::vector<std::int32_t>{1, 2, 9})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = c.a();
        auto b = c.b();
        // An append drops the skinning whatever the channels look like, so the rows start with a
        // root path and one bone and must end with neither.
        a->root_bone_path = "/bones";
        a->bones.push_back(bone("/bones/x", {1}));
        a->appendGeometry(*b);
        c.check(*a);
        EXPECT_TRUE(a->bones.empty());
        EXPECT_TRUE(a->root_bone_path.empty());
    }
}

TEST(MeshAppend, AppendingAMeshToItselfDoublesIt) {
    auto m = twoTriangles();
    setArray(m->normals, {n3(1), n3(2), n3(3), n3(4)});
    // Source and target are the same arrays here, so sizes and values must be taken before the
    // target grows. The second half's indices are shifted by 4, the point count before the append,
    // not by 8.
    m->appendGeometry(*m);
    EXPECT_EQ(m->points.size(), 8u);
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    EXPECT_EQ(m->normals.cdata()[7], n3(4));
}

// ---- TransformMeshGeometry ------------------------------------------------------------

namespace {

// A triangle and a quad over 4 points: 7 corners, so per-corner channels differ in
// length from per-point ones.
std::shared_ptr<Mesh> triangleAndQuad() {
    auto m = Mesh::create();
    setArray(m->points, {mu::float3{1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}});
    setArray(m->counts, {3, 4});
    setArray(m->indices, {0, 1, 2, 0, 1, 2, 3});
    setArray(m->m_uv[0], {n2(0), n2(1), n2(2), n2(3), n2(4), n2(5), n2(6)});
    setArray(m->normals, {mu::float3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}});
    setArray(m->tangents, {mu::float4{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5},
                           {6, 6, 6, 6}});
    setArray(m->colors, {mu::float4{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}});  // per point
    setArray(m->velocities, {mu::float3{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    return m;
}

mu::Matrix4x4 scaling(float x, float y, float z) {
    // A new matrix is the identity, so only the diagonal needs setting; element 15 stays 1.
    mu::Matrix4x4 m;
    m[0] = x;
    m[5] = y;
    m[10] = z;
    return m;
}

}  // namespace

TEST(MeshTransform, MirroringReversesWindingWithEveryCornerValue) {
    auto m = triangleAndQuad();
    ms::TransformMeshGeometry(m, scaling(-1, 1, 1));
    // A negative determinant turns faces inside out, so corners are reversed within each face:
    // corners 0 to 2 for the triangle, 3 to 6 for the quad. The 7 corners are not reversed as one
    // run.
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{2, 1, 0, 3, 2, 1, 0}));
    // Each corner keeps its values: the uv and tangent that sat on a corner go with it.
    EXPECT_EQ(toVector(m->m_uv[0]), (std::vector<mu::float2>{n2(2), n2(1), n2(0), n2(6), n2(5), n2(4), n2(3)}));
    EXPECT_EQ(m->tangents.cdata()[0], (mu::float4{2, 2, 2, 2})) << "reordered, not transformed";
    // Normals are both moved and transformed. Corner 0 now has the old corner 2's (0, 0, 1), which
    // an x mirror leaves alone; corner 2 has the old corner 0's (1, 0, 0), turned to (-1, 0, 0).
    EXPECT_NEAR(m->normals.cdata()[0].z, 1.0f, 1e-5f);
    EXPECT_NEAR(m->normals.cdata()[2].x, -1.0f, 1e-5f);
    EXPECT_EQ(m->normals.cdata()[2].y, 0.0f);
    // Per-point channels belong to points and keep their order.
    EXPECT_EQ(m->colors.cdata()[1], (mu::float4{1, 1, 1, 1}));
    EXPECT_EQ(m->points.cdata()[1], (mu::float3{-2, 0, 0}));
    EXPECT_EQ(m->velocities.cdata()[0], (mu::float3{-1, 0, 0}));
}

TEST(MeshTransform, HomogeneousDivisionAndIdentity) {
    {
        mu::Matrix4x4 t;
        t[12] = 2.0f;
        // Dividing by element 15 makes this a scale of 0.5 and a shift of 1. The determinant stays
        // positive, so the winding is kept.
        t[15] = 2.0f;
        auto m = triangleAndQuad();
        ms::TransformMeshGeometry(m, t);
        EXPECT_EQ(m->points.cdata()[1], (mu::float3{2, 0, 0})) << "halved: (2,0,0) * 0.5 + (1,0,0)";
        EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 3}));
    }
    {
        mu::Matrix4x4 t = scaling(2, 2, 2);
        // Dividing by 0 would give infinities. The matrix is used as it stands, so (2, 1, 0)
        // doubles to (4, 2, 0).
        t[15] = 0.0f;
        auto m = triangleAndQuad();
        ms::TransformMeshGeometry(m, t);
        EXPECT_EQ(m->points.cdata()[2], (mu::float3{4, 2, 0})) << "an m15 of 0 is not divided by";
    }
    {
        // Within 1e-4 of the identity: nothing changes, borrowed views stay views and
        // unnormalised normals keep their length.
        auto src = triangleAndQuad();
        // These are not of unit length, so a transform that did run would show by normalising
        // them.
        setArray(src->normals, {n3(2), n3(2), n3(2), n3(2), n3(2), n3(2), n3(2)});
        auto m = std::dynamic_pointer_cast<Mesh>(src->clone(false));
        mu::Matrix4x4 t;
        t[0] = 1.00005f;
        t[12] = -0.00005f;
        ms::TransformMeshGeometry(m, t);
        EXPECT_TRUE(m->points.isBorrowing());
        EXPECT_EQ(m->points.cdata(), src->points.cdata());
        EXPECT_EQ(m->normals.cdata()[0], n3(2));
        // Now the arrays are written, so the transform must first give m copies of its own;
        // writing through the views would change src.
        t[0] = -1.0f;  // a mirror is no longer near the identity
        ms::TransformMeshGeometry(m, t);
        EXPECT_FALSE(m->points.isBorrowing());
        EXPECT_EQ(src->points.cdata()[0], (mu::float3{1, 0, 0})) << "the view's source is never written";
    }
}

// A placement flattened along an axis, down to a point, or scaled past what a float's square
// holds: every normal stays finite and of unit length; one the matrix turns edge-on keeps
// the direction it had, the others follow the matrix as before.
TEST(MeshTransform, FlatteningMatricesLeaveNoNormalWithoutDirection) {
    mu::Matrix4x4 turnedFlat;  // a quarter turn about z, then z flattened
    // Vectors are rows: x goes to (m[0], m[1], m[2]) = (0, 1, 0), y to (-1, 0, 0) and z to zero. A
    // z normal has no image to normalise and keeps (0, 0, 1).
    turnedFlat.m[0] = 0, turnedFlat.m[1] = 1, turnedFlat.m[4] = -1, turnedFlat.m[5] = 0, turnedFlat.m[10] = 0;
    const struct {
        const char* what;
        mu::Matrix4x4 m;
        std::vector<mu::float3> normals;  // of triangleAndQuad's (x, y, z, x, y, z, y)
    } cases[] = {
        {"z flattened", scaling(1, 1, 0), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"turned, z flattened", turnedFlat,
         {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {-1, 0, 0}}},
        {"a point", scaling(0, 0, 0), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"scaled by 1e-30", scaling(1e-30f, 1e-30f, 1e-30f),
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"scaled by 1e20", scaling(1e20f, 1e20f, 1e20f),
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}}},
    };
    // The last two rows are uniform scales, which change no direction. A length taken from float
    // squares would fail on them: 1e-30 squared underflows to 0, and 1e20 squared exceeds the
    // float range of about 3.4e38.
    for (const auto& c : cases) {
        auto m = triangleAndQuad();
        ms::TransformMeshGeometry(m, c.m);
        ASSERT_EQ(m->normals.size(), c.normals.size());
        for (size_t i = 0; i < c.normals.size(); ++i) {
            const mu::float3 n = m->normals.cdata()[i];
            // A NaN fails EXPECT_NEAR as well, so this also checks that the result is finite.
            EXPECT_NEAR(n.x, c.normals[i].x, 1e-3f) << c.what << ", normal " << i;
            EXPECT_NEAR(n.y, c.normals[i].y, 1e-3f) << c.what << ", normal " << i;
            EXPECT_NEAR(n.z, c.normals[i].z, 1e-3f) << c.what << ", normal " << i;
        }
    }
}

TEST(MeshTransform, CountsThatDisagreeWithIndicesReverseOnlyWholeFaces) {
    auto m = triangleAndQuad();
    m->counts[1] = 9;  // runs past the 7 corners
    ms::TransformMeshGeometry(m, scaling(1, -1, 1));
    // The triangle's 3 corners fit and are reversed. The second face would need corners 3 to 11 of
    // 7, so from there on indices and uvs keep their order.
    EXPECT_EQ(toVector(m->indices), (std::vector<std::int32_t>{2, 1, 0, 0, 1, 2, 3}));
    EXPECT_EQ(m->m_uv[0].cdata()[3], n2(3));
}

// ---- flags, diff, strip, merge, lerp ------------------------------------------------

TEST(MeshFlags, UpdateDataFlagsSetsPresenceBits) {
    struct Case {
        const char* what;
        std::function<void(Mesh&)> fill;
        std::uint32_t flags;
    };
    // The whole flag word is compared, so a row also proves that no other bit is set. A new mesh
    // has factor 1 and sets nothing. A NaN factor or bound must count as absent although NaN != 1
    // is true, so the presence tests have to be ones that fail on NaN.
    const Case cases[] = {
        {"empty", [](Mesh&) {}, 0},
        {"triangle", [](Mesh& m) {
             setArray(m.points, {n3(0), n3(1), n3(2)});
             setArray(m.counts, {3});
             setArray(m.indices, {0, 1, 2});
         }, 0x38},
        {"factor 2", [](Mesh& m) { m.refine_settings.factor = 2.0f; }, 0x4},
        {"NaN factor", [](Mesh& m) { m.refine_settings.factor = std::nanf(""); }, 0},
        {"refined", [](Mesh& m) { m.refine_settings.flags.refined = true; }, 0x4},
        {"uv channels 0 and 7", [](Mesh& m) {
             // Channel n owns bit 24 + n, so 0 and 7 give 0x01000000 and 0x80000000.
             setArray(m.m_uv[0], {n2(1)});
             setArray(m.m_uv[7], {n2(1)});
         }, 0x81000000},
        {"packed ids kept with ids", [](Mesh& m) {
             // updateDataFlags does not start from zero: 0x1, 0x100 and the packed bit 0x2000
             // survive, and the ids add 0x1000. The next row shows the packed bit going when there
             // are no ids.
             m.data_flags = ms::MeshDataFlags::fromBits(0x2000 | 0x1 | 0x100);
             setArray(m.material_ids, {1});
         }, 0x3000 | 0x1 | 0x100},
        {"packed ids dropped without ids", [](Mesh& m) { m.data_flags.material_ids_packed = true; }, 0},
        {"empty blend shape", [](Mesh& m) { m.blend_shapes.push_back(ms::BlendShapeData::create()); }, 0x20000},
        {"bones, root, submeshes", [](Mesh& m) {
             m.root_bone_path = "/r";
             m.bones.push_back(bone("/r/b", {}));
             setArray(m.submeshes, {ms::SubmeshData{}});
         }, 0x4000 | 0x8000 | 0x40000},
        {"bounds", [](Mesh& m) { m.bounds.extents.y = 1.0f; }, 0x80000},
        {"NaN bounds", [](Mesh& m) { m.bounds.center.x = std::nanf(""); }, 0},
        {"every channel", [](Mesh& m) {
             // No points exist here, so the bits depend on an array having values, not on its
             // length fitting the mesh.
             setArray(m.normals, {n3(1)});
             setArray(m.tangents, {mu::float4{}});
             setArray(m.colors, {mu::float4{}});
             setArray(m.velocities, {n3(1)});
         }, 0x40 | 0x80 | 0x400 | 0x800},
    };
    for (const Case& c : cases) {
        auto m = Mesh::create();
        c.fill(*m);
        m->updateDataFlags();
        EXPECT_EQ(m->data_flags.bits(), c.flags) << c.what;
    }
}

TEST(MeshCompare, DiffStripMergeOutcomes) {
    struct Case {
        const char* what;
        std::function<void(Mesh&)> change;  // applied to b
        bool unchanged, topologyUnchanged;
    };
    // Points are compared with a tolerance: 0.00005 passes as equal and 0.001 does not. Indices
    // and material ids count as topology, an added uv channel does not.
    const Case cases[] = {
        {"identical", [](Mesh&) {}, true, true},
        {"point moved by 0.00005", [](Mesh& m) { m.points[1].x += 0.00005f; }, true, true},
        {"point moved by 0.001", [](Mesh& m) { m.points[1].x += 0.001f; }, false, true},
        {"split vertex limit 100", [](Mesh& m) { m.refine_settings.split_vertex_limit = 100; }, false, true},
        {"indices", [](Mesh& m) { m.indices[0] = 4; }, false, false},
        {"material ids", [](Mesh& m) { m.material_ids[0] = 9; }, false, false},
        {"uv channel 5 added", [](Mesh& m) { setArray(m.m_uv[5], {n2(1)}); }, false, true},
        {"bones are not compared", [](Mesh& m) { m.bones.clear(); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = populated();
        auto b = std::dynamic_pointer_cast<Mesh>(a->clone(true));
        c.change(*b);
        auto d = Mesh::create();
        ASSERT_TRUE(d->diff(*a, *b));
        EXPECT_EQ(bool(d->data_flags.unchanged), c.unchanged);
        EXPECT_EQ(bool(d->data_flags.topology_unchanged), c.topologyUnchanged);

        // strip against the base empties what equals it and sets the same bits.
        auto s = std::dynamic_pointer_cast<Mesh>(b->clone(true));
        ASSERT_TRUE(s->strip(*a));
        EXPECT_EQ(bool(s->data_flags.unchanged), c.unchanged);
        EXPECT_EQ(bool(s->data_flags.topology_unchanged), c.topologyUnchanged);
        // A changed mesh keeps the arrays that differ, so emptiness is checked only for the
        // unchanged rows.
        if (c.unchanged) {
            EXPECT_EQ(s->points.size(), 0u);
            EXPECT_EQ(s->indices.size(), 0u);
            EXPECT_EQ(s->m_uv[7].size(), 0u);
        }
        // merge brings the stripped mesh back to b's content.
        ASSERT_TRUE(s->merge(*a));
        s->data_flags = b->data_flags;
        // Unchanged rows are left out because equal within tolerance is not bit-equal: the point
        // moved by 0.00005 comes back with a's value, and the checksum sums raw float bits.
        if (!c.unchanged) { EXPECT_EQ(s->checksumGeometry(), b->checksumGeometry()); }
    }
}

TEST(MeshCompare, MergeOfAnUnchangedMeshViewsTheBaseAndFreesWhatItOwned) {
    auto base = populated();
    auto m = triangle();  // owns arrays the merge replaces; the leak checker watches them
    setArray(m->submeshes, {ms::SubmeshData{}});
    // The flag decides the merge: although m has points and indices of its own, unchanged makes it
    // take the base's.
    m->data_flags = ms::MeshDataFlags{.unchanged = 1};
    ASSERT_TRUE(m->merge(*base));
    // Equal pointers mean views, so base must stay alive as long as m is read.
    EXPECT_EQ(m->points.cdata(), base->points.cdata());
    EXPECT_EQ(m->submeshes.cdata(), base->submeshes.cdata());
    EXPECT_EQ(m->bones.size(), 2u);
    EXPECT_EQ(m->data_flags, ms::MeshDataFlags{.unchanged = 1});
    EXPECT_TRUE(m->merge(*m)) << "merging with itself keeps its arrays";
    EXPECT_EQ(m->points.cdata(), base->points.cdata());

    // A partial mesh takes only what it lacks.
    auto partial = Mesh::create();
    // Without the unchanged flag, merge works array by array: points are present and stay, indices
    // are absent and become a view. Bones are not filled in here.
    setArray(partial->points, {n3(1), n3(2), n3(3), n3(4), n3(5)});
    ASSERT_TRUE(partial->merge(*base));
    EXPECT_EQ(partial->points.cdata()[0], n3(1));
    EXPECT_EQ(partial->indices.cdata(), base->indices.cdata());
    EXPECT_TRUE(partial->bones.empty());

    auto t = ms::Transform::create();
    EXPECT_FALSE(m->merge(*t));
}

TEST(MeshCompare, LerpBlendsChannelsOverMatchingLengthsOnly) {
    auto a = twoTriangles();
    auto b = twoTriangles();
    // Moves x by 2 and sets z to 4, so at 0.5 point 1 goes from (1, 0, 0) halfway to (3, 0, 4),
    // which is (2, 0, 2).
    for (std::size_t i = 0; i < 4; ++i) b->points[i] = {b->points[i].x + 2, b->points[i].y, 4};
    setArray(a->m_uv[0], {n2(0), n2(0), n2(0), n2(0)});
    setArray(b->m_uv[0], {n2(1), n2(1)});  // shorter than a's: must not be read past its end
    // One color fits neither the points nor the corners, yet it is blended: what counts is that
    // both lengths agree.
    setArray(a->colors, {mu::float4{0, 0, 0, 0}});
    setArray(b->colors, {mu::float4{2, 2, 2, 2}});
    auto m = Mesh::create();
    ASSERT_TRUE(m->lerp(*a, *b, 0.5f));
    EXPECT_EQ(m->points.cdata()[1], (mu::float3{2, 0, 2}));
    EXPECT_EQ(m->colors.cdata()[0], (mu::float4{1, 1, 1, 1}));
    // Lengths 4 and 2 disagree, so the channel comes out empty, not cut to the shorter one.
    EXPECT_TRUE(m->m_uv[0].empty());
    EXPECT_EQ(m->bounds.center, (mu::float3{1.5f, 0.5f, 2}));

    ASSERT_TRUE(a->lerp(*a, *b, 1.0f)) << "blending into one of the inputs";
    EXPECT_EQ(a->points.cdata()[2], b->points.cdata()[2]);

    auto c = triangle();
    // 4 points against 3 cannot be blended. The marker value shows that the refusal leaves m's
    // points untouched.
    setArray(m->points, {n3(7)});
    EXPECT_FALSE(m->lerp(*a, *c, 0.5f));
    EXPECT_EQ(m->points.cdata()[0], n3(7));
}

TEST(MeshCompare, IsUnchangedNeedsBothFlagWords) {
    auto m = Mesh::create();
    // isUnchanged needs the transform's flag too, while isTopologyUnchanged holds on the mesh word
    // alone.
    m->data_flags = ms::MeshDataFlags{.unchanged = 1, .topology_unchanged = 1};
    m->transform_flags = 0;
    EXPECT_FALSE(m->isUnchanged());
    EXPECT_TRUE(m->isTopologyUnchanged());
    m->transform_flags = ms::Transform::kUnchanged;
    EXPECT_TRUE(m->isUnchanged());
}

// ---- bounds and hashes ------------------------------------------------------------

TEST(MeshHashes, BoundsSceneHashAndChecksumSpotValues) {
    auto m = Mesh::create();
    m->updateBounds();
    // With no points the box is zero, not the inverted limits a min/max loop usually starts from.
    EXPECT_EQ(m->bounds.extents, (mu::float3{0, 0, 0}));
    setArray(m->points, {mu::float3{1, 2, 3}});
    EXPECT_EQ(m->sceneHash(), 0u) << "points not flagged are not written, so not hashed";
    m->updateDataFlags();
    // The expected hash has y's bits in the low half and z's in the high half; x's 1.0 does not
    // show. The cast comes before the shift because a 32-bit value cannot be shifted by 32.
    EXPECT_EQ(m->sceneHash(), std::uint64_t(bitsOf(2.0f)) | std::uint64_t(bitsOf(3.0f)) << 32);
    m->data_flags.unchanged = true;
    EXPECT_EQ(m->sceneHash(), 0u) << "an unchanged mesh writes no arrays";
    m->data_flags.unchanged = false;
    EXPECT_EQ(m->vertexCount(), 1u);
    // flags 0, factor, max influence 255, then the point's words.
    const std::uint64_t base = std::uint64_t(bitsOf(1.0f)) + 255 + bitsOf(1.0f) + bitsOf(2.0f) + bitsOf(3.0f);
    EXPECT_EQ(m->checksumGeometry(), base);
    // Setting the flag adds its bit value 2 and brings in the limit, which is left out of the sum
    // while the flag is off.
    m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1};
    EXPECT_EQ(m->checksumGeometry(), base + 2 + 0xFFFFFFFFull) << "-1 counts as unsigned";
    m->refine_settings.flags = {};
    m->submeshes.push_back({});
    m->bounds.center.x = 5;
    EXPECT_EQ(m->checksumGeometry(), base) << "submeshes and bounds are not content";

    setArray(m->points, {mu::float3{1, 2, 3}, {3, 6, 9}});
    m->updateBounds();
    // The center is the midpoint, (1 + 3) / 2 = 2 for x, and the extents are half the size, (3 -
    // 1) / 2 = 1.
    EXPECT_EQ(m->bounds.center, (mu::float3{2, 4, 6}));
    EXPECT_EQ(m->bounds.extents, (mu::float3{1, 2, 3}));
}

// ---- detach ---------------------------------------------------------------------------

TEST(MeshDetach, ALargeCloneOwnsACopyOfEveryArray) {
    // Large enough that its arrays are copied on several threads at once.
    const std::size_t P = 400000;
    auto src = Mesh::create();
    std::vector<mu::float3> points(P), normals(P);
    std::vector<mu::float2> uvs(P);
    std::vector<std::int32_t> counts(P / 4, 4), indices(P);
    for (std::size_t i = 0; i < P; ++i) {
        // Whole numbers below 2^24 are exact in a float, and the values vary along the array, so a
        // block copied to the wrong place shows up.
        points[i] = {float(i), float(i % 7), -float(i)};
        normals[i] = {0, float(i % 3), 1};
        uvs[i] = {float(i % 5), float(i % 11)};
        // 7 shares no factor with 400000, so this visits each point once in a scattered order and
        // stays in range.
        indices[i] = std::int32_t((i * 7) % P);
    }
    src->points.assign(points.data(), P);
    src->normals.assign(normals.data(), P);
    src->m_uv[0].assign(uvs.data(), P);
    src->counts.assign(counts.data(), counts.size());
    src->indices.assign(indices.data(), P);

    auto copy = std::static_pointer_cast<Mesh>(src->clone(true));
    src->clear();  // the source's arrays are gone; the copy's must not be
    EXPECT_FALSE(copy->points.isBorrowing());
    EXPECT_FALSE(copy->indices.isBorrowing());
    EXPECT_TRUE(std::equal(points.begin(), points.end(), copy->points.cbegin(),
                           [](const mu::float3& a, const mu::float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }));
    EXPECT_TRUE(std::equal(normals.begin(), normals.end(), copy->normals.cbegin(),
                           [](const mu::float3& a, const mu::float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }));
    EXPECT_TRUE(std::equal(uvs.begin(), uvs.end(), copy->m_uv[0].cbegin(),
                           [](const mu::float2& a, const mu::float2& b) { return a.x == b.x && a.y == b.y; }));
    EXPECT_TRUE(std::equal(counts.begin(), counts.end(), copy->counts.cbegin()));
    EXPECT_TRUE(std::equal(indices.begin(), indices.end(), copy->indices.cbegin()));
}
