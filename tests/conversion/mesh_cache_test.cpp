// The mesh cache and instance conversion: variants by material and shape, lazy builds,
// failed builds, the variant-count message, material ids and swatches across a shutdown,
// back-painted faces, the instance conversion's cases, and a conversion of the sample
// house checked against the model file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/ms/material.h"
#include "mesh_cache_oracle.h"
#include "platform/debug_output.h"

using namespace convtest;
using namespace meshoracle;

namespace {

Transform Shear(double k, double tx, double ty, double tz) {
    Transform t = Transform::Translation(tx, ty, tz);
    t.m[4] = k;  // the y axis leans towards x
    return t;
}

// Uniform scale, then a turn about x, then about z: a matrix whose elements round apart in
// single precision.
Transform ScaledTilt(double s, double degreesX, double degreesZ) {
    const double ax = degreesX * M_PI / 180, az = degreesZ * M_PI / 180;
    Transform rx;
    rx.m = {s, 0, 0, 0, 0, s * std::cos(ax), s * std::sin(ax), 0, 0, -s * std::sin(ax), s * std::cos(ax), 0, 0, 0, 0, 1};
    Transform rz;
    rz.m = {std::cos(az), std::sin(az), 0, 0, -std::sin(az), std::cos(az), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return Transform::Then(rx, rz);
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MeshCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("mesh_cache_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        cache = std::make_unique<MeshManager>(&owner);
        cache->setTextureFolder(folder.string() + "/");
    }
    void TearDown() override {
        cache.reset();
        std::filesystem::remove_all(folder);
    }

    InstancePathInfo PathOf(Instance* inst) { return CollectInstancePaths(M(model.get()), E(inst), false).at(0); }
    std::shared_ptr<ms::Mesh> Variant(Instance* inst, ms::Transform& t) {
        cache->onDefinitionChanged(Def(inst->definition));
        return cache->getInstanceMesh(PathOf(inst), t);
    }
    int32_t IdOf(Material* m) { return cache->getMaterialId(SUMaterialRef{m}, TextureWriterlInfo{}); }

    std::unique_ptr<Model> model = std::make_unique<Model>();
    CurrentModelScope scope{model.get()};
    TestOwner owner;
    std::filesystem::path folder;
    std::unique_ptr<MeshManager> cache;
};

// Which instances share a variant, what each instance keeps in its own matrix, and that
// every instance's geometry lands where the model places it; then a second conversion in
// another order (with a variant added in between) gives every instance the same variant.
TEST_F(MeshCacheTest, VariantsFollowMaterialAndShapeAndStayPut) {
    Material* red = model->addMaterial({.name = "Red", .color = {255, 0, 0, 255}});
    Material* flat = model->addMaterial({.name = "Flat"});
    Definition* box = model->addDefinition("Box");
    model->addFace(box->entities, Square(10));
    FaceSpec tri;
    tri.outer = {{0, 0, 5}, {4, 0, 5}, {0, 3, 7}};
    model->addFace(box->entities, tri);

    struct Case {
        const char* name;
        Transform t;
        Material* material;
        const char* variant;  // instances naming the same letter share a variant
        bool baked;
    };
    const std::vector<Case> cases = {
        {"uniform scale and rotation", Transform::Then(Transform::Scaling(2, 2, 2), Transform::RotationZ(30)), nullptr, "A", false},
        {"other scale, rotation, translation",
         Transform::Then(Transform::Then(Transform::Scaling(0.5, 0.5, 0.5), Transform::RotationZ(75)), Transform::Translation(9, 1, 0)),
         nullptr, "A", false},
        {"non-uniform scale", Transform::Then(Transform::Scaling(1, 2, 3), Transform::RotationZ(10)), nullptr, "A", false},
        // Large enough that rounding in single precision breaks the reuse test's tolerance.
        {"large scale and tilt", ScaledTilt(400, 47, 33), nullptr, "A", false},
        {"material", Transform::Translation(3, 0, 0), red, "B", false},
        {"shear", Shear(0.5, 5, 0, 0), nullptr, "C", true},
        {"same shear elsewhere", Shear(0.5, 0, 7, 2), nullptr, "C", true},
        {"other shear", Shear(0.8, 0, 0, 0), nullptr, "D", true},
        {"shear with material", Shear(0.5, 1, 1, 1), red, "E", true},
        // A variant squashed flat has no inverse: an instance of full height must not
        // stand on it.
        {"flattened", Transform::Scaling(1, 1, 0), flat, "F", true},
        {"full height after a flattened one", Transform::Translation(0, 0, 4), flat, "G", false},
    };
    std::vector<Instance*> instances;
    for (const Case& c : cases) {
        Instance* inst = model->addInstance(model->root, box, c.t);
        if (c.material) model->setMaterial(inst, c.material);
        instances.push_back(inst);
    }

    std::map<std::string, std::shared_ptr<ms::Mesh>> byLetter;
    std::vector<std::shared_ptr<ms::Mesh>> first;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ms::Transform t;
        auto v = Variant(instances[i], t);
        ASSERT_TRUE(v);
        auto [it, inserted] = byLetter.emplace(cases[i].variant, v);
        EXPECT_EQ(it->second->path, v->path) << "expected to share variant " << cases[i].variant;
        if (inserted)
            for (const auto& [letter, other] : byLetter)
                if (letter != cases[i].variant) EXPECT_NE(other->path, v->path) << "shares variant " << letter;
        EXPECT_TRUE(v->path.starts_with("/[Mesh]" + std::to_string(box->id) + "[unique]")) << v->path;
        EXPECT_TRUE(v->path.ends_with("____")) << v->path;
        const Mat world = cases[i].t.m;
        if (cases[i].baked) {
            Mat translation = kIdentity;
            std::copy(world.begin() + 12, world.begin() + 15, translation.begin() + 12);
            EXPECT_TRUE(NearMatrix(t.local_matrix, translation, 1e-6));
        } else {
            EXPECT_TRUE(NearMatrix(t.local_matrix, world, 1e-5));
        }
        EXPECT_TRUE(SamePlacedGeometry(*model, box, world, *v, t.local_matrix, 1e-5));
        const int32_t expectedId = IdOf(cases[i].material);
        for (int32_t id : v->material_ids) EXPECT_EQ(id, expectedId);
        EXPECT_EQ(cache->entityManager().findRegisteredMesh(v->path), v.get());
        first.push_back(v);
    }
    EXPECT_EQ(byLetter.size(), 7u);

    // An unrelated instance adds a variant; then every instance converts again, last first.
    Instance* extra = model->addInstance(model->root, box, Shear(0.3, 0, 0, 0));
    ms::Transform te;
    ASSERT_TRUE(Variant(extra, te));
    for (size_t i = cases.size(); i-- > 0;) {
        ms::Transform t;
        EXPECT_EQ(Variant(instances[i], t)->path, first[i]->path) << cases[i].name;
    }
    EXPECT_EQ(cache->findRecord(box->id).buildCount, 1u);
}

// A build runs once per change, only when asked for, and the records of merged paths
// among the definition's instance paths are marked dirty.
TEST_F(MeshCacheTest, BuildsOncePerChangeAndOnlyOnDemand) {
    Definition* asked = model->addDefinition("Asked");
    Definition* never = model->addDefinition("Never");
    model->addFace(asked->entities, Square());
    model->addFace(never->entities, Square());
    Instance* inst = model->addInstance(model->root, asked, {});
    const std::string merged = "/0/" + std::to_string(inst->id);
    owner.paths = {merged, "/0/999"};
    cache->entityManager().SetPresetMapping({{merged, merged}});
    cache->entityManager().RebuildMergeMapping();

    cache->onDefinitionChanged(Def(asked));
    model->touchDefinition(asked);
    cache->onDefinitionChanged(Def(asked));
    cache->onDefinitionChanged(Def(never));
    EXPECT_EQ(cache->findRecord(asked->id).buildCount, 0u);
    auto mesh = cache->getDefinitionMesh(asked->id);
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->path, "/[Mesh]" + std::to_string(asked->id));
    EXPECT_EQ(mesh->id, asked->id);
    EXPECT_EQ(mesh->visibility & 7u, 0u);
    EXPECT_EQ(cache->findRecord(asked->id).buildCount, 1u);
    EXPECT_EQ(cache->findRecord(never->id).buildCount, 0u);

