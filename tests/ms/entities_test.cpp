// Light, point-cloud and curve entities: byte images, round trips through both stream
// kinds, truncated input, and the editing operations with their edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "converter/ms/curve.h"
#include "converter/ms/light.h"
#include "converter/ms/points.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;
using ms::Curve;
using ms::Light;
using ms::Points;

namespace {

// It must compare equal to itself, because the pool test checks position.x against it with
// EXPECT_EQ; a NaN marker would fail there.
constexpr float kInf = ms::Transform::kUnset;

// Copying the bytes avoids an illegal pointer cast. The checksum and hash tests build their
// expected sums from these words, for example bits(2) is 0x40000000.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The list's storage ends with the calling statement, so a borrowed view of it would dangle. T is
// deduced from both arguments, so typed elements must match the array's element type exactly.
template <class T>
void setArray(mu::BorrowingArray<T>& a, std::initializer_list<T> values) {
    a.assign(values.begin(), values.size());
}

// Bounds and dataFlags are left as create() gave them. Tests that need them call updateBounds and
// updateDataFlags themselves.
std::shared_ptr<Points> cloud(std::initializer_list<mu::float3> pts, std::initializer_list<std::int32_t> ids) {
    auto p = Points::create();
    setArray(p->points, pts);
    setArray(p->ids, ids);
    return p;
}

// The three lists need not have the same length and may be empty; the byte-image test relies on
// this with 2, 0 and 1 points.
std::shared_ptr<ms::CurveSpline> spline(std::initializer_list<mu::float3> p0, std::initializer_list<mu::float3> p1,
                                        std::initializer_list<mu::float3> p2, bool flag) {
    auto s = ms::CurveSpline::create();
    setArray(s->points0, p0);
    setArray(s->points1, p1);
    setArray(s->points2, p2);
    s->flag = flag;
    return s;
}

// Flags are not touched here, so the builders below call updateDataFlags after it. The rotation is
// the identity, with w stored last.
void placeTransform(ms::Transform& t, const char* path) {
    t.id = 3;
    t.hostId = 9;
    t.path = path;
    t.position = {1, 2, 3};
    t.rotation = {0, 0, 0, 1};
    t.scale = {1, 1, 1};
    t.visibility = 4;
}

std::shared_ptr<Light> fullLight() {
    auto l = Light::create();
    placeTransform(*l, "/sun");
    l->mode1 = 2;
    l->mode2 = 7;
    l->color = {1, 0.5f, 0.25f, 1};
    l->intensity = 3;
    l->range = 40;
    l->spotAngle = 30;
    l->maskBits = 0x11;
    l->updateDataFlags();
    // Set by hand so that the mask is part of the image. The editing test shows that a later
    // updateDataFlags keeps this bit.
    l->dataFlags |= Light::kHasMaskBits;
    return l;
}

std::shared_ptr<Points> fullPoints() {
    auto p = cloud({{0, 0, 0}, {2, 4, 6}, {-1, 1, 0.5f}}, {10, 11, 12});
    placeTransform(*p, "/0/cloud");
    setArray(p->rotations, {mu::Quaternion{0, 0, 0, 1}, {0, 1, 0, 0}, {1, 0, 0, 0}});
    setArray(p->directions, {mu::float3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    setArray(p->attributes4, {mu::float4{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    setArray(p->attributes3, {mu::float3{7, 8, 9}, {1, 1, 1}, {2, 2, 2}});
    // Bounds come before the flags, because updateDataFlags decides the bounds bit from the values
    // it finds in them.
    p->updateBounds();
    p->updateDataFlags();
    return p;
}

// Between them the two splines have every array both filled and empty, and the flag both set and
// clear, so a reader that mixes up the arrays or skips an empty one is noticed.
std::shared_ptr<Curve> fullCurve() {
    auto c = Curve::create();
    placeTransform(*c, "/0/wire");
    c->splines.push_back(spline({{1, 2, 3}, {4, 5, 6}}, {}, {{7, 8, 9}}, true));
    c->splines.push_back(spline({}, {{-1, -2, -3}}, {}, false));
    c->updateDataFlags();
    return c;
}

// Path and position stand for the transform here; the round-trip test also compares
// checksumTransform. Values are compared exactly, so a NaN field would fail even against its own
// copy.
void expectLightEqual(const Light& a, const Light& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.dataFlags, b.dataFlags);
    EXPECT_EQ(a.mode1, b.mode1);
    EXPECT_EQ(a.mode2, b.mode2);
    EXPECT_EQ(a.color, b.color);
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.range, b.range);
    EXPECT_EQ(a.spotAngle, b.spotAngle);
    EXPECT_EQ(a.maskBits, b.maskBits);
}

template <class T>
bool sameElements(const mu::BorrowingArray<T>& a, const mu::BorrowingArray<T>& b) {
    // Bytes are compared, which is stricter than ==: 0 and -0 differ, while NaNs with the same
    // bits match. The empty test comes first because memcmp must not be given a null pointer, even
    // for zero bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.cdata(), b.cdata(), a.sizeInBytes()) == 0);
}

void expectPointsEqual(const Points& a, const Points& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.dataFlags, b.dataFlags);
    EXPECT_TRUE(sameElements(a.points, b.points));
    EXPECT_TRUE(sameElements(a.rotations, b.rotations));
    EXPECT_TRUE(sameElements(a.directions, b.directions));
    EXPECT_TRUE(sameElements(a.attributes4, b.attributes4));
    EXPECT_TRUE(sameElements(a.attributes3, b.attributes3));
    EXPECT_TRUE(sameElements(a.ids, b.ids));
    EXPECT_EQ(a.bounds.center, b.bounds.center);
    EXPECT_EQ(a.bounds.size, b.bounds.size);
}

void expectCurveEqual(const Curve& a, const Curve& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.position, b.position);
    // A fatal check, since the loop indexes both lists by a's size. It leaves this helper but not
    // the calling test.
    ASSERT_EQ(a.splines.size(), b.splines.size());
    for (std::size_t i = 0; i < a.splines.size(); ++i) {
        EXPECT_TRUE(sameElements(a.splines[i]->points0, b.splines[i]->points0)) << i;
        EXPECT_TRUE(sameElements(a.splines[i]->points1, b.splines[i]->points1)) << i;
        EXPECT_TRUE(sameElements(a.splines[i]->points2, b.splines[i]->points2)) << i;
        EXPECT_EQ(a.splines[i]->flag, b.splines[i]->flag) << i;
    }
}

// The bytes depend on dataFlags, so the entity's flags must be up to date before an image is
// taken.
Bytes imageOf(const ms::Entity& e) {
    return bytesOf([&](std::ostream& os) { e.serialize(os); });
}

}  // namespace

// ---- byte images ---------------------------------------------------------------------------

TEST(EntityGolden, LightAndCurveImages) {
    // Default light: every value unset, so its level carries a zero flag word.
    auto l = Light::create();
    // A fresh light starts with dataFlags 62, as the editing test checks, so without this call the
    // last word would not be zero.
    l->updateDataFlags();
    EXPECT_EQ(toHex(imageOf(*l)), toHex(hex("03000000 ffffffff ffffffff 00000000 00000000 00000000")));
    l->intensity = 2;
    l->updateDataFlags();
    // Words are little-endian: the flag word 10000000 is 0x10, the intensity bit, and 00000040 is
    // 2.0f. Unset values take no space.
    EXPECT_EQ(toHex(imageOf(*l)), toHex(hex("03000000 ffffffff ffffffff 00000000 00000000 10000000 00000040")));

    // One spline of 2, 0 and 1 points with the flag set.
    auto c = Curve::create();
    c->splines.push_back(spline({{1, 2, 3}, {4, 5, 6}}, {}, {{7, 8, 9}}, true));
    c->updateDataFlags();
    // The last word of the first row is the spline count. Each array is then a count followed by
    // its floats, an empty one being just a zero count, and the flag takes a full word.
    EXPECT_EQ(toHex(imageOf(*c)), toHex(hex("06000000 ffffffff ffffffff 00000000 00000000 01000000"
                                            " 02000000 0000803f 00000040 00004040 00008040 0000a040 0000c040"
                                            " 00000000"
                                            " 01000000 0000e040 00000041 00001041"
                                            " 01000000")));

    // A point cloud with one point and its bounds.
    auto p = cloud({{1, 2, 3}}, {});
    p->updateBounds();
    p->updateDataFlags();
    // 04010000 is 0x104: 4 for the points and 256 for the bounds. The empty ids add neither a bit
    // nor a count. The bounds follow without a count, centre (1,2,3) and then size zero.
    EXPECT_EQ(toHex(imageOf(*p)), toHex(hex("05000000 ffffffff ffffffff 00000000 00000000 04010000"
                                            " 01000000 0000803f 00000040 00004040"
                                            " 0000803f 00000040 00004040 00000000 00000000 00000000")));
}

TEST(EntityRoundTrip, EveryKindFromBothStreamKinds) {
    auto light = fullLight();
    auto points = fullPoints();
    auto curve = fullCurve();
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        {
            auto s = streamOf(kind, imageOf(*light));
            // create() picks the class from the leading type word, so a wrong choice shows up as a
            // null cast.
            auto back = std::dynamic_pointer_cast<Light>(ms::Entity::create(*s));
            ASSERT_TRUE(back);
            expectLightEqual(*back, *light);
            EXPECT_EQ(back->checksumTransform(), light->checksumTransform());
        }
        {
            // The stream is declared before the entity and so destroyed after it. Arrays read from
            // a memory stream view its buffer and must not outlive it.
            auto s = streamOf(kind, imageOf(*points));
            auto back = std::dynamic_pointer_cast<Points>(ms::Entity::create(*s));
            ASSERT_TRUE(back);
            expectPointsEqual(*back, *points);
            // A memory stream lets the arrays view its buffer in place; with a plain stream they
            // have to own their elements.
            EXPECT_EQ(back->points.isBorrowing(), kind == StreamKind::Memory);
            EXPECT_EQ(back->checksumGeometry(), points->checksumGeometry());
            EXPECT_EQ(back->hash(), points->hash());
        }
        {
            auto s = streamOf(kind, imageOf(*curve));
            auto back = std::dynamic_pointer_cast<Curve>(ms::Entity::create(*s));
            ASSERT_TRUE(back);
            expectCurveEqual(*back, *curve);
            EXPECT_EQ(back->splines[0]->points0.isBorrowing(), kind == StreamKind::Memory);
            EXPECT_EQ(back->checksumGeometry(), curve->checksumGeometry());
        }
    }
}

