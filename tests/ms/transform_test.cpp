// Placement maths, flags and the editing operations of transforms and cameras.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "converter/ms/camera.h"
#include "converter/ms/transform.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/matrix.h"
#include "tests/ms/stream_fixture.h"

using ms::Camera;
using ms::Transform;

namespace {

// Only the three diagonal elements are overwritten; everything else keeps the matrix's default
// value, so callers can set the translation in elements 12 to 14 afterwards.
mu::Matrix4x4 scaled(float sx, float sy, float sz) {
    mu::Matrix4x4 m;
    m[0] = sx;
    m[5] = sy;
    m[10] = sz;
    return m;
}

// Copies the float's bit pattern instead of converting its value, because the checksums add raw
// 32-bit words: bits(1) is 0x3F800000, not 1.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

ms::UserProperty transformIntProperty(const std::string& name, std::int32_t v) {
    ms::UserProperty p;
    p.name = name;
    p.setInt(v);
    return p;
}

}  // namespace

// Walks the flag word from its fresh value to a mixed one. 14 is 2 + 4 + 8, the placement bits;
// updateDataFlags recomputes these from the members, so they drop to 0 while position, rotation
// and scale are unset.
TEST(TransformFlags, UpdateDataFlagsSetsExactlyThePresentMembers) {
    auto t = Transform::create();
    EXPECT_EQ(t->transform_flags, 14u);  // fresh: set although nothing holds a value
    t->updateDataFlags();
    EXPECT_EQ(t->transform_flags, 0u);
    t->position = {1, 2, 3};
    t->updateDataFlags();
    EXPECT_EQ(t->transform_flags, 2u);
    t->rotation = {NAN, NAN, NAN, NAN};  // NaN counts as no value
    // The unset visibility is 0xFFFFFFFF, so ~4u differs from it in a single bit and still has to
    // count as present.
    t->visibility = ~4u;
    t->reference = "/[Mesh]3";
    t->addUserProperty(transformIntProperty("u", 1));
    // These two bits are not worked out from a member here: they are set by hand and must survive
    // the next updateDataFlags call, giving the 1 and the 32 in the expected word. Bits 4 and 8
    // stay clear because the rotation is NaN and the scale was not set.
    t->transform_flags |= Transform::kUnchanged | Transform::kHasExtraInt1;
    t->updateDataFlags();
    EXPECT_EQ(t->transform_flags, 1u | 2u | 16u | 32u | 128u | 256u);
}

TEST(TransformFlags, AnUnchangedTransformWritesOnlyItsHeaderAndFlagWord) {
    auto t = Transform::create();
    t->position = {1, 2, 3};
    t->reference = "/x";
    t->updateDataFlags();
    t->transform_flags |= Transform::kUnchanged;
    // Five words come out: type 1, two ids of -1, an empty path and the flag word 0x83 = 128 + 2 +
    // 1. The bits for reference and position stay in the word although neither member follows, so
    // a reader has to test bit 0 before it trusts the others.
    EXPECT_EQ(mstest::toHex(mstest::bytesOf([&](std::ostream& os) { t->serialize(os); })),
              "01 00 00 00 ff ff ff ff ff ff ff ff 00 00 00 00 83 00 00 00");  // the flag word as it stands
}

