/*
 * Pins down the matrix conventions the converter relies on: sixteen floats, points as row vectors,
 * and the translation in elements 12 to 14. Small builders make the inputs, and the results of
 * inversion, multiplication, determinant sign and quaternion extraction are compared with values
 * worked out by hand. A seeded random test then checks that a matrix times its inverse is close to
 * the identity.
 */
#include "converter/mu/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using mu::Matrix4x4;

namespace {
// Values fill m from element 0 up, so the list must not hold more than 16; a shorter one leaves
// the remaining elements as Matrix4x4 starts them.
Matrix4x4 make(std::initializer_list<float> v) {
    Matrix4x4 m;
    int i = 0;
    for (float f : v) m.m[i++] = f;
    return m;
}
Matrix4x4 translation(float x, float y, float z) { return make({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1}); }
Matrix4x4 scale(float x, float y, float z) { return make({x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}); }
void expectNear(const Matrix4x4& a, const Matrix4x4& b, float tol) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}
void expectQuat(mu::Quaternion q, float x, float y, float z, float w) {
    EXPECT_NEAR(q.x, x, 1e-6f);
    EXPECT_NEAR(q.y, y, 1e-6f);
    EXPECT_NEAR(q.z, z, 1e-6f);
    EXPECT_NEAR(q.w, w, 1e-6f);
}
}  // namespace

TEST(InvertAffineMatrix, Examples) {
    const Matrix4x4 I;
    EXPECT_EQ(mu::InvertAffineMatrix(I), I);
    EXPECT_EQ(mu::InvertAffineMatrix(translation(1, 2, 3)), translation(-1, -2, -3));
    Matrix4x4 s2 = scale(2, 2, 2);
    // The inverse must undo the shift in scaled space: x maps to 2x + 4, so back is 0.5x - 2.
    s2.m[12] = 4;
    Matrix4x4 expect = scale(0.5f, 0.5f, 0.5f);
    expect.m[12] = -2;
    EXPECT_EQ(mu::InvertAffineMatrix(s2), expect);
    // det 0.125 takes the small-determinant path and still inverts.
    EXPECT_EQ(mu::InvertAffineMatrix(scale(0.5f, 0.5f, 0.5f)), scale(2, 2, 2));
}

TEST(InvertAffineMatrix, SingularAndTinyDeterminantsGiveIdentity) {
    Matrix4x4 zero = make({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 1});
    EXPECT_EQ(mu::InvertAffineMatrix(zero), Matrix4x4());
    // The determinant would be 1e-60, far below the smallest float, so this case counts as
    // singular too.
    EXPECT_EQ(mu::InvertAffineMatrix(scale(1e-20f, 1e-20f, 1e-20f)), Matrix4x4());
    // The last row and column of the input are ignored.
    Matrix4x4 odd = translation(1, 1, 1);
    odd.m[3] = 9, odd.m[15] = 3;
    EXPECT_EQ(mu::InvertAffineMatrix(odd), translation(-1, -1, -1));
}

TEST(InvertAffineMatrix, RandomAffineTimesInverseIsIdentity) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int n = 0; n < 1000; ++n) {
        // A random rotation from a unit quaternion, an axis scale in [0.5, 2] and a shift.
        float qx = u(rng), qy = u(rng), qz = u(rng), qw = u(rng);
        float len = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
        qx /= len, qy /= len, qz /= len, qw /= len;
        Matrix4x4 r = make({1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + qz * qw), 2 * (qx * qz - qy * qw), 0,
                            2 * (qx * qy - qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz + qx * qw), 0,
                            2 * (qx * qz + qy * qw), 2 * (qy * qz - qx * qw), 1 - 2 * (qx * qx + qy * qy), 0,
                            u(rng) * 10, u(rng) * 10, u(rng) * 10, 1});
        // The scale is applied before the rotation. Its factors stay within 0.5 and 2, so the
        // determinant lies between 0.125 and 8 and the tolerance stays reachable.
        Matrix4x4 m = mu::MultiplyMatrices(scale(1.25f + 0.75f * u(rng), 1.25f + 0.75f * u(rng), 1.25f + 0.75f * u(rng)), r);
        expectNear(mu::MultiplyMatrices(m, mu::InvertAffineMatrix(m)), Matrix4x4(), 1e-5f);
    }
}

TEST(MultiplyMatrices, OrderIsFirstAThenB) {
    EXPECT_EQ(mu::MultiplyMatrices(translation(1, 2, 3), translation(10, 20, 30)), translation(11, 22, 33));
    Matrix4x4 rotZ90 = make({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    // Point (1,0,0): rotated to (0,1,0), then moved by (5,0,0).
    Matrix4x4 rt = mu::MultiplyMatrices(rotZ90, translation(5, 0, 0));
    // For point (1,0,0) the transformed x is m[0] + m[12] and y is m[1] + m[13].
    EXPECT_FLOAT_EQ(rt.m[0] + rt.m[12], 5);
    EXPECT_FLOAT_EQ(rt.m[1] + rt.m[13], 1);
    Matrix4x4 tr = mu::MultiplyMatrices(translation(5, 0, 0), rotZ90);
    // In the other order the point first moves to (6,0,0) and is then rotated to (0,6,0).
    EXPECT_FLOAT_EQ(tr.m[0] + tr.m[12], 0);
    EXPECT_FLOAT_EQ(tr.m[1] + tr.m[13], 6);
}

TEST(DeterminantSign, Table) {
    EXPECT_EQ(DeterminantSign(Matrix4x4()), 1.0f);
    EXPECT_EQ(DeterminantSign(scale(-1, 1, 1)), -1.0f);
    EXPECT_EQ(DeterminantSign(scale(-1, -1, 1)), 1.0f);
    // Zero and NaN are not below zero, so both give the positive sign.
    EXPECT_EQ(DeterminantSign(scale(0, 0, 0)), 1.0f);
    EXPECT_EQ(DeterminantSign(scale(NAN, 1, 1)), 1.0f);
}

TEST(RotationToQuaternion, Examples) {
    const float h = std::sqrt(0.5f);
    expectQuat(RotationToQuaternion(Matrix4x4()), 0, 0, 0, 1);
    expectQuat(RotationToQuaternion(scale(2, 3, 4)), 0, 0, 0, 1);
    // A mirror has no quaternion of its own. Negating this matrix gives diag(1,-1,-1), a half turn
    // about x, which is the expected result.
    expectQuat(RotationToQuaternion(scale(-1, 1, 1)), 1, 0, 0, 0);
    expectQuat(RotationToQuaternion(make({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1})), 0, 1, 0, 0);
    expectQuat(RotationToQuaternion(make({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1})), 0, 0, h, h);
    // An axis of length zero has no direction, so callers get NaN here and not an identity
    // rotation.
    mu::Quaternion q = RotationToQuaternion(scale(0, 1, 1));
    EXPECT_TRUE(std::isnan(q.x) && std::isnan(q.w));
}
