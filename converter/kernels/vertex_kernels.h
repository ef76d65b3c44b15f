#pragma once
// Dispatching entry points of the vertex kernels: smooth per-point normals of an indexed
// triangle mesh, and per-point tangents with a handedness sign. Each makes sure the
// instruction-set level is known and runs the variant it selects; arguments pass through
// unchanged. Callers go through the typed layer in converter/mu/vertex_kernels.h, which
// checks counts and indices first.
//
// points, normals: point_count float3; uv: point_count float2; tangents: point_count
// float4; indices: 3 * triangle_count corner indices, every one in [0, point_count).
// Every output element 0 .. point_count - 1 is written and nothing past it; the outputs
// need only 4-byte alignment (unaligned stores). Each call allocates one scratch block of
// 12 (normals) or 24 (tangents) bytes per point, rounded up to whole vector groups, and
// throws std::bad_alloc when the heap cannot supply it. Negative counts are taken as zero.
#include <cstdint>

namespace kernels {

// Area-weighted sum of the face normals at every point, normalised; a point with a zero sum
// (unused, or only degenerate faces) gets NaN.
void ComputeVertexNormals(float* normals, const float* points, const std::int32_t* indices, std::int32_t triangle_count,
                          std::int32_t point_count);
// Texture-space tangents weighted by texture area and corner angle, orthogonalised against
// the point's unit normal; w is +1 or -1. Degenerate sums take a tangent built from the
// coordinate axis along which the normal is smallest.
void ComputeVertexTangents(float* tangents, const float* points, const float* uv, const float* normals,
                           const std::int32_t* indices, std::int32_t triangle_count, std::int32_t point_count);

}  // namespace kernels
