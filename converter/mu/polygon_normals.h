#pragma once
// Normals for polygon meshes, where face f has counts[f] corners and indices holds the
// point of every corner, faces one after the other. A face's normal comes from its first
// three corners (0, 1, 2, or 0, 2, 1 when reverse is set); faces with fewer corners have
// none. Faces naming a point outside the point array are left out.
#include <cstdint>
#include <span>

#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"

namespace mu {

// One smooth unit normal per point: the sum of the unnormalised normals of the faces that
// use it, so larger faces weigh more. Points used by no face get (NaN, NaN, NaN).
// Array is AlignedArray<float3> or BorrowingArray<float3>. Returns true.
template <class Array>
bool ComputePolygonVertexNormals(Array& normals, std::span<const float3> points, std::span<const std::int32_t> counts,
                                 std::span<const std::int32_t> indices, bool reverse);

// One unit normal per corner: the sum of the unit normals of the faces around the corner's
// point whose normal lies within angle_degrees of the corner's own face (dot product above
// cos(angle) - 0.001). Corners of lines and points get (NaN, NaN, NaN).
template <class Array>
void ComputeCornerNormalsWithSmoothingAngle(Array& normals, std::span<const float3> points, std::span<const std::int32_t> counts,
                                            std::span<const std::int32_t> indices, float angle_degrees, bool reverse);

}  // namespace mu
