// The merged entity manager: instance naming and deletions, visibility through the path
// hierarchy, shared geometry, collections repeated after a failed send, and merge keys
// whose own geometry goes only into their merged mesh.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/ms/merge_fixture.h"

using namespace mergetest;

namespace {

constexpr std::uint32_t kVisible = ms::MyEntityManager::kVisibleBit;

TEST(MyEntityManager, InstanceNamesAndDeletions) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/5", "/0"}});
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    mgr.addEntity(Placed("/0/12", "/[Mesh]1", Translation(3, 0, 0)), false, true);
    mgr.addEntity(Placed("/0/5", "/[Mesh]1", Translation(0, 4, 0)), false, true);
    Sent s = Collect(mgr);
    EXPECT_EQ(s.transformPaths(), (std::vector<std::string>{"/0/12/Instance"}));
    EXPECT_EQ(s.transform("/0/12/Instance")->position, (mu::float3{3, 0, 0}));
    EXPECT_EQ(s.transform("/0/12/Instance")->reference, "/[Mesh]1");
    // The placed definition mesh and the merged node; the merged path not on its own.
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh", "/[Mesh]1"}));
    mgr.clearDirtyFlags();

    mgr.erasePath("/0/12");
    mgr.erasePath("/0/5");
    s = Collect(mgr);
    // The merged path is deleted by its plain path and leaves its node, which is now empty.
    EXPECT_EQ(s.deletedNames(), (std::vector<std::string>{"/0/12/Instance", "/0/5", "/0/MergedMesh"}));
    for (const auto& d : s.deleted) EXPECT_EQ(d.id, -1);
    EXPECT_TRUE(s.geometries.empty());
    EXPECT_TRUE(s.transforms.empty());
}

TEST(MyEntityManager, EraseRecursiveTakesDescendantsFirst) {
    ms::MyEntityManager mgr;
    for (const char* p : {"/0/1", "/0/1/2", "/0/1/2/3", "/0/1/4", "/0/9"}) mgr.addEntity(Placed(p, "", Translation(0, 0, 0)), false, true);
    mgr.eraseRecursive("/0/1");
    std::vector<std::string> names;
    for (const auto& d : mgr.getDeleted()) names.push_back(d.name);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.back(), "/0/1/Instance");
    EXPECT_LT(std::find(names.begin(), names.end(), "/0/1/2/3/Instance"), std::find(names.begin(), names.end(), "/0/1/2/Instance"));
    EXPECT_FALSE(mgr.hasPathRecord("/0/1/2"));
    EXPECT_TRUE(mgr.hasPathRecord("/0/9"));
}

TEST(MyEntityManager, VisibilityPropagatesToDescendants) {
    for (bool propagate : {true, false}) {
        ms::MyEntityManager mgr;
        mgr.addEntity(Placed("/0/5", "", Translation(1, 0, 0)), propagate, true);
        mgr.addEntity(Placed("/0/5/6", "", Translation(2, 0, 0)), propagate, true);
        mgr.addEntity(Placed("/0/5/6/7", "", Translation(3, 0, 0)), propagate, true);
        Collect(mgr);
        mgr.clearDirtyFlags();

        mgr.addEntity(Placed("/0/5", "", Translation(1, 0, 0), false), propagate, true);
        const Sent s = Collect(mgr);
        if (!propagate) {
            EXPECT_EQ(s.transformPaths(), (std::vector<std::string>{"/0/5/Instance"}));
            continue;
        }
        EXPECT_EQ(s.transformPaths(), (std::vector<std::string>{"/0/5/6/7/Instance", "/0/5/6/Instance", "/0/5/Instance"}));
        for (const auto& t : s.transforms) EXPECT_EQ(t->visibility & kVisible, 0u) << t->path;
        EXPECT_EQ(s.transform("/0/5/Instance")->position, (mu::float3{1, 0, 0}));
        // Descendants that did not change carry their visibility only.
        EXPECT_TRUE(std::isinf(s.transform("/0/5/6/Instance")->position.x));
    }
}

