/*
 * Sums face normals into smooth ones, per point or per corner, over a mesh held as flat index and
 * count lists. Both forms take the cross product of a face's first three corners, add up
 * contributions in a cleared output array and bring the sums to unit length in one last pass. The
 * per-point form adds the raw cross products. The per-corner form first makes the face normals
 * unit length, then uses a point-to-face table to find the neighbours that pass its angle test.
 */
#include "converter/mu/polygon_normals.h"

#include <cmath>

#include "converter/mu/array_kernels.h"
#include "converter/mu/face_walk.h"
#include "converter/mu/vertex_face_connection.h"

namespace mu {
namespace {

// The cross product of the edges from the first corner, left unnormalised: its length is twice the
// triangle's area. With r = 1 the offsets 1 and 2 change places, which flips the sign: (0,0,0),
// (1,0,0), (0,1,0) give (0,0,1) for r = 0 and (0,0,-1) for r = 1. Nothing is checked here, so
// callers first make sure of three corners and valid indices.
float3 faceNormal(std::span<const float3> points, const std::int32_t* indices, std::size_t first, int r) {
    const float3& a = points[std::size_t(indices[first])];
    const float3& b = points[std::size_t(indices[first + 1 + r])];
    const float3& c = points[std::size_t(indices[first + 2 - r])];
    float3 e1{b.x - a.x, b.y - a.y, b.z - a.z};
    float3 e2{c.x - a.x, c.y - a.y, c.z - a.z};
    return {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
}

void add(float3& to, const float3& v) {
    to.x += v.x;
    to.y += v.y;
    to.z += v.z;
}

}  // namespace

template <class Array>
bool ComputePolygonVertexNormals(Array& normals, std::span<const float3> points, std::span<const std::int32_t> counts,
                                 std::span<const std::int32_t> indices, bool reverse) {
    const int r = reverse ? 1 : 0;
    normals.resizeDiscard(points.size());
    // The loop below only adds, so every sum must start at zero.
    normals.zeroClear();
    float3* out = normals.data();
    ForEachFace(counts, indices.size(), [&](std::size_t, std::size_t first, std::size_t n) {
        // One bad corner drops the whole face, which keeps the unchecked indexing below in bounds.
        if (n < 3 || !CornersInRange(indices.data(), first, n, points.size())) return;
        float3 fn = faceNormal(points, indices.data(), first, r);
        for (std::size_t k = first; k < first + n; ++k) add(out[std::size_t(indices[k])], fn);
    });
    NormalizeFloat3(out, points.size());
    return true;
}

template <class Array>
void ComputeCornerNormalsWithSmoothingAngle(Array& normals, std::span<const float3> points, std::span<const std::int32_t> counts,
                                            std::span<const std::int32_t> indices, float angle_degrees, bool reverse) {
    const int r = reverse ? 1 : 0;
    VertexFaceConnection connection;
    // Built unwelded: faces are neighbours only when they share a point index, so points
    // duplicated at one position keep a hard edge.
    connection.rebuild(indices, counts, points, false);

    // Unit face normals; faces that have none stay zero here and become NaN, which passes
    // no threshold test below.
    AlignedArray<float3> face_normals(counts.size());
    face_normals.zeroClear();
    ForEachFace(counts, indices.size(), [&](std::size_t f, std::size_t first, std::size_t n) {
        if (n >= 3 && CornersInRange(indices.data(), first, n, points.size()))
            face_normals[f] = faceNormal(points, indices.data(), first, r);
    });
    NormalizeFloat3(face_normals.data(), face_normals.size());

    normals.resizeDiscard(indices.size());
    normals.zeroClear();
    float3* out = normals.data();
    // Degrees to radians, then the cosine. The slack lets faces exactly at the limit pass despite
    // rounding: 60 degrees gives about 0.499 rather than 0.5.
    const float threshold = std::cos(angle_degrees * 0.017453292f) - 0.001f;
    const std::int32_t* entry_faces = connection.entry_faces.cdata();
    ForEachFace(counts, indices.size(), [&](std::size_t g, std::size_t first, std::size_t n) {
        if (n < 3 || !CornersInRange(indices.data(), first, n, points.size())) return;
        const float3 ng = face_normals[g];
        for (std::size_t k = first; k < first + n; ++k) {
            std::size_t p = std::size_t(indices[k]);
            // The faces around p are one contiguous run of entry_faces, from its offset for its
            // count.
            std::size_t begin = std::size_t(connection.point_offsets[p]);
            std::size_t end = begin + std::size_t(connection.point_counts[p]);
            float3 sum{0, 0, 0};
            for (std::size_t e = begin; e < end; ++e) {
                const float3& nh = face_normals[std::size_t(entry_faces[e])];
                // The corner's own face is in the run too, and its dot product of about 1 passes
                // at any angle, so a face with a normal adds at least itself. The table also lists
                // faces with fewer than three corners; their NaN normals fail here.
                if ((nh.x * ng.x + nh.y * ng.y) + nh.z * ng.z > threshold) add(sum, nh);
            }
            out[k] = sum;
        }
    });
    // Corners of skipped faces are still zero from the clearing above, and turn into NaN here.
    NormalizeFloat3(out, indices.size());
}

// The template bodies are visible only in this source file, so another array type needs its own
// instantiation here to link.
template bool ComputePolygonVertexNormals(AlignedArray<float3>&, std::span<const float3>, std::span<const std::int32_t>,
                                          std::span<const std::int32_t>, bool);
template bool ComputePolygonVertexNormals(BorrowingArray<float3>&, std::span<const float3>, std::span<const std::int32_t>,
                                          std::span<const std::int32_t>, bool);
template void ComputeCornerNormalsWithSmoothingAngle(AlignedArray<float3>&, std::span<const float3>, std::span<const std::int32_t>,
                                                     std::span<const std::int32_t>, float, bool);
template void ComputeCornerNormalsWithSmoothingAngle(BorrowingArray<float3>&, std::span<const float3>,
                                                     std::span<const std::int32_t>, std::span<const std::int32_t>, float, bool);

}  // namespace mu
