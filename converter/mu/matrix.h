#pragma once
// Scalar helpers on 4x4 float transforms (row-vector convention: group 3 is the
// translation, a x b applies a first). Every operation is a single-precision operation
// rounded on its own in the order written, so results are the same on every build.
#include "converter/mu/vector_types.h"

namespace mu {

// Inverse of an affine transform; the identity when the 3x3 part is (nearly) singular.
Matrix4x4 InvertAffineMatrix(const Matrix4x4& m);
// a x b: transforming by the result equals transforming by a, then by b.
Matrix4x4 MultiplyMatrices(const Matrix4x4& a, const Matrix4x4& b);
// The Hamilton product a (x) b of two quaternions stored x, y, z, w.
Quaternion MultiplyQuaternions(const Quaternion& a, const Quaternion& b);

}  // namespace mu

// Unit quaternion of the rotation part, with axis lengths and mirroring removed.
mu::Quaternion RotationToQuaternion(const mu::Matrix4x4& m);
// -1 when the determinant of the 3x3 part is negative, otherwise +1 (also for 0 and NaN).
float DeterminantSign(const mu::Matrix4x4& m);
