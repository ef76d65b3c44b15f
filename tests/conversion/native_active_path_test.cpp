// The native form of the converter: the active path and the live selection read through
// the host's C API. Every host handle it creates (paths, entity lists, iterators) must be
// back with the host after each test (the fixture's tear-down checks).
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/selection_snapshot.h"
#include "host_ruby_fixture.h"
#include "platform/debug_output.h"

#ifndef ORVEX_NATIVE_ACTIVE_PATH
#error "this suite tests the native form of the conversion library"
#endif

using namespace convtest;
using orvex_host::FailPoint;
using orvex_host::HandleKind;

namespace {


// A group G at the root; A at the root holds B, which holds C.
class NativeActivePathTest : public HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        defA = model->addDefinition("A");
        defB = model->addDefinition("B");
        defC = model->addDefinition("C");
        g = model->addGroup(model->root, Transform::Then(Transform::RotationZ(45), Transform::Translation(3, 4, 5)));
        a = model->addInstance(model->root, defA, Transform::Then(Transform::RotationZ(30), Transform::Translation(10, 0, 0)));
        b = model->addInstance(defA->entities, defB, Transform::Translation(0, 5, 0));
        c = model->addInstance(defB->entities, defC, Transform::Scaling(2, 2, 2));
    }
    void TearDown() override {
        orvex_host::ClearFailures();
        HostRubyTest::TearDown();  // also checks that no host handle is left
    }

    SUModelRef Model_() const { return M(model.get()); }
    Mat Corrected(Instance* i) { return Of(GetCorrectedEntityTransform(Model_(), E(i))); }
    int32_t DefinitionId(Instance* i) const { return i->definition->id; }

    Definition *defA, *defB, *defC;
    Instance *g, *a, *b, *c;
};

TEST_F(NativeActivePathTest, NoActivePathEmptiesTheCacheAndStillWakesWaiters) {
    ASSERT_TRUE(model->openForEdit(a));
    UpdateEditPath(Model_());
    ASSERT_EQ(EditPathInstanceIds().size(), 1u);
    model->closeEdit();

    const uint64_t seen = EditPathRefreshes();
    auto woken = std::async(std::launch::async, [&] { return WaitForEditPathRefresh(seen, std::chrono::seconds(20)); });
    UpdateEditPath(Model_());
    EXPECT_TRUE(woken.get());
    EXPECT_TRUE(EditPathInstanceIds().empty());
    EXPECT_TRUE(EditPathDefinitionIds().empty());
    EXPECT_TRUE(EditPathTransforms().empty());

    platform::ScopedDebugCapture capture;
    for (Instance* i : {g, a, b, c}) EXPECT_EQ(Corrected(i), Of(i->transform));
    EXPECT_EQ(capture.joined(), "");
}

TEST_F(NativeActivePathTest, DepthOneOnAGroupCachesItsIdsAndTheEditTransform) {
    ASSERT_TRUE(model->openForEdit(g));
    UpdateEditPath(Model_());
    EXPECT_EQ(EditPathInstanceIds(), (std::vector<int32_t>{g->id}));
    EXPECT_EQ(EditPathDefinitionIds(), (std::vector<int32_t>{DefinitionId(g)}));
    const auto transforms = EditPathTransforms();
    ASSERT_EQ(transforms.size(), 1u);
    // At the root, the group's edit transform is its own placement.
    EXPECT_TRUE(Near(Of(transforms[0]), Of(g->transform)));
    // The group's own definition is open, its owner (the root) is not: M x EP, where the
    // host reports M as identity while the group stays where it was opened.
    EXPECT_TRUE(Near(Reported(g), kIdentity));
    EXPECT_TRUE(Near(Corrected(g), Of(g->transform)));
}

TEST_F(NativeActivePathTest, OnlyTheParentOrOnlyTheOwnDefinitionOnThePath) {
    ASSERT_TRUE(model->openForEdit(a));
    UpdateEditPath(Model_());
    const Mat ea = Of(a->transform);
    // A is turned by 30 degrees, then moved by 10 along x: undone the other way round.
    const Mat inv_ea = Mul(Of(Transform::Translation(-10, 0, 0)), Of(Transform::RotationZ(-30)));
    ASSERT_TRUE(Near(Mul(ea, inv_ea), kIdentity));
    struct Case {
        const char* what;
        Instance* entity;
        Mat expected;
    } cases[] = {
        // B lies in the open A, reported in A's frame; B's own definition is not open:
        // inverse(EA) x M gives back B's own transform.
        {"only the parent", b, Of(b->transform)},
        // A's own definition is open, its owner (the root) is not: M x EA.
        {"only the own", a, Of(a->transform)},
        // Neither C's definition nor B's is open.
        {"neither", c, Of(c->transform)},
    };
    for (const Case& k : cases) EXPECT_TRUE(Near(Corrected(k.entity), k.expected)) << k.what;

    // A definition's own mesh (no entity, no own definition, the definition as parent).
    EXPECT_TRUE(Near(Of(GetCorrectionTransForEntity(SUEntityRef SU_INVALID, Model_(), SUComponentDefinitionRef SU_INVALID,
                                                    SUComponentDefinitionRef{defA})),
                     inv_ea));
}