TEST(MyEntityManager, AncestorsNeverAddedCountAsVisible) {
    ms::MyEntityManager mgr;
    // Nothing under "/0" (no loose faces at the root) nor "/0/3" (a part's top that is not
    // an entity): the instance below them is visible, and stays so after the lookups.
    mgr.addEntity(Placed("/0/3/8", "", Translation(0, 0, 0)), false, true);
    EXPECT_TRUE(mgr.isPathVisible("/0/3/8"));
    Sent s = Collect(mgr);
    ASSERT_EQ(s.transformPaths(), (std::vector<std::string>{"/0/3/8/Instance"}));
    EXPECT_NE(s.transform("/0/3/8/Instance")->visibility & kVisible, 0u);
    // Collections look records up only.
    EXPECT_FALSE(mgr.hasPathRecord("/0/3/8/Instance"));

    mgr.addEntity(Placed("/0/3", "", Translation(0, 0, 0), false), false, true);
    EXPECT_FALSE(mgr.isPathVisible("/0/3/8"));
    EXPECT_FALSE(mgr.isPathVisible("/0/3"));
    EXPECT_TRUE(mgr.isPathVisible("/0/4"));
    EXPECT_TRUE(mgr.isPathVisible("/0"));
}

TEST(MyEntityManager, SharedGeometryIsSentOnceSomethingPlacesIt) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/2", "/0"}});
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    mgr.addEntity(Triangle("/[tiny]3", 0, false), false, false);  // a swatch
    // A merged placement does not put the hidden mesh to use.
    mgr.addEntity(Placed("/0/2", "/[Mesh]1", Translation(0, 0, 0)), false, true);
    Sent s = Collect(mgr);
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh", "/[tiny]3"}));
    mgr.clearDirtyFlags();

    // The first plain placement sends it, although its geometry did not change.
    mgr.addEntity(Placed("/0/7", "/[Mesh]1", Translation(0, 0, 0)), false, true);
    s = Collect(mgr);
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/[Mesh]1"}));
    mgr.clearDirtyFlags();
    mgr.addEntity(Placed("/0/8", "/[Mesh]1", Translation(1, 0, 0)), false, true);
    EXPECT_TRUE(Collect(mgr).geometries.empty());
    mgr.clearDirtyFlags();

    // Once nothing places it any more, a change of it is not sent; the swatch always is.
    mgr.erasePath("/0/7");
    mgr.erasePath("/0/8");
    mgr.addEntity(Triangle("/[Mesh]1", 5, false), false, true);
    mgr.addEntity(Triangle("/[tiny]3", 5, false), false, false);
    s = Collect(mgr);
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/[tiny]3"}));
}

TEST(MyEntityManager, FailedSendCollectsTheSameAgain) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/2", "/0"}});
    // Texture coordinates one per index: collections reorder them.
    auto mesh = Triangle("/[Mesh]1", 0, true);
    const std::int32_t idx[6] = {2, 0, 1, 0, 1, 2}, counts[2] = {3, 3}, ids[2] = {1, 1};
    mesh->indices.assign(idx, 6);
    mesh->counts.assign(counts, 2);
    mesh->material_ids.assign(ids, 2);
    mu::float2 uv[6];
    for (int i = 0; i < 6; ++i) uv[i] = {float(i), 0};
    mesh->m_uv[0].assign(uv, 6);
    mgr.addEntity(mesh, false, true);
    mgr.addEntity(Placed("/0/1", "/[Mesh]1", Translation(0, 0, 0)), false, true);
    mgr.addEntity(Placed("/0/2", "/[Mesh]1", Translation(0, 3, 0)), false, true);
    const Sent first = Collect(mgr);
    // No clearDirtyFlags: the send failed.
    const Sent second = Collect(mgr);
    EXPECT_EQ(first.transformPaths(), second.transformPaths());
    EXPECT_EQ(first.geometryPaths(), second.geometryPaths());
    EXPECT_EQ(second.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh", "/[Mesh]1"}));
    // The same reordering each time: the registered mesh is not reordered in place.
    EXPECT_EQ(second.mesh("/[Mesh]1")->m_uv[0][0], (mu::float2{2, 0}));
    EXPECT_EQ(mesh->m_uv[0][0], (mu::float2{0, 0}));

    mgr.addEntity(Placed("/0/4", "/[Mesh]1", Translation(0, 0, 9)), false, true);
    const Sent third = Collect(mgr);
    EXPECT_EQ(third.transformPaths(), (std::vector<std::string>{"/0/1/Instance", "/0/4/Instance"}));
    mgr.clearDirtyFlags();
    EXPECT_TRUE(Collect(mgr).transforms.empty());
}

