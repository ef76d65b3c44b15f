// Animation clips: key access by data type, reduce, the typed views and the clean-up
// before conversion, byte images and round trips, including curves that arrive from the
// wire out of name order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "converter/ms/animation.h"
#include "converter/ms/animation_clip.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;
using ms::Animation;
using ms::AnimationClip;
using ms::AnimationCurve;

namespace {

// Builds animation curves, typed views and clips in memory, then checks them directly and again
// after a trip through serialized bytes. The curve helper packs keys straight into the byte
// buffer, so a test knows each key's time and value without asking the code under test. imageOf
// turns a clip into bytes, a stream of either kind carries them, and readClip brings them back
// through the asset factory. Curves read from a memory stream view its buffer, so that stream has
// to outlive the clip; a plain stream gives curves that own their bytes.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A curve with keys at times 0, 1, 2, ... holding the given values; `components` floats
// per key (or one int32 per key for data type 1).
std::shared_ptr<AnimationCurve> curveOf(const char* name, std::int32_t type, std::vector<std::vector<float>> values,
                                        std::int32_t flags = 0) {
    auto c = AnimationCurve::create();
    c->name = name;
    c->dataType = type;
    c->flags = flags;
    const std::size_t ks = AnimationCurve::keySize(type);
    // Has to follow the dataType assignment: the key size comes from the type, and reserving on a
    // curve of type 0 changes nothing.
    c->reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 20 bytes hold the largest key, a time and four floats (types 5 and 6). Zero-filling
        // gives components left out of values a defined 0; more than four floats for one key would
        // run past the array.
        char key[20] = {};
        const float t = float(i);
        std::memcpy(key, &t, 4);
        for (std::size_t j = 0; j < values[i].size(); ++j) {
            if (type == AnimationCurve::kInt) {
                // The number is converted, not its bits copied: 5.0f is stored as the integer 5.
                const std::int32_t v = std::int32_t(values[i][j]);
                std::memcpy(key + 4, &v, 4);
            } else {
                std::memcpy(key + 4 + 4 * j, &values[i][j], 4);
            }
        }
        c->data.append(key, ks);
    }
    return c;
}

std::vector<float> valueOf(const AnimationCurve& c, std::size_t i) {
    float v[4];
    c.readValue(i, v);
    return std::vector<float>(v, v + AnimationCurve::valueComponents(c.dataType));
}

float timeOf(const AnimationCurve& c, std::size_t i) {
    float t;
    std::memcpy(&t, c.data.cdata() + i * AnimationCurve::keySize(c.dataType), 4);
    return t;
}

std::vector<std::string> namesOf(const Animation& a) {
    std::vector<std::string> out;
    for (const auto& c : a.curves) out.push_back(c->name);
    return out;
}

std::shared_ptr<AnimationClip> sampleClip() {
    auto clip = AnimationClip::create();
    clip->name = "walk";
    clip->id = 12;
    clip->frameRate = 24;
    auto cam = ms::CameraAnimation::create();
    cam->host->path = "/cam";
    auto a = Animation::create();
    a->entityType = 1;
    a->path = "/0/box";
    // Out of name order, as a peer may send them.
    a->curves = {curveOf("Transform.visible", 1, {{1}, {0}}, AnimationCurve::kVisibilityBit),
                 curveOf("Transform.translation", 4, {{1, 2, 3}, {4, 5, 6}}, 3),
                 curveOf("Transform.rotation", 6, {{0, 0, 0, 1}}, 2)};
    // Later tests index into this: animations[0] is the camera, and animations[1]->curves[1] is
    // the two-key translation curve.
    clip->animations = {cam->host, a};
    // One 8-byte key, time 0 and value 60. The temporary curve lives until the end of the
    // statement, so its bytes are still there while append reads them.
    cam->fieldOfView->data.append(curveOf("", 2, {{60}})->data.cdata(), 8);
    return clip;
}

