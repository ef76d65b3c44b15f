/*
 * Checks an indexed triangle mesh, then passes it to the raw-float kernels of the same names. Both
 * entry points share one check of the counts and the whole index list, and it has to run first: it
 * throws before any output is written, and it lets the 64-bit counts be narrowed without loss.
 */
#include "converter/mu/vertex_kernels.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "converter/kernels/vertex_kernels.h"

namespace mu {
namespace {

constexpr std::size_t kMaxCount = std::size_t(std::numeric_limits<std::int32_t>::max());

void checkMesh(const char* what, const std::int32_t* indices, std::size_t triangle_count, std::size_t point_count) {
    // Three indices per triangle must be addressable too (3 * triangle_count in 64 bits).
    if (triangle_count > kMaxCount || point_count > kMaxCount)
        throw std::length_error(std::string(what) + ": " + std::to_string(triangle_count) + " triangles and " +
                                std::to_string(point_count) + " points exceed the kernels' 32-bit counts");
    const std::size_t n = triangle_count * 3;
    // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295, above the
    // largest point count let through (2147483647), so it is refused like an index past the end.
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::uint32_t>(indices[i]) >= point_count)
            throw std::out_of_range(std::string(what) + ": index " + std::to_string(indices[i]) + " at " +
                                    std::to_string(i) + " is outside the " + std::to_string(point_count) + " points");
}

}  // namespace

void ComputeVertexNormals(float3* normals, const float3* points, const std::int32_t* indices,
                          std::size_t triangle_count, std::size_t point_count) {
    checkMesh("ComputeVertexNormals", indices, triangle_count, point_count);
    kernels::ComputeVertexNormals(reinterpret_cast<float*>(normals), reinterpret_cast<const float*>(points), indices, std::int32_t(triangle_count),
                                  std::int32_t(point_count));
}

void ComputeVertexTangents(float4* tangents, const float3* points, const float2* uv, const float3* normals,
                           const std::int32_t* indices, std::size_t triangle_count, std::size_t point_count) {
    // Only the counts and indices are checked: that points, uv and normals each hold point_count
    // elements is up to the caller.
    checkMesh("ComputeVertexTangents", indices, triangle_count, point_count);
    kernels::ComputeVertexTangents(reinterpret_cast<float*>(tangents), reinterpret_cast<const float*>(points),
                                   reinterpret_cast<const float*>(uv), reinterpret_cast<const float*>(normals), indices, std::int32_t(triangle_count),
                                   std::int32_t(point_count));
}

}  // namespace mu
