// Scene operations: the converter list, import, hierarchy, lookup, diff, unique paths and
// clone, with the parallel loops checked against a single-threaded run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "converter/ms/entity_converter.h"
#include "converter/ms/scene.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel_workers.h"
#include "tests/ms/scene_fixture.h"

using namespace mstest;
using ms::Scene;

namespace {

// The converter list as text: "scale(f)", "flipX", "flipYZ", "rotateX".
std::vector<std::string> describe(const std::vector<ms::EntityConverterPtr>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
        if (auto* s = dynamic_cast<ms::ScaleConverter*>(c.get()))
            out.push_back("scale(" + std::to_string(s->factor()) + ")");
        else if (dynamic_cast<ms::FlipX_HandednessCorrector*>(c.get()))
            out.push_back("flipX");
        else if (dynamic_cast<ms::FlipYZ_ZUpCorrector*>(c.get()))
            out.push_back("flipYZ");
        else if (dynamic_cast<ms::RotateX_ZUpCorrector*>(c.get()))
            out.push_back("rotateX");
    }
    return out;
}

std::shared_ptr<ms::Transform> placed(const std::string& path, mu::float3 position, float scale = 1) {
    auto t = ms::Transform::create();
    t->path = path;
    t->position = position;
    t->rotation = {0, 0, 0, 1};
    t->scale = {scale, scale, scale};
    return t;
}

// n unit quads along X, four points each, with per-point uv and normals.
std::shared_ptr<ms::Mesh> quadMesh(const std::string& path, int n) {
    auto m = ms::Mesh::create();
    m->path = path;
    m->position = {0, 0, 0};
    m->rotation = {0, 0, 0, 1};
    m->scale = {1, 1, 1};
    for (int q = 0; q < n; ++q) {
        const float x = float(2 * q);
        const std::int32_t b = std::int32_t(m->points.size());
        for (auto p : {mu::float3{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 1}, {x, 1, 0}}) m->points.push_back(p);
        for (auto t : {mu::float2{0, 0}, {1, 0}, {1, 1}, {0, 1}}) m->m_uv[0].push_back(t);
        m->counts.push_back(4);
        for (int k = 0; k < 4; ++k) m->indices.push_back(b + k);
        m->material_ids.push_back(q % 3);
    }
    return m;
}

Bytes sceneBytes(Scene& s) {
    return bytesOf([&](std::ostream& os) { s.serialize(os); });
}

// A Z-up scene in inches with meshes of every refinement kind, skinned and blend-shaped
// ones included, and plain transforms.
std::shared_ptr<Scene> exportScene(int meshes) {
    auto s = Scene::create();
    s->settings = {ms::Handedness::RightZUp, 39.3700787f};
    for (int i = 0; i < meshes; ++i) {
        auto m = quadMesh("/0/m" + std::to_string(i), 1 + i % 7);
        ms::MeshRefineFlags& f = m->refine_settings.flags;
        f = {};
        f.smooth_normals = i % 2 != 0;
        f.angle_normals = i % 2 == 0;
        f.make_tangents = true;
        f.add_back_faces = i % 3 == 0;
        f.mirror_across_x = i % 5 == 0;
        m->refine_settings.smoothing_angle = 40;
        if (i % 4 == 0) {
            m->root_bone_path = "/0/bones";
            m->bones.push_back(bone("/0/bones/a", {}));
            m->bones.push_back(bone("/0/bones/b", {}));
            for (std::size_t p = 0; p < m->points.size(); ++p) {
                m->bones[0]->weights.push_back(float(p % 3));
                m->bones[1]->weights.push_back(1.0f);
            }
        }
        m->updateDataFlags();
        s->entities.push_back(m);
        s->entities.push_back(placed("/0/t" + std::to_string(i), {float(i), 39.3700787f, 0}));
    }
    s->solo_entities.push_back(quadMesh("/solo", 2));
    return s;
}

}  // namespace

// ---- converter list ----------------------------------------------------------------------

struct ConverterCase {
    int handedness;
    float scale;
    int mode;
    std::vector<std::string> want;
};

