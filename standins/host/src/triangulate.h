#pragma once
// Triangulation of a face (outer loop with holes) and its texture coordinates, as the
// host's mesh helper gives them.
#include <cstddef>
#include <vector>

#include "orvex_host/model.h"

namespace orvex_host {

struct FaceMesh {
    std::vector<Vec3> vertices;  // outer loop, then each hole
    std::vector<Vec3> normals;
    std::vector<Vec3> front_stq, back_stq;
    std::vector<size_t> indices;  // three per triangle, counter-clockwise about the front normal
};

// A loop's area vector by Newell's method (twice its area, along its normal), not
// normalised: a linear map carries it to the transformed loop's area vector through the
// map's cofactor matrix. Inline: the thumbnail takes it of every face of the model.
inline Vec3 LoopAreaVector(const std::vector<Vec3>& loop) {
    Vec3 n{0, 0, 0};
    const size_t count = loop.size();
    for (size_t i = 0; i < count; ++i) {
        // References, not copies: copies of the points went through the stack, and reading
        // them back across two stores stalled every step.
        const Vec3 &a = loop[i], &b = loop[i + 1 < count ? i + 1 : 0];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n;
}
// Unit normal of a loop by Newell's method; zero for a degenerate loop.
Vec3 LoopNormal(const std::vector<Vec3>& loop);
// Area of a face: outer loop minus holes.
double FaceArea(const Face& face);
// Call with the model's lock held.
FaceMesh TriangulateFace(const Face& face);
// The same into `out`, reusing its arrays' storage.
void TriangulateFaceInto(const Face& face, FaceMesh& out);

}  // namespace orvex_host
