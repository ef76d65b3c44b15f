/*
 * Builds a table from points to the faces and corners using them, held in flat arrays rather than
 * a list per point. A first pass counts corners per key, a running sum turns the counts into
 * offsets, and a second pass fills the entries. The key is the point itself or, when welding, the
 * first point at the same position, so the weld map has to be found before the welded table is
 * built. The groups of welded points are laid out by the same count, sum and fill steps.
 */
#include "converter/mu/vertex_face_connection.h"

#include "converter/mu/face_walk.h"
#include "converter/mu/parallel.h"

namespace mu {

void VertexFaceConnection::build(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts,
                                 std::span<const float3> points) {
    buildKeyed(indices, counts, points.size(), nullptr);
}

void VertexFaceConnection::buildWelded(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts,
                                       std::span<const float3> points) {
    // A map of another length would be read out of bounds: treat it as no map at all.
    buildKeyed(indices, counts, points.size(), weld_map.size() == points.size() ? weld_map.cdata() : nullptr);
}

void VertexFaceConnection::rebuild(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts,
                                   std::span<const float3> points, bool weld) {
    // The weld arrays are not touched on this path and keep whatever an earlier call left in them.
    if (!weld) {
        build(indices, counts, points);
        return;
    }
    findWeldRepresentatives(points);
    buildWelded(indices, counts, points);
}

// A null map keys each corner by its own point. Triangles (0,1,2) and (0,2,3) give counts 2,1,2,1,
// offsets 0,2,3,5, entry_faces 0,1,0,0,1,1 and entry_corners 0,3,1,2,4,5.
void VertexFaceConnection::buildKeyed(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts,
                                      std::size_t point_count, const std::int32_t* map) {
    point_counts.resizeDiscard(point_count);
    point_offsets.resizeDiscard(point_count);
    // Room for every corner; when some are left out, the slots at the end stay unfilled, so read
    // entries only through offsets and counts.
    entry_faces.resizeDiscard(indices.size());
    entry_corners.resizeDiscard(indices.size());

    // Gives -1 for a corner to leave out. Both passes must use this same test, or the fill would
    // not match the space counted.
    auto keyOf = [&](std::size_t corner) -> std::int64_t {
        std::int32_t p = indices[corner];
        if (p < 0 || std::size_t(p) >= point_count) return -1;
        return map ? map[p] : p;
    };

    point_counts.zeroClear();
    ForEachFace(counts, indices.size(), [&](std::size_t, std::size_t first, std::size_t n) {
        for (std::size_t k = first; k < first + n; ++k)
            if (std::int64_t key = keyOf(k); key >= 0) ++point_counts[std::size_t(key)];
    });
    std::int32_t running = 0;
    for (std::size_t p = 0; p < point_count; ++p) {
        point_offsets[p] = running;
        running += point_counts[p];
    }
    // The counts now serve as fill cursors: each starts at zero and is back at its full count
    // after the second pass.
    point_counts.zeroClear();
    ForEachFace(counts, indices.size(), [&](std::size_t face, std::size_t first, std::size_t n) {
        for (std::size_t k = first; k < first + n; ++k) {
            std::int64_t key = keyOf(k);
            if (key < 0) continue;
            std::size_t e = std::size_t(point_offsets[std::size_t(key)]) + std::size_t(point_counts[std::size_t(key)]++);
            entry_faces[e] = std::int32_t(face);
            entry_corners[e] = std::int32_t(k);
        }
    });
}

// Maps each point to the lowest-numbered point that matches it, itself if none does, then lists
// the members of each group. Positions A, B, A, B give weld_map 0,1,0,1, counts 2,2,0,0, offsets
// 0,2,4,4 and weld_points 0,2,1,3.
void VertexFaceConnection::findWeldRepresentatives(std::span<const float3> points) {
    const std::size_t n = points.size();
    weld_map.resizeDiscard(n);
    weld_counts.resizeDiscard(n);
    weld_offsets.resizeDiscard(n);
    weld_points.resizeDiscard(n);
    if (n == 0) return;

    // Neither-less-than comparison: a NaN component matches anything, as in the refiner.
    auto same = [](const float3& a, const float3& b) {
        return !(a.x < b.x) && !(b.x < a.x) && !(a.y < b.y) && !(b.y < a.y) && !(a.z < b.z) && !(b.z < a.z);
    };
    std::int32_t* map = weld_map.data();
    const float3* pts = points.data();
    // Each iteration writes only its own entry, so the workers need no lock.
    ParallelFor(n, [&](std::size_t i) {
        std::size_t rep = i;
        // Searching upwards and stopping at the first match makes the result independent of how
        // the workers share the points.
        for (std::size_t j = 0; j < i; ++j) {
            if (same(pts[j], pts[i])) {
                rep = j;
                break;
            }
        }
        map[i] = std::int32_t(rep);
    });

    weld_counts.zeroClear();
    // Done serially, since points of one group increment the same entry.
    for (std::size_t i = 0; i < n; ++i) ++weld_counts[std::size_t(weld_map[i])];
    std::int32_t running = 0;
    for (std::size_t i = 0; i < n; ++i) {
        weld_offsets[i] = running;
        running += weld_counts[i];
    }
    weld_counts.zeroClear();
    // Ascending order here keeps each group's members sorted by point index.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t m = std::size_t(weld_map[i]);
        weld_points[std::size_t(weld_offsets[m] + weld_counts[m]++)] = std::int32_t(i);
    }
}

}  // namespace mu