// The image starts with the 4-byte asset type, so a reader that bypasses the factory has to skip
// it first.
Bytes imageOf(const AnimationClip& c) {
    return bytesOf([&](std::ostream& os) { c.serialize(os); });
}

// Reads a clip through the asset factory: type 2 must pick the clip class.
std::shared_ptr<AnimationClip> readClip(std::istream& is) {
    // The cast gives null if the factory built another class. ASSERT_NE needs a function returning
    // void, so the failure is recorded with EXPECT_NE and the null is returned.
    auto clip = std::dynamic_pointer_cast<AnimationClip>(ms::Asset::create(is));
    EXPECT_NE(clip, nullptr);
    return clip;
}

}  // namespace

// ---- key access ------------------------------------------------------------------------

TEST(AnimationKeys, RowsByDataType) {
    // Key sizes are 4 bytes of time plus the value: 4 + 4 for an int or a float, up to 4 + 16 for
    // four floats.
    struct Case {
        std::int32_t type;
        std::size_t keySize;
    };
    for (Case c : {Case{0, 0}, Case{1, 8}, Case{2, 8}, Case{3, 12}, Case{4, 16}, Case{5, 20}, Case{6, 20}}) {
        EXPECT_EQ(AnimationCurve::keySize(c.type), c.keySize) << c.type;
        const ms::KeyAccess& row = AnimationCurve::keyAccess(c.type);
        EXPECT_EQ(row.dataType, c.type);
        // A fresh curve takes the row's type on its first use through the row.
        auto curve = AnimationCurve::create();
        EXPECT_EQ(row.size(*curve), 0u);
        EXPECT_EQ(curve->dataType, c.type) << c.type;
        row.reserve(*curve, 3);
        EXPECT_GE(curve->data.capacity(), 3 * c.keySize);
        if (c.type) {
            curve->data.resize(2 * c.keySize + 3);  // a stray tail is no key
            EXPECT_EQ(curve->size(), 2u);
            EXPECT_EQ(row.at(*curve, 1), curve->data.data() + c.keySize);
        }
    }
    // Row 0 and types outside the table change nothing.
    auto unknown = AnimationCurve::create();
    unknown->data.resize(16);
    EXPECT_EQ(unknown->size(), 0u);
    EXPECT_EQ(unknown->at(0), nullptr);
    unknown->reserve(100);
    EXPECT_EQ(unknown->dataType, 0);
    // Had the request gone through with even one byte per key, the capacity would be 100 or more.
    EXPECT_LT(unknown->data.capacity(), 100u);
    unknown->dataType = 9;
    EXPECT_EQ(unknown->size(), 0u);
    EXPECT_EQ(&AnimationCurve::keyAccess(-3), &AnimationCurve::keyAccess(0));
}

TEST(AnimationKeys, ReduceTable) {
    struct Case {
        const char* what;
        std::int32_t type;
        std::vector<std::vector<float>> values;
        // Decides what is left when two or more keys all repeat one value: the first and the last
        // key when true, nothing when false.
        bool keepTwo;
        std::vector<float> times;  // the times of the keys that remain
    };
    // A run of near-equal keys at the end is what gets shortened: 1, 1, 2 stays whole although it
    // repeats at the start. A difference of 0.00005 still counts as a repeat, 0.0002 in one
    // component does not. In the NaN row the key at time 1 goes and the last one stays, as with 3,
    // 3, 3 keeping two.
    const std::vector<Case> cases = {
        {"float 1, 2, 2.00005, 2.00001", 2, {{1}, {2}, {2.00005f}, {2.00001f}}, false, {0, 1}},
        {"3, 3, 3 keeping two", 2, {{3}, {3}, {3}}, true, {0, 2}},
        {"3, 3, 3", 2, {{3}, {3}, {3}}, false, {}},
        {"one key", 2, {{3}}, false, {0}},
        {"no repeat at the end", 2, {{1}, {1}, {2}}, false, {0, 1, 2}},
        {"int 5, 5", 1, {{5}, {5}}, false, {}},
        {"int 5, 6", 1, {{5}, {6}}, false, {0, 1}},
        {"float3 differing in z by 0.0002", 4, {{1, 1, 1}, {1, 1, 1.0002f}}, false, {0, 1}},
        {"quaternion NaN repeats", 6, {{0, 0, 0, 1}, {NAN, 0, 0, 1}, {NAN, 0, 0, 1}}, true, {0, 2}},
    };
    for (const Case& c : cases) {
        auto curve = curveOf("c", c.type, c.values);
        curve->reduce(c.keepTwo);
        std::vector<float> times;
        for (std::size_t i = 0; i < curve->size(); ++i) times.push_back(timeOf(*curve, i));
        EXPECT_EQ(times, c.times) << c.what;
    }
    auto kept = curveOf("c", 2, {{1}, {2}, {2.00005f}});
    kept->reduce(false);
    EXPECT_EQ(valueOf(*kept, 1), std::vector<float>{2}) << "the earlier of the repeats stays";
}