TEST_F(NativeActivePathTest, APathDeeperThanTheCacheIsLoggedAndLeavesTheTransformUncorrected) {
    ASSERT_TRUE(model->openForEdit(a));
    UpdateEditPath(Model_());
    ASSERT_TRUE(model->openForEdit(b));  // not reported through on_path_changed yet

    platform::ScopedDebugCapture capture;
    EXPECT_EQ(Corrected(c), Reported(c));
    EXPECT_EQ(Of(GetCorrectionTransForEntity(SUEntityRef SU_INVALID, Model_(), SUComponentDefinitionRef SU_INVALID,
                                             SUComponentDefinitionRef{defB})),
              kIdentity);
    EXPECT_EQ(capture.joined(), "[OrvexConverter Log] LocalTransformManager: Failed in GetCorrectionTransForEntity(" +
                                    std::to_string(c->id) + ")InDefinition(" + std::to_string(defB->id) + ")\n\n" +
                                    "[OrvexConverter Log] LocalTransformManager: Failed in GetCorrectionTransForEntity(0)"
                                    "InDefinition(" + std::to_string(defB->id) + ")\n\n");
}

TEST_F(NativeActivePathTest, AFailedHostCallKeepsThePreviousCacheAndIsLogged) {
    ASSERT_TRUE(model->openForEdit(a));
    UpdateEditPath(Model_());
    const auto transforms = EditPathTransforms();
    ASSERT_TRUE(model->openForEdit(b));

    // The second level of the new path cannot be read: nothing of the new path is taken.
    orvex_host::InjectFailure(FailPoint::InstanceAtDepth, 1);
    {
        platform::ScopedDebugCapture capture;
        UpdateEditPath(Model_());
        EXPECT_NE(capture.joined().find("[OrvexConverter Log] UpdateEditPath: the active path could not be read: level 0 "),
                  std::string::npos)
            << capture.joined();
    }
    EXPECT_EQ(EditPathInstanceIds(), (std::vector<int32_t>{a->id}));
    EXPECT_EQ(EditPathDefinitionIds(), (std::vector<int32_t>{defA->id}));
    ASSERT_EQ(EditPathTransforms().size(), 1u);
    EXPECT_EQ(Of(EditPathTransforms()[0]), Of(transforms[0]));

    // A correction whose walk of the host's path fails is logged and left uncorrected.
    model->closeEdit();
    orvex_host::InjectFailure(FailPoint::InstanceAtDepth, 1);
    platform::ScopedDebugCapture capture;
    EXPECT_EQ(Corrected(b), Reported(b));
    EXPECT_EQ(capture.joined(), "[OrvexConverter Log] LocalTransformManager: Failed in GetCorrectionTransForEntity(" +
                                    std::to_string(b->id) + ")InDefinition(" + std::to_string(defA->id) + ")\n\n");
}

TEST_F(NativeActivePathTest, IsSelectedFromTheSnapshotOrTheHostsSelection) {
    model->select(a);
    CollectSelection();
    model->select(g);
    // A snapshot that holds something answers alone, even for what the host now selects.
    EXPECT_TRUE(IsSelected(Model_(), E(a)));
    EXPECT_FALSE(IsSelected(Model_(), E(g)));

    ClearSelectionSnapshot();
    // From a worker thread too: the C API is asked directly, nothing waits for the main thread.
    const auto answers = std::async(std::launch::async, [&] {
                             return std::make_tuple(IsSelected(Model_(), E(a)), IsSelected(Model_(), E(g)),
                                                    IsSelected(Model_(), E(b)));
                         }).get();
    EXPECT_EQ(answers, std::make_tuple(true, true, false));
    EXPECT_EQ(orvex_host::LiveHandleCount(HandleKind::EntityList), 0u);
    EXPECT_EQ(orvex_host::LiveHandleCount(HandleKind::EntityListIterator), 0u);
}

TEST_F(NativeActivePathTest, AModelWithoutSelectionSelectsNothing) {
    model->select(a);
    orvex_host::InjectFailure(FailPoint::ModelSelection, 1);
    EXPECT_FALSE(IsSelected(Model_(), E(a)));
    EXPECT_FALSE(IsSelected(SUModelRef SU_INVALID, E(a)));
    EXPECT_TRUE(IsSelected(Model_(), E(a)));
}

TEST_F(NativeActivePathTest, InstancePathsUseTheHostsPathAndSelection) {
    ASSERT_TRUE(model->openForEdit(a));
    UpdateEditPath(Model_());
    model->select(a);
    const auto paths = CollectInstancePaths(Model_(), E(c), true);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].selected);
    // Root -> A (corrected: M x EA) -> B (inverse(EA) x M) -> C: the edit transform cancels.
    EXPECT_TRUE(Near(Of(paths[0].transformation),
                     Mul(Mul(Of(c->transform), Of(b->transform)), Of(a->transform))));
}

}  // namespace