    // The same GUID again: nothing to do.
    cache->onDefinitionChanged(Def(asked));
    cache->getDefinitionMesh(asked->id);
    EXPECT_EQ(cache->findRecord(asked->id).buildCount, 1u);
    EXPECT_EQ(owner.calls, 3);
    EXPECT_TRUE(cache->entityManager().hasPathRecord(merged) || cache->entityManager().getDirtyTransforms().empty());
    EXPECT_EQ(cache->entityManager().findRegisteredMesh("/0/999"), nullptr);
}

// A build that throws: the caller sees the error, the error is logged once however often
// it repeats, and the next request builds again rather than leaving the definition
// without a mesh for good.
class FlakyCache : public MeshManager {
public:
    using MeshManager::MeshManager;
    int failures = 0;

protected:
    void buildDefinitionMesh(MeshRecord& record, SUComponentDefinitionRef definition, int32_t id) override {
        if (failures > 0) {
            --failures;
            throw std::runtime_error("host went away");
        }
        MeshManager::buildDefinitionMesh(record, definition, id);
    }
};

TEST_F(MeshCacheTest, FailedBuildIsRetriedAndLoggedOnce) {
    Definition* d = model->addDefinition("D");
    model->addFace(d->entities, Square());
    Instance* inst = model->addInstance(model->root, d, {});
    FlakyCache flaky(&owner);
    flaky.failures = 2;
    flaky.onDefinitionChanged(Def(d));
    platform::ScopedDebugCapture capture;
    ms::Transform t;
    EXPECT_THROW(flaky.getInstanceMesh(PathOf(inst), t), std::runtime_error);
    EXPECT_THROW(flaky.getDefinitionMesh(d->id), std::runtime_error);
    auto v = flaky.getInstanceMesh(PathOf(inst), t);
    ASSERT_TRUE(v);
    EXPECT_EQ(flaky.findRecord(d->id).buildCount, 1u);
    EXPECT_EQ(Occurrences(capture.joined(), "Mesh build of definition " + std::to_string(d->id) + " failed: host went away"), 1u);

    // A later failure after a success is news again.
    flaky.failures = 1;
    model->touchDefinition(d);
    flaky.onDefinitionChanged(Def(d));
    EXPECT_THROW(flaky.getDefinitionMesh(d->id), std::runtime_error);
    EXPECT_TRUE(flaky.getDefinitionMesh(d->id));
    EXPECT_EQ(Occurrences(capture.joined(), "failed: host went away"), 2u);
}