TEST(SceneConverters, ListFollowsTheSettings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ConverterCase cases[] = {
        {0, 1.0f, 0, {}},
        {0, 2.0f, 0, {"scale(0.500000)"}},
        {3, 39.3700787f, 0, {"scale(0.025400)", "flipX", "flipYZ"}},
        {2, 1.0f, 1, {"rotateX"}},
        {3, 1.0f, 5, {"flipX"}},
        {1, 1.0f, 0, {"flipX"}},
        {7, 1.0f, 0, {}},
        // NaN differs from 1 but must not become a scale converter of factor NaN.
        {0, nan, 0, {}},
        {3, nan, 0, {"flipX", "flipYZ"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(ms::GetEntityConverters(c.handedness, c.scale, c.mode)), c.want)
            << c.handedness << " " << c.scale << " " << c.mode;
}

// ---- import ------------------------------------------------------------------------------

TEST(SceneImport, ZUpInchesBecomeYUpMetresAndNamesLoseTheirSlashes) {
    auto s = Scene::create();
    s->settings = {ms::Handedness::RightZUp, 39.3700787f};
    auto t = placed("/0", {0, 39.3700787f, 0});
    auto m = quadMesh("/0/m", 3);
    m->bones.push_back(bone("/0/b", {1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1}));
    s->entities = {t, m};
    auto asset = ms::FileAsset::create();
    asset->name = "a/b\\c";
    s->assets.push_back(asset);

    ms::SceneImportSettings settings;
    settings.split_vertex_limit = 4;
    settings.max_bone_influence = 4;
    settings.zup_correction = 0;
    s->import(settings);

    EXPECT_EQ(s->settings.handedness, ms::Handedness::LeftYUp);
    EXPECT_EQ(s->settings.scale_factor, 1.0f);
    EXPECT_EQ(asset->name, "a_b_c");
    // (0, 39.37 in, 0): scaled to (0, 1, 0), mirrored along X, then Y and Z exchanged.
    EXPECT_NEAR(t->position.x, 0.0f, 1e-6f);
    EXPECT_NEAR(t->position.y, 0.0f, 1e-6f);
    EXPECT_NEAR(t->position.z, -1.0f, 1e-6f);
    // Refined with the import's limit and influence, then converted: one split per quad.
    EXPECT_EQ(m->refine_settings.flags, ms::MeshRefineFlags{.refined = 1});
    EXPECT_EQ(m->submeshes.size(), 3u);
    EXPECT_EQ(m->four_bone_weights.size(), m->points.size());
    EXPECT_NEAR(m->points[1].x, -1.0f / 39.3700787f, 1e-7f);  // point (1, 0, 0) in inches

    // A second import finds {0, 1}: nothing is converted again.
    const auto points = toVector(m->points);
    const auto position = t->position;
    s->import(settings);
    EXPECT_EQ(toVector(m->points), points);
    EXPECT_EQ(t->position.z, position.z);
    EXPECT_EQ(s->settings.scale_factor, 1.0f);
}

// Animation clips are converted with the same list.
TEST(SceneImport, AnimationClipsAreConverted) {
    auto s = Scene::create();
    s->settings = {ms::Handedness::LeftYUp, 2.0f};
    auto clip = sampleClip();
    s->assets.push_back(clip);
    s->import({});
    const float* keys = reinterpret_cast<const float*>(clip->animations[0]->curves[0]->data.data());
    EXPECT_EQ(keys[1], 0.5f);  // translation key (1, 2, 3) at time 0, halved
    EXPECT_EQ(keys[0], 0.0f);  // the time is not a length
}

namespace {

// An entity whose bounds cannot be computed: stands for any failure inside the loop.
class FailingTransform : public ms::Transform {
public:
    void updateBounds() override { throw std::runtime_error("bounds failed"); }
};

}  // namespace

TEST(SceneImport, AFailureInsideTheLoopReachesTheCallerAndTheSceneIsNotImported) {
    auto s = exportScene(40);
    auto bad = std::make_shared<FailingTransform>();
    bad->path = "/0/bad";
    s->entities.insert(s->entities.begin() + 17, bad);
    auto asset = ms::FileAsset::create();
    asset->name = "x/y";
    s->assets.push_back(asset);
    try {
        s->import({0, -1, 4, 0});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bounds failed");
    }
    EXPECT_EQ(s->settings.handedness, ms::Handedness::RightZUp);
    EXPECT_EQ(s->settings.scale_factor, 39.3700787f);
    EXPECT_TRUE(s->entities.empty());
    EXPECT_TRUE(s->solo_entities.empty());
    EXPECT_EQ(asset->name, "x/y");
}

// The work is split among threads; the result must not depend on how.
TEST(SceneImport, ParallelImportWritesTheSameBytesAsOneThread) {
    auto source = exportScene(64);
    std::shared_ptr<Scene> one, many;
    source->clone(one, true);
    source->clone(many, true);
    {
        mu::ParallelismLimit single(1);
        one->import({0, -1, 4, 0});
    }
    many->import({0, -1, 4, 0});
    const Bytes a = sceneBytes(*one), b = sceneBytes(*many);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
    // The clones' source shares bone records with them and must not have been refined.
    for (const auto& e : source->entities)
        if (auto m = std::dynamic_pointer_cast<ms::Mesh>(e)) { EXPECT_FALSE(m->refine_settings.flags.refined); }
}

// ---- hierarchy ---------------------------------------------------------------------------

TEST(SceneHierarchy, ParentsByPathAndGlobalsAsProductsUpTheChain) {
    auto s = Scene::create();
    auto e0 = placed("/0", {0, 0, 0}, 2.0f);
    auto e1 = placed("/0/1", {0, 1, 0});
    auto e2 = placed("/0/1/2", {1, 0, 0});
    auto orphan = placed("/9/5", {3, 0, 0});
    auto unnamed = placed("", {0, 0, 7});
    s->entities = {e2, orphan, e0, unnamed, e1};
    s->buildHierarchy();

    EXPECT_EQ(e0->parent, nullptr);
    EXPECT_EQ(e1->parent, e0.get());
    EXPECT_EQ(e2->parent, e1.get());
    EXPECT_EQ(orphan->parent, nullptr);
    EXPECT_EQ(unnamed->parent, nullptr);  // never its own parent

    const auto want = mu::MultiplyMatrices(e2->toMatrix(), mu::MultiplyMatrices(e1->toMatrix(), e0->toMatrix()));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(e2->global_matrix[i], want[i]) << i;
    // Origin of /0/1/2: moved by its own local first, then its parents': (1, 1, 0) * 2.
    EXPECT_EQ(e2->global_matrix[12], 2.0f);
    EXPECT_EQ(e2->global_matrix[13], 2.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(orphan->global_matrix[i], orphan->local_matrix[i]);
    EXPECT_EQ(orphan->global_matrix[12], 3.0f);
    EXPECT_EQ(unnamed->global_matrix[14], 7.0f);
}

TEST(SceneHierarchy, ManyEntitiesAcrossChunks) {
    auto s = Scene::create();
    for (int i = 0; i < 200; ++i) s->entities.push_back(placed(i == 0 ? "/r" : "/r/" + std::to_string(i), {1, 0, 0}));
    s->buildHierarchy();
    for (int i = 1; i < 200; ++i) {
        EXPECT_EQ(s->entities[std::size_t(i)]->parent, s->entities[0].get());
        EXPECT_EQ(s->entities[std::size_t(i)]->global_matrix[12], 2.0f);
    }
}

// ---- lookup, diff, unique paths ----------------------------------------------------------

TEST(SceneFind, FirstMatchOfTheEntityListOnly) {
    auto s = Scene::create();
    auto a = placed("/a", {0, 0, 0});
    auto a2 = placed("/a", {1, 0, 0});
    s->entities = {placed("/ab", {0, 0, 0}), a, a2};
    s->solo_entities = {placed("/solo", {0, 0, 0})};
    EXPECT_EQ(s->findEntity("/a"), a);
    EXPECT_EQ(s->findEntity("/solo"), nullptr);
    EXPECT_EQ(s->findEntity("/"), nullptr);
    EXPECT_EQ(s->findEntity(std::string("/a\0", 3)), nullptr);
}

TEST(SceneDiff, StripsEntitiesWithTheSameIdOnlyWhenTheCountsMatch) {
    auto make = [] {
        auto s = Scene::create();
        for (int i = 0; i < 25; ++i) {
            auto t = placed("/t" + std::to_string(i), {float(i), 0, 0});
            t->id = i;
            s->entities.push_back(t);
        }
        return s;
    };
    auto base = make();
    auto s = make();
    s->entities[3]->id = 99;
    s->entities[4]->position.x = 40;
    auto shorter = make();
    shorter->entities.pop_back();
    s->diff(*shorter);
    for (const auto& e : s->entities) EXPECT_FALSE(e->isUnchanged());
    s->diff(*base);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(s->entities[std::size_t(i)]->isUnchanged(), i != 3 && i != 4) << i;
}

TEST(SceneUniquePaths, CountersInHexSkipNamesAlreadyTaken) {
    auto s = Scene::create();
    auto m1 = quadMesh("/0/5/Box", 1);
    auto m2 = quadMesh("/0/7/Box", 1);
    auto m3 = quadMesh("/0/8/Box0", 1);
    s->entities = {m1, placed("/0", {0, 0, 0}), m2, m3};
    for (int i = 0; i < 12; ++i) s->entities.push_back(quadMesh("/x/" + std::to_string(i) + "/Cup", 1));
    s->makePathsUnique();
    ASSERT_EQ(s->entities.size(), 15u);
    EXPECT_EQ(s->entities[0], m1);
    EXPECT_EQ(s->entities[1], m2);
    EXPECT_EQ(s->entities[2], m3);
    std::vector<std::string> paths;
    for (const auto& e : s->entities) paths.push_back(e->path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/Box", "/Box0", "/Box00", "/Cup", "/Cup0", "/Cup1", "/Cup2", "/Cup3", "/Cup4",
                                               "/Cup5", "/Cup6", "/Cup7", "/Cup8", "/Cup9", "/Cupa"}));
}

// ---- clone -------------------------------------------------------------------------------

// Read from a memory stream, every array of the read scene views the stream's buffer; the
// detached clone must be whole once the stream and the read scene are gone.
TEST(SceneClone, DetachedCloneOutlivesTheStream) {
    auto original = fullScene();
    const Bytes written = sceneBytes(*original);
    std::shared_ptr<Scene> copy;
    {
        auto stream = streamOf(StreamKind::Memory, written);
        auto read = Scene::create(*stream);
        read->clone(copy, true);
        EXPECT_NE(copy, read);
        for (std::size_t i = 0; i < read->entities.size(); ++i) EXPECT_NE(copy->entities[i], read->entities[i]);
        EXPECT_EQ(copy->assets, read->assets);  // shared, not copied
    }
    std::vector<char> scribble(written.size() * 4, 'x');  // reuse the freed memory
    EXPECT_EQ(sceneBytes(*copy), written);
}

// Detached in place, the scene read from a stream stays whole once the stream is gone, keeps
// its entities (no copy of what it owns), and an entity listed twice, or also among the
// solo entities, becomes a copy of its own there, so an import in place changes each once.
TEST(SceneClone, DetachInPlaceOutlivesTheStreamAndSplitsRepeatedEntities) {
    auto original = fullScene();
    const Bytes written = sceneBytes(*original);
    std::shared_ptr<Scene> read;
    std::vector<std::shared_ptr<ms::Transform>> before;
    {
        auto stream = streamOf(StreamKind::Memory, written);
        read = Scene::create(*stream);
        ASSERT_GE(read->entities.size(), 2u);
        before = read->entities;
        read->detachInPlace();
    }
    std::vector<char> scribble(written.size() * 4, 'x');  // reuse the freed memory
    EXPECT_EQ(sceneBytes(*read), written);
    EXPECT_EQ(read->entities, before);

    auto s = exportScene(3);
    const auto first = s->entities[0], second = s->entities[1];
    const std::size_t n = s->entities.size();
    s->entities.push_back(first);
    s->solo_entities.push_back(second);
    s->detachInPlace();
    ASSERT_EQ(s->entities.size(), n + 1);
    EXPECT_EQ(s->entities[0], first);
    EXPECT_NE(s->entities[1], second);
    EXPECT_NE(s->entities[n], first);
    EXPECT_EQ(s->entities[1]->path, second->path);
    EXPECT_EQ(s->entities[n]->path, first->path);
    for (std::size_t i = 2; i < n; ++i) EXPECT_EQ(s->entities[i]->path, exportScene(3)->entities[i]->path);
    EXPECT_EQ(s->solo_entities.back(), second);
}

TEST(SceneClone, CloneOfManyEntitiesKeepsTheirOrder) {
    auto s = exportScene(30);
    std::shared_ptr<Scene> copy;
    s->clone(copy, false);
    ASSERT_EQ(copy->entities.size(), s->entities.size());
    for (std::size_t i = 0; i < s->entities.size(); ++i) {
        EXPECT_EQ(copy->entities[i]->path, s->entities[i]->path);
        EXPECT_NE(copy->entities[i], s->entities[i]);
    }
    EXPECT_EQ(sceneBytes(*copy), sceneBytes(*s));
}

// ---- curves with an empty spline slot ----------------------------------------------------

TEST(CurveEmptySlot, WrittenAndHashedAsIfAbsent) {
    auto with = sampleCurve();
    auto without = sampleCurve();
    with->splines.insert(with->splines.begin() + 1, nullptr);
    EXPECT_EQ(wireOf(*with), wireOf(*without));
    EXPECT_EQ(with->hash(), without->hash());
    EXPECT_EQ(with->checksumGeometry(), without->checksumGeometry());
}
