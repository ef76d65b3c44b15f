/*
 * Inverts and composes row-vector transforms, and reduces the 3x3 part of one to a unit
 * quaternion. The functions share no state and hand back new values. RotationToQuaternion calls
 * DeterminantSign to undo mirroring before it reads the rotation. Regrouping a sum here, though
 * equal on paper, can change the last bits of a result.
 */
#include "converter/mu/matrix.h"

#include <cmath>

namespace mu {

Matrix4x4 InvertAffineMatrix(const Matrix4x4& M) {
    const float* m = M.m;
    // The adjugate, already transposed, so dividing by the determinant gives the inverse; row 0 of
    // M times its first column is that determinant.
    float c[9] = {
        m[5] * m[10] - m[6] * m[9], m[2] * m[9] - m[1] * m[10], m[1] * m[6] - m[2] * m[5],
        m[8] * m[6] - m[10] * m[4], m[10] * m[0] - m[8] * m[2], m[2] * m[4] - m[6] * m[0],
        m[9] * m[4] - m[8] * m[5],  m[8] * m[1] - m[9] * m[0],  m[5] * m[0] - m[1] * m[4],
    };
    const float det = (m[1] * c[3] + c[0] * m[0]) + m[2] * c[6];
    if (std::fabs(det) >= 1.0f) {
        for (float& v : c) v = v / det;
    } else {
        // Dividing would overflow: fall back to the identity rather than produce inf/NaN.
        const float K = std::fabs(det) * 8.507059e37f;  // 2^126
        // A zero or NaN determinant fails this test even for a zero entry, so it too gives the
        // identity, and the translation is dropped.
        for (float& v : c) {
            if (K > std::fabs(v))
                v = v / det;
            else
                return Matrix4x4::identity();
        }
    }
    const float t0 = m[12], t1 = m[13], t2 = m[14];
    Matrix4x4 r;
    for (int i = 0; i < 3; ++i) {
        r.m[4 * i + 0] = c[3 * i + 0];
        r.m[4 * i + 1] = c[3 * i + 1];
        r.m[4 * i + 2] = c[3 * i + 2];
        r.m[4 * i + 3] = 0.0f;
    }
    // The translation goes back through the inverted 3x3: with scale 2 and x offset 6, c[0] is 0.5
    // and the new offset -3, so 1 maps to 8 and back to 1.
    for (int j = 0; j < 3; ++j) r.m[12 + j] = ((-t0) * c[j] - t1 * c[3 + j]) - t2 * c[6 + j];
    r.m[15] = 1.0f;
    return r;
}

Matrix4x4 MultiplyMatrices(const Matrix4x4& A, const Matrix4x4& B) {
    const float* a = A.m;
    const float* b = B.m;
    Matrix4x4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[4 * i + j] = ((a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j]) + a[4 * i + 2] * b[8 + j]) + a[4 * i + 3] * b[12 + j];
    return r;
}

// Composes in the opposite order to MultiplyMatrices: rotating by a, then by b, is the product (b,
// a).
Quaternion MultiplyQuaternions(const Quaternion& a, const Quaternion& b) {
    return Quaternion{
        ((a.w * b.x + a.x * b.w) + a.y * b.z) - a.z * b.y,
        ((a.w * b.y + a.y * b.w) + a.z * b.x) - a.x * b.z,
        ((a.w * b.z + a.z * b.w) + a.x * b.y) - a.y * b.x,
        ((a.w * b.w - a.x * b.x) - a.y * b.y) - a.z * b.z,
    };
}

}  // namespace mu

float DeterminantSign(const mu::Matrix4x4& M) {
    const float* m = M.m;
    const float d = ((m[4] * m[2] - m[0] * m[6]) * m[9] + (m[6] * m[1] - m[2] * m[5]) * m[8]) + (m[0] * m[5] - m[4] * m[1]) * m[10];
    return d < 0.0f ? -1.0f : 1.0f;
}

mu::Quaternion RotationToQuaternion(const mu::Matrix4x4& M) {
    auto at = [&](int i, int j) { return M.m[4 * i + j]; };
    float s[3];
    for (int i = 0; i < 3; ++i) s[i] = std::sqrt((at(i, 0) * at(i, 0) + at(i, 1) * at(i, 1)) + at(i, 2) * at(i, 2));
    // A mirrored basis has all three axes negated, which makes its determinant positive; a
    // quaternion cannot hold a reflection.
    const float sigma = DeterminantSign(M);
    float R[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R[i][j] = (at(i, j) / s[i]) * sigma;

    float x, y, z, w;
    // This is w squared. Near zero, dividing by w would magnify rounding errors, so the branches
    // below start from the largest diagonal entry instead. A half turn about x has diagonal 1, -1,
    // -1: q2 is 0, d is 4 and x is 1.
    const float q2 = (((R[0][0] + 1.0f) + R[1][1]) + R[2][2]) * 0.25f;
    if (q2 > 0.0001f) {
        w = std::sqrt(q2);
        const float k = 1.0f / (w * 4.0f);
        x = (R[1][2] - R[2][1]) * k;
        y = (R[2][0] - R[0][2]) * k;
        z = (R[0][1] - R[1][0]) * k;
    } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
        const float d = 2.0f * std::sqrt(((R[0][0] + 1.0f) - R[1][1]) - R[2][2]);
        const float k = 1.0f / d;
        x = d * 0.25f;
        y = (R[1][0] + R[0][1]) * k;
        z = (R[2][0] + R[0][2]) * k;
        w = (R[1][2] - R[2][1]) * k;
    } else if (R[1][1] > R[2][2]) {
        const float d = 2.0f * std::sqrt(((R[1][1] + 1.0f) - R[0][0]) - R[2][2]);
        const float k = 1.0f / d;
        x = (R[1][0] + R[0][1]) * k;
        y = d * 0.25f;
        z = (R[2][1] + R[1][2]) * k;
        w = (R[2][0] - R[0][2]) * k;
    } else {
        const float d = 2.0f * std::sqrt(((R[2][2] + 1.0f) - R[0][0]) - R[1][1]);
        const float k = 1.0f / d;
        x = (R[2][0] + R[0][2]) * k;
        y = (R[2][1] + R[1][2]) * k;
        z = d * 0.25f;
        w = (R[0][1] - R[1][0]) * k;
    }
    // Takes out rounding drift and what axes that are not quite perpendicular leave in the length.
    const float len = std::sqrt(((x * x + y * y) + z * z) + w * w);
    return {x / len, y / len, z / len, w / len};
}