// An update costs what changed: after a clear nothing is left to visit, and one moved
// placement among many is the one record visited. What changes after a collection (the
// mesh cache marks merged placements while the send is on its way) survives the clear
// that ends that send.
TEST(MyEntityManager, CollectionsVisitWhatChangedAndLateChangesSurviveTheClear) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/2", "/0"}});
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    for (int i = 1; i <= 50; ++i)
        mgr.addEntity(Placed("/0/" + std::to_string(i), "/[Mesh]1", Translation(float(i), 0, 0)), false, true);
    Collect(mgr);
    mgr.clearDirtyFlags();
    EXPECT_EQ(mgr.changedCount(), 0u);

    mgr.addEntity(Placed("/0/7", "/[Mesh]1", Translation(0, 7, 0)), false, true);
    EXPECT_EQ(mgr.changedCount(), 1u);
    Sent s = Collect(mgr);
    EXPECT_EQ(s.transformPaths(), (std::vector<std::string>{"/0/7/Instance"}));
    EXPECT_TRUE(s.geometries.empty());
    mgr.markDirty("/0/2");
    mgr.clearDirtyFlags();
    EXPECT_EQ(mgr.changedCount(), 1u);
    s = Collect(mgr);
    EXPECT_TRUE(s.transforms.empty());
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh"}));
    mgr.clearDirtyFlags();
    EXPECT_EQ(mgr.changedCount(), 0u);
    EXPECT_TRUE(Collect(mgr).geometries.empty());
}

// The root's loose faces under the merge key "/0" reach the renderer once, inside the
// merged mesh, and a change of them rebuilds it.
TEST(MyEntityManager, MergeKeyGeometryIsSentOnce) {
    ms::MyEntityManager mgr;
    UseMapping(mgr, {{"/0", "/0"}, {"/0/2", "/0"}});
    mgr.addEntity(Triangle("/[Mesh]1", 0, false), false, true);
    mgr.addEntity(Triangle("/0", 50, true), false, true);
    mgr.addEntity(Placed("/0/2", "/[Mesh]1", Translation(0, 3, 0)), false, true);
    Sent s = Collect(mgr);
    EXPECT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh"}));
    EXPECT_TRUE(s.transforms.empty());
    ASSERT_EQ(s.mesh("/0/MergedMesh")->points.size(), 6u);
    mgr.clearDirtyFlags();

    mgr.addEntity(Triangle("/0", 60, true), false, true);
    s = Collect(mgr);
    ASSERT_EQ(s.geometryPaths(), (std::vector<std::string>{"/0/MergedMesh"}));
    auto merged = s.mesh("/0/MergedMesh");
    EXPECT_TRUE(std::any_of(merged->points.begin(), merged->points.end(), [](const mu::float3& p) { return p.x == 60; }));
}

// Round r of a model that changes between sends: placements (every third one merged),
// two hidden shared meshes, a placement that moves to the other mesh, one that is hidden
// with its children, a mesh under it, and in round 2 a path listed twice. Fresh entities every call: the
// manager writes into what it is given.
std::vector<std::shared_ptr<ms::Entity>> ChangingModel(int r, int placements = 150) {
    std::vector<std::shared_ptr<ms::Entity>> list;
    list.push_back(Triangle("/[Mesh]1", 0, false));
    list.push_back(Triangle("/[Mesh]2", 5, false));
    // Enough placements for the workers to share them.
    for (int i = 1; i <= placements; ++i) {
        const bool moved = r >= 1 && i % 10 == 0;
        const std::string mesh = r >= 1 && i == 11 ? "/[Mesh]2" : "/[Mesh]1";
        list.push_back(Placed("/0/" + std::to_string(i), mesh, Translation(float(i), moved ? 1.f : 0.f, 0), !(r >= 1 && i == 5)));
    }
    for (const char* child : {"/0/5/1", "/0/5/2"}) list.push_back(Placed(child, "/[Mesh]2", Translation(0, 0, 1)));
    // A mesh of its own that first comes when the placement above it is hidden.
    if (r >= 1) list.push_back(Triangle("/0/5/3", 9, true));
    if (r == 2) list.push_back(Placed("/0/7", "/[Mesh]2", Translation(7, 7, 7)));
    return list;
}