TEST(EntityRoundTrip, EveryStrictPrefixThrows) {
    const std::vector<std::pair<const char*, Bytes>> images = {
        {"light", imageOf(*fullLight())}, {"points", imageOf(*fullPoints())}, {"curve", imageOf(*fullCurve())}};
    for (const auto& [what, full] : images) {
        // Starts at 0, so an empty stream must throw too, and stops one short of the full image,
        // which is valid. Cuts therefore fall inside the header, the counts and the element data
        // alike.
        for (std::size_t n = 0; n < full.size(); ++n) {
            for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
                auto s = streamOf(kind, Bytes(full.begin(), full.begin() + n));
                EXPECT_THROW(ms::Entity::create(*s), std::runtime_error) << what << ", " << n << " bytes, " << kindName(kind);
            }
        }
    }
}

TEST(EntityRoundTrip, HugeSplineCountIsRefusedBeforeTheListGrows) {
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        // The count word ffffffff announces 4294967295 splines with four bytes left. Growing the
        // list first could end in std::bad_alloc, which is not a std::runtime_error and would fail
        // the check.
        auto s = streamOf(kind, hex("06000000 ffffffff ffffffff 00000000 00000000 ffffffff 00000000"));
        EXPECT_THROW(ms::Entity::create(*s), std::runtime_error) << kindName(kind);
    }
}

