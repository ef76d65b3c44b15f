// The package writer against the plug-in library stand-in: what a written session holds,
// read back from the saved package with the library's own reader.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "converter/ms/entity_merge.h"
#include "converter/ms/my_entity_manager.h"
#include "tests/ms/merge_fixture.h"
#include "tests/services/writer_fixture.h"

namespace writer_test {
namespace {

using orvex_plugin::PropertyValue;

// Points spanning (0,0,0) to (2,4,6): bounds centre (1,2,3), half sizes (1,2,3).
const std::vector<mu::float3> kBoxPoints = {{0, 0, 0}, {2, 0, 0}, {2, 4, 0}, {0, 4, 6}};

std::shared_ptr<ms::Mesh> BoxMesh(const std::string& path) {
    return SubmeshMesh(path, kBoxPoints, {0, 1, 2, 0, 2, 3}, {{0, 6, 0}});
}

// The renderer's axes in centimetres, as the test expects them for a point in metres.
std::array<float, 3> Remapped(mu::float3 p) { return {-p.z * 100, -p.x * 100, p.y * 100}; }

// What one batch should hold: its material, its mode, and its corners in order, each
// corner's point, normal and texture coordinate as the mesh has them (`remapped`: in the
// renderer's axes and centimetres).
struct ExpectBatch {
    std::string material;
    std::int32_t mode;
    std::vector<int> corners;
};

void ExpectBatches(const orvex_plugin::Node& node, const ms::Mesh& mesh, bool remapped,
                   const std::vector<ExpectBatch>& expect) {
    ASSERT_EQ(node.batches.size(), expect.size());
    const mu::float3* pts = mesh.points.cdata();
    const mu::float3* normals = mesh.normals.cdata();
    const mu::float2* uvs = mesh.m_uv[0].cdata();
    for (std::size_t b = 0; b < expect.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        const orvex_plugin::TriangleBatch& batch = node.batches[b];
        EXPECT_EQ(batch.material, expect[b].material);
        EXPECT_EQ(batch.mode, expect[b].mode);
        const std::size_t corners = expect[b].corners.size();
        EXPECT_EQ(batch.count, expect[b].mode == 4 ? corners : corners / 3);
        std::vector<float> p, n, t;
        for (int i : expect[b].corners) {
            if (remapped) {
                const auto r = Remapped(pts[i]);
                p.insert(p.end(), r.begin(), r.end());
                n.insert(n.end(), {-normals[i].z, -normals[i].x, normals[i].y});
            } else {
                p.insert(p.end(), {pts[i].x, pts[i].y, pts[i].z});
                n.insert(n.end(), {normals[i].x, normals[i].y, normals[i].z});
            }
            t.insert(t.end(), {uvs[i].x, uvs[i].y});
        }
        EXPECT_EQ(batch.positions, p);
        EXPECT_EQ(batch.normals, n);
        EXPECT_EQ(batch.uvs, t);
    }
}

TEST_F(WriterTest, SceneWhoseOnlyMeshIsTinyKeepsOnlyTheMaterialVersion) {
    auto scene = NewScene(true);
    scene->entities.push_back(SubmeshMesh("/speck", {{0, 0, 0}, {5e-5f, 0, 0}, {0, 5e-5f, 5e-5f}}, {0, 1, 2}, {{0, 3, 0}}));
    auto hidden = BoxMesh("/hidden");
    hidden->visibility = 0;  // a mesh of a useful size that is not shown places nothing either
    scene->entities.push_back(hidden);
    scene->assets.push_back(NewMaterial("paint", 0));
    scene->property_infos.push_back(DccConfig(R"({"version":2})"));

    const orvex_plugin::Scene read = WriteAndRead(scene, dir / "tiny.zizodo");
    EXPECT_EQ(read.materialVersion, 1);
    EXPECT_EQ(read.metadata, "");
    EXPECT_TRUE(read.materials.empty());
    EXPECT_TRUE(read.nodes.empty());
    EXPECT_TRUE(read.duplicates.empty());
}

TEST_F(WriterTest, SceneWithoutEntitiesGivesAFreshSessionAndReplacesTheOldOne) {
    OrvexSession s = CreateSession();
    const OrvexSession old = s;
    WriteSceneToPluginSession(s, NewScene(true), false);
    EXPECT_NE(s, old);
    EXPECT_FALSE(orvex_plugin::InspectSession(old).has_value()) << "the old session is destroyed";
    const auto snapshot = orvex_plugin::InspectSession(s);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->calls.empty());
    WriteSceneToPluginSession(s, nullptr, false);
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 1u);
    DestroySession(s);
}

