#pragma once
// Point-to-corner table of a polygon mesh: for every point, the faces and corner positions
// that use it, in corner order. Built by a counting sort in two passes over the corners,
// so no point gets an allocation of its own.
#include <cstdint>
#include <span>

#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"

namespace mu {

class VertexFaceConnection {
public:
    // Keyed by point (or, in the welded form, by each group's representative).
    AlignedArray<std::int32_t> point_counts;
    AlignedArray<std::int32_t> point_offsets;
    AlignedArray<std::int32_t> entry_faces;
    AlignedArray<std::int32_t> entry_corners;
    // Welded form only: points with identical positions form one group.
    AlignedArray<std::int32_t> weld_map;
    AlignedArray<std::int32_t> weld_counts;
    AlignedArray<std::int32_t> weld_offsets;
    AlignedArray<std::int32_t> weld_points;

    // The mesh data is the caller's and may come from outside: a corner whose point lies
    // outside the point array is left out of the table, a negative face count counts as
    // no corners, and a face running past the end of the indices ends the walk there.
    void build(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts, std::span<const float3> points);
    void findWeldRepresentatives(std::span<const float3> points);
    // Like build, but every corner is listed under its point's representative in weld_map,
    // which must come from findWeldRepresentatives over the same points.
    void buildWelded(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts, std::span<const float3> points);
    void rebuild(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts, std::span<const float3> points, bool weld);

private:
    void buildKeyed(std::span<const std::int32_t> indices, std::span<const std::int32_t> counts, std::size_t point_count,
                    const std::int32_t* map);
};

}  // namespace mu