// setLocalMatrix splits a matrix into position, rotation and scale. A mirrored matrix is expressed
// by negating all three scale axes, whichever axis was flipped, and a scale within 1e-4 of 1
// becomes exactly 1. The comparisons are exact, so a snapped scale that is merely close to 1
// fails.
TEST(TransformMaths, SetLocalMatrixDecomposes) {
    struct Case {
        const char* what;
        mu::Matrix4x4 m;
        mu::float3 scale;
    };
    mu::Matrix4x4 moved = scaled(2, 2, 2);
    moved[12] = 5;
    moved[13] = -6;
    moved[14] = 7;
    // The last cases mark the limits of the snap: it looks for +1, so -1.00005 is left alone, and
    // 1.0001f is stored as slightly more than 1.0001, which puts it just outside the tolerance.
    for (const Case& c : {Case{"uniform 2", moved, {2, 2, 2}}, Case{"group 0 negated", scaled(-1, 1, 1), {-1, -1, -1}},
                          Case{"all three negated", scaled(-1, -1, -1), {-1, -1, -1}},
                          Case{"axes 1.00005 snap to 1", scaled(1.00005f, 1.00005f, 1.00005f), {1, 1, 1}},
                          Case{"1.00009 and 0.99991 snap to 1", scaled(1.00009f, 0.99991f, 1), {1, 1, 1}},
                          // A NaN length passes the "within 1e-4" test as well.
                          Case{"NaN x axis snaps with the others", scaled(NAN, 1, 1), {1, 1, 1}},
                          Case{"mirrored 1.00005 stays -1.00005", scaled(-1.00005f, -1.00005f, -1.00005f),
                               {-1.00005f, -1.00005f, -1.00005f}},
                          Case{"1.0001 stays", scaled(1.0001f, 1, 1), {1.0001f, 1, 1}}}) {
        auto t = Transform::create();
        t->setLocalMatrix(c.m);
        EXPECT_EQ(t->scale, c.scale) << c.what;
        EXPECT_EQ(t->position, (mu::float3{c.m[12], c.m[13], c.m[14]})) << c.what;
        EXPECT_EQ(t->local_matrix, mu::Matrix4x4::identity()) << c.what << ": matrices are not touched";
    }
    auto t = Transform::create();
    // Dividing diag(-1, 1, 1) by the scale of -1 on every axis leaves diag(1, -1, -1). That is a
    // half turn about x, hence the quaternion {1, 0, 0, 0}.
    t->setLocalMatrix(scaled(-1, 1, 1));
    EXPECT_EQ(t->rotation, (mu::Quaternion{1, 0, 0, 0}));
}

// The fixed seed makes each run use the same placements, so the index printed on failure
// identifies a reproducible case.
TEST(TransformMaths, RandomPlacementsRoundTripThroughTheMatrix) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(-1, 1), pos(-100, 100), sc(0.2f, 5);
    for (int i = 0; i < 500; ++i) {
        mu::Quaternion q{u(rng), u(rng), u(rng), u(rng)};
        const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        // Very short quaternions are skipped, since normalising them would divide by a number
        // close to zero.
        if (len < 0.1f) continue;
        q = {q.x / len, q.y / len, q.z / len, q.w / len};
        // One mirror sign is shared by all three axes. A matrix with mixed signs would come back
        // as a different but equivalent scale and rotation, and the comparison by component would
        // fail.
        const float mirror = i % 4 == 0 ? -1.0f : 1.0f;
        auto t = Transform::create();
        t->position = {pos(rng), pos(rng), pos(rng)};
        t->rotation = q;
        t->scale = {mirror * sc(rng), mirror * sc(rng), mirror * sc(rng)};
        const mu::Matrix4x4 m = t->toMatrix();
        auto back = Transform::create();
        back->setLocalMatrix(m);
        // q and -q describe the same rotation, so the decomposition may return either. The sign of
        // their dot product picks the one to compare against.
        const float sign = (back->rotation.w * q.w + back->rotation.x * q.x + back->rotation.y * q.y + back->rotation.z * q.z) < 0 ? -1.0f : 1.0f;
        EXPECT_NEAR(back->rotation.x, sign * q.x, 1e-5f) << i;
        EXPECT_NEAR(back->rotation.y, sign * q.y, 1e-5f) << i;
        EXPECT_NEAR(back->rotation.z, sign * q.z, 1e-5f) << i;
        EXPECT_NEAR(back->rotation.w, sign * q.w, 1e-5f) << i;
        // The tolerance is multiplied by 5 because the scales reach 5 and their rounding error
        // grows with them; the position is copied through the matrix and must match exactly.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back->scale[k], t->scale[k], 1e-5f * 5) << i;
        EXPECT_EQ(back->position, t->position);
    }
}

TEST(TransformMaths, ToMatrixTurnsRowVectorsTheWayTheQuaternionDoes) {
    // +90 degrees about z: the x axis goes to y.
    auto t = Transform::create();
    t->position = {1, 2, 3};
    // The quaternion holds the half angle: sin 45 and cos 45 degrees are both sqrt(0.5).
    t->rotation = {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)};
    t->scale = {2, 1, 1};
    const mu::Matrix4x4 m = t->toMatrix();
    // Each row is the image of one axis. Scale applies before rotation, so the x axis, stretched
    // to 2, lands on y as {0, 2, 0}, and y lands on -x. Translation fills the last row and is
    // neither scaled nor turned.
    const float expected[16] = {0, 2, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], expected[i], 1e-6f) << i;
    t->setIdentity();
    EXPECT_EQ(t->toMatrix(), mu::Matrix4x4::identity());
    EXPECT_EQ(t->rotation, (mu::Quaternion{0, 0, 0, 1}));
}