// ---- light -----------------------------------------------------------------------------------

TEST(LightEditing, FlagsEqualityLerpMergeAndChecksum) {
    auto l = Light::create();
    EXPECT_EQ(l->dataFlags, 62u);
    // One set component is enough for the colour to count as present.
    l->color = {1, kInf, kInf, kInf};
    l->spotAngle = NAN;  // not a value
    l->dataFlags |= Light::kLightUnchanged | Light::kHasMaskBits;
    l->updateDataFlags();
    // The 1 and the 128 are the two bits set by hand, which the update keeps. The 8 is the colour;
    // the NaN spot angle adds nothing.
    EXPECT_EQ(l->dataFlags, 1u | 8u | 128u);

    auto a = Light::create(), b = Light::create(), out = Light::create();
    a->intensity = 1;
    // A difference of 0.00005 is within the tolerance, so the two lights count as equal.
    b->intensity = 1.00005f;
    ASSERT_TRUE(out->diff(*a, *b));
    EXPECT_TRUE(out->dataFlags & Light::kLightUnchanged);
    // Zero is a real code while a's is still -1, the unset one, so this is a change.
    b->mode1 = 0;
    ASSERT_TRUE(out->diff(*a, *b));
    EXPECT_FALSE(out->dataFlags & Light::kLightUnchanged);

    a->range = 10;
    b->range = 50;
    a->mode1 = 4;
    ASSERT_TRUE(out->lerp(*a, *b, 0.25f));
    // 10 + 0.25 * (50 - 10) = 20.
    EXPECT_EQ(out->range, 20);
    EXPECT_EQ(out->mode1, -1) << "codes are not blended";

    auto m = Light::create();
    // A light marked unchanged takes its values from the base when merged.
    m->dataFlags = Light::kLightUnchanged;
    ASSERT_TRUE(m->merge(*a));
    EXPECT_EQ(m->mode1, 4);
    EXPECT_EQ(m->range, 10);

    // Transform part of a cleared light, then -1 twice for the codes, the unset colour,
    // the three unset floats and the mask as an unsigned number.
    auto fresh = Light::create();
    // Held in 64 bits so that the multiples below keep their carries. The ten transform floats are
    // three of position, four of rotation and three of scale.
    const std::uint64_t inf = bits(kInf);
    EXPECT_EQ(fresh->checksumTransform(), 10 * inf + 4294967295ull - 2 + 4 * inf + 3 * inf + 4294967295ull);

    auto copy = std::dynamic_pointer_cast<Light>(a->clone());
    ASSERT_TRUE(copy);
    expectLightEqual(*copy, *a);
    // Entities that are not lights are refused by the return value, without a throw.
    EXPECT_FALSE(out->diff(*ms::Transform::create(), *ms::Transform::create()));
}