// The 500th variant of one definition and material is reported once; nothing limits
// their number.
TEST_F(MeshCacheTest, FiveHundredthVariantLoggedOnce) {
    Definition* d = model->addDefinition("Many");
    model->addFace(d->entities, Square());
    cache->onDefinitionChanged(Def(d));
    const std::string message = "Record with id:" + std::to_string(d->id) + " has too many mesh caches:500";
    platform::ScopedDebugCapture capture;
    InstancePathInfo info;
    std::set<std::string> paths;
    for (int k = 1; k <= 501; ++k) {
        info.transformation = SUTransformation{};
        const Transform s = Shear(0.001 * k, 0, 0, 0);
        std::copy(s.m.begin(), s.m.end(), info.transformation.values);
        ms::Transform t;
        paths.insert(cache->getMeshVariant(d->id, info, t)->path);
        if (k == 499) EXPECT_EQ(Occurrences(capture.joined(), message), 0u);
        if (k == 500) EXPECT_EQ(Occurrences(capture.joined(), message), 1u);
    }
    EXPECT_EQ(paths.size(), 501u);
    EXPECT_EQ(Occurrences(capture.joined(), message), 1u);
}

// Material ids and swatches, and what a shutdown leaves: ids from 1 again, records gone
// and rebuilt on demand, the swatch template still there.
TEST_F(MeshCacheTest, MaterialIdsSwatchesAndShutdown) {
    Material* red = model->addMaterial({.name = "Red"});
    Material* blue = model->addMaterial({.name = "Blue"});
    Definition* d = model->addDefinition("D");
    model->addFace(d->entities, Square(1, red));

    platform::ScopedDebugCapture capture;
    cache->onStart();
    EXPECT_EQ(IdOf(red), 1);
    EXPECT_EQ(IdOf(blue), 2);
    EXPECT_EQ(IdOf(nullptr), 3);
    EXPECT_EQ(IdOf(red), 1);
    for (int id : {1, 2, 3}) {
        const ms::Mesh* swatch = cache->entityManager().findRegisteredMesh("/[tiny]" + std::to_string(id));
        ASSERT_NE(swatch, nullptr) << id;
        ASSERT_EQ(swatch->points.size(), 3u);
        EXPECT_EQ(swatch->material_ids.size(), 1u);
        EXPECT_EQ(swatch->material_ids[0], id);
        EXPECT_EQ(swatch->visibility & ms::MyEntityManager::kVisibleBit, 0u);
    }
    {
        std::lock_guard lock(cache->entityManagerLock());
        ASSERT_TRUE(cache->materialRegistry().find(2));
        EXPECT_EQ(cache->materialRegistry().find(2)->name, "Blue");
        EXPECT_EQ(cache->materialRegistry().find(3)->name, "No Material");
    }
    cache->onDefinitionChanged(Def(d));
    ASSERT_TRUE(cache->getDefinitionMesh(d->id));

    cache->onShutdown();
    EXPECT_EQ(cache->recordCount(), 0u);
    EXPECT_EQ(cache->entityManager().findRegisteredMesh("/[tiny]1"), nullptr);
    EXPECT_EQ(IdOf(blue), 1);
    cache->onDefinitionChanged(Def(d));
    auto rebuilt = cache->getDefinitionMesh(d->id);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(cache->findRecord(d->id).buildCount, 1u);
    for (int32_t id : rebuilt->material_ids) EXPECT_EQ(id, 2);  // Red after Blue this time
    const std::string log = capture.joined();
    EXPECT_TRUE(log.starts_with("[OrvexConverter Log] MeshManager: onStart\n")) << log;
    EXPECT_EQ(Occurrences(log, "[OrvexConverter Log] MeshManager: onShutdown\n"), 1u) << log;
}