TEST(AnimationKeys, WritingABorrowedCurveCopiesItFirst) {
    const Bytes image = imageOf(*sampleClip());
    auto s = streamOf(StreamKind::Memory, image);
    auto clip = readClip(*s);
    auto curve = clip->animations[1]->curves[1];
    ASSERT_TRUE(curve->data.isBorrowing());
    EXPECT_EQ(curve->data.capacity(), curve->data.size());
    const char* viewed = curve->data.cdata();
    // Non-const access is what triggers the copy; the cdata call before it left the view in place.
    char* key = curve->at(1);
    EXPECT_FALSE(curve->data.isBorrowing());
    key[4] = 0x7f;
    EXPECT_EQ(std::memcmp(static_cast<mu::MemoryStream&>(*s).getBuffer().cdata(), image.data(), image.size()), 0);
    EXPECT_NE(viewed, curve->data.cdata());
}

// ---- views -------------------------------------------------------------------------------

TEST(AnimationViews, CreateModeBuildsSortedCurvesWithTheirTypesAndFlags) {
    auto t = ms::TransformAnimation::create();
    EXPECT_EQ(t->host->entityType, 1);
    EXPECT_EQ(namesOf(*t->host),
              (std::vector<std::string>{"Transform.rotation", "Transform.scale", "Transform.translation", "Transform.visible"}));
    EXPECT_EQ(t->translation->dataType, 4);
    // Flags are checked as plain numbers because they are written to the wire as they are. 3
    // carries both the scale and the conversion bit, so converters scale a translation as well as
    // change its axes.
    EXPECT_EQ(t->translation->flags, 3);
    EXPECT_EQ(t->rotation->flags, 2);
    EXPECT_EQ(t->scale->flags, 6);
    EXPECT_EQ(t->visible->flags, 8);
    EXPECT_EQ(t->visible->dataType, 1);

    auto cam = ms::CameraAnimation::create();
    EXPECT_EQ(cam->host->entityType, 2);
    EXPECT_EQ(cam->host->curves.size(), 10u);
    EXPECT_EQ(cam->host->curves.front()->name, "Camera.farPlane");
    EXPECT_EQ(cam->nearPlane->flags, 1);
    EXPECT_EQ(cam->sensorSize->dataType, 3);
    auto light = ms::LightAnimation::create();
    EXPECT_EQ(light->host->entityType, 3);
    EXPECT_EQ(light->color->dataType, 5);
    EXPECT_EQ(light->range->flags, 1);
    EXPECT_EQ(ms::MeshAnimation::create()->host->entityType, 4);

    // An existing curve of unknown type is kept and typed; flags it had stay.
    auto a = Animation::create();
    auto rot = AnimationCurve::create();
    rot->name = "Transform.rotation";
    rot->flags = 8;
    a->curves.push_back(rot);
    auto v = ms::TransformAnimation::create(a);  // find mode: an untyped curve is not bound
    EXPECT_EQ(v->rotation, nullptr);
    // Create mode matches the untyped curve by name, gives it the view's type and adds the three
    // missing curves, which makes four.
    v->setup(true);
    EXPECT_EQ(v->rotation, rot.get());
    EXPECT_EQ(rot->dataType, 6);
    EXPECT_EQ(rot->flags, 8 | 2);
    EXPECT_EQ(a->curves.size(), 4u);

    v->reserveKeys(5);
    EXPECT_GE(v->translation->data.capacity(), 5u * 16);
}

