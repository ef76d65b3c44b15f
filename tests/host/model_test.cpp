/*
 * Builds models in memory and checks that what the SU C API reports follows edits made to them.
 * Most tests start from Nested, a small two-level model whose pointers can be wrapped directly in
 * SU references, then edit it through the Model methods and read the result back through the API.
 * They cover instance counts, definition guids, the open editing path, paths written as persistent
 * ids, and handles of deleted entities. The Generators tests check that the synthetic scenes have
 * the sizes asked for, up to millions of triangles.
 */
#include <gtest/gtest.h>

#include "host_test_util.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"
#include "platform/thread_start.h"
#include "tests/build_kind.h"

using namespace hostutil;
using orvex_host::Transform;

namespace {

// Leaf holds one face, Mid places Leaf twice, and the root places Mid twice and Leaf once. The
// model owns all of these objects, so the plain pointers are good only as long as m lives.
struct Nested {
    std::unique_ptr<orvex_host::Model> m = std::make_unique<orvex_host::Model>();
    orvex_host::Definition *leaf, *mid;
    orvex_host::Instance *outer1, *outer2, *inner;
    orvex_host::Face* face;
    Nested() {
        leaf = m->addDefinition("Leaf");
        orvex_host::FaceSpec f;
        f.outer = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
        face = m->addFace(leaf->entities, f);
        mid = m->addDefinition("Mid");
        // The offsets lie on different axes, z here and x for the outer instances, so a combined
        // transform shows what each level added.
        inner = m->addInstance(mid->entities, leaf, Transform::Translation(0, 0, 5));
        m->addInstance(mid->entities, leaf, Transform::Translation(0, 0, 9));
        outer1 = m->addInstance(m->root, mid, Transform::Translation(100, 0, 0));
        outer2 = m->addInstance(m->root, mid, Transform::Translation(200, 0, 0));
        m->addInstance(m->root, leaf, {});
    }
};

TEST(Model, UsedInstanceCountIsPathsFromTheRoot) {
    Nested n;
    size_t count = 0;
    SUComponentDefinitionGetNumUsedInstances({n.leaf}, &count);
    // Each of the 2 Mid placements brings 2 Leafs, and one more stands at the root: 5 paths.
    EXPECT_EQ(count, 2u * 2u + 1u);
    SUComponentDefinitionGetNumUsedInstances({n.mid}, &count);
    EXPECT_EQ(count, 2u);
    // A definition placed only inside an unplaced definition is not used.
    orvex_host::Definition* orphanParent = n.m->addDefinition("Unplaced");
    orvex_host::Definition* orphan = n.m->addDefinition("Orphan");
    n.m->addInstance(orphanParent->entities, orphan, {});
    SUComponentDefinitionGetNumUsedInstances({orphan}, &count);
    EXPECT_EQ(count, 0u);
}

// Counted on a thread with a small stack: the Ruby API nests far deeper than a recursive
// count could go on it. Counts follow edits, and where a definition (wrongly) contains
// itself, each definition's count is the same whichever was asked first.
TEST(Model, UsedInstanceCountOfADeepChainFollowsEdits) {
    // Level 0 is the outermost definition and level 19999 the innermost, so a count for the last
    // one depends on the whole chain above it.
    auto chain = orvex_host::MakeDeepNesting(20000);
    const auto count = [](orvex_host::Model& m, size_t level) {
        size_t n = 0;
        // The thread writes n by reference and is joined before n is returned.
        platform::StartThread([&] { SUComponentDefinitionGetNumUsedInstances({m.components[level]}, &n); }, 128 * 1024)
            .join();
        return n;
    };
    EXPECT_EQ(count(*chain, 19999), 1u);
    // A second placement of the outermost definition doubles the paths to all levels below it, so
    // a count remembered from before the edit would still say 1 at level 19999.
    chain->addInstance(chain->root, chain->components[0], Transform::Translation(50, 0, 0));
    EXPECT_EQ(count(*chain, 19999), 2u);
    EXPECT_EQ(count(*chain, 10), 2u);

    auto ring = orvex_host::MakeDeepNesting(10);
    // Level 9 now places level 3, which closes a loop over levels 3 to 9. The way round the loop
    // adds nothing, and each level asked keeps the count of 1 it has from the straight chain.
    ring->addInstance(ring->components[9]->entities, ring->components[3], {});
    EXPECT_EQ(count(*ring, 5), 1u);
    EXPECT_EQ(count(*ring, 7), 1u);
    EXPECT_EQ(count(*ring, 3), 1u);
}

TEST(Model, GuidChangesWithContentsOnly) {
    Nested n;
    auto guid = [](orvex_host::Definition* d) { return Name(SUComponentDefinitionRef{d}, SUComponentDefinitionGetGuid); };
    const std::string mid0 = guid(n.mid), leaf0 = guid(n.leaf);
    EXPECT_NE(mid0, leaf0);
    EXPECT_EQ(guid(n.mid), mid0);  // stable while nothing changes
    // Moves a Leaf that stands inside Mid. That changes the contents of Mid, where the instance
    // lives, but not Leaf, the definition it shows.
    n.m->moveInstance(n.inner, Transform::Translation(1, 1, 1));
    const std::string mid1 = guid(n.mid);
    EXPECT_NE(mid1, mid0);
    EXPECT_EQ(guid(n.leaf), leaf0);
    n.m->moveInstance(n.outer1, Transform::Translation(0, 0, 0));  // root edit: no definition changes
    EXPECT_EQ(guid(n.mid), mid1);
    n.m->setHidden(n.face, true);
    EXPECT_NE(guid(n.leaf), leaf0);
    orvex_host::MaterialSpec spec;
    spec.name = "Red";
    orvex_host::Material* red = n.m->addMaterial(spec);
    // Taken after the material was added, so the colour change is the only edit between the two
    // guids compared.
    const std::string leaf2 = guid(n.leaf);
    n.m->setMaterialColor(red, {255, 0, 0, 255});  // a material edit changes no definition
    EXPECT_EQ(guid(n.leaf), leaf2);
    n.m->deleteEntity(n.inner);
    EXPECT_NE(guid(n.mid), mid1);
    size_t count = 0;
    SUComponentDefinitionGetNumUsedInstances({n.leaf}, &count);
    // Mid has one Leaf left, so its 2 placements give 2 paths, plus the one at the root.
    EXPECT_EQ(count, 2u + 1u);
}

TEST(Model, ActivePathAndPersistentIdPaths) {
    Nested n;
    // Only wraps the pointer. The unique_ptr still owns the model, so this reference must not be
    // released.
    SUModelRef model{n.m.get()};
    SUEntitiesRef active = SU_INVALID;
    SUModelGetActiveEntities(model, &active);
    EXPECT_EQ(active.ptr, n.m->root);

    // Instances are opened from the outside in: inner can be opened only once an instance of Mid,
    // which contains it, is open.
    ASSERT_TRUE(n.m->openForEdit(n.outer2));
    ASSERT_TRUE(n.m->openForEdit(n.inner));
    EXPECT_FALSE(n.m->openForEdit(n.outer1));  // not inside the open instance
    SUModelGetActiveEntities(model, &active);
    EXPECT_EQ(active.ptr, n.leaf->entities);
    // Elements 12 and 14 hold the x and z translation: 200 comes from outer2 and 5 from inner. Had
    // outer1 been opened, x would be 100.
    EXPECT_EQ(n.m->editTransform().m[12], 200);
    EXPECT_EQ(n.m->editTransform().m[14], 5);

    SUInstancePathRef path = SU_INVALID;
    ASSERT_EQ(SUModelGetActivePath(model, &path), SU_ERROR_NONE);
    size_t depth = 0;
    SUInstancePathGetFullDepth(path, &depth);
    EXPECT_EQ(depth, 2u);
    SUComponentInstanceRef at0 = SU_INVALID;
    SUInstancePathGetInstanceAtDepth(path, 0, &at0);
    EXPECT_EQ(at0.ptr, n.outer2);
    SUEntityRef leaf = SU_INVALID;
    SUInstancePathGetLeaf(path, &leaf);
    // The leaf of the active path is the innermost open instance itself, not something inside it.
    EXPECT_EQ(leaf.ptr, n.inner);
    SUInstancePathRelease(&path);

    // The persistent-id path text resolves to the same elements, into a created path too.
    const std::string text = std::to_string(n.outer2->pid) + "." + std::to_string(n.inner->pid) + "." + std::to_string(n.face->pid);
    SUStringRef s = SU_INVALID;
    SUStringCreateFromUTF8(&s, text.c_str());
    SUInstancePathRef byPid = SU_INVALID;
    SUInstancePathCreate(&byPid);
    ASSERT_EQ(SUModelGetInstancePathByPid(model, s, &byPid), SU_ERROR_NONE);
    SUInstancePathGetFullDepth(byPid, &depth);
    // The face at the end counts as a level too: two instances and the face make 3.
    EXPECT_EQ(depth, 3u);
    SUInstancePathGetLeaf(byPid, &leaf);
    EXPECT_EQ(leaf.ptr, n.face);
    SUInstancePathRelease(&byPid);

    // Paths that do not follow the model are refused and leave the output alone.
    for (const std::string& bad : {std::to_string(n.inner->pid), std::string("12.x"), std::to_string(n.face->pid) + "." + std::to_string(n.inner->pid),
                                  std::string("99999999999999999999"), std::string("9999999999999999999"), std::string("1..2"),
                                  std::string("-5")}) {
        // In turn: an instance that is not at the root, a part that is not a number, a face placed
        // before its container, a number too large for 64 bits, one too large only for signed 64
        // bits, an empty part, and a minus sign.
        SUStringSetUTF8(s, bad.c_str());
        SUInstancePathRef out = SU_INVALID;
        EXPECT_EQ(SUModelGetInstancePathByPid(model, s, &out), SU_ERROR_INVALID_INPUT) << bad;
        EXPECT_TRUE(SUIsInvalid(out));
    }
    SUStringSetUTF8(s, "");
    SUInstancePathRef none = SU_INVALID;
    // An empty text is not treated as a bad path: it has its own result, SU_ERROR_NO_DATA.
    EXPECT_EQ(SUModelGetInstancePathByPid(model, s, &none), SU_ERROR_NO_DATA);
    EXPECT_TRUE(SUIsInvalid(none));
    SUStringRelease(&s);

    // Closes one level only, so editing moves out from inner to the contents of Mid.
    n.m->closeEdit();
    SUModelGetActiveEntities(model, &active);
    EXPECT_EQ(active.ptr, n.mid->entities);
    n.m->select(n.outer1);
    // An empty path closes all levels at once and also clears the selection made just before.
    ASSERT_TRUE(n.m->setActivePath({}));
    EXPECT_TRUE(n.m->selection.empty());
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

TEST(Model, LayerVisibilityAndDeletedHandlesStayUsable) {
    Nested n;
    orvex_host::Layer* l = n.m->addLayer("Hidden");
    n.m->setLayerVisible(l, false);
    bool visible = true;
    SULayerGetVisibility({l}, &visible);
    EXPECT_FALSE(visible);
    // Kept before the deletion, so the id read through the deleted instance can be compared with
    // it. The entity still answers for its id but no longer has a parent.
    const int32_t id = n.outer1->id;
    n.m->deleteEntity(n.outer1);
    EXPECT_EQ(Id(SUComponentInstanceToEntity({n.outer1})), id);
    SUEntitiesRef parent = SU_INVALID;
    EXPECT_EQ(SUEntityGetParentEntities(SUComponentInstanceToEntity({n.outer1}), &parent), SU_ERROR_NO_DATA);
    size_t count = 0;
    SUEntitiesGetNumInstances({n.m->root}, &count);
    // The root began with three instances, two of Mid and one of Leaf.
    EXPECT_EQ(count, 2u);
}

TEST(Generators, SizesAsAsked) {
    auto grid = orvex_host::MakeInstanceGrid(150, 150);
    size_t count = 0;
    SUComponentDefinitionGetNumUsedInstances({grid->components[0]}, &count);
    EXPECT_EQ(count, 22500u);
    auto mesh = orvex_host::MakeTessellatedMesh(20);
    SUEntitiesGetNumFaces({mesh->components[0]->entities}, &count);
    EXPECT_EQ(count, 400u);
    // Six levels with two placements at each, the root included, double the paths six times: 2^6 =
    // 64 at the innermost definition.
    auto deep = orvex_host::MakeDeepNesting(6, 2);
    SUComponentDefinitionGetNumUsedInstances({deep->components[5]}, &count);
    EXPECT_EQ(count, 64u);
    auto chain = orvex_host::MakeDeepNesting(200);
    SUComponentDefinitionGetNumUsedInstances({chain->components[199]}, &count);
    EXPECT_EQ(count, 1u);
}

// Triangles the mesh helper makes of a face.
static size_t TrianglesOf(SUFaceRef f) {
    SUMeshHelperRef h = SU_INVALID;
    SUMeshHelperCreate(&h, f);
    size_t t = 0;
    SUMeshHelperGetNumTriangles(h, &t);
    SUMeshHelperRelease(&h);
    return t;
}

TEST(Generators, InstancedSceneAtScale) {
    // The full size: ten million placed triangles from 200 definitions of 100 each.
    auto scene = orvex_host::MakeInstancedScene(200, 100000, 100);
    ASSERT_EQ(scene->components.size(), 200u);
    size_t placed = 0, triangles = 0;
    for (auto* d : scene->components) {
        size_t used = 0, faces = 0;
        SUComponentDefinitionGetNumUsedInstances({d}, &used);
        SUEntitiesGetNumFaces({d->entities}, &faces);
        EXPECT_EQ(used, 500u);
        placed += used;
        // Each face is a quad that splits into 2 triangles, which the last check of this test
        // confirms on a real face. Per definition, 500 placements of 50 faces give 500 * 50 * 2 =
        // 50000 triangles, and 200 definitions make ten million.
        triangles += used * faces * 2;
    }
    EXPECT_EQ(placed, 100000u);
    EXPECT_EQ(triangles, 10000000u);
    EXPECT_EQ(TrianglesOf(List<SUFaceRef>(SUEntitiesRef{scene->components[7]->entities}, SUEntitiesGetNumFaces, SUEntitiesGetFaces).back()), 2u);
}

TEST(Generators, MillionTriangleMesh) {
    // Stands before the mesh is made, so a sanitized build does not spend time and memory on it.
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    // 708 is the smallest side that reaches a million: 708 * 708 * 2 = 1002528, while 707 * 707 *
    // 2 = 999698.
    auto mesh = orvex_host::MakeTessellatedMesh(708);
    std::vector<SUFaceRef> faces = List<SUFaceRef>(SUEntitiesRef{mesh->components[0]->entities}, SUEntitiesGetNumFaces, SUEntitiesGetFaces);
    ASSERT_EQ(faces.size(), 708u * 708u);
    size_t triangles = 0;
    // Meshing each of the half million faces would be slow, so the first, middle and last stand
    // for the rest.
    for (SUFaceRef f : {faces.front(), faces[faces.size() / 2], faces.back()}) {
        const size_t t = TrianglesOf(f);
        EXPECT_EQ(t, 2u);
        triangles = t;
    }
    EXPECT_GE(triangles * faces.size(), 1000000u);
}

}  // namespace