// ---- points ----------------------------------------------------------------------------------

TEST(PointsEditing, StripTable) {
    // Each row strips self against base. The ids and the points are judged separately, so either
    // can be emptied while the other stays.
    struct Case {
        const char* what;
        std::shared_ptr<Points> self, base;
        bool idsEmptied, topology, unchanged, pointsEmptied;
    };
    // Builds a new cloud on every call, because strip empties the arrays of self and a shared one
    // would spoil the following rows.
    auto same = [] { return cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {1, 2, 3}); };
    // Off by 0.0002 in one coordinate, above the 1e-4 tolerance; the next cloud is off by 0.00005,
    // below it.
    auto moved = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2.0002f}}, {1, 2, 3});
    auto near = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2.00005f}}, {1, 2, 3});
    // The ids match, so they are emptied, but a different point count still means another topology
    // and keeps the points.
    auto fourPoints = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {1, 2, 3});
    auto otherIds = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {1, 2, 4});
    for (const Case& c : {Case{"identical", same(), same(), true, true, true, true},
                          Case{"within 1e-4", same(), near, true, true, true, true},
                          Case{"one point moved", same(), moved, true, true, false, false},
                          Case{"same ids, base has 4 points", same(), fourPoints, true, false, false, false},
                          Case{"ids differ in one", same(), otherIds, false, false, false, true}}) {
        ASSERT_TRUE(c.self->strip(*c.base)) << c.what;
        EXPECT_EQ(c.self->ids.empty(), c.idsEmptied) << c.what;
        EXPECT_EQ(c.self->isTopologyUnchanged(), c.topology) << c.what;
        EXPECT_EQ((c.self->dataFlags & Points::kPointsUnchanged) != 0, c.unchanged) << c.what;
        EXPECT_EQ(c.self->points.empty(), c.pointsEmptied) << c.what;
    }
}