TEST(AnimationViews, RemoveUnusedCurvesTable) {
    struct Case {
        const char* what;
        std::int32_t entityType;
        std::shared_ptr<AnimationCurve> curve;
        bool kept;
    };
    // Transforms, points and lights lose a bound curve when none of its components is finite;
    // visibility goes when it stays 1 throughout. For a camera's own curves the test is all zero,
    // so an all +inf one stays. A curve the view does not bind, because of its name or its data
    // type, is left alone, and type 6 drops just the curves without keys.
    const std::vector<Case> cases = {
        {"translation all +inf", 1, curveOf("Transform.translation", 4, {{kInfinity, kInfinity, kInfinity}, {kInfinity, kInfinity, kInfinity}}), false},
        {"translation one finite", 1, curveOf("Transform.translation", 4, {{kInfinity, kInfinity, kInfinity}, {kInfinity, 1, kInfinity}}), true},
        {"translation NaN counts as unset", 1, curveOf("Transform.translation", 4, {{NAN, kInfinity, kInfinity}}), false},
        {"rotation without keys", 1, curveOf("Transform.rotation", 6, {}), false},
        {"visibility 1, 1, 1", 1, curveOf("Transform.visible", 1, {{1}, {1}, {1}}), false},
        {"visibility 1, 0", 1, curveOf("Transform.visible", 1, {{1}, {0}}), true},
        {"camera curve all 0", 2, curveOf("Camera.focalLength", 2, {{0}, {0}}), false},
        {"camera curve with a 35", 2, curveOf("Camera.focalLength", 2, {{0}, {35}}), true},
        {"camera curve all +inf", 2, curveOf("Camera.nearPlane", 2, {{kInfinity}}), true},
        {"light curve all 0", 3, curveOf("Light.intensity", 2, {{0}, {0}}), true},
        {"light curve all +inf", 3, curveOf("Light.color", 5, {{kInfinity, kInfinity, kInfinity, kInfinity}}), false},
        {"points use the transform rule", 5, curveOf("Transform.scale", 4, {{kInfinity, kInfinity, kInfinity}}), false},
        {"light curve on a transform", 1, curveOf("Light.color", 5, {{kInfinity, kInfinity, kInfinity, kInfinity}}), true},
        {"curve type 6 keeps keyed curves", 6, curveOf("Transform.translation", 4, {{kInfinity, kInfinity, kInfinity}}), true},
        {"curve type 6 drops empty ones", 6, curveOf("Transform.translation", 4, {}), false},
        {"wrong data type is not bound", 1, curveOf("Transform.translation", 5, {{kInfinity, kInfinity, kInfinity, kInfinity}}), true},
    };
    for (const Case& c : cases) {
        auto a = Animation::create();
        a->entityType = c.entityType;
        // A keyed curve that none of these views binds. It must stay in front, which shows that
        // erasing leaves its neighbours alone. With a Camera or Light curve behind it, the list is
        // also out of name order.
        auto keep = curveOf("Other", 2, {{1}});
        a->curves = {keep, c.curve};
        Animation::removeUnusedCurves(a);
        EXPECT_EQ(a->findCurve(c.curve->name) != nullptr, c.kept) << c.what;
        EXPECT_EQ(a->curves.front(), keep) << c.what;
    }
}