// A cache whose owner has set no texture folder yet still builds a definition painted with
// a textured material: the material is converted (its texture is written nowhere).
TEST_F(MeshCacheTest, TexturedMaterialWithoutAFolderStillBuilds) {
    MaterialSpec spec;
    spec.name = "Wood";
    spec.type = MaterialType::Textured;
    spec.texture_file = "wood.png";
    spec.texture_width = spec.texture_height = 4;
    Material* wood = model->addMaterial(spec);
    Definition* d = model->addDefinition("D");
    model->addFace(d->entities, Square(1, wood));

    MeshManager unfoldered(&owner);
    unfoldered.onDefinitionChanged(Def(d));
    std::shared_ptr<ms::Mesh> mesh;
    ASSERT_NO_THROW(mesh = unfoldered.getDefinitionMesh(d->id));
    ASSERT_TRUE(mesh);
    ASSERT_FALSE(mesh->material_ids.empty());
    std::lock_guard lock(unfoldered.entityManagerLock());
    const auto converted = unfoldered.materialRegistry().find(mesh->material_ids[0]);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->name, "Wood");
}

// A face painted only on its back keeps its back material under an instance material,
// unless the data version asks for the instance's material and the front coordinates.
TEST_F(MeshCacheTest, BackPaintedFacesAndInstanceMaterials) {
    Material* back = model->addMaterial({.name = "Back"});
    Material* inst = model->addMaterial({.name = "Inst"});
    MaterialSpec texSpec{.name = "Tex", .type = MaterialType::Textured, .texture_file = "t.png",
                         .texture_width = 8, .texture_height = 8, .repeat_width = 10, .repeat_height = 20};
    Material* tex = model->addMaterial(texSpec);
    Definition* d = model->addDefinition("Painted");
    FaceSpec backOnly = Square(2);
    backOnly.back = back;
    model->addFace(d->entities, backOnly);
    FaceSpec plain = Square(3);
    for (Vec3& v : plain.outer) v.z = 1;
    model->addFace(d->entities, plain);

    struct Case {
        const char* name;
        int32_t version;
        Material* material;
        const char* backFace;   // material the back-painted face ends with
        const char* plainFace;  // material the unpainted face ends with
    };
    const Case cases[] = {
        {"instance material, plain version", 0, inst, "Back", "Inst"},
        {"instance material, version 701", 701, inst, "Inst", "Inst"},
        {"no instance material, version 701", 701, nullptr, "Back", "No Material"},
        {"textured instance material", 0, tex, "Back", "Tex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestOwner o;
        o.SetDataVersion(c.version);
        MeshManager mm(&o);
        mm.setTextureFolder(folder.string() + "/");
        mm.onDefinitionChanged(Def(d));
        auto def = mm.getDefinitionMesh(d->id);
        ASSERT_TRUE(def);
        InstancePathInfo info;
        info.transformation = SUTransformation{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        info.material = SUMaterialRef{c.material};
        ms::Transform t;
        auto v = mm.getMeshVariant(d->id, info, t);
        ASSERT_TRUE(v);
        auto id = [&](const char* name) {
            return mm.getMaterialId(std::string(name) == "No Material" ? SUMaterialRef SU_INVALID : SUMaterialRef{model->findMaterial(name)},
                                    TextureWriterlInfo{});
        };
        ASSERT_EQ(v->material_ids.size(), 4u);
        const int32_t expected[4] = {id(c.backFace), id(c.backFace), id(c.plainFace), id(c.plainFace)};
        for (size_t f = 0; f < 4; ++f) EXPECT_EQ(v->material_ids[f], expected[f]) << "triangle " << f;
        EXPECT_LT(def->material_ids[0], 0) << "the definition mesh keeps the mark";

        const double su = c.material == tex ? (1.0 / 10) / 0.0254 : 1, sv = c.material == tex ? (1.0 / 20) / 0.0254 : 1;
        for (size_t k = 0; k < v->indices.size(); ++k) {
            const int32_t vi = v->indices[k];
            const bool onBackFace = k < 6;
            mu::float2 want = def->m_uv[0][size_t(vi)];
            if (onBackFace && c.version == 701 && c.material) want = def->m_uv[1][size_t(vi)];
            if (!onBackFace) want = {float(want.x * su), float(want.y * sv)};
            EXPECT_NEAR(v->m_uv[0][size_t(vi)].x, want.x, 1e-4 * (1 + std::fabs(want.x))) << "corner " << k;
            EXPECT_NEAR(v->m_uv[0][size_t(vi)].y, want.y, 1e-4 * (1 + std::fabs(want.y))) << "corner " << k;
        }
    }
}

// The cases of one instance's conversion, each a small model of its own.
TEST_F(MeshCacheTest, ConvertInstanceCases) {
    Material* wood = model->addMaterial({.name = "Wood"});
    // An image whose definition holds its picture face.
    Instance* image = model->addImage(model->root, "photo.png", 4, 2, Transform::Translation(0, 0, 5));
    model->addFace(image->definition->entities, Square(4, wood));
    // A group holding only another instance.
    Definition* leaf = model->addDefinition("Leaf");
    model->addFace(leaf->entities, Square());
    Instance* group = model->addGroup(model->root, Transform::Translation(50, 0, 0));
    model->addInstance(group->definition->entities, leaf, {});
    // A child reached through a visible and a hidden parent.
    Definition* parent = model->addDefinition("Parent");
    Instance* child = model->addInstance(parent->entities, leaf, Transform::Translation(1, 0, 0));
    Instance* p1 = model->addInstance(model->root, parent, Transform::Translation(0, 10, 0));
    Instance* p2 = model->addInstance(model->root, parent, Transform::Translation(0, 20, 0));
    model->setHidden(p2, true);
    // A component that always faces the camera, placed as a merge key.
    Definition* sign = model->addDefinition("Sign");
    sign->always_face_camera = true;
    model->addFace(sign->entities, Square());
    Instance* signInst = model->addInstance(model->root, sign, Transform::Translation(0, 0, 30));
    model->setMaterial(signInst, wood);
    const std::string signPath = "/0/" + std::to_string(signInst->id);
    cache->entityManager().SetPresetMapping({{signPath, signPath}});
    cache->entityManager().RebuildMergeMapping();

    struct Case {
        const char* name;
        Object* entity;
        std::vector<std::string> paths;
        bool reference;
        bool faceCamera;
    };
    const std::vector<Case> cases = {
        {"image", image, {"/0/" + std::to_string(image->id)}, true, false},
        {"group without faces", group, {"/0/" + std::to_string(group->id)}, false, false},
        {"hidden path", child, {"/0/" + std::to_string(p1->id) + "/" + std::to_string(child->id)}, true, false},
        {"always faces the camera", signInst, {signPath}, true, true},
    };
    auto all = AllPaths(*model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transforms = ConvertInstance(E(c.entity), M(model.get()), *cache);
        ASSERT_EQ(transforms.size(), c.paths.size());
        for (size_t i = 0; i < transforms.size(); ++i) {
            const auto& t = *transforms[i];
            EXPECT_EQ(t.path, c.paths[i]);
            EXPECT_EQ(!t.reference.empty(), c.reference) << t.reference;
            EXPECT_NE(t.visibility & ms::MyEntityManager::kVisibleBit, 0u);
            ASSERT_EQ(t.user_properties.size(), c.faceCamera ? 1u : 0u);
            if (c.faceCamera) {
                EXPECT_EQ(t.user_properties[0].name, "always_face_camera");
                EXPECT_EQ(t.user_properties[0].type, ms::UserProperty::kTypeInt);
                int32_t value = 0;
                ASSERT_EQ(t.user_properties[0].data.size(), sizeof value);
                std::memcpy(&value, t.user_properties[0].data.cdata(), sizeof value);
                EXPECT_EQ(value, 1);
            }
            const auto& oracle = all.at(static_cast<const Instance*>(c.entity));
            auto it = std::find_if(oracle.begin(), oracle.end(), [&](const OraclePath& p) { return p.text == t.path; });
            ASSERT_NE(it, oracle.end());
            EXPECT_TRUE(NearMatrix(t.global_matrix, it->world, 1e-6));
        }
    }
    // The merge key's node takes the name and placement: its member is sent through a
    // transform of that placement referring to the shared geometry of that name.
    ms::MyEntityManager& manager = cache->entityManager();
    auto member = ms::Mesh::create();
    member->setIdentity();
    member->path = signPath + "/member";
    const mu::float3 pts[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const int32_t counts[1] = {3}, indices[3] = {0, 1, 2};
    member->points.assign(pts, 3);
    member->counts.assign(counts, 1);
    member->indices.assign(indices, 3);
    manager.AddMergedMember(signPath, member);
    manager.RebuildMergeNodes();
    const std::string geometryName = "/[D]" + std::to_string(sign->id) + "[M]" + std::to_string(wood->pid) + "____";
    bool placed = false;
    for (const auto& t : manager.GetDirtyMergedTransforms())
        if (t->reference == geometryName) {
            placed = true;
            EXPECT_TRUE(NearMatrix(t->local_matrix, Transform::Translation(0, 0, 30).m, 1e-6));
        }
    EXPECT_TRUE(placed) << geometryName;

    // Anything but an instance, group or image gives nothing.
    Face* face = model->addFace(model->root, Square());
    EXPECT_TRUE(ConvertInstance(E(face), M(model.get()), *cache).empty());

    // The root's own faces, and an empty mesh when it has none.
    auto idFn = [&](SUMaterialRef m, const TextureWriterlInfo& i) { return cache->getMaterialId(m, i); };
    auto root = BuildRootMesh(M(model.get()), idFn);
    EXPECT_EQ(root->path, "/0");
    EXPECT_EQ(root->counts.size(), 2u);
    Model empty;
    auto none = BuildRootMesh(M(&empty), idFn);
    EXPECT_EQ(none->path, "/0");
    EXPECT_TRUE(none->points.empty());
}

// A definition large enough to be built in chunks gives the mesh the face walk gives in
// one piece: same arrays, element for element, hidden and back-painted faces included.
TEST(MeshCacheBuild, ChunkedBuildEqualsSingleWalk) {
    // Scattered hidden and back-painted faces (chunks alike, joined side by side), and a
    // whole chunk hidden (an empty chunk, joined one by one).
    for (const bool hideSecondChunk : {false, true}) {
        SCOPED_TRACE(hideSecondChunk ? "second chunk hidden" : "scattered");
        auto terrain = MakeTessellatedMesh(75);  // 5625 faces: three chunks, the last one short
        CurrentModelScope scope(terrain.get());
        Definition* d = terrain->findDefinition("Terrain");
        Material* back = terrain->addMaterial({.name = "Back"});
        for (size_t i = 0; i < d->entities->faces.size(); i += 7) {
            Face* f = d->entities->faces[i];
            if (i % 2) {
                terrain->setHidden(f, true);
            } else {
                std::unique_lock lock(terrain->mutex);
                f->front = nullptr;
                f->back = back;
            }
        }
        if (hideSecondChunk)
            for (size_t i = kFacesPerChunk; i < 2 * kFacesPerChunk; ++i) terrain->setHidden(d->entities->faces[i], true);
        MaterialIdFunction ids = [](SUMaterialRef m, const TextureWriterlInfo&) { return SUIsValid(m) ? EntityId(SUMaterialToEntity(m)) : 0; };
        SUEntitiesRef entities{d->entities};
        auto whole = BuildMeshFromFaces(entities, ids);
        auto chunked = BuildMeshFromFacesParallel(entities, ids);
        ASSERT_TRUE(whole && chunked);
        auto same = [](const auto& a, const auto& b) {
            return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.cdata(), b.cdata(), a.sizeInBytes()) == 0);
        };
        EXPECT_GT(whole->counts.size(), (hideSecondChunk ? 1u : 2u) * kFacesPerChunk);
        EXPECT_TRUE(same(whole->points, chunked->points));
        EXPECT_TRUE(same(whole->normals, chunked->normals));
        EXPECT_TRUE(same(whole->tangents, chunked->tangents));
        EXPECT_TRUE(same(whole->colors, chunked->colors));
        EXPECT_TRUE(same(whole->counts, chunked->counts));
        EXPECT_TRUE(same(whole->indices, chunked->indices));
        EXPECT_TRUE(same(whole->material_ids, chunked->material_ids));
        for (int c = 0; c < ms::Mesh::kUvChannels; ++c) EXPECT_TRUE(same(whole->m_uv[c], chunked->m_uv[c])) << c;
        EXPECT_EQ(whole->data_flags, chunked->data_flags);
    }
}

// The sample house: one transform per visible instance path with its world matrix, the
// referenced mesh's triangles per material as the model's faces give them, and every
// material converted once.
TEST_F(MeshCacheTest, SampleHouseMatchesTheModelFile) {
    std::string error;
    auto house = LoadModelFile(std::string(ORVEX_SAMPLE_MODELS) + "/house.json", &error);
    ASSERT_TRUE(house) << error;
    CurrentModelScope houseScope(house.get());
    const auto oracle = AllPaths(*house);

    size_t transforms = 0, expectedTransforms = 0;
    for (const auto& [inst, paths] : oracle) {
        SCOPED_TRACE("instance " + std::to_string(inst->id));
        std::map<std::string, const OraclePath*> visible;
        for (const OraclePath& p : paths)
            if (p.visible) visible[p.text] = &p;
        expectedTransforms += visible.size();
        auto result = ConvertInstance(E(const_cast<Instance*>(inst)), M(house.get()), *cache);
        ASSERT_EQ(result.size(), visible.size());
        for (const auto& t : result) {
            ++transforms;
            ASSERT_TRUE(visible.count(t->path)) << t->path;
            const OraclePath& p = *visible[t->path];
            EXPECT_TRUE(NearMatrix(t->global_matrix, p.world, 1e-5)) << t->path;
            const bool hasFaces = !inst->definition->entities->faces.empty();
            ASSERT_EQ(!t->reference.empty(), hasFaces) << t->path;
            if (!hasFaces) continue;
            const ms::Mesh* mesh = cache->entityManager().findRegisteredMesh(t->reference);
            ASSERT_NE(mesh, nullptr) << t->reference;
            std::map<std::string, size_t> triangles;
            {
                std::lock_guard lock(cache->entityManagerLock());
                for (size_t f = 0; f < mesh->counts.size(); ++f) {
                    auto material = cache->materialRegistry().find(mesh->material_ids[f]);
                    ASSERT_TRUE(material) << mesh->material_ids[f];
                    triangles[material->name] += size_t(mesh->counts[f] == 3);
                }
            }
            EXPECT_EQ(triangles, ExpectedTriangles(*house, inst->definition, p.inherited)) << t->path;
            EXPECT_TRUE(SamePlacedGeometry(*house, inst->definition, p.world, *mesh, t->local_matrix, 1e-5)) << t->path;
        }
    }
    EXPECT_EQ(transforms, expectedTransforms);
    EXPECT_GT(transforms, 8u);

    std::lock_guard lock(cache->entityManagerLock());
    std::multiset<std::string> names;
    for (const auto& asset : cache->materialRegistry().getDirtyAssets()) names.insert(asset->name);
    for (const std::string& n : names) EXPECT_EQ(names.count(n), 1u) << n << " converted twice";
    EXPECT_TRUE(names.count("No Material"));
}

}  // namespace