TEST(MaterialTemplateIndexTest, NamesOfTheTableAndOthers) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"template_custom", 0},       {"template_transparent", 1}, {"template_water", 2},
        {"template_car_paint", 3},    {"template_displacement", 4}, {"template_cloth", 5},
        {"template_custom_alpha", 6}, {"template_foliage", 7},     {"template_video", 8},
        {"template_grass", 9},        {"template_lava", 0},        {"Template_Water", 0},
        {"", 0},                      {"template_water ", 0},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(MaterialTemplateIndex(name), type) << name;
}

TEST_F(WriterTest, MaterialsCarryTypeAndTheParametersTheLibraryTakes) {
    auto scene = NewScene(true);
    auto box = BoxMesh("/box");
    box->position = {1, 2, 3};
    scene->entities.push_back(box);

    auto water = NewMaterial("water", 3);
    water->addParam(TextParam("type", "template_water"));
    const float ior = 1.33f;
    water->addParam(Param("ior", ms::MaterialParam::kFloat, &ior, sizeof ior));
    const float tint[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    water->addParam(Param("tint", ms::MaterialParam::kFloat, tint, sizeof tint));
    const std::int32_t counts[2] = {7, 9};
    water->addParam(Param("layers", ms::MaterialParam::kInt, counts, sizeof counts));
    water->addParam(Param("colour", ms::MaterialParam::kFloat4, tint, sizeof tint));
    water->addParam(TextParam("label", "wet"));
    scene->assets.push_back(water);
    auto odd = NewMaterial("odd", 4);
    odd->addParam(TextParam("type", "template_lava"));
    scene->assets.push_back(odd);
    scene->property_infos.push_back(DccConfig(std::string(R"({"version":2})") + '\0' + "tail"));

    const orvex_plugin::Scene read = WriteAndRead(scene, dir / "materials.zizodo");
    EXPECT_EQ(read.metadata, R"({"version":2})");
    ASSERT_EQ(read.materials.size(), 2u);
    const orvex_plugin::Material* m = read.findMaterial("water");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 2);
    std::vector<std::string> keys;
    for (const auto& p : m->properties) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ior", "layers", "label"}));
    EXPECT_EQ(m->find("name")->value.s, "water");
    EXPECT_EQ(m->find("ior")->value.f, 1.33f);
    EXPECT_EQ(m->find("layers")->value.type, PropertyValue::Type::Int);
    EXPECT_EQ(m->find("layers")->value.i, 7);
    EXPECT_EQ(m->find("label")->value.s, "wet");
    EXPECT_EQ(read.findMaterial("odd")->type, 0);

    // Each material's one-triangle node sits at the placement mesh, a thousandth of its size.
    const orvex_plugin::Node* tiny = read.findNode("/[tiny]water");
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->matrix, read.findNode("/box")->matrix);
    ASSERT_EQ(tiny->batches.size(), 1u);
    const orvex_plugin::TriangleBatch& t = tiny->batches[0];
    EXPECT_EQ(t.material, "water");
    EXPECT_EQ(t.mode, 0);
    EXPECT_EQ(t.count, 1u);
    // centre (1,2,3) -> (-300,-100,200); half sizes (1,2,3) -> steps (-0.3,-0.1) and 0.2
    const std::vector<float> expect = {-300, -100, 200, -300.3f, -100.1f, 200, -300.3f, -100.1f, 200.2f};
    ASSERT_EQ(t.positions.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(t.positions[i], expect[i], 1e-3) << i;
    EXPECT_EQ(t.normals, Floats({0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(t.uvs, Floats({0, 0, 0, 1, 1, 0}));
}

TEST_F(WriterTest, NodeMatrixRemapsPositionScaleAndRotation) {
    auto scene = NewScene(true);
    auto moved = BoxMesh("/moved");
    moved->position = {1, 2, 3};
    scene->entities.push_back(moved);
    auto scaled = BoxMesh("/scaled");
    scaled->scale = {2, 3, 4};
    scene->entities.push_back(scaled);
    auto turned = BoxMesh("/turned");
    const float h = std::sqrt(0.5f);
    turned->rotation = {0, h, 0, h};  // a quarter turn about the scene's up axis
    scene->entities.push_back(turned);

    const orvex_plugin::Scene read = WriteAndRead(scene, dir / "matrix.zizodo");
    const orvex_plugin::Matrix identityAt = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -300, -100, 200, 1};
    EXPECT_EQ(read.findNode("/moved")->matrix, identityAt);
    const orvex_plugin::Matrix scaledM = {4, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, -0.0f, -0.0f, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(read.findNode("/scaled")->matrix[i], scaledM[i]) << i;
    // About the scene's Y axis, which is the renderer's Z axis: the renderer's X and Y turn.
    const orvex_plugin::Matrix& r = read.findNode("/turned")->matrix;
    const float expectR[12] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(r[i], expectR[i], 1e-6) << i;
}

// A scene that goes once written is converted a mesh at a time, its meshes losing the
// channels the session never sees; one that is kept is converted whole. The package is the
// same either way, for unrefined meshes with values per corner and per point.
TEST_F(WriterTest, AStreamedSceneWritesTheSamePackageAsAKeptOne) {
    auto makeScene = [] {
        auto scene = NewScene(true);
        scene->assets.push_back(NewMaterial("Red", 1));
        scene->assets.push_back(NewMaterial("Blue", 2));
        for (int k = 0; k < 3; ++k) {
            auto m = ms::Mesh::create();
            Place(*m, "/mesh" + std::to_string(k), {float(k), 0, 0});
            const std::vector<mu::float3> pts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 1}, {2, 1, float(k)}};
            const std::vector<std::int32_t> counts = {4, 3, 4}, indices = {0, 1, 2, 3, 1, 4, 5, 1, 5, 2, 4, 0};
            const std::vector<std::int32_t> materials = {1, 2, 1};
            m->points.assign(pts.data(), pts.size());
            m->counts.assign(counts.data(), counts.size());
            m->indices.assign(indices.data(), indices.size());
            m->material_ids.assign(materials.data(), materials.size());
            std::vector<mu::float3> normals;
            std::vector<mu::float2> uvs, uvs1;
            for (std::size_t i = 0; i < indices.size(); ++i) {
                normals.push_back({float(i % 2), 0.5f, float(k)});
                uvs.push_back({0.1f * float(i), float(i % 3)});
            }
            std::vector<mu::float4> colors, tangents;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                colors.push_back({float(i), 0, 1, 1});
                tangents.push_back({1, 0, 0, -1});
                uvs1.push_back({float(i), 2});
            }
            m->normals.assign(normals.data(), normals.size());
            m->m_uv[0].assign(uvs.data(), uvs.size());
            m->m_uv[1].assign(uvs1.data(), uvs1.size());
            m->colors.assign(colors.data(), colors.size());
            m->tangents.assign(tangents.data(), tangents.size());
            m->updateDataFlags();
            scene->entities.push_back(m);
        }
        scene->entities.push_back(Instance("/copy", "/mesh1", {0, 3, 0}));
        return scene;
    };
    const orvex_plugin::Scene kept = WriteAndRead(makeScene(), dir / "kept.zizodo", true);
    const orvex_plugin::Scene streamed = WriteAndRead(makeScene(), dir / "streamed.zizodo", false);
    ASSERT_NE(kept.findNode("/mesh2"), nullptr);
    ASSERT_EQ(kept.duplicates.size(), 1u);
    EXPECT_EQ(streamed.nodes, kept.nodes);
    EXPECT_EQ(streamed.duplicates, kept.duplicates);
    EXPECT_EQ(streamed.materials, kept.materials);
}