// Curves read from the wire keep the stream's order; lookups and the clean-up must still
// find every one of them.
TEST(AnimationViews, CurvesInUnsortedWireOrderAreFoundAndKept) {
    auto a = Animation::create();
    a->entityType = 2;
    a->path = "/cam";
    // Exactly descending name order, the worst input for a lookup that assumes ascending names.
    a->curves = {curveOf("Transform.visible", 1, {{1}, {0}}),
                 curveOf("Transform.translation", 4, {{1, 2, 3}}),
                 curveOf("Transform.scale", 4, {{1, 1, 1}}),
                 curveOf("Transform.rotation", 6, {{0, 0, 0, 1}}),
                 curveOf("Camera.nearPlane", 2, {{0.1f}}),
                 curveOf("Camera.farPlane", 2, {{100}}),
                 curveOf("Camera.fieldOfView", 2, {{60}})};
    const Bytes image = bytesOf([&](std::ostream& os) { a->serialize(os); });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        auto back = Animation::create();
        back->deserialize(*s);
        EXPECT_EQ(namesOf(*back), namesOf(*a)) << "stream order kept";
        for (const auto& c : a->curves) {
            EXPECT_NE(back->findCurve(c->name), nullptr) << c->name;
            EXPECT_NE(back->findCurve(c->name, c->dataType), nullptr) << c->name;
        }
        EXPECT_EQ(back->findCurve("Transform.rotation", 4), nullptr);
        EXPECT_EQ(back->findCurve("Transform.rotatio"), nullptr);

        Animation::removeUnusedCurves(back);
        EXPECT_EQ(namesOf(*back), namesOf(*a)) << kindName(kind) << ": nothing used was dropped";

        // Create mode binds the curves that are there instead of adding second copies.
        const AnimationCurve* farPlane = back->curves[5].get();
        auto view = ms::CameraAnimation::create(back);
        view->setup(true);
        // Seven curves came from the wire and the camera view knows ten, so three are added.
        EXPECT_EQ(back->curves.size(), 10u);
        EXPECT_EQ(view->farPlane, farPlane);
    }
}

TEST(AnimationViews, EraseCurveRemovesTheSameObjectOnly) {
    auto a = Animation::create();
    auto x = curveOf("x", 2, {{1}}), y = curveOf("x", 2, {{1}});
    a->curves = {x, y, curveOf("z", 2, {})};
    EXPECT_TRUE(a->eraseCurve(y.get()));
    // The local y still owns the curve, so the pointer is valid although the animation has let go
    // of it.
    EXPECT_FALSE(a->eraseCurve(y.get()));
    EXPECT_EQ(namesOf(*a), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(a->curves[0], x);
}

// ---- clip ------------------------------------------------------------------------------------

TEST(AnimationClipWire, GoldenImages) {
    // 5 data bytes are followed by 3 zero bytes; 8 bytes by none.
    auto c = AnimationCurve::create();
    c->name = "a";
    c->data.append("\x01\x02\x03\x04\x05", 5);
    c->dataType = 2;
    c->flags = 1;
    EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { c->serialize(os); })),
              toHex(hex("01000000 61000000 05000000 01020304 05000000 02000000 01000000")));
    c->data.append("\x06\x07\x08", 3);
    EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { c->serialize(os); })),
              toHex(hex("01000000 61000000 08000000 01020304 05060708 02000000 01000000")));

    auto clip = AnimationClip::create();
    clip->name = "c";
    clip->id = 3;
    clip->frameRate = 30;
    auto a = Animation::create();
    a->entityType = 3;
    a->path = "/l";
    a->curves = {curveOf("i", 2, {{2}})};
    clip->animations = {a};
    // After the asset type come the name, id 3, the frame rate (30 is 0x41f00000) and the
    // animation count. The animation follows with type, path and curve count, then its curve,
    // whose single key is time 0 and the float 2.
    EXPECT_EQ(toHex(imageOf(*clip)), toHex(hex("02000000 01000000 63000000 03000000 0000f041 01000000"
                                               " 03000000 02000000 2f6c0000 01000000"
                                               " 01000000 69000000 08000000 00000000 00000040 02000000 00000000")));
    // Hash: the only curve's 8 bytes as a little-endian number; checksum: name words (a
    // 1-byte name has none), data words, flags and type.
    EXPECT_EQ(clip->hash(), 0x4000000000000000ull);
    EXPECT_EQ(clip->checksum(), 0x40000000ull + 0 + 2);
    a->curves[0]->name = "abcd";
    a->curves[0]->flags = -1;
    a->curves[0]->dataType = -2;
    // Flags are widened as unsigned, so -1 adds 0xFFFFFFFF, while the type keeps its sign and -2
    // subtracts 2. The name now fills one word, "abcd" read little-endian.
    EXPECT_EQ(clip->checksum(), 0x64636261ull + 0x40000000ull + 0xFFFFFFFFull - 2);
    EXPECT_EQ(clip->getAssetType(), ms::Asset::Type::Animation);
}

