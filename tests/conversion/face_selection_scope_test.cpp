// The selection scope of an export: with ActiveExportRange 1, unselected faces of the scope
// collection are left out, those of any other collection kept.
#include <gtest/gtest.h>

#include "converter/conversion/face_mesh.h"
#include "tests/conversion/host_ruby_fixture.h"

namespace {

using namespace convtest;

// Builds meshes from the faces of two collections, the model root and one definition, and counts
// points: a left-out square shows as 4 points fewer. The filter is driven by the globals
// ActiveExportRange and SelectionScopeEntities, so a test sets both before calling pointsOf, and
// TearDown resets them because they outlive the fixture's model.
class FaceSelectionScope : public HostRubyTest {
protected:
    void TearDown() override {
        SelectionScopeEntities = SUEntitiesRef SU_INVALID;
        ActiveExportRange = 0;
        HostRubyTest::TearDown();
    }
    size_t pointsOf(Entities* e) { return BuildMeshFromFaces(SUEntitiesRef{e}, {})->points.size(); }
};

TEST_F(FaceSelectionScope, OnlyTheScopeCollectionIsFiltered) {
    Definition* def = model->addDefinition("Inside");
    model->addFace(def->entities, Square(1));  // unselected, in another collection
    Face* picked = model->addFace(model->root, Square(1));
    model->addFace(model->root, Square(2));  // unselected, in the scope
    model->select(picked);
    CollectSelection();

    struct Case {
        const char* what;
        int32_t range;
        Entities* scope;
        size_t root_points, definition_points;
    };
    // The root holds two squares (8 points), the definition one (4). With the root in scope its
    // unselected square goes, 8 - 4 = 4; with the definition in scope its only face goes, leaving
    // 0.
    const Case cases[] = {
        {"whole model: nothing filtered", 0, model->root, 8, 4},
        {"selection, root in scope", 1, model->root, 4, 4},
        {"selection, the definition in scope", 1, def->entities, 8, 0},
        {"selection, no scope", 1, nullptr, 8, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveExportRange = c.range;
        SelectionScopeEntities = SUEntitiesRef{c.scope};
        EXPECT_EQ(pointsOf(model->root), c.root_points);
        EXPECT_EQ(pointsOf(def->entities), c.definition_points);
    }
}

TEST_F(FaceSelectionScope, WithoutASnapshotTheLiveSelectionIsAskedFromAWorker) {
    Face* picked = model->addFace(model->root, Square(1));
    model->addFace(model->root, Square(2));
    model->select(picked);
    ActiveExportRange = 1;
    SelectionScopeEntities = SUEntitiesRef{model->root};
    // OnWorker keeps the main thread draining its queue meanwhile, so work the worker hands over
    // can finish.
    const size_t points = OnWorker([&] { return pointsOf(model->root); });
    EXPECT_EQ(points, 4u);
}

}  // namespace