TEST(TransformMaths, SlerpTakesTheShorterArc) {
    const mu::Quaternion q{0, std::sqrt(0.5f), 0, std::sqrt(0.5f)};
    const mu::Quaternion negated{-q.x, -q.y, -q.z, -q.w};
    // Without flipping one operand, the midpoint of q and -q would be the zero quaternion; with
    // the flip both inputs are equal and q comes back.
    const mu::Quaternion r = ms::QuaternionSlerp(q, negated, 0.5f);
    EXPECT_NEAR(r.y, q.y, 1e-6f);
    EXPECT_NEAR(r.w, q.w, 1e-6f);
    // Far apart: the spherical branch, still unit length.
    const mu::Quaternion id{0, 0, 0, 1}, half = ms::QuaternionSlerp(id, q, 0.5f);
    // Identity to 90 degrees about y is 45 degrees at the midpoint. Its half angle is 22.5
    // degrees, or 0.3926991 radians.
    EXPECT_NEAR(half.y, std::sin(0.3926991f), 1e-6f);
    EXPECT_NEAR(half.w, std::cos(0.3926991f), 1e-6f);
    auto a = Transform::create(), b = Transform::create(), out = Transform::create();
    a->position = {0, 0, 0};
    b->position = {4, 8, 12};
    a->scale = b->scale = {1, 1, 1};
    a->rotation = q;
    b->rotation = negated;
    // lerp goes through the same sign handling, so the rotation stays at q while the position
    // moves a quarter of the way: 4, 8, 12 become 1, 2, 3.
    ASSERT_TRUE(out->lerp(*a, *b, 0.25f));
    EXPECT_EQ(out->position, (mu::float3{1, 2, 3}));
    EXPECT_NEAR(out->rotation.w, q.w, 1e-6f);
}

TEST(TransformCompare, ToleranceIsStrictAndUnsetMembersMatch) {
    auto a = Transform::create(), b = Transform::create();
    EXPECT_TRUE(Transform::isNearlyEqual(*a, *b));  // all unset (+inf - +inf is NaN)
    struct Case {
        float delta;
        bool equal;
    };
    // Rotation and scale stay unset on both sides in this loop, so the result depends on the
    // position alone. The two deltas lie on either side of the 1e-4 tolerance.
    for (Case c : {Case{0.00009f, true}, Case{0.0002f, false}}) {
        a->position = {1, 1, 1};
        b->position = {1, 1 + c.delta, 1};
        EXPECT_EQ(Transform::isNearlyEqual(*a, *b), c.equal) << c.delta;
        auto d = Transform::create();
        // The return value of diff says that the kinds matched, not that the values did; equality
        // is reported through the unchanged bit of the result.
        ASSERT_TRUE(d->diff(*a, *b));
        EXPECT_EQ(d->isUnchanged(), c.equal);
    }
    // With the positions equal again, a property present on only one side is enough to make the
    // transforms differ.
    b->position = a->position;
    b->addUserProperty(transformIntProperty("p", 1));
    EXPECT_FALSE(Transform::isNearlyEqual(*a, *b));
}

