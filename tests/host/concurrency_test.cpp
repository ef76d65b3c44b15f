/*
 * Exercises the host's C API from more than one thread. The first test releases handles on a
 * second thread and expects the creating thread to see them as dead. The second lets four readers
 * walk a large instance grid, the open path and the selection while the main thread edits the same
 * model. Those readers assert nothing about what they read, since it may change between two calls;
 * the test checks the pass count, the final instance count and that no handle is left over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

namespace {

// A handle just created is answered without the registry's lock; a release by another
// thread must still make this one refuse it.
TEST(Handles, AHandleReleasedByAnotherThreadIsRefusedHere) {
    orvex_host::Model m;
    orvex_host::FaceSpec spec;
    spec.outer = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    orvex_host::Face* face = m.addFace(m.root, spec);
    SUMeshHelperRef helper = SU_INVALID;
    SUStringRef s = SU_INVALID;
    ASSERT_EQ(SUStringCreate(&s), SU_ERROR_NONE);
    ASSERT_EQ(SUMeshHelperCreate(&helper, SUFaceRef{face}), SU_ERROR_NONE);
    size_t n = 0;
    // Both handles are used here before the release, so the refusals below come from the release
    // and not from handles that never worked.
    ASSERT_EQ(SUMeshHelperGetNumVertices(helper, &n), SU_ERROR_NONE);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(SUStringGetUTF8Length(s, &n), SU_ERROR_NONE);
    // The copies keep the old pointers, because a release also resets the ref passed to it.
    const SUMeshHelperRef deadHelper = helper;
    const SUStringRef deadString = s;
    // Joining at once puts the releases strictly before the checks below, so the outcome does not
    // depend on timing.
    std::thread([&] {
        EXPECT_EQ(SUMeshHelperRelease(&helper), SU_ERROR_NONE);
        EXPECT_EQ(SUStringRelease(&s), SU_ERROR_NONE);
    }).join();
    EXPECT_EQ(SUStringGetUTF8Length(deadString, &n), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(SUMeshHelperGetNumVertices(deadHelper, &n), SU_ERROR_INVALID_INPUT);
    // Release takes a pointer to a ref it may change, so the const handle is copied first. A
    // second release must be refused without disturbing the live count checked next.
    SUMeshHelperRef copy = deadHelper;
    EXPECT_EQ(SUMeshHelperRelease(&copy), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

// Conversion reads the model from many threads while the main thread keeps editing it.
TEST(Concurrency, ParallelReadersOverGridWhileMainThreadEdits) {
    auto model = orvex_host::MakeInstanceGrid(150, 150);
    SUModelRef m{model.get()};
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            SUEntitiesRef root = SU_INVALID;
            SUModelGetEntities(m, &root);
            std::vector<SUComponentInstanceRef> insts;
            int pass = 0;
            // The pass == 0 part makes a reader finish one pass even if stop is set before it
            // starts. The check for at least four reads at the end relies on this.
            while (!stop.load() || pass == 0) {
                size_t n = 0;
                SUEntitiesGetNumInstances(root, &n);
                insts.assign(n, SUComponentInstanceRef{nullptr});
                // The main thread may add or delete instances after the count was taken. The call
                // gets the old n as capacity and writes back how many refs it filled in, and the
                // loop below runs to that number.
                SUEntitiesGetInstances(root, n, insts.data(), &n);
                double sum = 0;
                // Reader t takes the indices t, t + 4, t + 8 and so on, so together the four cover
                // the array without overlap.
                for (size_t i = size_t(t); i < n; i += 4) {
                    SUTransformation tr;
                    SUComponentInstanceGetTransform(insts[i], &tr);
                    sum += tr.values[12];
                    bool hidden = false;
                    SUDrawingElementGetHidden(SUComponentInstanceToDrawingElement(insts[i]), &hidden);
                    SUComponentDefinitionRef d = SU_INVALID;
                    SUComponentInstanceGetDefinition(insts[i], &d);
                    // Samples the costlier calls that create and release handles. Since 997 is one
                    // more than a multiple of 4, the samples rotate through the readers: index 0
                    // goes to reader 0, 997 to reader 1, 1994 to reader 2.
                    if (i % 997 == 0) {
                        SUStringRef g = SU_INVALID;
                        SUStringCreate(&g);
                        SUComponentDefinitionGetGuid(d, &g);
                        SUStringRelease(&g);
                        SUFaceRef f = SU_INVALID;
                        SUEntitiesRef de = SU_INVALID;
                        SUComponentDefinitionGetEntities(d, &de);
                        size_t nf = 0;
                        SUEntitiesGetFaces(de, 1, &f, &nf);
                        SUMeshHelperRef h = SU_INVALID;
                        SUMeshHelperCreate(&h, f);
                        SUMeshHelperRelease(&h);
                        size_t used = 0;
                        SUComponentDefinitionGetNumUsedInstances(d, &used);
                    }
                }
                // The open path and the selection change under the readers too.
                SUInstancePathRef path = SU_INVALID;
                // A path handle exists just when something is open for editing, so the release
                // belongs inside this branch.
                if (SUModelGetActivePath(m, &path) == SU_ERROR_NONE) {
                    size_t depth = 0;
                    SUInstancePathGetFullDepth(path, &depth);
                    SUComponentInstanceRef top = SU_INVALID;
                    SUInstancePathGetInstanceAtDepth(path, 0, &top);
                    SUInstancePathRelease(&path);
                }
                SUEntitiesRef active = SU_INVALID;
                SUModelGetActiveEntities(m, &active);
                SUSelectionRef sel = SU_INVALID;
                SUModelGetSelection(m, &sel);
                SUEntityListRef list = SU_INVALID;
                SUEntityListIteratorRef it = SU_INVALID;
                SUEntityListCreate(&list);
                SUEntityListIteratorCreate(&it);
                SUSelectionGetEntityList(sel, &list);
                SUEntityListBegin(list, &it);
                for (bool in = false; SUEntityListIteratorIsInRange(it, &in) == SU_ERROR_NONE && in; SUEntityListIteratorNext(it)) {
                    SUEntityRef e = SU_INVALID;
                    SUEntityListIteratorGetEntity(it, &e);
                    int32_t id = 0;
                    SUEntityGetID(e, &id);
                }
                SUEntityListIteratorRelease(&it);
                SUEntityListRelease(&list);
                reads.fetch_add(1);
                ++pass;
                (void)sum;
            }
        });
    // The main thread edits as a user would: move, hide, delete, add, recolour.
    auto* cell = model->components[0];
    orvex_host::Material* mat = model->materials[0];
    for (int k = 0; k < 200; ++k) {
        // With k up to 199 the index reaches at most 7363, far below the instance count. The edits
        // thus hit a different slot each round, and inst is never the last instance, which may be
        // deleted below before inst is opened and selected.
        orvex_host::Instance* inst = model->root->instances[size_t(k * 37) % model->root->instances.size()];
        model->moveInstance(inst, orvex_host::Transform::Translation(k, k, 0));
        model->setHidden(inst, k % 2 == 0);
        if (k % 10 == 0) model->deleteEntity(model->root->instances.back());
        if (k % 10 == 5) model->addInstance(model->root, cell, orvex_host::Transform::Translation(-k, 0, 0));
        model->setMaterialColor(mat, {uint8_t(k), 0, 0, 255});
        model->touchDefinition(cell);
        // Multiples of 3 open and select, other rounds close. The selection outlives the close
        // until a multiple of 7 such as k = 7 or 14 clears it, so readers meet open and selected
        // states in several combinations.
        if (k % 3 == 0) {
            model->openForEdit(inst);
            model->select(inst);
        } else {
            model->closeEdit();
            if (k % 7 == 0) model->clearSelection();
        }
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_GE(reads.load(), 4u);
    // Twenty rounds delete an instance (k = 0, 10, ... 190) and twenty add one (k = 5, 15, ...
    // 195), so the grid ends at its initial 150 × 150.
    EXPECT_EQ(model->root->instances.size(), 22500u);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

}  // namespace