MergeMapping EveryThirdMerged() {
    MergeMapping mapping;
    for (int i = 3; i <= 150; i += 3) mapping["/0/" + std::to_string(i)] = "/0/3";
    return mapping;
}

// A send as text, in a fixed order (or in the send's own): what two ways of getting it must
// agree on.
std::vector<std::string> Describe(const Sent& s, bool sorted = true) {
    std::vector<std::string> out;
    for (const auto& t : s.transforms)
        out.push_back(t->path + " " + t->reference + " " + std::to_string(t->visibility) + " " + std::to_string(t->order) + " " +
                      std::to_string(t->position.x) + "," + std::to_string(t->position.y));
    for (const auto& g : s.geometries) {
        std::string text = g->path;
        if (auto m = std::dynamic_pointer_cast<ms::Mesh>(g))
            for (const mu::float3& p : m->points) text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
        out.push_back(text);
    }
    for (const std::string& d : s.deletedNames()) out.push_back("deleted " + d);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
}

// Adding a list at once must leave the manager as adding its entities one by one does:
// the same sends (merged meshes included), orders, visibility propagation, referencers and
// cancelled deletions, round after round, also for a list that repeats a path.
TEST(MyEntityManager, ListAddsEqualOneByOneAdds) {
    ms::MyEntityManager one, listed;
    UseMapping(one, EveryThirdMerged());
    UseMapping(listed, EveryThirdMerged());
    for (int r = 0; r < 3; ++r) {
        for (auto& e : ChangingModel(r)) one.addEntity(e, true, true);
        listed.addEntities(ChangingModel(r), true, true);
        EXPECT_EQ(one.changedCount(), listed.changedCount()) << "round " << r;
        const Sent a = Collect(one), b = Collect(listed);
        EXPECT_EQ(Describe(a), Describe(b)) << "round " << r;
        EXPECT_FALSE(b.transforms.empty());
        one.clearDirtyFlags();
        listed.clearDirtyFlags();
        if (r == 0) {
            // Queued for deletion, then added again by the next round: the deletion goes.
            one.erasePath("/0/39");
            listed.erasePath("/0/39");
        }
    }
}

// A list of thousands of paths, some of which the manager holds already with runs of
// other paths between them, some held as records without an entity, is added as one by
// one adds would add it.
TEST(MyEntityManager, LongListAddsEqualOneByOneAdds) {
    ms::MyEntityManager one, listed;
    for (ms::MyEntityManager* mgr : {&one, &listed}) {
        for (int i = 0; i < 3000; i += 50) {
            mgr->addEntity(Placed("/0/" + std::to_string(i), "", Translation(float(i), 0, 0)), true, true);
            for (int k = 0; k < 20; ++k)
                mgr->addEntity(Placed("/0/" + std::to_string(i) + "/" + std::to_string(k), "", Translation(0, 0, 0)), true, true);
        }
        mgr->findOrCreateRecord("/0/777");
        mgr->clearDirtyFlags();
    }
    // Fresh entities for each manager: a manager writes into what it is given.
    const auto list = [] {
        std::vector<std::shared_ptr<ms::Entity>> out;
        for (int i = 2999; i >= 0; --i)
            out.push_back(Placed("/0/" + std::to_string(i), "", Translation(float(i), i % 100 == 0 ? 1.f : 0.f, 0)));
        return out;
    };
    for (auto& e : list()) one.addEntity(e, true, true);
    listed.addEntities(list(), true, true);
    EXPECT_EQ(one.changedCount(), listed.changedCount());
    EXPECT_EQ(Describe(Collect(one)), Describe(Collect(listed)));
}