// A scene that goes once written is refined and converted a window of meshes at a time, on
// every core; a window ends at a number of meshes or of corners. Across many windows, with
// instances before and after their meshes (in the same window and the next), instances
// without a path (never a duplicate source), meshes without triangles and hidden ones, the
// package is the one the kept scene gives.
TEST_F(WriterTest, AStreamedSceneOfManyWindowsWritesTheSamePackageAsAKeptOne) {
    auto makeScene = [] {
        auto scene = NewScene(true);
        scene->assets.push_back(NewMaterial("Red", 0));
        scene->assets.push_back(NewMaterial("Blue", 1));
        auto mesh = [](const std::string& path, int k, int triangles) {
            std::vector<mu::float3> pts;
            std::vector<std::int32_t> idx;
            for (int t = 0; t < triangles; ++t) {
                const float x = float(k) + 0.001f * float(t);
                pts.insert(pts.end(), {{x, 0, 0}, {x, 1, float(t % 5)}, {x + 1, 0, 1}});
                idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
            }
            const std::int32_t half = 3 * (triangles / 2);
            return SubmeshMesh(path, pts, idx, {{0, half, 0}, {half, 3 * triangles - half, 1}});
        };
        constexpr int kMeshes = 700;
        for (int k = 0; k < kMeshes; ++k) {
            const std::string path = "/m" + std::to_string(k);
            if (k % 7 == 0)
                scene->entities.push_back(Instance("/early" + std::to_string(k), "/m" + std::to_string((k + 300) % kMeshes)));
            if (k % 11 == 0) scene->entities.push_back(Instance("", path, {0, float(k), 0}));
            auto m = k % 13 == 5 ? SubmeshMesh(path, {}, {}, {}) : mesh(path, k, 1 + k % 4);
            if (k % 17 == 3) m->visibility = 0;
            scene->entities.push_back(m);
            if (k % 5 == 0) scene->entities.push_back(Instance("/late" + std::to_string(k), path, {float(k), 0, 0}));
        }
        // Meshes too large to share a window, and instances of them from before.
        for (int k = 0; k < 3; ++k) scene->entities.push_back(Instance("/big-early" + std::to_string(k), "/big" + std::to_string(k)));
        for (int k = 0; k < 3; ++k) scene->entities.push_back(mesh("/big" + std::to_string(k), k, 150000));
        return scene;
    };
    const orvex_plugin::Scene kept = WriteAndRead(makeScene(), dir / "kept.zizodo", true);
    const orvex_plugin::Scene streamed = WriteAndRead(makeScene(), dir / "streamed.zizodo", false);
    ASSERT_NE(kept.findNode("/big-early2"), nullptr);
    ASSERT_NE(kept.findNode("/early0"), nullptr);
    ASSERT_NE(kept.findDuplicate("/late10"), nullptr);
    EXPECT_EQ(streamed.nodes.size(), kept.nodes.size());
    EXPECT_TRUE(streamed.nodes == kept.nodes);
    EXPECT_TRUE(streamed.duplicates == kept.duplicates);
}

