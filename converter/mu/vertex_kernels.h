#pragma once
// Typed entry points of the vertex kernels: smooth vertex normals and vertex tangents of an
// indexed triangle mesh. Counts are 64-bit; the kernels take signed 32-bit counts, so a mesh
// beyond them is refused (std::length_error) rather than cut short, and every index is
// checked against the point count first (std::out_of_range): the kernels add into per-point
// sums at the indices, and an index past the end would write outside them. Nothing is
// written when either check fails.
//
// The outputs hold point_count elements; every one is overwritten, nothing past it.
#include <cstddef>
#include <cstdint>

#include "converter/mu/vector_types.h"

namespace mu {

// normals[i] = the area-weighted sum of the face normals at point i, normalised; a point no
// triangle uses (or whose faces are all degenerate) gets NaN.
void ComputeVertexNormals(float3* normals, const float3* points, const std::int32_t* indices,
                          std::size_t triangle_count, std::size_t point_count);

// tangents[i] = (unit tangent orthogonal to normals[i], handedness +1 or -1). normals must
// be unit length (or zero); uv holds one texture coordinate per point.
void ComputeVertexTangents(float4* tangents, const float3* points, const float2* uv, const float3* normals,
                           const std::int32_t* indices, std::size_t triangle_count, std::size_t point_count);

}  // namespace mu