TEST(AnimationClipWire, RoundTripFromBothStreamKinds) {
    auto clip = sampleClip();
    const Bytes image = imageOf(*clip);
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        auto back = readClip(*s);
        EXPECT_EQ(s->peek(), std::char_traits<char>::eof()) << kindName(kind);
        EXPECT_EQ(back->name, "walk");
        EXPECT_EQ(back->id, 12);
        EXPECT_EQ(back->frameRate, 24);
        ASSERT_EQ(back->animations.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(back->animations[i]->entityType, clip->animations[i]->entityType);
            EXPECT_EQ(back->animations[i]->path, clip->animations[i]->path);
            EXPECT_EQ(namesOf(*back->animations[i]), namesOf(*clip->animations[i]));
        }
        EXPECT_EQ(back->hash(), clip->hash());
        EXPECT_EQ(back->checksum(), clip->checksum());
        // Writing the copy again must give the same bytes, which covers curve order, keys, flags
        // and padding at once.
        EXPECT_EQ(imageOf(*back), image);
        EXPECT_EQ(back->animations[1]->curves[1]->data.isBorrowing(), kind == StreamKind::Memory);
    }
}

TEST(AnimationClipWire, EveryStrictPrefixThrowsAndHugeCountsAreRefused) {
    const Bytes full = imageOf(*sampleClip());
    // Starts at 4 because the type id is skipped, not parsed; at n = 4 the clip has no bytes at
    // all.
    for (std::size_t n = 4; n < full.size(); ++n) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, Bytes(full.begin(), full.begin() + n));
            s->ignore(4);
            auto clip = AnimationClip::create();
            EXPECT_THROW(clip->deserialize(*s), std::runtime_error) << n << " bytes, " << kindName(kind);
        }
    }
    // No type id here, so nothing is skipped. The first image claims 0xffffffff animations; the
    // second has one animation with an empty path that claims 0xffffffff curves.
    for (const char* image : {"00000000 ffffffff 0000f041 ffffffff", "00000000 ffffffff 0000f041 01000000 01000000 00000000 ffffffff"}) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, hex(image));
            auto clip = AnimationClip::create();
            EXPECT_THROW(clip->deserialize(*s), std::runtime_error) << image;
            // The claimed count must not size the list: in the second image one animation may have
            // been stored, but no more.
            EXPECT_LE(clip->animations.size(), 1u);
        }
    }
}

TEST(AnimationClipWire, ClearKeepsTheFrameRateAndReleasesAnimations) {
    auto clip = sampleClip();
    // A weak pointer watches without owning, so it expires only if the clip held the last
    // reference.
    std::weak_ptr<Animation> held = clip->animations[0];
    clip->clear();
    EXPECT_TRUE(clip->name.empty());
    EXPECT_EQ(clip->id, -1);
    EXPECT_EQ(clip->frameRate, 24);
    EXPECT_TRUE(clip->animations.empty());
    EXPECT_TRUE(held.expired());
    auto reused = Animation::create();
    EXPECT_EQ(reused->entityType, 0);
    EXPECT_TRUE(reused->curves.empty());
    auto c = AnimationCurve::create();
    EXPECT_TRUE(c->name.empty() && c->data.empty() && c->dataType == 0 && c->flags == 0);
}