// The materials' one-triangle nodes sit in the first visible mesh of a useful size, judged
// by its imported bounds; a scene that goes once written refines that mesh as one piece of
// its first window and writes the materials from there, or after the window when the first
// mesh is too small. Whatever decides the placement, the package is the kept scene's.
TEST_F(WriterTest, TheMaterialsArePlacedAsInAKeptSceneWhicheverMeshPlacesThem) {
    auto strip = [](const std::string& path, int triangles, float size) {
        std::vector<mu::float3> pts;
        std::vector<std::int32_t> idx;
        for (int t = 0; t < triangles; ++t) {
            const float x = size * float(t) / float(triangles);
            pts.insert(pts.end(), {{x, 0, 0}, {x, size, 0.5f * size}, {x + size, 0, size}});
            idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
        }
        return SubmeshMesh(path, pts, idx, {{0, 3 * triangles, 0}});
    };
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ms::Scene>()> make;
        const char* placedBy;  // the node whose matrix the materials' nodes take
    };
    const std::vector<Case> cases = {
        // Small only once imported (2e-3 inches is 5e-5 metres), and so many that the mesh
        // that places the materials is only reached in a later window.
        {"first meshes tiny once imported",
         [&] {
             auto scene = NewScene(false);
             for (int k = 0; k < 300; ++k) scene->entities.push_back(strip("/speck" + std::to_string(k), 1, 2e-3f));
             scene->entities.push_back(Instance("/early", "/box", {1, 2, 3}));
             scene->entities.push_back(strip("/box", 2, 40.0f));
             return scene;
         },
         "/early"},
        {"first visible entity an instance of a later mesh",
         [&] {
             auto scene = NewScene(true);
             auto hidden = strip("/hidden", 2, 1.0f);
             hidden->visibility = 0;
             scene->entities.push_back(hidden);
             scene->entities.push_back(Instance("/first", "/box", {0, 1, 0}));
             scene->entities.push_back(strip("/other", 3, 2.0f));
             scene->entities.push_back(strip("/box", 2, 1.0f));
             return scene;
         },
         "/first"},
        // Meshes of some tens of thousands of corners, several in one window.
        {"several large meshes in one window",
         [&] {
             auto scene = NewScene(true);
             for (int k = 0; k < 3; ++k) scene->entities.push_back(strip("/part" + std::to_string(k), 12000 + k, 1.0f + float(k)));
             scene->entities.push_back(Instance("/copy", "/part1", {0, 0, 5}));
             return scene;
         },
         "/part0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto withMaterials = [&] {
            auto scene = c.make();
            scene->assets.push_back(NewMaterial("Red", 0));
            scene->assets.push_back(NewMaterial("Blue", 1));
            return scene;
        };
        const orvex_plugin::Scene kept = WriteAndRead(withMaterials(), dir / "kept.zizodo", true);
        const orvex_plugin::Scene streamed = WriteAndRead(withMaterials(), dir / "streamed.zizodo", false);
        const orvex_plugin::Node* tiny = kept.findNode("/[tiny]Blue");
        const orvex_plugin::Node* placed = kept.findNode(c.placedBy);
        ASSERT_NE(tiny, nullptr);
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(tiny->matrix, placed->matrix);
        EXPECT_TRUE(streamed.nodes == kept.nodes);
        EXPECT_TRUE(streamed.duplicates == kept.duplicates);
        EXPECT_EQ(streamed.materials, kept.materials);
    }
}

