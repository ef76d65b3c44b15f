// The edit-path cache, the corrections made with it, and the converter's own active-path
// functions. The suite runs against both forms of the conversion library: what differs
// between them (where the path's ids come from, the converter's own functions) is marked.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <thread>

#include "converter/conversion/active_path.h"
#include "converter/conversion/edit_path.h"
#include "host_ruby_fixture.h"
#include "platform/debug_output.h"

using namespace convtest;
using ruby_test::Eval;

namespace {


// A (placed at the root) holds B, which holds a face and C; D is another B at the root, E
// an unrelated instance at the root.
class EditPathTest : public HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        defA = model->addDefinition("A");
        defB = model->addDefinition("B");
        defC = model->addDefinition("C");
        defE = model->addDefinition("E");
        a = model->addInstance(model->root, defA, Transform::Then(Transform::RotationZ(30), Transform::Translation(10, 0, 0)));
        b = model->addInstance(defA->entities, defB, Transform::Translation(0, 5, 0));
        face = model->addFace(defB->entities, Square());
        c = model->addInstance(defB->entities, defC, Transform::Translation(1, 1, 1));
        d = model->addInstance(model->root, defB, Transform::Translation(100, 0, 0));
        e = model->addInstance(model->root, defE, Transform::Scaling(2, 2, 2));
    }

    // The correction of every entity of the model, in a fixed order.
    std::vector<Mat> Corrections() {
        std::vector<Mat> out;
        for (Object* o : std::initializer_list<Object*>{a, b, face, c, d, e}) {
            SUEntitiesRef parent = SU_INVALID;
            SUEntityGetParentEntities(E(o), &parent);
            out.push_back(Of(GetCorrectionTransForEntity(E(o), GetInstanceDefinition(E(o)), FindEntitiesOwner(parent).definition)));
        }
        return out;
    }
    // What the host reports, which no correction changes.
    std::vector<Mat> Uncorrected() { return {Reported(a), Reported(b), kIdentity, Reported(c), Reported(d), Reported(e)}; }

    // Opens A, updates, moves A, opens B inside it and updates again.
    void OpenAThenB() {
        ASSERT_TRUE(model->openForEdit(a));
        UpdateEditPath();
        ea = Of(a->transform);
        model->moveInstance(a, Transform::Then(Transform::RotationZ(30), Transform::Translation(20, 0, 0)));
        ASSERT_TRUE(model->openForEdit(b));
        UpdateEditPath();
        eb = Mul(Of(b->transform), Of(a->transform));
    }

    Definition *defA, *defB, *defC, *defE;
    Instance *a, *b, *c, *d, *e;
    Face* face;
    Mat ea, eb;
};

TEST_F(EditPathTest, EachLevelKeepsTheEditTransformItWasOpenedWith) {
    OpenAThenB();
    EXPECT_EQ(EditPathDefinitionIds(), (std::vector<int32_t>{defA->id, defB->id}));
    const Mat invEa = Mul(Of(Transform::Translation(-10, 0, 0)), Of(Transform::RotationZ(-30)));
    const Mat invEb = Mul(Mul(Of(Transform::Translation(-20, 0, 0)), Of(Transform::RotationZ(-30))), Of(Transform::Translation(0, -5, 0)));
    ASSERT_TRUE(Near(Mul(ea, invEa), kIdentity));
    ASSERT_TRUE(Near(Mul(eb, invEb), kIdentity));

    // Inside the open path the host reports the content of an open definition in the frame of
    // its edit transform, so the correction must give back every stored local transform, even
    // A's, moved after it was opened.
    const std::vector<Mat> expected = {
        Of(a->transform),  // A's definition is open, its owner (the root) is not: M x EP
        Of(b->transform),  // both open: inverse(EQ) x M x EP
        invEb,             // a face inside the open B: inverse(EQ) x identity
        Of(c->transform),  // C lies in B, its own definition is not open
        Of(d->transform),  // another B at the root: M x EP
        Of(e->transform),  // nothing of it open: unchanged
    };
    // The formula itself, on what the host reports.
    EXPECT_TRUE(Near(Uncorrected()[0], Mul(invEa, Of(a->transform))));
    EXPECT_TRUE(Near(Uncorrected()[1], Mul(Mul(invEb, Of(b->transform)), ea)));
    EXPECT_TRUE(Near(Uncorrected()[3], Mul(Of(c->transform), eb)));
    const auto actual = Corrections();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(Near(actual[i], expected[i])) << "entity " << i;

    ResetEditPath();
    EXPECT_TRUE(EditPathDefinitionIds().empty());
    const auto reset = Corrections();
    const auto plain = Uncorrected();
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(reset[i], plain[i]) << "entity " << i;
}

TEST_F(EditPathTest, ClosingALevelDropsItsEditTransformAndNilToAIsIdentity) {
    OpenAThenB();
    model->closeEdit();
    Eval("HostPatch.patch(Geom::Transformation, :to_a) { nil }");
    UpdateEditPath();
    EXPECT_EQ(EditPathDefinitionIds(), (std::vector<int32_t>{defA->id}));
    // A's entry is the innermost one now and was refreshed with to_a's nil: identity.
    EXPECT_TRUE(Near(Corrections()[0], Reported(a)));
}

