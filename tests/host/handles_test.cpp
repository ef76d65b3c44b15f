/*
 * Pins down the handle rules of the host's C API: which calls create a handle the caller must
 * release, which result code a bad argument gets, and that a refused call leaves its output alone.
 * Most tests build a model directly through the C++ classes, wrap its pointers in refs and then go
 * through the C functions. Live handle counts are shared by the whole process, so tests release
 * what they create and check for zero at the end; a leak in one would upset the counts in the
 * next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host_test_util.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

using namespace hostutil;
using orvex_host::HandleKind;

namespace {

// The tests index into this model by position: components[0] is Box with one square face, and root
// holds one instance (A, selected), one group (G) and one image. Adding elements ahead of these
// would change what those tests look at.
std::unique_ptr<orvex_host::Model> SmallModel() {
    auto m = std::make_unique<orvex_host::Model>();
    orvex_host::Definition* d = m->addDefinition("Box");
    orvex_host::FaceSpec f;
    f.outer = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    m->addFace(d->entities, f);
    orvex_host::Instance* a = m->addInstance(m->root, d, orvex_host::Transform::Translation(1, 2, 3), "A");
    m->addGroup(m->root, {}, "G");
    m->addImage(m->root, "pic.png", 4, 4, {});
    m->select(a);
    return m;
}

TEST(Handles, ScenarioOfCreatesAndReleasesEndsAtZero) {
    auto m = SmallModel();
    SUModelRef model{m.get()};
    ASSERT_EQ(orvex_host::TotalLiveHandles(), 0u);
    {
        SUStringRef s = SU_INVALID;
        SUTypedValueRef v = SU_INVALID;
        SUMeshHelperRef h = SU_INVALID;
        SUImageRepRef rep = SU_INVALID;
        SUInstancePathRef p = SU_INVALID;
        SUEntityListRef list = SU_INVALID;
        SUEntityListIteratorRef it = SU_INVALID;
        ASSERT_EQ(SUStringCreateFromUTF16(&s, u"Gr\u00fc\u00dfe"), SU_ERROR_NONE);
        // The literal is split before the e because a hex escape takes in every hex digit that
        // follows, and \x9fe would be read as one oversized character.
        EXPECT_EQ(Text(s), "Gr\xc3\xbc\xc3\x9f" "e");
        ASSERT_EQ(SUTypedValueCreate(&v), SU_ERROR_NONE);
        ASSERT_EQ(SUMeshHelperCreate(&h, SUFaceRef{m->components[0]->entities->faces[0]}), SU_ERROR_NONE);
        ASSERT_EQ(SUImageRepCreate(&rep), SU_ERROR_NONE);
        ASSERT_EQ(SUInstancePathCreate(&p), SU_ERROR_NONE);
        ASSERT_EQ(SUEntityListCreate(&list), SU_ERROR_NONE);
        ASSERT_EQ(SUEntityListIteratorCreate(&it), SU_ERROR_NONE);
        // The kinds numbered below Model are the ones a caller creates and releases, and the block
        // above makes one of each. A new kind placed before Model needs a creation here too, or
        // its count stays 0.
        for (size_t k = 0; k < size_t(HandleKind::Model); ++k) EXPECT_EQ(orvex_host::LiveHandleCount(HandleKind(k)), 1u) << k;

        // Walk the selection through the list and iterator.
        SUSelectionRef sel = SU_INVALID;
        SUModelGetSelection(model, &sel);
        ASSERT_EQ(SUSelectionGetEntityList(sel, &list), SU_ERROR_NONE);
        ASSERT_EQ(SUEntityListBegin(list, &it), SU_ERROR_NONE);
        bool in = false;
        int n = 0;
        // The range flag is read again after each step, since Next itself does not update it.
        for (SUEntityListIteratorIsInRange(it, &in); in; SUEntityListIteratorNext(it), SUEntityListIteratorIsInRange(it, &in)) {
            SUEntityRef e = SU_INVALID;
            ASSERT_EQ(SUEntityListIteratorGetEntity(it, &e), SU_ERROR_NONE);
            EXPECT_EQ(e.ptr, m->root->instances[0]);
            ++n;
        }
        EXPECT_EQ(n, 1);
        SUEntityRef past = SU_INVALID;
        // The iterator is still a live handle, so running past the end has its own code, distinct
        // from the invalid input that a released iterator gives.
        EXPECT_EQ(SUEntityListIteratorGetEntity(it, &past), SU_ERROR_OUT_OF_RANGE);

        EXPECT_EQ(SUStringRelease(&s), SU_ERROR_NONE);
        EXPECT_TRUE(SUIsInvalid(s));
        EXPECT_EQ(SUTypedValueRelease(&v), SU_ERROR_NONE);
        EXPECT_EQ(SUMeshHelperRelease(&h), SU_ERROR_NONE);
        EXPECT_EQ(SUImageRepRelease(&rep), SU_ERROR_NONE);
        EXPECT_EQ(SUInstancePathRelease(&p), SU_ERROR_NONE);
        EXPECT_EQ(SUEntityListRelease(&list), SU_ERROR_NONE);
        EXPECT_EQ(SUEntityListIteratorRelease(&it), SU_ERROR_NONE);
    }
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
    EXPECT_EQ(orvex_host::LiveHandleReport(), "");
}

TEST(Handles, DeliberateLeakIsReportedAndDoubleReleaseRefused) {
    SUStringRef s = SU_INVALID;
    SUInstancePathRef p = SU_INVALID;
    SUStringCreateFromUTF8(&s, "leak");
    SUInstancePathCreate(&p);
    // The report has one line per kind with live handles and leaves out kinds at zero.
    EXPECT_EQ(orvex_host::LiveHandleReport(), "string: 1\ninstance path: 1\n");
    // Releasing s resets s itself, so a second release can be tried just through a copy that still
    // holds the old pointer.
    SUStringRef copy = s;
    EXPECT_EQ(SUStringRelease(&s), SU_ERROR_NONE);
    EXPECT_EQ(SUStringRelease(&copy), SU_ERROR_INVALID_INPUT);  // already released: refused, not freed twice
    SUInstancePathRelease(&p);
    EXPECT_EQ(orvex_host::LiveHandleReport(), "");
}

TEST(Handles, ReleasedOrForeignHandlesAreRefusedNotRead) {
    SUStringRef s = SU_INVALID;
    SUTypedValueRef v = SU_INVALID;
    SUEntityListRef list = SU_INVALID;
    SUEntityListIteratorRef it = SU_INVALID;
    SUImageRepRef rep = SU_INVALID;
    SUInstancePathRef path = SU_INVALID;
    SUStringCreate(&s);
    SUTypedValueCreate(&v);
    SUEntityListCreate(&list);
    SUEntityListIteratorCreate(&it);
    SUImageRepCreate(&rep);
    SUInstancePathCreate(&path);
    // Copies of the pointers taken before the releases reset the originals; the calls below are
    // made with these.
    const SUStringRef deadString = s;
    const SUTypedValueRef deadValue = v;
    const SUEntityListRef deadList = list;
    const SUEntityListIteratorRef deadIt = it;
    const SUImageRepRef deadRep = rep;
    const SUInstancePathRef deadPath = path;
    SUStringRelease(&s);
    SUTypedValueRelease(&v);
    SUEntityListRelease(&list);
    SUEntityListIteratorRelease(&it);
    SUImageRepRelease(&rep);
    SUInstancePathRelease(&path);

    size_t n = 0;
    bool b = false;
    int32_t i = 0;
    // A live iterator, so that the refusal of SUEntityListBegin can come just from the dead list.
    SUEntityListIteratorRef freshIt = SU_INVALID;
    SUEntityListIteratorCreate(&freshIt);
    SUTypedValueRef asValue{deadString.ptr};  // a string's pointer where a typed value belongs
    SUStringRef live = SU_INVALID;
    SUStringCreate(&live);
    // This string is alive, so being registered is not enough to pass: the kind has to match as
    // well.
    SUTypedValueRef stringAsValue{live.ptr};
    // The calls run while the array is being built, and the loop afterwards names the ones with a
    // wrong result. The "foreign typed value" entry also passes a null output and still expects
    // invalid input, so the handle is judged before the output pointer.
    const std::pair<const char*, SUResult> calls[] = {
        {"string length", SUStringGetUTF8Length(deadString, &n)},
        {"string set", SUStringSetUTF8(deadString, "x")},
        {"typed value get", SUTypedValueGetInt32(deadValue, &i)},
        {"typed value set", SUTypedValueSetBool(deadValue, true)},
        {"foreign typed value", SUTypedValueGetType(stringAsValue, nullptr)},
        {"dead as typed value", SUTypedValueSetInt32(asValue, 1)},
        {"entity list size", SUEntityListSize(deadList, &n)},
        {"entity list begin", SUEntityListBegin(deadList, &freshIt)},
        {"iterator in range", SUEntityListIteratorIsInRange(deadIt, &b)},
        {"iterator next", SUEntityListIteratorNext(deadIt)},
        {"image rep size", SUImageRepGetPixelDimensions(deadRep, &n, &n)},
        {"instance path depth", SUInstancePathGetFullDepth(deadPath, &n)},
    };
    for (const auto& [label, result] : calls) EXPECT_EQ(result, SU_ERROR_INVALID_INPUT) << label;
    // A released string as the output of a getter is an invalid output.
    orvex_host::Model m;
    // The same dead string is invalid input in the calls above but invalid output here, because
    // the code depends on the role of the argument.
    EXPECT_EQ(SULayerGetName({m.layers[0]}, const_cast<SUStringRef*>(&deadString)), SU_ERROR_INVALID_OUTPUT);
    SUStringRelease(&live);
    SUEntityListIteratorRelease(&freshIt);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

// Enough handles that many share a part of the registry, released in a scattered order:
// each release must leave every other handle findable.
TEST(Handles, ManyHandlesReleasedInScatteredOrderStayExact) {
    constexpr size_t kCount = 20000;
    std::vector<SUStringRef> strings(kCount, SUStringRef SU_INVALID);
    for (SUStringRef& s : strings) ASSERT_EQ(SUStringCreate(&s), SU_ERROR_NONE);
    std::vector<bool> released(kCount, false);
    // Every third handle, visited in a stride that jumps around the creation order.
    for (size_t k = 0, i = 0; k < kCount; ++k, i = (i + 7919) % kCount)
        if (i % 3 == 0) {
            // Releasing a copy leaves the old pointer in strings[i], which the next loop needs to
            // see it refused.
            SUStringRef copy = strings[i];
            ASSERT_EQ(SUStringRelease(&copy), SU_ERROR_NONE);
            released[i] = true;
        }
    size_t live = 0, n = 0;
    for (size_t i = 0; i < kCount; ++i) {
        const SUResult r = SUStringGetUTF8Length(strings[i], &n);
        if (released[i]) {
            EXPECT_EQ(r, SU_ERROR_INVALID_INPUT) << i;
        } else {
            EXPECT_EQ(r, SU_ERROR_NONE) << i;
            ++live;
        }
    }
    // 6667 of the 20000 indices are multiples of 3, so 13333 strings should remain, both by lookup
    // and by the registry's own count.
    EXPECT_EQ(orvex_host::LiveHandleCount(HandleKind::String), live);
    for (size_t i = 0; i < kCount; ++i) {
        if (!released[i]) {
            EXPECT_EQ(SUStringRelease(&strings[i]), SU_ERROR_NONE) << i;
        }
    }
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

TEST(Handles, ResultCodesAndUntouchedOutputs) {
    auto m = SmallModel();
    SUModelRef model{m.get()};
    SUModelRef none = SU_INVALID;

    SUEntitiesRef ents = SU_INVALID;
    EXPECT_EQ(SUModelGetEntities(none, &ents), SU_ERROR_INVALID_INPUT);
    EXPECT_TRUE(SUIsInvalid(ents));
    // A missing output pointer has its own code, separate from an invalid model.
    EXPECT_EQ(SUModelGetEntities(model, nullptr), SU_ERROR_NULL_POINTER_OUTPUT);

    // A handle of the wrong kind is invalid input, and the output keeps its old value.
    SUMaterialRef mat{m->root->instances[0]};
    // An arbitrary marker value that is compared but never followed; it shows whether the call
    // wrote to the output.
    SUTextureRef tex = {reinterpret_cast<void*>(0x2)};
    EXPECT_EQ(SUMaterialGetTexture(mat, &tex), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(tex.ptr, reinterpret_cast<void*>(0x2));

    SUStringRef s = SU_INVALID;
    SUStringCreate(&s);
    // Creating over a valid ref is refused, since overwriting it would lose the only pointer to
    // the first string. s still holds that string and can be released.
    EXPECT_EQ(SUStringCreate(&s), SU_ERROR_OVERWRITE_VALID);
    SUStringRelease(&s);

    SUInstancePathRef path = SU_INVALID;
    EXPECT_EQ(SUModelGetActivePath(none, &path), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(SUModelGetActivePath(model, nullptr), SU_ERROR_NULL_POINTER_OUTPUT);
    // Nothing open: no data, and no path the caller would have to release.
    EXPECT_EQ(SUModelGetActivePath(model, &path), SU_ERROR_NO_DATA);
    EXPECT_TRUE(SUIsInvalid(path));
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
    // With the group open the same call now succeeds and hands over a path that the caller owns.
    ASSERT_TRUE(m->openForEdit(m->root->groups[0]));
    EXPECT_EQ(SUModelGetActivePath(model, &path), SU_ERROR_NONE);
    bool empty = true;
    SUInstancePathIsEmpty(path, &empty);
    EXPECT_FALSE(empty);
    // The getter creates a handle as well, so it refuses to overwrite a path not yet released.
    EXPECT_EQ(SUModelGetActivePath(model, &path), SU_ERROR_OVERWRITE_VALID);
    SUInstancePathRelease(&path);
    m->closeEdit();

    // Material lookups with no data.
    SUMaterialRef out = SU_INVALID;
    // An instance without a material of its own is a normal state, reported as no data and not as
    // a bad argument.
    EXPECT_EQ(SUDrawingElementGetMaterial(SUComponentInstanceToDrawingElement({m->root->instances[0]}), &out), SU_ERROR_NO_DATA);
    EXPECT_TRUE(SUIsInvalid(out));

    // Typed values of the wrong type keep the output.
    SUTypedValueRef v = SU_INVALID;
    SUTypedValueCreate(&v);
    SUTypedValueSetString(v, "x");
    int32_t i = 42;
    // The value holds a string and is not converted: the handle is valid, so the answer is no
    // data, and i keeps its 42.
    EXPECT_EQ(SUTypedValueGetInt32(v, &i), SU_ERROR_NO_DATA);
    EXPECT_EQ(i, 42);
    SUTypedValueRelease(&v);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

TEST(Handles, InjectedTypedValueFailure) {
    // The 2 is the number of creations that fail. The third one below succeeds, which also shows
    // that the injection is used up and does not reach into later tests.
    orvex_host::InjectFailure(orvex_host::FailPoint::TypedValueCreate, 2);
    SUTypedValueRef v = SU_INVALID;
    EXPECT_EQ(SUTypedValueCreate(&v), SU_ERROR_GENERIC);
    EXPECT_EQ(SUTypedValueCreate(&v), SU_ERROR_GENERIC);
    // A failed creation leaves the ref invalid, so the same v can be passed again without being
    // taken for an overwrite.
    EXPECT_TRUE(SUIsInvalid(v));
    EXPECT_EQ(SUTypedValueCreate(&v), SU_ERROR_NONE);
    SUTypedValueRelease(&v);
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u);
}

TEST(Handles, OneObjectOnePointerAcrossCasts) {
    auto m = SmallModel();
    orvex_host::Instance* g = m->root->groups[0];
    orvex_host::Instance* img = m->root->images[0];
    SUGroupRef group{g};
    // Casts between group, instance and entity change the ref's type but keep the pointer, so
    // callers may compare pointers to tell whether two refs mean the same object.
    SUComponentInstanceRef asInstance = SUGroupToComponentInstance(group);
    EXPECT_EQ(asInstance.ptr, g);
    EXPECT_EQ(SUComponentInstanceToEntity(asInstance).ptr, SUGroupToEntity(group).ptr);
    EXPECT_EQ(SUGroupFromEntity(SUGroupToEntity(group)).ptr, g);
    // Casting down checks the real type: a group asked for as a face gives an invalid ref, not a
    // face ref to a group.
    EXPECT_TRUE(SUIsInvalid(SUFaceFromEntity(SUGroupToEntity(group))));
    EXPECT_EQ(SUEntityGetType(SUGroupToEntity(group)), SURefType_Group);

    // An image works where a component instance is expected: its definition and transform.
    SUComponentDefinitionRef d1 = SU_INVALID, d2 = SU_INVALID;
    EXPECT_EQ(SUComponentInstanceGetDefinition(SUImageToComponentInstance({img}), &d1), SU_ERROR_NONE);
    // Asked a second time, the image must answer with the same definition, so callers can use its
    // pointer as a key.
    SUComponentInstanceGetDefinition(SUImageToComponentInstance({img}), &d2);
    EXPECT_EQ(d1.ptr, d2.ptr);
    SUComponentType type{};
    SUComponentDefinitionGetType(d1, &type);
    EXPECT_EQ(type, SUComponentType_Image);
    EXPECT_EQ(Name(SUGroupRef{g}, SUGroupGetName), "G");

    // Parent entities and their owner.
    SUEntitiesRef parent = SU_INVALID;
    SUEntityGetParentEntities(SUGroupToEntity(group), &parent);
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(SUModelRef{m.get()}, &root);
    EXPECT_EQ(parent.ptr, root.ptr);
    SUEntitiesParent owner{};
    SUEntitiesGetParent(parent, &owner);
    // An owner is either a model or a definition. The group sits at the top level, so the model is
    // set and the definition stays invalid.
    EXPECT_EQ(owner.model.ptr, m.get());
    EXPECT_TRUE(SUIsInvalid(owner.definition));
}

TEST(Handles, ApiVersionAndModelFromExisting) {
    size_t major = 0, minor = 0;
    orvex_host::SetApiVersion(7, 0);
    SUGetAPIVersion(&major, &minor);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 0u);
    // The version outlives this test, so 7.0 is replaced before other tests in the process can see
    // it.
    orvex_host::SetApiVersion(9, 1);

    auto m = SmallModel();
    EXPECT_EQ(SUModelFromExisting(reinterpret_cast<uintptr_t>(m.get())).ptr, m.get());
    // A number that is not the address of a known model gives an invalid ref.
    EXPECT_TRUE(SUIsInvalid(SUModelFromExisting(uintptr_t(0x1234))));
    SUModelRef active = SU_INVALID;
    orvex_host::SetActiveModel(m.get());
    EXPECT_EQ(SUApplicationGetActiveModel(&active), SU_ERROR_NONE);
    EXPECT_EQ(active.ptr, m.get());
    m.reset();  // a released model is no longer active
    SUModelRef after = SU_INVALID;
    // The host has to drop its active model when that model is destroyed; otherwise this call
    // would return a dangling pointer.
    EXPECT_EQ(SUApplicationGetActiveModel(&after), SU_ERROR_NO_DATA);
}

}  // namespace