// A merged mesh that the rebuild leaves empty and that is made only when the writer reaches
// it gives the package the mesh built at the rebuild gives: after the mesh its members
// place was written (and so refined and converted in place) ahead of it, once the entity
// manager is gone, for a node split into parts and for a key whose matrix goes into the
// points. Members of mixed layouts are merged at the rebuild, as before.
TEST_F(WriterTest, MergedMeshesMadeWhenReachedWriteTheSamePackageAsBuiltOnes) {
    mu::Matrix4x4 sheared = mergetest::Translation(0, 0, 30);
    sheared[4] = 0.5f;
    struct Case {
        const char* name;
        std::size_t members;
        mu::Matrix4x4 key;
        bool mixed;
        std::size_t deferred;  // merged meshes left empty
    } cases[] = {
        {"one mesh, its key moved", 40, mergetest::Translation(5, 0, 0), false, 1},
        {"a node split into parts", 10001, mu::Matrix4x4::identity(), false, 2},
        {"a key that shears", 40, sheared, false, 1},
        {"members of mixed layouts", 40, mu::Matrix4x4::identity(), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene as the export builds it; the entity manager is gone on return.
        auto build = [&](DeferredMergedMeshes* deferred) {
            ms::MyEntityManager mgr;
            mgr.SetDeferredMergedMeshes(deferred != nullptr);
            MergeMapping mapping;
            mapping["/0"] = "/0";
            for (std::size_t i = 1; i < c.members; ++i) mapping["/0/" + std::to_string(i)] = "/0";
            mergetest::UseMapping(mgr, std::move(mapping));
            mgr.addEntity(mergetest::Triangle("/[Mesh]1", 0, false), false, true);
            if (c.mixed) {
                // Two faces over three points, with a second texture channel per corner.
                auto perCorner = mergetest::Triangle("/[Mesh]2", 0, false);
                const std::int32_t indices[6] = {0, 1, 2, 2, 1, 0}, counts[2] = {3, 3}, ids[2] = {1, 1};
                perCorner->indices.assign(indices, 6);
                perCorner->counts.assign(counts, 2);
                perCorner->material_ids.assign(ids, 2);
                std::vector<mu::float2> uv;
                for (int i = 0; i < 6; ++i) uv.push_back({float(i), 1});
                perCorner->m_uv[1].assign(uv.data(), uv.size());
                mgr.addEntity(perCorner, false, true);
            }
            // Not merged, and first in the scene: its node is written from the shared mesh.
            mgr.addEntity(mergetest::Placed("/x", "/[Mesh]1", mergetest::Translation(0, 0, 9)), false, true);
            mgr.addEntity(mergetest::Placed("/0", "/[Mesh]1", c.key), false, true);
            for (std::size_t i = 1; i < c.members; ++i) {
                const auto at = mergetest::Translation(float(i % 100) * 2, float(i / 100) * 2, 0);
                const char* mesh = c.mixed && i == 1 ? "/[Mesh]2" : "/[Mesh]1";
                mgr.addEntity(mergetest::Placed("/0/" + std::to_string(i), mesh, at), false, true);
            }
            std::vector<std::shared_ptr<ms::Transform>> transforms;
            std::vector<std::shared_ptr<ms::Entity>> geometries;
            mgr.updateMergesAndGetDirtyEntities(transforms, geometries);
            auto scene = NewScene(false);
            scene->assets.push_back(NewMaterial("Paint", 1));
            scene->entities = transforms;
            for (auto& g : geometries) scene->entities.push_back(std::static_pointer_cast<ms::Transform>(g));
            for (auto& e : scene->entities) e->updateDataFlags();
            scene->detachInPlace();
            if (deferred) *deferred = mgr.TakeDeferredMergedMeshes();
            return scene;
        };

        const orvex_plugin::Scene built = WriteAndRead(build(nullptr), dir / "built.zizodo");
        ASSERT_NE(built.findNode("/x/Instance"), nullptr);
        ASSERT_NE(built.findNode(c.deferred == 2 ? "/0/MergedMesh_p1" : "/0/MergedMesh"), nullptr);

        DeferredMergedMeshes deferred;
        const auto scene = build(&deferred);
        ASSERT_EQ(deferred.size(), c.deferred);
        for (const auto& [mesh, recipe] : deferred) EXPECT_TRUE(mesh->points.empty()) << mesh->path;
        OrvexSession s = 0;
        WriteSceneToPluginSession(s, scene, false, [&](ms::Mesh& mesh) {
            const auto it = deferred.find(&mesh);
            if (it == deferred.end()) return;
            it->second->build();
            deferred.erase(it);
        });
        const orvex_plugin::Scene made = SaveAndRead(s, dir / "made.zizodo");
        DestroySession(s);
        EXPECT_TRUE(deferred.empty());
        EXPECT_EQ(made.nodes, built.nodes);
        EXPECT_EQ(made.duplicates, built.duplicates);
        EXPECT_EQ(made.materials, built.materials);
    }
}

TEST_F(WriterTest, InstancesOfAMeshBecomeOneNodeAndDuplicates) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keepEntities" : "entities cleared");
        auto scene = NewScene(true);
        auto proto = BoxMesh("/proto");
        proto->visibility = 0;
        scene->entities.push_back(proto);
        auto a = Instance("/a", "/proto", {1, 0, 0});
        auto b = Instance("/b", "/proto", {0, 1, 0});
        scene->entities.push_back(a);
        scene->entities.push_back(b);
        auto own = BoxMesh("/own");
        scene->entities.push_back(own);
        auto c = Instance("/c", "/own", {0, 0, 1});
        scene->entities.push_back(c);
        scene->entities.push_back(Instance("/nowhere", "/missing"));
        scene->entities.push_back(Instance("/group", ""));

        const orvex_plugin::Scene read = WriteAndRead(scene, dir / "dups.zizodo", keep);
        std::vector<std::string> nodes, dups;
        for (const auto& n : read.nodes) nodes.push_back(n.path);
        for (const auto& d : read.duplicates) dups.push_back(d.path + "<-" + d.source);
        EXPECT_EQ(nodes, (std::vector<std::string>{"/a", "/own"}));
        EXPECT_EQ(dups, (std::vector<std::string>{"/b<-/a", "/c<-/own"}));
        EXPECT_EQ(read.findNode("/a")->batches, read.findNode("/own")->batches) << "the referenced mesh's triangles";
        EXPECT_EQ(read.findNode("/a")->matrix[13], -100.0f);
        EXPECT_EQ(read.findDuplicate("/b")->matrix[14], 100.0f);
        EXPECT_EQ(read.findDuplicate("/c")->matrix[12], -100.0f);

        // Cleared: what was written (the mesh node and the instance that carried the
        // prototype); the prototype itself stays for whoever references it next.
        EXPECT_EQ(own->points.empty(), !keep);
        EXPECT_EQ(a->path.empty(), !keep);
        EXPECT_FALSE(proto->points.empty());
        EXPECT_EQ(b->path, "/b");
    }
}