TEST(TransformEditing, StripMergeAndMismatchedKinds) {
    auto base = Transform::create();
    base->path = "/0/1";
    base->position = {1, 2, 3};
    base->reference = "/r";
    auto t = Transform::create();
    *t = *base;
    // strip compares with the base and, on a full match, leaves only the unchanged mark. The path
    // is emptied too, which is why merge has to be able to put it back.
    ASSERT_TRUE(t->strip(*base));
    EXPECT_TRUE(t->isUnchanged());
    EXPECT_TRUE(t->path.empty());

    // Merging an unchanged transform with unset members restores the base's placement.
    auto m = Transform::create();
    m->transform_flags |= Transform::kUnchanged;
    ASSERT_TRUE(m->merge(*base));
    EXPECT_EQ(m->position, base->position);
    EXPECT_EQ(m->reference, "/r");
    EXPECT_EQ(m->path, "/0/1");
    // Bit 0 clear: only the empty path is filled.
    auto n = Transform::create();
    ASSERT_TRUE(n->merge(*base));
    EXPECT_EQ(n->path, "/0/1");
    EXPECT_EQ(n->position.x, Transform::kUnset);

    // The remaining checks cover refusals: the editing calls report a mismatched kind by returning
    // false, so callers must look at the result.
    auto cam = Camera::create();
    EXPECT_FALSE(t->strip(*cam));
    EXPECT_FALSE(t->merge(*cam));
    // Two plain entities share a type id but are no transforms: refused, not misread.
    auto e1 = ms::Entity::create(), e2 = ms::Entity::create();
    EXPECT_FALSE(t->diff(*e1, *e2));
    EXPECT_FALSE(t->lerp(*e1, *e2, 0.5f));
    EXPECT_FALSE(t->diff(*e1, *base));
    // Compatible: same type id, unless this entity is marked unchanged (entity-flag bit 0).
    EXPECT_TRUE(t->isCompatible(*base));
    EXPECT_FALSE(t->isCompatible(*cam));
    EXPECT_FALSE(t->isCompatible(*e1));
    EXPECT_TRUE(cam->isCompatible(*Camera::create()));
    EXPECT_FALSE(cam->isCompatible(*t));
    // Only bit 0 of entityFlags blocks compatibility; the value 2 below leaves that bit clear and
    // is accepted again.
    t->entityFlags = 1;
    EXPECT_FALSE(t->isCompatible(*base));
    t->entityFlags = 2;
    EXPECT_TRUE(t->isCompatible(*base));
}

// Dirties base, placement and hierarchy members, then expects the same state a fresh transform
// has, including flag word 14. The property list is emptied without giving up its capacity, so a
// reused entity can be refilled without a new allocation.
TEST(TransformEditing, ClearRestoresDefaultsAndKeepsListStorage) {
    auto t = Transform::create();
    t->id = 1;
    t->path = "/0";
    t->position = {1, 2, 3};
    t->order = 5;
    // parent is a plain pointer, so pointing the transform at itself creates no ownership cycle;
    // all that matters is that it is not null before clear.
    t->parent = t.get();
    t->global_matrix = scaled(2, 2, 2);
    for (int i = 0; i < 8; ++i) t->addUserProperty(transformIntProperty(std::to_string(i), i));
    const auto capacity = t->user_properties.capacity();
    t->clear();
    EXPECT_EQ(t->id, -1);
    EXPECT_TRUE(t->path.empty());
    EXPECT_EQ(t->transform_flags, 14u);
    EXPECT_EQ(t->position.x, Transform::kUnset);
    EXPECT_EQ(t->order, 0);
    EXPECT_EQ(t->parent, nullptr);
    EXPECT_EQ(t->global_matrix, mu::Matrix4x4::identity());
    EXPECT_TRUE(t->user_properties.empty());
    EXPECT_EQ(t->user_properties.capacity(), capacity);
}

TEST(TransformUserProperties, AddingKeepsTheListSortedByName) {
    auto t = Transform::create();
    // Bytes compare as unsigned: a name starting with 0xE9 sorts after every ASCII name.
    for (const char* n : {"b", "\xe9t\xe9", "a", "ab", "B"}) t->addUserProperty(transformIntProperty(n, 0));
    // Names compare byte by byte: "B" (0x42) comes before "a" (0x61), and "a" before "ab" because
    // it is a prefix of it.
    std::vector<std::string> names;
    for (const auto& p : t->user_properties) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "\xe9t\xe9"}));
}

TEST(Checksums, TransformCountsPlacementAndReferenceWordsOnly) {
    auto t = Transform::create();
    t->position = {1, 2, 3};
    t->rotation = {0, 0, 0, 1};
    t->scale = {1, 1, 1};
    t->visibility = 4;
    // The value counts although its flag bit was not set: the checksum reads the member itself,
    // and adds -1 as 0xFFFFFFFF.
    t->extra_int1 = -1;
    t->reference = "abcdefg";  // the trailing 3 bytes do not count
    // The first term is widened so the whole sum runs in 64 bits; five times bits(1) alone already
    // exceeds 32 bits. The zeros of the rotation add nothing.
    const std::uint64_t expected = std::uint64_t(bits(1)) + bits(2) + bits(3) + bits(1) + bits(1) + bits(1) + bits(1) + 4 +
                                   0xFFFFFFFFull + mu::SumWordsOfBuffer("abcd", 4);
    EXPECT_EQ(t->checksumTransform(), expected);
    t->addUserProperty(transformIntProperty("p", 1));
    EXPECT_EQ(t->checksumTransform(), expected);
}

