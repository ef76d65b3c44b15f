#pragma once
// The walk over the faces of a polygon mesh that the normal generators, the connection
// table and the refiner share. Face f's corners follow those of the faces before it. The
// counts may come from outside the process, so the walk guards the index array: a
// negative count is a face of no corners, and a face whose corners would run past the
// end of the indices ends the walk.
#include <cstddef>
#include <cstdint>
#include <span>

namespace mu {

// fn(face, first corner position, corner count) for every face, in order.
template <class Fn>
inline void ForEachFace(std::span<const std::int32_t> counts, std::size_t index_count, Fn&& fn) {
    std::size_t first = 0;
    for (std::size_t f = 0; f < counts.size(); ++f) {
        std::size_t n = counts[f] > 0 ? std::size_t(counts[f]) : 0;
        if (n > index_count - first) return;
        fn(f, first, n);
        first += n;
    }
}

// True when every corner of the face names a point of the point array.
inline bool CornersInRange(const std::int32_t* indices, std::size_t first, std::size_t n, std::size_t point_count) {
    for (std::size_t k = first; k < first + n; ++k)
        if (indices[k] < 0 || std::size_t(indices[k]) >= point_count) return false;
    return true;
}

}  // namespace mu