// Faces keep the scene's values and are batched by runs of one material; submeshes are
// handed over corner by corner from their last index to their first, remapped.
TEST_F(WriterTest, MeshTrianglesReachTheNodeAsTheirLayoutSays) {
    std::vector<mu::float3> facePts;
    for (int i = 0; i < 13; ++i) facePts.push_back({float(i), float(i * i) * 0.5f, -float(i)});
    const std::vector<mu::float3> subPts = {{0, 0, 0}, {1, 2, 3}, {-1, 0.5f, 2}, {4, -2, 1}, {0.5f, 0.5f, 0.5f},
                                            {3, 3, 3}, {2, 1, 0}};
    struct Case {
        std::string label;
        std::shared_ptr<ms::Mesh> mesh;
        std::uint32_t hint;
        bool remapped;
        std::vector<ExpectBatch> expect;
    };
    // A submesh of more triangles than one thread takes at a time, with triangles naming
    // points that do not exist on either side of where the work is cut: the kept triangles
    // still come last first, in one batch.
    std::vector<mu::float3> bigPts;
    for (int i = 0; i < 50; ++i) bigPts.push_back({float(i) * 0.5f, float(i % 7), -float(i % 11)});
    std::vector<std::int32_t> bigIdx;
    for (int t = 0; t < 70000; ++t) {
        const bool broken = t == 5 || t == 32767 || t == 32768 || t == 69999 || t % 9001 == 3;
        bigIdx.insert(bigIdx.end(), {t % 50, (t * 7 + 1) % 50, broken ? (t % 2 ? 50 : -1) : (t * 13 + 2) % 50});
    }
    std::vector<int> bigCorners;
    for (std::size_t k = bigIdx.size(); k >= 3; k -= 3)
        if (bigIdx[k - 1] >= 0 && bigIdx[k - 1] < 50) bigCorners.insert(bigCorners.end(), {bigIdx[k - 1], bigIdx[k - 2], bigIdx[k - 3]});
    const std::vector<Case> cases = {
        // quad, pentagon, a face naming a point that does not exist, a triangle of another
        // material, two corners, and a triangle back in the first material.
        {"faces",
         FaceMesh("/faces", facePts, {4, 5, 3, 3, 2, 3},
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 99, 1, 9, 10, 11, 0, 1, 12, 11, 10}, {0, 0, 0, 1, 1, 0}),
         20 / 3,
         false,
         {{"base", 4, {0, 1, 2, 2, 3, 0, 4, 5, 6, 4, 6, 7, 4, 7, 8}}, {"red", 4, {9, 10, 11}}, {"base", 4, {12, 11, 10}}}},
        // a..f = 5, 2, 6, 1, 0, 3; then a submesh of an unknown material; then lines.
        {"submeshes",
         SubmeshMesh("/sub", subPts, {5, 2, 6, 1, 0, 3, 3, 4, 0, 1, 2}, {{0, 6, 1}, {6, 3, 42}, {9, 2, 1, 1}}),
         11 / 3,
         true,
         {{"red", 0, {3, 0, 1, 6, 2, 5}}, {"", 0, {0, 4, 3}}}},
        {"large submesh", SubmeshMesh("/large", bigPts, bigIdx, {{0, std::int32_t(bigIdx.size()), 0}}), 70000, true,
         {{"base", 0, bigCorners}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto scene = NewScene(true);
        scene->entities.push_back(c.mesh);
        scene->assets.push_back(NewMaterial("base", 0));
        scene->assets.push_back(NewMaterial("red", 1));
        auto copy = ms::Mesh::create();  // the write clears the mesh
        *copy = *c.mesh;
        copy->detach();

        const orvex_plugin::Scene read = WriteAndRead(scene, dir / (c.label + ".zizodo"));
        const orvex_plugin::Node* node = read.findNode(copy->path);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->hintTriangles, std::optional<uint32_t>(c.hint));
        ExpectBatches(*node, *copy, c.remapped, c.expect);
    }
}

