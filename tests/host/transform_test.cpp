/*
 * Checks the SU transformation calls against points worked out by hand and against the converter's
 * own mu matrix functions. Both tests build their transforms with orvex_host::Transform, copy them
 * into the SU layout with ToSU, and narrow them with ToMu where the float code must agree. The
 * sixteen values keep their index in all three types, so element i can be compared with element i
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "converter/mu/matrix.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

namespace {

SUTransformation ToSU(const orvex_host::Transform& t) {
    SUTransformation r;
    std::copy(t.m.begin(), t.m.end(), r.values);
    return r;
}

// Narrows double to float, which is why comparisons with mu results allow 1e-5 while those between
// doubles allow 1e-12.
mu::Matrix4x4 ToMu(const SUTransformation& t) {
    mu::Matrix4x4 r;
    for (int i = 0; i < 16; ++i) r.m[i] = float(t.values[i]);
    return r;
}

// The point is taken by value because SUPoint3DTransform overwrites it; the caller's point stays
// usable for a second path.
SUPoint3D Apply(const SUTransformation& t, SUPoint3D p) {
    SUPoint3DTransform(&t, &p);
    return p;
}

void ExpectNear(SUPoint3D a, SUPoint3D b, double tol = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(Transformation, MultiplyOrderAgreesWithPointTransformsAndMu) {
    using orvex_host::Transform;
    // Parent: rotate 90 degrees about z, then move by (10, 0, 0). Child: scale by 2, move (0, 5, 0).
    const SUTransformation parent = ToSU(Transform::Then(Transform::RotationZ(90), Transform::Translation(10, 0, 0)));
    const SUTransformation child = ToSU(Transform::Then(Transform::Scaling(2, 2, 2), Transform::Translation(0, 5, 0)));
    SUTransformation world{};
    ASSERT_EQ(SUTransformationMultiply(&parent, &child, &world), SU_ERROR_NONE);

    const SUPoint3D p{1, 2, 3};
    // The child's transform applies first, then the parent's.
    ExpectNear(Apply(world, p), Apply(parent, Apply(child, p)));
    // Child point (1, 2, 3) -> (2, 9, 6); rotated -> (-9, 2, 6); moved -> (1, 2, 6).
    ExpectNear(Apply(world, p), {1, 2, 6});
    // The fourth group is the translation.
    EXPECT_NEAR(world.values[12], 10 - 5, 1e-12);
    // The parent's rotation turns the child's offset (0, 5, 0) into (-5, 0, 0), so nothing of it
    // is left in y.
    EXPECT_NEAR(world.values[13], 0, 1e-12);

    // In the row-vector convention that is mu::MultiplyMatrices(child, parent).
    const mu::Matrix4x4 m = mu::MultiplyMatrices(ToMu(child), ToMu(parent));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], world.values[i], 1e-5) << i;
}

TEST(Transformation, InverseUndoesAndSingularIsRefused) {
    using orvex_host::Transform;
    // Unequal scales ahead of a rotation keep the inverse from being a mere transpose.
    const SUTransformation t = ToSU(Transform::Then(Transform::Then(Transform::Scaling(2, 3, 4), Transform::RotationZ(30)), Transform::Translation(7, -2, 5)));
    SUTransformation inv{};
    ASSERT_EQ(SUTransformationGetInverse(&t, &inv), SU_ERROR_NONE);
    const SUPoint3D p{3, -4, 5};
    ExpectNear(Apply(inv, Apply(t, p)), p);
    SUTransformation both{};
    SUTransformationMultiply(&t, &inv, &both);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(both.values[i], (i % 5 == 0) ? 1 : 0, 1e-12) << i;
    const mu::Matrix4x4 muInv = mu::InvertAffineMatrix(ToMu(t));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(muInv.m[i], inv.values[i], 1e-5) << i;

    // A zero y scale has no inverse; the 42 shows that a refused call leaves its output alone.
    SUTransformation flat = ToSU(Transform::Scaling(1, 0, 1));
    SUTransformation untouched{};
    untouched.values[0] = 42;
    EXPECT_EQ(SUTransformationGetInverse(&flat, &untouched), SU_ERROR_INVALID_INPUT);
    EXPECT_EQ(untouched.values[0], 42);

    // A homogeneous scale in the sixteenth element divides the point.
    SUTransformation h = ToSU(Transform{});
    h.values[15] = 2;
    ExpectNear(Apply(h, {4, 6, 8}), {2, 3, 4});
}

}  // namespace
