// Refinement: the table of its options and edge cases, the warnings it writes, the skin
// weights it builds and what the split pass leaves in every channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "converter/ms/entity_merge.h"
#include "converter/ms/mesh.h"
#include "platform/debug_output.h"
#include "tests/ms/mesh_fixture.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;
using ms::Mesh;

namespace {

constexpr const char kWarn[] = "RizuVizo warning: Mesh::refine(): ";

// n unit quads side by side along X, each with its own four points, per-point uv and
// normals along +Z.
std::shared_ptr<Mesh> quads(int n) {
    auto m = Mesh::create();
    for (int q = 0; q < n; ++q) {
        const float x = float(2 * q);
        const std::int32_t b = std::int32_t(m->points.size());
        for (auto p : {mu::float3{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}}) m->points.push_back(p);
        for (auto t : {mu::float2{0, 0}, {1, 0}, {1, 1}, {0, 1}}) m->m_uv[0].push_back(t);
        for (int k = 0; k < 4; ++k) m->normals.push_back({0, 0, 1});
        m->counts.push_back(4);
        for (int k = 0; k < 4; ++k) m->indices.push_back(b + k);
    }
    return m;
}

bool sameBits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

template <class T>
bool sameArrays(const mu::BorrowingArray<T>& a, const mu::BorrowingArray<T>& b) {
    return a.size() == b.size() && sameBits(a.cdata(), b.cdata(), a.sizeInBytes());
}

std::vector<std::string> refineCapturing(Mesh& m) {
    platform::ScopedDebugCapture capture;
    m.refine();
    return capture.texts();
}

}  // namespace

// ---- the option table ------------------------------------------------------------------

struct RefineCase {
    const char* name;
    std::function<std::shared_ptr<Mesh>()> make;
    std::function<void(const Mesh& before, Mesh& after)> check;
    std::vector<std::string> warnings;
};

class RefineTable : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineTable, Case) {
    const RefineCase& c = GetParam();
    auto before = c.make();
    auto after = c.make();
    std::vector<std::string> texts = refineCapturing(*after);
    c.check(*before, *after);
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back(kWarn + w + "\n");
    EXPECT_EQ(texts, want);
    // Every refinement ends with the settings reset and only refined set.
    if (!(before->entityFlags & 1)) {
        EXPECT_EQ(after->refine_settings.flags, ms::MeshRefineFlags{.refined = 1});
        EXPECT_EQ(after->refine_settings.split_vertex_limit, -1);
        EXPECT_EQ(after->refine_settings.max_bone_influence, 255);
    }
}