// A scene written for a part of a multi-part package, saved and unpacked into its folder.
TEST_F(WriterTest, SaveSessionPackageUnpacksIntoTheFolder) {
    const auto savesBefore = orvex_plugin::CallCount("OrvexSaveRawToZizodo");
    const auto thumbsBefore = orvex_plugin::CallCount("OrvexSetThumbnailPath");
    EXPECT_EQ(SaveSessionPackage(0, (dir / "none").u16string()), u"");
    EXPECT_EQ(orvex_plugin::CallCount("OrvexSaveRawToZizodo"), savesBefore);
    EXPECT_EQ(orvex_plugin::CallCount("OrvexSetThumbnailPath"), thumbsBefore);
    EXPECT_FALSE(fs::exists(dir / "none"));

    auto scene = NewScene(true);
    scene->entities.push_back(BoxMesh("/box"));
    OrvexSession s = 0;
    WriteSceneToPluginSession(s, scene, true);

    // The save fails where the package file would go is a folder: nothing is unpacked.
    fs::create_directories(dir / "blocked" / "blocked.zizodo");
    EXPECT_EQ(SaveSessionPackage(s, (dir / "blocked").u16string()), u"");
    EXPECT_FALSE(fs::exists(dir / "blocked" / "manifest.json"));

    const fs::path part = dir / "parts" / "_0";
    EXPECT_EQ(SaveSessionPackage(s, part.u16string()), part.u16string());
    EXPECT_TRUE(fs::exists(part / "manifest.json"));
    EXPECT_TRUE(fs::exists(part / "geometry.bin"));
    EXPECT_FALSE(fs::exists(part / "_0.zizodo"));
    std::ifstream manifest(part / "manifest.json");
    const std::string text((std::istreambuf_iterator<char>(manifest)), {});
    EXPECT_NE(text.find("\"/box\""), std::string::npos);
    DestroySession(s);
}

}  // namespace
}  // namespace writer_test