TEST(PointsEditing, DiffMarksWithoutEmptyingAndMergeRestores) {
    auto a = fullPoints(), b = fullPoints(), out = Points::create();
    ASSERT_TRUE(out->diff(*a, *b));
    // The low two bits are the unchanged marks: 1 for the point data and 2 for the topology.
    EXPECT_EQ(out->dataFlags & 3u, 3u);
    EXPECT_EQ(a->points.size(), 3u);
    // One attribute value is enough to clear bit 1, although the positions are equal; the topology
    // bit stays.
    b->attributes3.data()[1].y = 5;
    ASSERT_TRUE(out->diff(*a, *b));
    EXPECT_EQ(out->dataFlags & 3u, 2u);

    auto stripped = fullPoints();
    ASSERT_TRUE(stripped->strip(*a));
    ASSERT_EQ(stripped->dataFlags & 3u, 3u);
    EXPECT_TRUE(stripped->points.empty() && stripped->ids.empty());
    ASSERT_TRUE(stripped->merge(*a));
    // expectPointsEqual compares the flags as well, and this check is about the restored arrays.
    stripped->dataFlags = a->dataFlags;
    expectPointsEqual(*stripped, *a);
    // Because of these views the base must outlive the merged cloud; here a is declared first and
    // so destroyed last.
    EXPECT_TRUE(stripped->points.isBorrowing()) << "merged arrays view the base's";
}

TEST(PointsEditing, LerpBlendsAndRefusesMismatchedClouds) {
    auto a = cloud({{0, 0, 0}, {2, 4, 6}}, {1, 2});
    auto b = cloud({{4, 4, 4}, {6, 8, 10}}, {1, 2});
    setArray(a->attributes4, {mu::float4{0, 0, 0, 0}, {4, 4, 4, 4}});
    setArray(b->attributes4, {mu::float4{4, 4, 4, 4}, {8, 8, 8, 8}});
    // A quarter turn about y: (0, sin 45°, 0, cos 45°).
    const mu::Quaternion q{0, std::sqrt(0.5f), 0, std::sqrt(0.5f)};
    setArray(a->rotations, {mu::Quaternion{0, 0, 0, 1}, mu::Quaternion{0, 0, 0, 1}});
    setArray(b->rotations, {q, q});
    auto out = Points::create();
    ASSERT_TRUE(out->lerp(*a, *b, 0.25f));
    ASSERT_EQ(out->points.size(), 2u);
    EXPECT_EQ(out->points[0], (mu::float3{1, 1, 1}));
    EXPECT_EQ(out->attributes4[1], (mu::float4{5, 5, 5, 5}));
    ASSERT_EQ(out->rotations.size(), 2u);
    // A quarter of the way to 90 degrees is 22.5, and a quaternion holds the sine of half the
    // angle: sin(11.25°) = sin(0.19634954). The components of a plain linear blend would miss this
    // tolerance.
    EXPECT_NEAR(out->rotations[0].y, std::sin(0.19634954f), 1e-6f);
    // Neither input had its bounds computed, so lerp derives them from the blended points.
    EXPECT_EQ(out->bounds.center, (mu::float3{2, 3, 4}));  // points (1,1,1) and (3,5,7)

    // Ids differing in one byte: refused, nothing of the points level changes.
    auto c = cloud({{4, 4, 4}, {6, 8, 10}}, {1, 3});
    // Starts out filled, so that a refused lerp which had already written something would change
    // the checksum.
    auto keep = fullPoints();
    const auto before = keep->checksumGeometry();
    EXPECT_FALSE(keep->lerp(*a, *c, 0.5f));
    EXPECT_EQ(keep->checksumGeometry(), before);
    // Equal ids are not enough; a different point count is refused too.
    auto d = cloud({{4, 4, 4}}, {1, 2});
    EXPECT_FALSE(keep->lerp(*a, *d, 0.5f));
}