const RefineCase kRefineCases[] = {
    {"SecondRefineChangesNothing",
     [] {
         auto m = quads(3);
         m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1, .angle_normals = 1, .make_tangents = 1};
         m->refine_settings.smoothing_angle = 30;
         m->refine_settings.split_vertex_limit = 100;
         setArray(m->material_ids, {1, 2, 1});
         m->refine();
         return m;
     },
     [](const Mesh& before, Mesh& after) {
         EXPECT_EQ(wireOf(before), wireOf(after));
         EXPECT_EQ(after.tangents.size(), after.points.size());
     },
     {}},
    {"TangentsKeptFromBeforeTheSplitAreDroppedByTheSecondRefine",
     [] {
         auto m = triangle();
         setArray(m->tangents, {mu::float4{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1}});
         m->refine();
         return m;
     },
     [](const Mesh&, Mesh& after) {
         EXPECT_TRUE(after.tangents.empty());
         EXPECT_EQ(after.points.size(), 3u);
     },
     {"invalid attribute (tangents)"}},
    {"SmoothNormalsEqualAngleNormalsAt180",
     [] {
         auto m = quads(1);
         m->points.push_back({0.5f, 0.5f, 1});  // a roof over the quad: normals differ per face
         setArray(m->counts, {3, 3, 3, 3});
         setArray(m->indices, {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4});
         m->normals.clear();
         m->m_uv[0].clear();
         m->refine_settings.flags = ms::MeshRefineFlags{.angle_normals = 1};
         m->refine_settings.smoothing_angle = 180;
         return m;
     },
     [](const Mesh& before, Mesh& after) {
         auto smooth = Mesh::create();
         *smooth = before;
         smooth->detach();
         smooth->refine_settings.flags = ms::MeshRefineFlags{.smooth_normals = 1};
         smooth->refine();
         ASSERT_EQ(after.normals.size(), 5u);
         EXPECT_TRUE(sameArrays(after.normals, smooth->normals));
         EXPECT_NEAR(after.normals[2].z, 1.0f, 1e-6f);  // vertex 2 is the apex, which sees all four faces
     },
     {}},
    {"InvertUWithEmptyUv0DoesNothingAndOtherChannelsAreNeverInverted",
     [] {
         auto m = triangle();
         setArray(m->m_uv[1], {mu::float2{0.25f, 0.5f}, {0.5f, 0.5f}, {0.75f, 0.5f}});
         m->refine_settings.flags = ms::MeshRefineFlags{.invert_u = 1, .invert_v = 1};
         return m;
     },
     [](const Mesh& before, Mesh& after) {
         EXPECT_TRUE(after.m_uv[0].empty());
         EXPECT_EQ(toVector(after.m_uv[1]), toVector(before.m_uv[1]));
     },
     {}},
    {"InvertUFlipsUv0",
     [] {
         auto m = triangle();
         setArray(m->m_uv[0], {mu::float2{0.25f, 0.5f}, {0.5f, 0.5f}, {0.75f, 0.5f}});
         m->refine_settings.flags = ms::MeshRefineFlags{.invert_u = 1};
         return m;
     },
     [](const Mesh&, Mesh& after) {
         ASSERT_EQ(after.m_uv[0].size(), 3u);
         EXPECT_FLOAT_EQ(after.m_uv[0][0].x, 0.75f);
         EXPECT_FLOAT_EQ(after.m_uv[0][2].x, 0.25f);
         EXPECT_FLOAT_EQ(after.m_uv[0][2].y, 0.5f);
     },
     {}},
    {"VertexLimitZeroIsOneSplit",
     [] {
         auto m = quads(3);
         m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1};
         m->refine_settings.split_vertex_limit = 0;
         return m;
     },
     [](const Mesh&, Mesh& after) {
         ASSERT_EQ(after.submeshes.size(), 1u);
         EXPECT_EQ(after.submeshes[0].index_count, 18);
         EXPECT_EQ(*std::max_element(after.indices.cbegin(), after.indices.cend()), 11);
     },
     {}},
    {"VertexLimitNegativeIsOneSplit",
     [] {
         auto m = quads(3);
         m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1};
         m->refine_settings.split_vertex_limit = -7;
         return m;
     },
     [](const Mesh&, Mesh& after) { EXPECT_EQ(after.submeshes.size(), 1u); },
     {}},
    {"VertexLimitFourSplitsEveryQuadWithLocalIndices",
     [] {
         auto m = quads(3);
         m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1};
         m->refine_settings.split_vertex_limit = 4;
         return m;
     },
     [](const Mesh&, Mesh& after) {
         ASSERT_EQ(after.submeshes.size(), 3u);
         EXPECT_EQ(after.points.size(), 12u);
         EXPECT_EQ(*std::max_element(after.indices.cbegin(), after.indices.cend()), 3);
         EXPECT_EQ(after.submeshes[2].index_offset, 12);
     },
     {}},
    {"EmptyCountsLeaveNoGeometryButKeepTheChannels",
     [] {
         auto m = triangle();
         m->counts.clear();
         setArray(m->normals, {mu::float3{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
         return m;
     },
     [](const Mesh& before, Mesh& after) {
         EXPECT_TRUE(after.points.empty());
         EXPECT_TRUE(after.indices.empty());
         EXPECT_TRUE(after.submeshes.empty());
         EXPECT_EQ(toVector(after.normals), toVector(before.normals));
     },
     {}},
    {"SmoothNormalsOfABareTriangleListIgnoreWinding",
     [] {
         auto m = triangle();
         m->counts.clear();
         m->refine_settings.flags = ms::MeshRefineFlags{.refined = 1, .reverse_winding = 1, .smooth_normals = 1};
         return m;
     },
     [](const Mesh&, Mesh& after) {
         ASSERT_EQ(after.normals.size(), 3u);
         EXPECT_NEAR(after.normals[0].z, 1.0f, 1e-6f);
     },
     {}},
    {"BareTriangleListWithAnIndexPastThePointsMakesNoNormals",
     [] {
         auto m = triangle();
         m->counts.clear();
         setArray(m->indices, {0, 1, 7});
         m->refine_settings.flags = ms::MeshRefineFlags{.refined = 1, .smooth_normals = 1};
         return m;
     },
     [](const Mesh&, Mesh& after) { EXPECT_TRUE(after.normals.empty()); },
     {}},
    {"UnchangedEntityIsLeftAloneSettingsIncluded",
     [] {
         auto m = quads(1);
         m->entityFlags = 1;
         m->refine_settings.flags = ms::MeshRefineFlags{.invert_u = 1, .add_back_faces = 1};
         return m;
     },
     [](const Mesh& before, Mesh& after) {
         EXPECT_EQ(wireOf(before), wireOf(after));
         EXPECT_EQ(after.refine_settings.flags, (ms::MeshRefineFlags{.invert_u = 1, .add_back_faces = 1}));
     },
     {}},
    {"RefinedMeshWithWrongLengthsDropsEachWithItsWarningInOrder",
     [] {
         auto m = triangle();
         m->refine_settings.flags = ms::MeshRefineFlags{.refined = 1, .angle_normals = 1};
         m->refine_settings.smoothing_angle = 30;
         setArray(m->normals, {mu::float3{0, 0, 1}});
         setArray(m->m_uv[0], {mu::float2{0, 0}, {1, 0}, {0, 1}});
         setArray(m->m_uv[2], {mu::float2{0, 0}});
         setArray(m->m_uv[5], {mu::float2{0, 0}});
         setArray(m->colors, {mu::float4{1, 1, 1, 1}});
         setArray(m->velocities, {mu::float3{1, 1, 1}});
         auto shape = ms::BlendShapeData::create();
         auto f = ms::BlendShapeFrameData::create();
         setArray(f->points, {mu::float3{1, 1, 1}});
         setArray(f->normals, {mu::float3{1, 1, 1}});
         setArray(f->tangents, {mu::float3{1, 1, 1}});
         shape->frames.push_back(f);
         m->blend_shapes.push_back(shape);
         return m;
     },
     [](const Mesh&, Mesh& after) {
         EXPECT_TRUE(after.normals.empty());
         EXPECT_EQ(after.m_uv[0].size(), 3u);
         EXPECT_TRUE(after.m_uv[2].empty());
         EXPECT_TRUE(after.colors.empty());
         EXPECT_TRUE(after.blend_shapes[0]->frames[0]->tangents.empty());
     },
     {"invalid attribute (normals)", "invalid attribute (m_uv[i])", "invalid attribute (m_uv[i])", "invalid attribute (colors)",
      "invalid attribute (velocities)", "invalid attribute (bs_frame.points)", "invalid attribute (bs_frame.normals)",
      "invalid attribute (bs_frame.tangents)"}},
    {"PerCornerNormalsSplitPointsAndPerPointChannelsFollowTheirPoint",
     [] {
         auto m = quads(1);
         m->points.push_back({0.5f, 0.5f, 1});
         m->counts.clear();
         m->indices.clear();
         setArray(m->counts, {3, 3});
         setArray(m->indices, {0, 1, 4, 1, 2, 4});
         m->normals.clear();
         m->m_uv[0].push_back({0.5f, 0.5f});
         setArray(m->velocities, {mu::float3{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
         m->refine_settings.flags = ms::MeshRefineFlags{.angle_normals = 1};  // angle 0: every face its own normals
         return m;
     },
     [](const Mesh&, Mesh& after) {
         // Points 1 and 4 are shared by two faces with different normals: two vertices each;
         // point 3 is used by no face and gets none.
         ASSERT_EQ(after.points.size(), 6u);
         ASSERT_EQ(after.velocities.size(), 6u);
         ASSERT_EQ(after.m_uv[0].size(), 6u);
         const mu::float3 source[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 1}};
         for (std::size_t v = 0; v < 6; ++v) {
             const int p = int(after.velocities[v].x);
             ASSERT_TRUE(p >= 0 && p < 5 && p != 3) << v;
             EXPECT_EQ(after.points[v].x, source[p].x);
             EXPECT_EQ(after.points[v].y, source[p].y);
         }
         EXPECT_TRUE(after.counts.empty());
         EXPECT_TRUE(after.material_ids.empty());
     },
     {}},
    {"AChannelOfNeitherLengthIsDroppedBySplitting",
     [] {
         auto m = triangle();
         setArray(m->colors, {mu::float4{1, 1, 1, 1}, {1, 1, 1, 1}});
         return m;
     },
     [](const Mesh&, Mesh& after) { EXPECT_TRUE(after.colors.empty()); },
     {"invalid attribute (colors)"}},
    {"BlendShapeFramesEndSortedByWeightAndGathered",
     [] {
         auto m = triangle();
         auto shape = ms::BlendShapeData::create();
         for (float w : {1.0f, 0.25f, 0.5f, 0.25f}) {
             auto f = ms::BlendShapeFrameData::create();
             f->weight = w;
             setArray(f->points, {mu::float3{w, 0, 0}, {w, 1, 0}, {w, 2, 0}});
             shape->frames.push_back(f);
         }
         shape->frames[3]->points.clear();
         m->blend_shapes.push_back(shape);
         return m;
     },
     [](const Mesh&, Mesh& after) {
         const auto& frames = after.blend_shapes[0]->frames;
         ASSERT_EQ(frames.size(), 4u);
         std::vector<float> weights;
         for (const auto& f : frames) weights.push_back(f->weight);
         EXPECT_EQ(weights, (std::vector<float>{0.25f, 0.25f, 0.5f, 1.0f}));
         // Equal weights keep their order: the frame with points came first.
         EXPECT_EQ(frames[0]->points.size(), 3u);
         EXPECT_TRUE(frames[1]->points.empty());
         EXPECT_EQ(frames[3]->points[2].y, 2.0f);
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Refine, RefineTable, ::testing::ValuesIn(kRefineCases),
                         [](const ::testing::TestParamInfo<RefineCase>& i) { return std::string(i.param.name); });

// ---- tangents per split ----------------------------------------------------------------

// Split-local indices read as one list would point every later split at the first one's
// vertices; each split's tangents must equal those of the same vertices refined whole.
TEST(RefineTangents, EverySplitGetsTheTangentsOfItsOwnTriangles) {
    auto make = [](int limit) {
        auto m = quads(3);
        // A line over two points of the last quad: the last split holds a line range after
        // its triangles, and the channels become per corner.
        m->counts.push_back(2);
        m->indices.push_back(8);
        m->indices.push_back(9);
        m->normals.push_back({0, 0, 1});
        m->normals.push_back({0, 0, 1});
        m->m_uv[0].push_back({0, 0});
        m->m_uv[0].push_back({1, 0});
        // Rotate the uv of the second quad so its tangents differ from the first's.
        for (int k = 4; k < 8; ++k) m->m_uv[0][std::size_t(k)] = {m->m_uv[0][std::size_t(k)].y, m->m_uv[0][std::size_t(k)].x};
        m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1, .make_tangents = 1};
        m->refine_settings.split_vertex_limit = limit;
        m->refine();
        return m;
    };
    auto whole = make(-1);
    auto split = make(6);
    ASSERT_EQ(whole->points.size(), split->points.size());
    ASSERT_GT(split->submeshes.size(), 3u);
    ASSERT_EQ(split->tangents.size(), split->points.size());
    for (std::size_t v = 0; v < 12; ++v) {
        EXPECT_NEAR(split->tangents[v].x, whole->tangents[v].x, 1e-6f) << v;
        EXPECT_NEAR(split->tangents[v].y, whole->tangents[v].y, 1e-6f) << v;
        EXPECT_EQ(split->tangents[v].w, whole->tangents[v].w) << v;
    }
    EXPECT_NEAR(split->tangents[4].y, 1.0f, 1e-6f);  // second quad: u runs along Y
}

// ---- skin weights ------------------------------------------------------------------------

namespace {

std::shared_ptr<Mesh> skinned(int influence, const std::vector<std::vector<float>>& perBone) {
    auto m = triangle();
    m->root_bone_path = "/root";
    for (std::size_t b = 0; b < perBone.size(); ++b) {
        auto bone = ms::BoneData::create();
        bone->path = "/root/" + std::to_string(b);
        bone->weights.assign(perBone[b].data(), perBone[b].size());
        m->bones.push_back(bone);
    }
    m->refine_settings.max_bone_influence = influence;
    return m;
}

}  // namespace

TEST(RefineSkin, FourInfluencesKeepTheLargestInOrderAndNormalise) {
    // Point 0: five weights, two pairs equal; point 1: two weights; point 2: none.
    auto m = skinned(4, {{0.1f, 0, 0}, {0.3f, 0.5f, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {0.1f, 1.5f, 0}});
    EXPECT_TRUE(refineCapturing(*m).empty());
    ASSERT_EQ(m->four_bone_weights.size(), 3u);
    const auto& p0 = m->four_bone_weights[0];
    EXPECT_EQ(std::vector<int>(p0.bone, p0.bone + 4), (std::vector<int>{1, 3, 2, 0}));
    EXPECT_NEAR(p0.weight[0], 0.3f / 0.9f, 1e-6f);
    EXPECT_NEAR(p0.weight[3], 0.1f / 0.9f, 1e-6f);
    const auto& p1 = m->four_bone_weights[1];
    EXPECT_EQ(std::vector<int>(p1.bone, p1.bone + 4), (std::vector<int>{1, 4, 0, 0}));
    EXPECT_NEAR(p1.weight[0], 0.25f, 1e-6f);
    EXPECT_NEAR(p1.weight[1], 0.75f, 1e-6f);
    EXPECT_EQ(p1.weight[2], 0.0f);
    const auto& p2 = m->four_bone_weights[2];
    EXPECT_EQ(std::vector<float>(p2.weight, p2.weight + 4), (std::vector<float>(4, 0.0f)));
}

TEST(RefineSkin, VariableInfluencesStopAt255BonesInBoneOrder) {
    std::vector<std::vector<float>> perBone;
    for (int b = 0; b < 300; ++b) perBone.push_back({float(b + 1), b < 3 ? 1.0f : 0.0f, 0.0f});
    auto m = skinned(255, perBone);
    EXPECT_TRUE(refineCapturing(*m).empty());
    ASSERT_EQ(m->bone_influence_counts.size(), 3u);
    EXPECT_EQ(toVector(m->bone_influence_counts), (std::vector<std::uint8_t>{255, 3, 0}));
    EXPECT_EQ(toVector(m->bone_weight_offsets), (std::vector<std::int32_t>{0, 255, 258}));
    EXPECT_EQ(m->bone_weight_total, 258);
    ASSERT_EQ(m->bone_weights.size(), 258u);
    // Bones 0 to 254 kept (weights 1 to 255), sorted heaviest first, summing to 1.
    EXPECT_EQ(m->bone_weights[0].bone, 254);
    EXPECT_EQ(m->bone_weights[254].bone, 0);
    float sum = 0;
    for (int k = 0; k < 255; ++k) sum += m->bone_weights[std::size_t(k)].weight;
    EXPECT_NEAR(sum, 1.0f, 1e-4f);
    // Equal weights keep bone order.
    EXPECT_EQ(m->bone_weights[255].bone, 0);
    EXPECT_EQ(m->bone_weights[257].bone, 2);
    EXPECT_NEAR(m->bone_weights[256].weight, 1.0f / 3, 1e-6f);
}

TEST(RefineSkin, AnyOtherInfluenceDropsTheBonesWithOneWarning) {
    auto m = skinned(8, {{1, 1, 1}, {0.5f, 0, 0}});
    EXPECT_EQ(refineCapturing(*m), (std::vector<std::string>{std::string(kWarn) + "max_bone_influence is 8\n"}));
    EXPECT_TRUE(m->bones.empty());
    EXPECT_TRUE(m->root_bone_path.empty());
    EXPECT_TRUE(m->four_bone_weights.empty());
    EXPECT_TRUE(m->bone_weights.empty());
}

TEST(RefineSkin, VariableInfluencesFollowTheirPointsAndStayConsistent) {
    // A point no face uses gets no vertex: its records are not carried over.
    auto m = skinned(255, {{1, 0, 1}, {1, 1, 0}});
    setArray(m->normals, {mu::float3{0, 0, 1}, {0, 1, 0}, {1, 0, 0}});
    m->points.push_back({5, 5, 5});  // used by no face
    for (auto& b : m->bones) b->weights.push_back(1);
    m->refine();
    const std::size_t V = m->points.size();
    ASSERT_EQ(V, 3u);
    ASSERT_EQ(m->bone_influence_counts.size(), V);
    ASSERT_EQ(m->bone_weight_offsets.size(), V);
    std::int32_t running = 0;
    for (std::size_t v = 0; v < V; ++v) {
        EXPECT_EQ(m->bone_weight_offsets[v], running);
        running += m->bone_influence_counts[v];
    }
    EXPECT_EQ(running, m->bone_weight_total);
    EXPECT_EQ(m->bone_weights.size(), std::size_t(running));
    EXPECT_EQ(toVector(m->bone_influence_counts), (std::vector<std::uint8_t>{2, 1, 1}));
}

// Counts kept without their offsets and records would name records that are gone.
TEST(RefineSkin, NoVertexLeavesEveryInfluenceArrayEmpty) {
    auto m = skinned(255, {{1, 1, 1}});
    m->counts.clear();
    m->refine();
    EXPECT_TRUE(m->points.empty());
    EXPECT_TRUE(m->bone_influence_counts.empty());
    EXPECT_TRUE(m->bone_weight_offsets.empty());
    EXPECT_TRUE(m->bone_weights.empty());
    EXPECT_EQ(m->bone_weight_total, 0);
}

// A clone shares its bone and blend-shape records with the source: refining the clone
// (mirroring grows the bones' weights, the split pass sorts and gathers frames) must not
// change the source.
TEST(RefineShared, RecordsSharedWithTheSourceStayUntouched) {
    auto src = skinned(4, {{1, 0.5f, 0}});
    auto shape = ms::BlendShapeData::create();
    for (float w : {1.0f, 0.5f}) {
        auto f = ms::BlendShapeFrameData::create();
        f->weight = w;
        setArray(f->points, {mu::float3{w, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        shape->frames.push_back(f);
    }
    src->blend_shapes.push_back(shape);
    src->refine_settings.flags = ms::MeshRefineFlags{.mirror_across_x = 1};
    const auto wire = wireOf(*src);
    auto copy = std::static_pointer_cast<Mesh>(src->clone(true));
    copy->refine();
    EXPECT_EQ(wireOf(*src), wire);
    EXPECT_EQ(src->bones[0]->weights.size(), 3u);
    EXPECT_EQ(src->blend_shapes[0]->frames[0]->weight, 1.0f);
    EXPECT_EQ(copy->blend_shapes[0]->frames[0]->weight, 0.5f);
}

namespace {

// Two separate triangles as the face walk makes them (host corners a, b, c stored a, c, b):
// as many points as corners, one texture coordinate and normal per point.
std::shared_ptr<Mesh> separateTriangles() {
    auto m = Mesh::create();
    for (int i = 0; i < 6; ++i) {
        m->points.push_back({float(i), float(i * i), 0});
        m->m_uv[0].push_back({float(i) * 0.5f, -float(i)});
        m->normals.push_back({0, 0, i < 3 ? 1.0f : -1.0f});
    }
    for (std::int32_t c : {0, 2, 1, 3, 5, 4}) m->indices.push_back(c);
    m->counts.push_back(3);
    m->counts.push_back(3);
    m->updateDataFlags();
    return m;
}

// Every vertex of the refined mesh carries the texture coordinate and normal of the point
// it stands on (points are told apart by x).
void expectValuesOfTheirPoints(const Mesh& m) {
    ASSERT_EQ(m.points.size(), 6u);
    ASSERT_EQ(m.m_uv[0].size(), 6u);
    ASSERT_EQ(m.normals.size(), 6u);
    for (std::size_t v = 0; v < 6; ++v) {
        const float i = m.points[v].x;
        EXPECT_EQ(m.m_uv[0][v].x, i * 0.5f) << "vertex at point " << i;
        EXPECT_EQ(m.m_uv[0][v].y, -i) << "vertex at point " << i;
        EXPECT_EQ(m.normals[v].z, i < 3 ? 1.0f : -1.0f) << "vertex at point " << i;
    }
}

}  // namespace

// Channels given per point on a mesh of as many points as corners are read per point, not
// per corner: the lengths alone cannot tell them apart, the mesh says which they are.
TEST(RefineLayout, PerPointChannelsOfSeparateTrianglesStayOnTheirPoints) {
    auto m = separateTriangles();
    m->refine();
    expectValuesOfTheirPoints(*m);
    EXPECT_EQ(m->corner_channels, 0u) << "refined: every channel per vertex";
}

// Made per corner before a send (as every receiver reads a channel as long as the
// corners), and refined by the receiver from the wire form: the same values per vertex.
TEST(RefineLayout, ReorderedForTheWireTheReceiverRefinesTheSameValues) {
    auto m = separateTriangles();
    ReorderChannelsByIndices(*m);
    ASSERT_TRUE(m->isPerCorner(m->m_uv[0]));
    auto local = std::static_pointer_cast<Mesh>(m->clone(true));
    local->refine();
    expectValuesOfTheirPoints(*local);

    auto s = streamOf(StreamKind::Plain, wireOf(*m));
    auto received = std::dynamic_pointer_cast<Mesh>(ms::Entity::create(*s));
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->isPerCorner(received->m_uv[0]) && received->isPerCorner(received->normals));
    received->refine();
    expectValuesOfTheirPoints(*received);
}

// Mirroring, back faces and appending keep each channel's layout on a mesh of as many
// points as corners.
TEST(RefineLayout, EditsKeepPerPointChannelsOfSeparateTrianglesOnTheirPoints) {
    {
        auto m = separateTriangles();
        m->refine_settings.flags.add_back_faces = true;
        m->refine();
        // Front and back vertices at every point; the texture coordinate is the point's.
        for (std::size_t v = 0; v < m->points.size(); ++v) EXPECT_EQ(m->m_uv[0][v].x, m->points[v].x * 0.5f) << v;
    }
    {
        auto m = separateTriangles();
        auto other = separateTriangles();
        m->appendGeometry(*other);
        EXPECT_FALSE(m->isPerCorner(m->m_uv[0]));
        ASSERT_EQ(m->m_uv[0].size(), 12u);
        for (std::size_t p = 0; p < 12; ++p) EXPECT_EQ(m->m_uv[0][p].x, m->points[p].x * 0.5f) << p;
        // A per-corner side makes the result per corner, each corner with its point's value.
        auto corner = separateTriangles();
        ReorderChannelsByIndices(*corner);
        m->appendGeometry(*corner);
        ASSERT_TRUE(m->isPerCorner(m->m_uv[0]));
        for (std::size_t c = 0; c < m->indices.size(); ++c)
            EXPECT_EQ(m->m_uv[0][c].x, m->points[std::size_t(m->indices[c])].x * 0.5f) << c;
    }
    {
        auto m = separateTriangles();
        mu::Matrix4x4 mirror;
        mirror[0] = -1;
        ms::TransformMeshGeometry(m, mirror);
        m->refine();
        for (std::size_t v = 0; v < 6; ++v) EXPECT_EQ(m->m_uv[0][v].x, -m->points[v].x * 0.5f) << v;
    }
}