TEST_F(EditPathTest, ARubyErrorLeavesTheCacheAsItWasAndIsLogged) {
    OpenAThenB();
    const auto transforms = EditPathTransforms();
    const char* patches[] = {
#ifndef ORVEX_NATIVE_ACTIVE_PATH
        // The native form reads the path's ids through the C API, not through these.
        "HostPatch.patch(Sketchup::Model, :active_path) { raise 'host busy' }",
        "HostPatch.patch(Sketchup::Model, :active_path) { 'not a path' }",
        "HostPatch.patch(Sketchup::ComponentInstance, :entityID) { 2**40 }",
        "HostPatch.patch(Sketchup::ComponentDefinition, :entityID) { 'seven' }",
#endif
        "HostPatch.patch(Sketchup::Model, :edit_transform) { raise ArgumentError, 'no context' }",
        "HostPatch.patch(Geom::Transformation, :to_a) { [1.0] * 15 }",
        "HostPatch.patch(Geom::Transformation, :to_a) { ['x'] * 16 }",
        "HostPatch.patch(Sketchup.singleton_class, :active_model) { raise 'no model' }",
    };
    model->closeEdit();  // a successful update would now change the cache
    const auto before = Corrections();  // with the old cache on what the host now reports
    for (const char* patch : patches) {
        SCOPED_TRACE(patch);
        const std::string log = LogUnderPatch(patch, [] { UpdateEditPath(); });
        EXPECT_NE(log.find("[OrvexConverter Log] UpdateEditPath: the active path could not be read: "), std::string::npos) << log;
        EXPECT_EQ(EditPathInstanceIds(), (std::vector<int32_t>{a->id, b->id}));
        EXPECT_EQ(EditPathDefinitionIds(), (std::vector<int32_t>{defA->id, defB->id}));
        const auto now = EditPathTransforms();
        ASSERT_EQ(now.size(), transforms.size());
        for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(Of(now[i]), Of(transforms[i]));
#ifndef ORVEX_NATIVE_ACTIVE_PATH
        // The native form corrects along the host's current path, which has changed.
        EXPECT_EQ(Corrections(), before);
#endif
        EXPECT_TRUE(NIL_P(rb_errinfo()));
    }
}

TEST_F(EditPathTest, AnEditTransformThatCannotBeInvertedIsLoggedAndLeavesTheTransformation) {
    ASSERT_TRUE(model->openForEdit(a));
    Eval("HostPatch.patch(Sketchup::Model, :edit_transform) { Geom::Transformation.new([0,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]) }");
    UpdateEditPath();
    platform::ScopedDebugCapture capture;
    const auto corrected = Corrections();
    EXPECT_EQ(corrected[1], Reported(b));
    // Only B lies in the open definition and needs the inverse.
    EXPECT_EQ(capture.joined(), "[OrvexConverter Log] LocalTransformManager: Failed in GetCorrectionTransForEntity(" +
                                    std::to_string(b->id) + ")InDefinition(" + std::to_string(defA->id) + ")\n\n");
}

// ---------------------------------------------------------------- active path

#ifndef ORVEX_NATIVE_ACTIVE_PATH

using HostActivePathFn = SUResult (*)(SUModelRef, SUInstancePathRef*);

std::vector<void*> Instances(SUInstancePathRef path) {
    size_t depth = 0;
    SUInstancePathGetPathDepth(path, &depth);
    std::vector<void*> out;
    for (size_t i = 0; i < depth; ++i) {
        SUComponentInstanceRef inst = SU_INVALID;
        SUInstancePathGetInstanceAtDepth(path, i, &inst);
        out.push_back(inst.ptr);
    }
    return out;
}