TEST(Checksums, ClearedCameraCountsTheMaskAsUnsigned) {
    auto c = Camera::create();
    const std::uint64_t inf = bits(Transform::kUnset);
    // Ten +inf floats, the unset visibility and the mask, each 4294967295.
    EXPECT_EQ(c->checksumTransform(), 10 * inf + 2 * 4294967295ull);
    // Each change adds its own word to the earlier sum, true counting as 1. The mask now gives 3,
    // so one of the two 4294967295 terms disappears.
    c->fieldOfView = 1.5f;
    c->modeFlag = true;
    c->sensorSize = {2, 0};
    c->matrixA[3] = 4;
    c->maskBits = 3;
    EXPECT_EQ(c->checksumTransform(), 10 * inf + 4294967295ull + bits(1.5f) + 1 + bits(2) + bits(4) + 3);
}

// Bit 2 is present even for a default camera. Afterwards five members are assigned, yet only 8, 64
// and 512 join it, so an assignment alone does not guarantee a new bit.
TEST(CameraFlags, UpdateDataFlagsFollowsTheValues) {
    auto c = Camera::create();
    c->updateDataFlags();
    EXPECT_EQ(c->dataFlags, 2u);
    c->fieldOfView = -1;
    c->nearPlane = NAN;
    c->sensorSize = {0, 0.5f};
    c->lensShift = {NAN, 0};
    // A numeric test would miss this element, because -0.0f == 0.0f holds; presence of the matrix
    // depends on its bytes.
    c->matrixB[7] = -0.0f;  // a set sign bit is a non-zero byte
    c->updateDataFlags();
    EXPECT_EQ(c->dataFlags, 2u | 8u | 64u | 512u);
    // maskBits still has its default of -1 here, so the bit survives because updateDataFlags keeps
    // it, not because of the value.
    c->dataFlags |= Camera::kHasMaskBits;
    c->updateDataFlags();
    EXPECT_TRUE(c->dataFlags & Camera::kHasMaskBits);
}

TEST(CameraEditing, CompareLerpMergeAndClear) {
    auto a = Camera::create(), b = Camera::create(), out = Camera::create();
    struct Case {
        float delta;
        bool equal;
    };
    for (Case k : {Case{0.00005f, true}, Case{0.0002f, false}}) {
        a->nearPlane = 1;
        b->nearPlane = 1 + k.delta;
        // out is reused for both rounds, so diff has to clear the unchanged bit left by the first
        // round as well as set it.
        ASSERT_TRUE(out->diff(*a, *b));
        EXPECT_EQ((out->dataFlags & 1u) != 0, k.equal) << k.delta;
    }
    a->focalLength = 10;
    b->focalLength = 50;
    a->modeFlag = true;
    // 10 + (50 - 10) * 0.25 = 20. modeFlag is true in a and false in b, so the result is not
    // simply a copy of the first operand.
    ASSERT_TRUE(out->lerp(*a, *b, 0.25f));
    EXPECT_EQ(out->focalLength, 20);
    EXPECT_FALSE(out->modeFlag);

    auto m = Camera::create();
    // Assigning instead of or-ing leaves the unchanged bit as the only one, the state in which
    // merge takes the camera values from the base.
    m->dataFlags = Camera::kCameraUnchanged;
    ASSERT_TRUE(m->merge(*a));
    EXPECT_EQ(m->focalLength, 10);
    EXPECT_TRUE(m->modeFlag);

    auto t = Transform::create();
    EXPECT_FALSE(out->diff(*t, *t));  // transforms are no cameras

    m->maskBits = 5;
    // clear has to reset the camera's own members and the transform part beneath them, hence the
    // check on both flag words.
    m->clear();
    EXPECT_EQ(m->dataFlags, 2u);
    EXPECT_EQ(m->maskBits, -1);
    EXPECT_EQ(m->focalLength, 0);
    EXPECT_EQ(m->transform_flags, 14u);

    a->position = {1, 2, 3};
    // static_pointer_cast does no runtime check, so the type is compared right after it. The copy
    // must carry a member of the transform part and one of the camera part.
    auto copy = std::static_pointer_cast<Camera>(a->clone(true));
    EXPECT_EQ(copy->getType(), ms::Entity::Type::Camera);
    EXPECT_EQ(copy->position, a->position);
    EXPECT_EQ(copy->focalLength, 10);
    EXPECT_NE(copy.get(), a.get());
}