// Both collections in one walk give what the two give one after the other.
TEST(MyEntityManager, OneWalkCollectsWhatTheTwoCollectionsDo) {
    ms::MyEntityManager apart, together;
    UseMapping(apart, EveryThirdMerged());
    UseMapping(together, EveryThirdMerged());
    for (int r = 0; r < 2; ++r) {
        for (auto& e : ChangingModel(r)) apart.addEntity(e, true, true);
        for (auto& e : ChangingModel(r)) together.addEntity(e, true, true);
        const Sent a = Collect(apart);
        Sent b;
        together.updateMerges();
        together.getDirtyEntities(b.transforms, b.geometries);
        b.deleted = together.getDeleted();
        EXPECT_EQ(Describe(a), Describe(b)) << "round " << r;
        EXPECT_FALSE(b.geometries.empty());
        apart.clearDirtyFlags();
        together.clearDirtyFlags();
    }
}

// Two merge keys over enough placements that the changed records are walked in several
// runs.
MergeMapping TwoKeysMerged(int placements) {
    MergeMapping mapping;
    for (int i = 3; i <= placements; i += 3) mapping["/0/" + std::to_string(i)] = i < placements / 2 ? "/0/3" : "/0/" + std::to_string(placements / 2 / 3 * 3 + 3);
    return mapping;
}

// The merge update and the collection in one walk give the lists, in the same order, that
// the calls one after the other give, round after round (merged members erased, then added
// again between the others and after the last one); and the merged meshes of members that
// joined over several rounds are those of a manager that got them all at once.
TEST(MyEntityManager, UpdateAndCollectionInOneWalkGiveWhatTheCallsApartDo) {
    constexpr int kPlacements = 1600;
    ms::MyEntityManager apart, together;
    UseMapping(apart, TwoKeysMerged(kPlacements));
    UseMapping(together, TwoKeysMerged(kPlacements));
    // "/0/300" lies between its node's members, "/0/999" after the last of its node's.
    const auto leaving = [](const std::shared_ptr<ms::Entity>& e) { return e->path == "/0/300" || e->path == "/0/999"; };
    Sent last;
    for (int r = 0; r < 3; ++r) {
        auto model = ChangingModel(r, kPlacements);
        if (r == 1) model.erase(std::remove_if(model.begin(), model.end(), leaving), model.end());
        for (ms::MyEntityManager* m : {&apart, &together}) {
            if (r == 1) {
                m->erasePath("/0/300");
                m->erasePath("/0/999");
            }
            m->addEntities(model, true, true);
        }
        Sent a, b;
        apart.updateMerges();
        apart.getDirtyEntities(a.transforms, a.geometries);
        a.deleted = apart.getDeleted();
        together.updateMergesAndGetDirtyEntities(b.transforms, b.geometries);
        b.deleted = together.getDeleted();
        EXPECT_EQ(Describe(a, false), Describe(b, false)) << "round " << r;
        EXPECT_NE(b.mesh("/0/3/MergedMesh"), nullptr) << "round " << r;
        EXPECT_NE(b.mesh("/0/801/MergedMesh"), nullptr) << "round " << r;
        apart.clearDirtyFlags();
        together.clearDirtyFlags();
        last = std::move(b);
    }
    ms::MyEntityManager once;
    UseMapping(once, TwoKeysMerged(kPlacements));
    once.addEntities(ChangingModel(2, kPlacements), true, true);
    Sent all;
    once.updateMergesAndGetDirtyEntities(all.transforms, all.geometries);
    for (const char* name : {"/0/3/MergedMesh", "/0/801/MergedMesh"}) {
        const auto want = all.mesh(name), got = last.mesh(name);
        ASSERT_TRUE(want && got) << name;
        EXPECT_EQ(std::vector<mu::float3>(got->points.begin(), got->points.end()),
                  std::vector<mu::float3>(want->points.begin(), want->points.end()))
            << name;
    }
}

}  // namespace