TEST_F(EditPathTest, ActivePathArgumentsAndNothingOpen) {
    SUInstancePathRef path = SU_INVALID;
    EXPECT_EQ(SUModelGetActivePath(SUModelRef SU_INVALID, &path), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(SUModelGetActivePath(SUModelRef SU_INVALID, nullptr), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(SUModelGetActivePath(M(model.get()), nullptr), SU_ERROR_NULL_POINTER_OUTPUT);
    EXPECT_TRUE(SUIsInvalid(path));

    EXPECT_EQ(SUModelGetActivePath(M(model.get()), &path), SU_ERROR_NO_DATA);
    ASSERT_TRUE(SUIsValid(path));
    bool empty = false;
    EXPECT_EQ(SUInstancePathIsEmpty(path, &empty), SU_ERROR_NONE);
    EXPECT_TRUE(empty);
    const void* first = path.ptr;
    EXPECT_EQ(SUModelGetActivePath(M(model.get()), &path), SU_ERROR_OVERWRITE_VALID);
    EXPECT_EQ(path.ptr, first);
    SUInstancePathRelease(&path);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

TEST_F(EditPathTest, ActivePathMatchesTheHostsOwnBesideIt) {
    // The host stand-in exports the plain C function of the same name; both live in this
    // process, and each answers for itself.
    auto host = reinterpret_cast<HostActivePathFn>(dlsym(RTLD_DEFAULT, "SUModelGetActivePath"));
    ASSERT_NE(host, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(host), reinterpret_cast<void*>(static_cast<HostActivePathFn>(&SUModelGetActivePath)));
    ASSERT_TRUE(model->openForEdit(a));
    ASSERT_TRUE(model->openForEdit(b));

    SUInstancePathRef ours = SU_INVALID, theirs = SU_INVALID;
    EXPECT_EQ(SUModelGetActivePath(M(model.get()), &ours), SU_ERROR_NONE);
    EXPECT_EQ(host(M(model.get()), &theirs), SU_ERROR_NONE);
    EXPECT_EQ(Instances(ours), (std::vector<void*>{a, b}));
    EXPECT_EQ(Instances(theirs), Instances(ours));
    SUInstancePathRelease(&ours);
    SUInstancePathRelease(&theirs);

    // From a worker, the Ruby part waits for the main thread's next drain.
    const SUResult fromWorker = OnWorker([&] {
        SUInstancePathRef p = SU_INVALID;
        const SUResult r = SUModelGetActivePath(M(model.get()), &p);
        if (Instances(p) != std::vector<void*>{a, b}) ADD_FAILURE() << "wrong path from the worker";
        SUInstancePathRelease(&p);
        return r;
    });
    EXPECT_EQ(fromWorker, SU_ERROR_NONE);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

TEST_F(EditPathTest, ActivePathFailuresAreReportedWithTheEmptyPathLeftToRelease) {
    ASSERT_TRUE(model->openForEdit(a));
    struct Case {
        const char* patch;
        SUResult expected;
    } cases[] = {
        // A path text the host cannot resolve: its error, not a success with an empty path.
        {"HostPatch.patch(Sketchup::InstancePath, :persistent_id_path) { '999999.888888' }", SU_ERROR_INVALID_INPUT},
        {"HostPatch.patch(Sketchup::InstancePath, :persistent_id_path) { '12x' }", SU_ERROR_INVALID_INPUT},
        {"HostPatch.patch(Sketchup::InstancePath, :persistent_id_path) { '' }", SU_ERROR_NO_DATA},
        // The active path could not be read at all.
        {"HostPatch.patch(Sketchup::Model, :active_path) { raise 'host busy' }", SU_ERROR_GENERIC},
        {"HostPatch.patch(Sketchup::InstancePath, :persistent_id_path) { 42 }", SU_ERROR_GENERIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        Eval(c.patch);
        SUInstancePathRef path = SU_INVALID;
        EXPECT_EQ(SUModelGetActivePath(M(model.get()), &path), c.expected);
        ASSERT_TRUE(SUIsValid(path));
        bool empty = false;
        SUInstancePathIsEmpty(path, &empty);
        EXPECT_TRUE(empty);
        SUInstancePathRelease(&path);

        SUEntitiesRef entities{reinterpret_cast<void*>(0x1)};
        const SUResult activeEntities = SUModelGetActiveEntities(M(model.get()), &entities);
        if (c.expected == SU_ERROR_NO_DATA) {
            EXPECT_EQ(activeEntities, SU_ERROR_NONE);
            EXPECT_EQ(entities.ptr, model->root);
        } else {
            EXPECT_EQ(activeEntities, c.expected);
            EXPECT_EQ(entities.ptr, reinterpret_cast<void*>(0x1)) << "left as it was";
        }
        Eval("HostPatch.restore_all");
        EXPECT_TRUE(NIL_P(rb_errinfo()));
    }
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

TEST_F(EditPathTest, ActiveEntitiesFollowTheOpenPath) {
    SUEntitiesRef entities = SU_INVALID;
    EXPECT_EQ(SUModelGetActiveEntities(M(model.get()), nullptr), SU_ERROR_NULL_POINTER_OUTPUT);
    EXPECT_EQ(SUModelGetActiveEntities(SUModelRef SU_INVALID, nullptr), SU_ERROR_NULL_POINTER_OUTPUT);
    EXPECT_EQ(SUModelGetActiveEntities(SUModelRef SU_INVALID, &entities), SU_ERROR_INVALID_INPUT);

    EXPECT_EQ(SUModelGetActiveEntities(M(model.get()), &entities), SU_ERROR_NONE);
    EXPECT_EQ(entities.ptr, model->root);
    ASSERT_TRUE(model->openForEdit(a));
    EXPECT_EQ(SUModelGetActiveEntities(M(model.get()), &entities), SU_ERROR_NONE);
    EXPECT_EQ(entities.ptr, defA->entities);
    ASSERT_TRUE(model->openForEdit(b));
    EXPECT_EQ(SUModelGetActiveEntities(M(model.get()), &entities), SU_ERROR_NONE);
    EXPECT_EQ(entities.ptr, defB->entities);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

#endif  // ORVEX_NATIVE_ACTIVE_PATH

}  // namespace