// b holds fewer directions and attributes than a: blending would read past b's arrays
// (ASan reports it); they stay as a's instead.
TEST(PointsEditing, LerpWithShorterArraysInBReadsNothingPastThem) {
    auto a = cloud({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {});
    auto b = cloud({{2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, {});
    setArray(a->directions, {mu::float3{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    setArray(b->directions, {mu::float3{0, 0, 1}});
    setArray(a->attributes3, {mu::float3{1, 1, 1}, {2, 2, 2}});
    setArray(a->attributes4, {mu::float4{1, 1, 1, 1}});
    setArray(b->attributes3, {mu::float3{3, 3, 3}, {4, 4, 4}, {5, 5, 5}});  // longer than a's: first two blend
    // Drops spare capacity, so that a read past the single direction leaves the allocation and
    // ASan can see it.
    b->directions.shrinkToFit();
    auto out = Points::create();
    ASSERT_TRUE(out->lerp(*a, *b, 0.5f));
    EXPECT_TRUE(sameElements(out->directions, a->directions));
    EXPECT_TRUE(sameElements(out->attributes4, a->attributes4));
    // The result has a's length: the third element of b is ignored, and the second blends to (2 +
    // 4) / 2 = 3.
    ASSERT_EQ(out->attributes3.size(), 2u);
    EXPECT_EQ(out->attributes3[1], (mu::float3{3, 3, 3}));
    EXPECT_EQ(out->points[2], (mu::float3{3, 3, 3}));
}

TEST(PointsEditing, BoundsFlagsHashAndChecksum) {
    auto p = cloud({{0, 0, 0}, {2, 4, 6}}, {});
    p->updateBounds();
    EXPECT_EQ(p->bounds.center, (mu::float3{1, 2, 3}));
    EXPECT_EQ(p->bounds.size, (mu::float3{2, 4, 6}));
    // All x values are negative, which catches a maximum that starts at zero: that would give
    // centre -1.5 and size 3 instead of -2 and 2.
    auto neg = cloud({{-3, 1, 0}, {-1, -1, 0}}, {});
    neg->updateBounds();
    EXPECT_EQ(neg->bounds.center, (mu::float3{-2, 0, 0}));
    EXPECT_EQ(neg->bounds.size, (mu::float3{2, 2, 0}));
    auto none = Points::create();
    // A leftover value that updateBounds must overwrite even though there are no points to
    // measure.
    none->bounds.center = {5, 5, 5};
    none->updateBounds();
    EXPECT_EQ(none->bounds.center, (mu::float3{0, 0, 0}));
    EXPECT_EQ(none->bounds.size, (mu::float3{0, 0, 0}));
    none->bounds.size.y = NAN;
    none->updateDataFlags();
    EXPECT_EQ(none->dataFlags, 0u) << "a NaN bound does not count";

    p->dataFlags = 3;
    p->updateDataFlags();
    // The unchanged marks survive the update, which adds 4 for the points and 256 for the bounds.
    EXPECT_EQ(p->dataFlags, 3u | 4u | 256u);
    EXPECT_EQ(p->vertexCount(), 2u);
    std::uint64_t last;
    // Two points take 24 bytes, so the last eight start at offset 16. The hash of this cloud is
    // exactly that word.
    std::memcpy(&last, reinterpret_cast<const char*>(p->points.cdata()) + 16, 8);  // (4, 6) of the last point
    EXPECT_EQ(p->hash(), 0u) << "an unchanged cloud writes no arrays, so hashes none";
    p->dataFlags &= ~1u;
    EXPECT_EQ(p->hash(), last);
    p->dataFlags &= ~4u;
    EXPECT_EQ(p->hash(), 0u) << "points not flagged are not written";
    // The checksum ignores the flags, so the points count even with their bit cleared. The bounds,
    // whose centre is (1,2,3), are not in the sum.
    EXPECT_EQ(p->checksumGeometry(), std::uint64_t(bits(2)) + bits(4) + bits(6));
}

// A cloud returned to its pool and taken again must not carry the transform fields of
// its previous use: reading a section that omits them leaves the defaults.
TEST(PointsLifecycle, AReusedCloudHasItsTransformReset) {
    // Kept for comparing addresses; it is not dereferenced after the cloud has gone back to the
    // pool.
    Points* first = nullptr;
    {
        auto p = fullPoints();
        p->reference = "/old";
        p->order = 8;
        first = p.get();
    }
    auto again = Points::create();
    // Without this the checks below could be looking at a new object and would prove nothing about
    // the reset.
    ASSERT_EQ(again.get(), first) << "the pool hands the same object back";
    EXPECT_EQ(again->position.x, kInf);
    EXPECT_EQ(again->visibility, ms::Transform::kVisibilityUnset);
    EXPECT_TRUE(again->reference.empty());
    EXPECT_EQ(again->order, 0);
    EXPECT_EQ(again->transform_flags, ms::Transform::kDefaultFlags);
    EXPECT_TRUE(again->path.empty());
    EXPECT_TRUE(again->points.empty() && again->ids.empty());
    EXPECT_EQ(again->dataFlags, 0u);
}

TEST(PointsLifecycle, CloneViewsUnlessDetached) {
    auto src = fullPoints();
    auto view = std::static_pointer_cast<Points>(src->clone(false));
    EXPECT_EQ(view->points.cdata(), src->points.cdata());
    auto own = std::static_pointer_cast<Points>(src->clone(true));
    EXPECT_NE(own->points.cdata(), src->points.cdata());
    expectPointsEqual(*own, *src);
    EXPECT_EQ(own->getType(), ms::Entity::Type::Points);
    // Must come before src is released, because until then the view's arrays point into src's
    // storage.
    view->detach();
    src.reset();
    EXPECT_EQ(view->points[1], (mu::float3{2, 4, 6}));
}

// ---- curve -----------------------------------------------------------------------------------

TEST(CurveLifecycle, DetachedAndDeepClonedSplinesOutliveTheirStream) {
    // Declared outside the block so that they outlive the stream and its buffer.
    std::shared_ptr<Curve> read, detached, shallow;
    std::shared_ptr<ms::Entity> deep;
    {
        auto s = streamOf(StreamKind::Memory, imageOf(*fullCurve()));
        read = std::static_pointer_cast<Curve>(ms::Entity::create(*s));
        ASSERT_TRUE(read->splines[0]->isBorrowing());
        shallow = std::static_pointer_cast<Curve>(read->clone(false));
        EXPECT_EQ(shallow->splines[0], read->splines[0]) << "a plain clone shares the splines";
        // Cloned while the buffer is still there, since a deep clone has to copy the points out of
        // it.
        deep = read->clone(true);
        // Detaching gives read splines of its own rather than changing the ones it shares with the
        // shallow clone.
        read->detach();
    }
    // The stream's buffer is gone (ASan checks every read below).
    auto expected = fullCurve();
    expectCurveEqual(*read, *expected);
    expectCurveEqual(static_cast<Curve&>(*deep), *expected);
    EXPECT_EQ(deep->getType(), ms::Entity::Type::Curve);
    EXPECT_FALSE(static_cast<Curve&>(*deep).splines[0]->isBorrowing());
    // Nothing but this mark is read from the shallow clone; its points still refer to the released
    // buffer.
    EXPECT_TRUE(shallow->splines[0]->isBorrowing()) << "detaching the source did not change the shared spline";
}

TEST(CurveLifecycle, MutableSplineUnsharesAndClearResets) {
    auto c = fullCurve();
    auto copy = std::static_pointer_cast<Curve>(c->clone());
    // The spline is shared with the clone, so mutableSpline replaces it with a private copy before
    // handing it out. Spline 1 is not asked for and stays shared.
    c->mutableSpline(0).points0[0].x = 100;
    EXPECT_EQ(copy->splines[0]->points0[0].x, 1) << "the clone's spline is untouched";
    EXPECT_NE(c->splines[0], copy->splines[0]);
    EXPECT_EQ(c->splines[1], copy->splines[1]);
    EXPECT_FALSE(c->isUnchanged());
    EXPECT_TRUE(c->isGeometry());

    // Hash: last 8 bytes of each non-short array, plus the flags.
    auto h = Curve::create();
    h->splines.push_back(spline({{1, 2, 3}}, {}, {}, true));
    // The last eight bytes of (1,2,3) are the floats 2 and 3; read as a little-endian number, 3 is
    // the high half. The empty arrays add nothing and the set flag adds 1.
    EXPECT_EQ(h->hash(), (std::uint64_t(bits(3)) << 32 | bits(2)) + 1);
    EXPECT_EQ(h->checksumGeometry(), std::uint64_t(bits(1)) + bits(2) + bits(3) + 1);

    ms::CurveSpline* raw = h->splines[0].get();
    // h holds the last reference to the spline, so clearing the list returns it to its pool, and
    // the next create() must hand it back emptied.
    h->clear();
    EXPECT_TRUE(h->splines.empty());
    auto again = ms::CurveSpline::create();
    ASSERT_EQ(again.get(), raw);
    EXPECT_TRUE(again->points0.empty());
    EXPECT_FALSE(again->flag);
}
