/*
 * Builds single faces directly in a host model, reads their triangulation back through the mesh
 * helper of the C API, and checks it against areas, corner counts and coordinates worked out here.
 * One reader function fetches vertices, normals, both sets of texture coordinates and the triangle
 * indices, and releases the helper before it returns, so the tests work on plain copies. Tables of
 * flat outlines, with and without holes, supply most of the faces, and the larger table is also
 * turned into three positions in space. The remaining tests cover outlines without area, texture
 * coordinates, and the agreement of the short way for triangles with the general one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

using orvex_host::FaceSpec;
using orvex_host::Vec3;

namespace {

// The four vertex arrays run in parallel: entry i of each describes the same vertex. The indices
// come in threes, one triangle each, and point into those arrays.
struct HelperData {
    std::vector<SUPoint3D> vertices, front, back;
    std::vector<SUVector3D> normals;
    std::vector<size_t> indices;
};

// Asks for the two counts first and sizes the arrays from them, since the getters fill memory that
// the caller provides. A face that cannot be triangulated has counts of zero and gives empty
// arrays. The count written is checked only for the indices, the last array read.
HelperData Read(orvex_host::Face* face) {
    SUMeshHelperRef h = SU_INVALID;
    EXPECT_EQ(SUMeshHelperCreate(&h, SUFaceRef{face}), SU_ERROR_NONE);
    size_t nv = 0, nt = 0, got = 0;
    SUMeshHelperGetNumVertices(h, &nv);
    SUMeshHelperGetNumTriangles(h, &nt);
    HelperData d;
    d.vertices.resize(nv);
    d.front.resize(nv);
    d.back.resize(nv);
    d.normals.resize(nv);
    d.indices.resize(nt * 3);
    SUMeshHelperGetVertices(h, nv, d.vertices.data(), &got);
    SUMeshHelperGetNormals(h, nv, d.normals.data(), &got);
    SUMeshHelperGetFrontSTQCoords(h, nv, d.front.data(), &got);
    SUMeshHelperGetBackSTQCoords(h, nv, d.back.data(), &got);
    SUMeshHelperGetVertexIndices(h, nt * 3, d.indices.data(), &got);
    EXPECT_EQ(got, nt * 3);
    EXPECT_EQ(SUMeshHelperRelease(&h), SU_ERROR_NONE);
    return d;
}

// Counter-clockwise seen from +z as long as x0 < x1 and y0 < y1. The reversed form also starts at
// another corner, (x0, y1), which matters to a test that relies on the vertex order.
std::vector<Vec3> Rect(double x0, double y0, double x1, double y1, bool ccw = true) {
    std::vector<Vec3> r{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

// The expected triangle count follows from the corners and holes: n corners in all and h holes
// give n + 2h - 2. Two square holes in a rectangle give 12 + 4 - 2 = 14.
struct TriCase {
    const char* name;
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> holes;
    size_t vertices, triangles;
    double area;
};

TEST(MeshHelper, TriangulationTable) {
    // The areas are worked out by hand. The L is a 4 x 1 foot with a 1 x 2 upright, 4 + 2 = 6. The
    // wall is 23040 less an opening of 1728, and its hole winds the same way as its outline.
    const std::vector<TriCase> cases = {
        {"triangle", {{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}, {}, 3, 1, 6},
        {"quad", Rect(0, 0, 10, 5), {}, 4, 2, 50},
        {"concave L", {{0, 0, 0}, {4, 0, 0}, {4, 1, 0}, {1, 1, 0}, {1, 3, 0}, {0, 3, 0}}, {}, 6, 4, 6},
        // Holes given in either winding: the host orients them itself.
        {"one hole", Rect(0, 0, 10, 10), {Rect(3, 3, 6, 6, false)}, 8, 8, 91},
        {"two holes", Rect(0, 0, 20, 10), {Rect(2, 2, 6, 6), Rect(12, 3, 16, 8, false)}, 12, 14, 200 - 16 - 20},
        // Wound clockwise when seen from +z: the front normal then points down.
        {"clockwise quad", Rect(0, 0, 2, 2, false), {}, 4, 2, 4},
        {"vertical wall with hole",
         {{0, 0, 0}, {0, 0, 96}, {240, 0, 96}, {240, 0, 0}},
         {{{30, 0, 36}, {30, 0, 72}, {78, 0, 72}, {78, 0, 36}}},
         8, 8, 240 * 96 - 48 * 36},
    };
    orvex_host::Model m;
    for (const auto& c : cases) {
        FaceSpec spec;
        spec.outer = c.outer;
        spec.holes = c.holes;
        orvex_host::Face* f = m.addFace(m.root, spec);
        const HelperData d = Read(f);
        EXPECT_EQ(d.vertices.size(), c.vertices) << c.name;
        ASSERT_EQ(d.indices.size(), c.triangles * 3) << c.name;
        // The direction is taken from the face and not assumed to be +z, because the clockwise
        // quad faces down and the wall faces sideways.
        SUVector3D n{};
        SUFaceGetNormal(SUFaceRef{f}, &n);
        double sum = 0;
        for (size_t t = 0; t < d.indices.size(); t += 3) {
            // The third corner is called cc because c is the case.
            const SUPoint3D a = d.vertices[d.indices[t]], b = d.vertices[d.indices[t + 1]], cc = d.vertices[d.indices[t + 2]];
            const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = cc.x - a.x, vy = cc.y - a.y, vz = cc.z - a.z;
            const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
            // Half the cross product, measured along the unit normal. It is positive if the
            // triangle turns counter-clockwise when seen from the front, and zero if it has no
            // area.
            const double along = (cx * n.x + cy * n.y + cz * n.z) * 0.5;  // signed area about the front normal
            EXPECT_GT(along, 0) << c.name << ": triangle " << t / 3 << " winds clockwise or is degenerate";
            sum += along;
        }
        // Together with the sign check above this rules out a lost triangle: with each part
        // positive, the parts add up to the face's area only if nothing is missing or counted
        // twice.
        EXPECT_NEAR(sum, c.area, 1e-9) << c.name;
        double area = 0;
        SUFaceGetArea(SUFaceRef{f}, &area);
        EXPECT_NEAR(area, c.area, 1e-9) << c.name;
        // A dot product of 1 means that a vertex normal has unit length and points the same way as
        // the face's normal.
        for (const auto& nn : d.normals) EXPECT_NEAR(nn.x * n.x + nn.y * n.y + nn.z * n.z, 1.0, 1e-12) << c.name;
    }
}

// Faces given in the plane z = 0 (turned into space by a frame), with their area computed
// here from the loops alone. Every face must come out as triangles that wind about
// its normal, stay inside it, add up to its area, and have every corner of every loop as a
// vertex (a dropped corner leaves a crack against the neighbouring face). A face whose loops
// have n corners in all and h holes then needs exactly n + 2h - 2 triangles.
struct PlaneFace {
    const char* name;
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> holes;
};

// The absolute value makes the winding irrelevant, and the modulo joins the last corner to the
// first. Corners on one line give 0: for (2,2), (4,2), (6,2) the terms are -4, -4 and 8. The test
// uses that to recognise a hole of no area.
double Shoelace(const std::vector<Vec3>& loop) {
    double a = 0;
    for (size_t i = 0; i < loop.size(); ++i) a += loop[i].x * loop[(i + 1) % loop.size()].y - loop[(i + 1) % loop.size()].x * loop[i].y;
    return std::fabs(a) / 2;
}

// Even-odd rule: a point strictly inside the outer loop and outside every hole.
bool InsideFace(const PlaneFace& f, double x, double y) {
    // Counts how many edges a ray towards +x crosses; an odd number means inside. An edge counts
    // only if its ends lie on different sides of the height y, which leaves out horizontal edges,
    // so the division never meets a zero, and counts a corner at that height once. A point exactly
    // on an edge may fall either way, so callers should keep clear of the edges.
    auto inside = [&](const std::vector<Vec3>& loop) {
        bool in = false;
        for (size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
            const Vec3 a = loop[i], b = loop[j];
            if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
        }
        return in;
    };
    if (!inside(f.outer)) return false;
    for (const auto& h : f.holes)
        if (inside(h)) return false;
    return true;
}

// Keeps the order and any repeated points as given, since some faces are there to test exactly
// those.
std::vector<Vec3> Poly(std::initializer_list<std::pair<double, double>> xy) {
    std::vector<Vec3> out;
    for (auto [x, y] : xy) out.push_back({x, y, 0});
    return out;
}

// Clockwise unless told otherwise, because most squares here are holes; outlines pass true.
std::vector<Vec3> Square(double x, double y, double size, bool ccw = false) { return Rect(x, y, x + size, y + size, ccw); }

// The outlines all run counter-clockwise in the plane, which the sign check in the test relies on;
// the holes may run either way. A new face needs no expected numbers, as the test derives them
// from the loops.
std::vector<PlaneFace> FacesWithHoles() {
    std::vector<PlaneFace> faces = {
        {"wall with 2 x 2 windows", Square(0, 0, 80, true), {Square(10, 10, 20), Square(50, 10, 20), Square(10, 50, 20), Square(50, 50, 20)}},
        {"hole with a straight corner", Square(0, 0, 100, true), {Poly({{10, 10}, {10.5, 10}, {11, 10}, {11, 11}})}},
        {"straight corners on every side", Poly({{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}}), {}},
        {"straight corners beside a hole",
         Poly({{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {8, 8}, {0, 8}}),
         {Poly({{2, 2}, {4, 2}, {6, 2}, {6, 4}, {4, 4}, {2, 4}})}},
        {"holes side by side at one height", Rect(0, 0, 30, 10), {Square(2, 2, 4), Square(12, 2, 4), Square(22, 2, 4)}},
        {"holes in a column", Rect(0, 0, 10, 40), {Square(3, 3, 4), Square(3, 13, 4), Square(3, 23, 4), Square(3, 33, 4)}},
        {"hole behind a notch",
         Poly({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {18, 10}, {18, 30}, {0, 30}}),
         {Square(22, 20, 4)}},
        {"holes in the arms of a U",
         Poly({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}}),
         {Square(3, 15, 4), Square(23, 15, 4), Square(13, 3, 4)}},
        {"triangular holes", Square(0, 0, 20, true), {Poly({{2, 2}, {8, 2}, {5, 7}}), Poly({{12, 12}, {18, 12}, {15, 17}})}},
        {"holes touching at a corner", Square(0, 0, 20, true), {Square(4, 4, 6), Square(10, 10, 6)}},
        {"holes sharing an edge", Square(0, 0, 20, true), {Rect(2, 2, 8, 8, false), Rect(8, 2, 14, 8, false)}},
        {"hole touching the outer corner", Square(0, 0, 20, true), {Poly({{0, 0}, {6, 2}, {2, 6}})}},
        {"windows sharing parts of edges and a corner", Square(0, 0, 20, true),
         {Square(2, 2, 4), Rect(6, 3, 10, 5, false), Rect(3, 6, 5, 9, false), Square(6, 6, 3), Rect(14, 2, 18, 18, false), Rect(18, 8, 20, 12, false)}},
        {"hole corner on an outer edge", Square(0, 0, 20, true), {Poly({{10, 0}, {13, 5}, {7, 5}})}},
        {"hole touching a straight outer corner", Poly({{0, 0}, {10, 0}, {20, 0}, {20, 20}, {0, 20}}), {Poly({{10, 0}, {13, 5}, {7, 5}})}},
        {"repeated points", Poly({{0, 0}, {0, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}, {0, 0}}), {Poly({{2, 2}, {2, 2}, {4, 2}, {4, 4}, {2, 4}})}},
        {"hole of no area", Square(0, 0, 10, true), {Poly({{2, 2}, {4, 2}, {6, 2}})}},
        {"hole at huge coordinates", Rect(1e6, 1e6, 1e6 + 10, 1e6 + 10), {Square(1e6 + 2, 1e6 + 2, 1)}},
    };
    // A comb whose teeth hide holes from the nearest corners, and a grid of windows.
    PlaneFace comb{"comb", {}, {}};
    // A bar 60 wide and 10 high with six teeth, each 2 wide and 20 long, hanging from it. A 2 x 2
    // hole sits above each tooth except the last. The corners at x = 10, 20, 30, 40 and 50 lie on
    // a straight line between two teeth. With 33 outer corners and 5 holes of 4 this must give 53
    // + 10 - 2 = 61 triangles.
    for (int i = 0; i < 6; ++i) {
        comb.outer.push_back({i * 10.0, 0, 0});
        comb.outer.push_back({i * 10.0 + 4, 0, 0});
        comb.outer.push_back({i * 10.0 + 4, -20, 0});
        comb.outer.push_back({i * 10.0 + 6, -20, 0});
        comb.outer.push_back({i * 10.0 + 6, 0, 0});
        if (i < 5) comb.holes.push_back(Square(i * 10.0 + 4, 4, 2));
    }
    comb.outer.push_back({60, 0, 0});
    comb.outer.push_back({60, 10, 0});
    comb.outer.push_back({0, 10, 0});
    faces.push_back(comb);
    // Windows of 10 with gaps of 10, the last one ending at 120, so the border is as wide as the
    // gaps. With 148 corners and 36 holes this must give 148 + 72 - 2 = 218 triangles.
    PlaneFace grid{"grid of 36 windows", Square(0, 0, 130, true), {}};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) grid.holes.push_back(Square(10 + i * 20, 10 + j * 20, 10));
    faces.push_back(grid);
    return faces;
}

// For each face the expected area, corners and triangle count are computed once in the plane, and
// the face is then built in three positions. The first three rows of each frame are unit vectors
// at right angles, so lengths and areas carry over and the results can be turned back into the
// plane for checking.
TEST(MeshHelper, FacesWithHolesAndStraightCorners) {
    // The plane z = 0 seen from above, a wall seen from the front, a tilted roof.
    const std::vector<std::pair<const char*, orvex_host::Transform>> frames = {
        {"ground", orvex_host::Transform{}},
        {"wall", orvex_host::Transform{{1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 5, 7, 0, 1}}},
        {"roof", orvex_host::Transform{{0.6, 0.8, 0, 0, -0.8 * 0.8, 0.6 * 0.8, 0.6, 0, 0.8 * 0.6, -0.6 * 0.6, 0.8, 0, 1, 2, 3, 1}}},
    };
    orvex_host::Model m;
    for (const PlaneFace& f : FacesWithHoles()) {
        double area = Shoelace(f.outer);
        std::vector<Vec3> corners;
        // The outline first, then the holes, as pointers so that a loop can be recognised by its
        // address and not compared with itself.
        std::vector<const std::vector<Vec3>*> all{&f.outer};
        for (const auto& h : f.holes) all.push_back(&h);
        size_t loop_corners = 0;  // a point two loops touch at counts once per loop
        size_t touches = 0;       // and splits the face there, which saves two triangles
        // Adds one loop's corners to the totals. The loops must come one after another, outline
        // first, because a shared point is noticed only when the second loop that has it is added.
        auto addCorners = [&](const std::vector<Vec3>& loop) {
            for (size_t i = 0; i < loop.size(); ++i) {
                const Vec3 p = loop[i], q = loop[(i + 1) % loop.size()];
                // A point equal to the one after it adds nothing, and the last is compared with
                // the first. The outline with repeated points has 7 entries but counts as 4
                // corners.
                loop_corners += p.x != q.x || p.y != q.y;
            }
            auto seen = [](const std::vector<Vec3>& in, const Vec3& p) {
                return std::any_of(in.begin(), in.end(), [&](const Vec3& q) { return q.x == p.x && q.y == p.y; });
            };
            // The loop's distinct points, so that a point repeated inside one loop is not mistaken
            // for a touch between two loops.
            std::vector<Vec3> own;
            for (const Vec3& p : loop)
                if (!seen(own, p)) own.push_back(p);
            for (const Vec3& p : own) {
                if (seen(corners, p)) ++touches;
                else corners.push_back(p);
            }
            // A hole's corner on another loop's edge touches it as well, and becomes a corner
            // of that loop.
            for (const auto* other : all)
                for (size_t i = 0; other != &loop && i < other->size(); ++i) {
                    // A corner touches this edge if the cross product is zero, it lies within the
                    // edge's box, and it is no corner of the other loop, as shared corners were
                    // counted above. It also becomes a corner of that loop. For the triangle at
                    // (10, 0) on the outline's bottom edge this makes 4 + 3 + 1 = 8 corners and
                    // one touch, so 8 + 2 - 2 - 2 = 6 triangles. The comparisons are exact, which
                    // suits the simple coordinates used here.
                    const Vec3 a = (*other)[i], b = (*other)[(i + 1) % other->size()];
                    for (const Vec3& p : own)
                        if ((b.x - a.x) * (p.y - a.y) == (b.y - a.y) * (p.x - a.x) && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
                            std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y) && !seen({a, b}, p) && !seen(*other, p) && &loop != &f.outer)
                            ++touches, ++loop_corners;
                }
        };
        addCorners(f.outer);
        // A hole of no area is left out of the count and its corners are not expected as vertices;
        // the face must come out as if it were not there.
        size_t real_holes = 0;
        for (const auto& h : f.holes) {
            area -= Shoelace(h);
            if (Shoelace(h) > 0) ++real_holes, addCorners(h);
        }
        // One model takes all the faces; each is read back right after it is added.
        for (const auto& [frame_name, frame] : frames) {
            const std::string name = std::string(f.name) + " (" + frame_name + ")";
            FaceSpec spec;
            for (const Vec3& p : f.outer) spec.outer.push_back(frame.apply(p));
            for (const auto& h : f.holes) {
                spec.holes.emplace_back();
                for (const Vec3& p : h) spec.holes.back().push_back(frame.apply(p));
            }
            orvex_host::Face* face = m.addFace(m.root, spec);
            const HelperData d = Read(face);
            ASSERT_EQ(d.indices.size() % 3, 0u) << name;
            // The rule n + 2h - 2, less two triangles for each touch, checked as an exact number:
            // a skipped corner or a needless extra vertex changes it.
            EXPECT_EQ(d.indices.size() / 3, loop_corners + 2 * real_holes - 2 - 2 * touches) << name;
            // Back into the plane: the frames keep lengths, so the first two axes of the
            // frame give the plane coordinates.
            auto plane = [&, &frame = frame](const SUPoint3D& p) {
                // Takes off the translation and measures along the frame's first two rows. That
                // undoes the frame only because those rows are unit vectors at right angles. The
                // frame is named again in the capture since a C++17 lambda cannot capture a
                // structured binding directly.
                const auto& t = frame.m;
                const double x = p.x - t[12], y = p.y - t[13], z = p.z - t[14];
                return std::pair<double, double>{x * t[0] + y * t[1] + z * t[2], x * t[4] + y * t[5] + z * t[6]};
            };
            double sum = 0;
            // One flag per expected corner, set when some triangle uses it. A corner that is in
            // the vertex array but in no triangle would still leave a crack, so the flags go by
            // the indices.
            std::vector<bool> used(corners.size(), false);
            // Grows with the distance from the origin, where doubles are coarser: 1e-9 for most
            // faces, 1e-3 for the one at 1e6. Its corners are at least 1 apart, so they cannot be
            // confused.
            const double tol = 1e-9 * std::max(1.0, std::fabs(corners[0].x));
            for (size_t t = 0; t + 2 < d.indices.size(); t += 3) {
                std::pair<double, double> q[3];
                for (int k = 0; k < 3; ++k) {
                    // Checked before the index is used, so a bad index fails the test and does not
                    // read past the array.
                    ASSERT_LT(d.indices[t + k], d.vertices.size()) << name;
                    q[k] = plane(d.vertices[d.indices[t + k]]);
                    for (size_t c = 0; c < corners.size(); ++c)
                        if (std::fabs(q[k].first - corners[c].x) < tol && std::fabs(q[k].second - corners[c].y) < tol) used[c] = true;
                }
                // Signed area in plane coordinates. The outlines run counter-clockwise and the
                // frames do not mirror, so each triangle must come out positive in all three
                // positions.
                const double along = ((q[1].first - q[0].first) * (q[2].second - q[0].second) - (q[1].second - q[0].second) * (q[2].first - q[0].first)) / 2;
                EXPECT_GT(along, 0) << name << ": triangle " << t / 3 << " winds clockwise or is flat";
                sum += along;
                // Points well inside the triangle lie inside the face.
                for (const auto w : {std::array<double, 3>{1 / 3., 1 / 3., 1 / 3.}, {0.8, 0.1, 0.1}, {0.1, 0.8, 0.1}, {0.1, 0.1, 0.8}}) {
                    // The weights add up to 1, which gives the middle of the triangle and a point
                    // near each corner. None lies on an edge, where InsideFace could answer either
                    // way. This finds a triangle that covers a hole or a notch even if the areas
                    // happen to add up.
                    const double x = w[0] * q[0].first + w[1] * q[1].first + w[2] * q[2].first;
                    const double y = w[0] * q[0].second + w[1] * q[1].second + w[2] * q[2].second;
                    EXPECT_TRUE(InsideFace(f, x, y)) << name << ": triangle " << t / 3 << " reaches outside at (" << x << ", " << y << ")";
                }
            }
            // Relative for large faces and absolute for those with an area below 1.
            EXPECT_NEAR(sum, area, 1e-9 * std::max(1.0, area)) << name;
            for (size_t c = 0; c < corners.size(); ++c)
                EXPECT_TRUE(used[c]) << name << ": corner (" << corners[c].x << ", " << corners[c].y << ") is not a vertex";
        }
    }
}

// No points, too few points, points on one line and one point three times: none spans an area, so
// the helper must still be created but hold nothing.
TEST(MeshHelper, DegenerateFacesGiveNothing) {
    const std::vector<std::vector<Vec3>> loops = {
        {},
        {{0, 0, 0}, {1, 0, 0}},
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}},  // collinear
        {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    };
    orvex_host::Model m;
    for (const auto& loop : loops) {
        FaceSpec spec;
        spec.outer = loop;
        const HelperData d = Read(m.addFace(m.root, spec));
        EXPECT_EQ(d.vertices.size(), 0u);
        EXPECT_EQ(d.indices.size(), 0u);
    }
    // The model is still alive here. It was made directly and not through the C API, so only a
    // helper that was not released could show up.
    EXPECT_EQ(orvex_host::LiveHandleReport(), "");
}

// Checks how texture coordinates scale: in inches without a texture, in repeats of the image with
// one, and as given when the face carries its own.
TEST(MeshHelper, StqTable) {
    orvex_host::Model m;
    orvex_host::MaterialSpec plain;
    plain.name = "Plain";
    orvex_host::MaterialSpec tex;
    tex.name = "Tiles";
    tex.type = orvex_host::MaterialType::Textured;
    tex.texture_file = "tiles.png";
    tex.texture_width = tex.texture_height = 64;
    // Together with the height this decides the textured case: corner (40, 80) lies 40 / 20 = 2
    // repeats across and 80 / 40 = 2 repeats up. The two differ so that a mix-up of width and
    // height would show.
    tex.repeat_width = 20;  // inches per repeat
    tex.repeat_height = 40;
    orvex_host::Material* pm = m.addMaterial(plain);
    orvex_host::Material* tm = m.addMaterial(tex);

    // A 40 x 80 inch quad on the ground: corner (40, 80) is 40 x 80 inches from the origin.
    FaceSpec base;
    // Counter-clockwise from the origin, so vertex 2 is the far corner (40, 80), the one whose
    // coordinates the cases state.
    base.outer = Rect(0, 0, 40, 80);
    struct Case {
        const char* name;
        orvex_host::Material *front, *back;
        std::vector<Vec3> explicit_front;
        // The values are expected as the helper returns them, without dividing by q: the explicit
        // case gives (4, 6, 2) and not (2, 3).
        SUPoint3D front_corner2;  // (s, t, q) at vertex 2
    };
    const std::vector<Case> cases = {
        {"untextured: inches", pm, nullptr, {}, {40, 80, 1}},
        {"no material: inches", nullptr, nullptr, {}, {40, 80, 1}},
        {"textured: repeats", tm, nullptr, {}, {2, 2, 1}},
        {"explicit q = 2", pm, nullptr, {{0, 0, 1}, {2, 0, 2}, {4, 6, 2}, {0, 1, 1}}, {4, 6, 2}},
    };
    for (const auto& c : cases) {
        FaceSpec spec = base;
        spec.front = c.front;
        spec.back = c.back;
        spec.front_stq = c.explicit_front;
        const HelperData d = Read(m.addFace(m.root, spec));
        ASSERT_EQ(d.front.size(), 4u) << c.name;
        EXPECT_NEAR(d.front[2].x, c.front_corner2.x, 1e-12) << c.name;
        EXPECT_NEAR(d.front[2].y, c.front_corner2.y, 1e-12) << c.name;
        EXPECT_EQ(d.front[2].z, c.front_corner2.z) << c.name;
        // The back is seen from the other side, so its coordinates differ from the front's.
        bool differs = false;
        // One differing vertex is enough, because a corner at the origin may well have the same
        // coordinates on both sides.
        for (size_t i = 0; i < 4; ++i) differs |= d.back[i].x != d.front[i].x || d.back[i].y != d.front[i].y;
        EXPECT_TRUE(differs) << c.name;
    }

    // A textured back side is in repeats of its own texture; the untextured front in inches.
    FaceSpec spec = base;
    // The front is left without a material, so a mix-up of the two sides would give 2 where 40 is
    // expected.
    spec.back = tm;
    const HelperData d = Read(m.addFace(m.root, spec));
    // Only the size is checked, as the view from behind may turn the sign.
    EXPECT_NEAR(std::fabs(d.back[2].x), 2, 1e-12);
    EXPECT_NEAR(std::fabs(d.back[2].y), 2, 1e-12);
    EXPECT_NEAR(d.front[2].x, 40, 1e-12);
}

}  // namespace

namespace {

// Triangles take a short way through the triangulation. A hole of two points is dropped by
// the triangulation, but sends the same triangle the general way, so the two must agree to
// the last bit, degenerate and nearly degenerate triangles included.
TEST(MeshHelper, TrianglesTriangulateAsTheGeneralWayDoes) {
    std::vector<std::vector<Vec3>> triangles = {
        {{0, 0, 0}, {4, 0, 0}, {0, 3, 0}},
        {{0, 0, 0}, {0, 3, 0}, {4, 0, 0}},                      // clockwise seen from +z
        {{0, 0, 0}, {0, 0, 5}, {7, 0, 0}},                      // in the x-z plane
        {{0, 0, 0}, {0, 2, 0}, {0, 0, 9}},                      // in the y-z plane
        {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},                      // collinear
        {{1, 1, 0}, {1, 1, 0}, {3, 1, 0}},                      // a corner twice
        {{1e6, 1e6, 0}, {1e6 + 1e-9, 1e6, 0}, {1e6, 1e6 + 1e-9, 0}},  // area below rounding
        {{5e5, -3e5, 7}, {5e5 + 0.001, -3e5, 7}, {5e5, -3e5 + 0.001, 7.0000001}},
    };
    // A xorshift generator with a fixed start value, so each run tests the same triangles and a
    // failing number can be found again. The start must not be zero, since the shifts would then
    // give zero for ever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // The remainder runs from 0 to 2000000, which gives -1000 to 1000 in steps of 0.001. It is
        // cast to a signed type before the subtraction, since an unsigned one would wrap around
        // instead of going negative.
        return double(int64_t(state % 2000001) - 1000000) / 1000.0;
    };
    // Values in a braced list are computed from left to right, so the coordinates come out in the
    // same order with any compiler.
    for (int i = 0; i < 400; ++i) triangles.push_back({{next(), next(), next()}, {next(), next(), next()}, {next(), next(), next()}});

    orvex_host::Model m;
    for (size_t i = 0; i < triangles.size(); ++i) {
        FaceSpec plain;
        plain.outer = triangles[i];
        FaceSpec general = plain;
        // Two points span no area, so this hole adds nothing to the result; it is there only to
        // make the face one with holes.
        general.holes = {{triangles[i][0], triangles[i][1]}};
        const HelperData a = Read(m.addFace(m.root, plain));
        const HelperData b = Read(m.addFace(m.root, general));
        // The order of the indices counts too: the same triangle started at another corner would
        // fail.
        ASSERT_EQ(a.indices, b.indices) << "triangle " << i;
        ASSERT_EQ(a.vertices.size(), b.vertices.size()) << "triangle " << i;
        // Compares bytes and not values, so 0.0 and -0.0 count as different, which == would let
        // pass. Empty arrays are settled first, because their data pointer may be null and must
        // not go to memcmp.
        const auto same = [](const auto& x, const auto& y) {
            return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
        };
        EXPECT_TRUE(same(a.vertices, b.vertices)) << i;
        EXPECT_TRUE(same(a.normals, b.normals)) << i;
        EXPECT_TRUE(same(a.front, b.front)) << i;
        EXPECT_TRUE(same(a.back, b.back)) << i;
    }
}

}  // namespace
