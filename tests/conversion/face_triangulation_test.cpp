// Every face converts to triangles that cover it exactly: the triangles' area, measured in
// the face's plane, equals the face's own area (outer loop minus holes, computed here from
// the loops), and no triangle lies outside the face or inside a hole.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "converter/conversion/face_mesh.h"
#include "tests/conversion/host_fixture.h"

namespace {

using namespace convtest;

// Converts faces, from the sample house and from a table of loops, with BuildFaceMesh and checks
// the triangles against geometry computed from the loops alone. For each face, expectCovers takes
// a plane from planeOf and the expected area from faceArea, then sums the triangles' signed areas
// in that plane. It also tests triangle centres with inside, because a matching sum alone would
// let a triangle lying in a hole make up for a gap elsewhere.
struct V3 {
    double x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(V3 a) { return std::sqrt(dot(a, a)); }
V3 of(const Vec3& p) { return {p.x, p.y, p.z}; }

// Twice the vector area of a closed loop (Newell): its length is twice the area of the
// loop projected onto the plane it is normal to.
V3 newell(const std::vector<Vec3>& loop) {
    V3 n{0, 0, 0};
    for (size_t i = 0; i < loop.size(); ++i) {
        const Vec3& a = loop[i];
        // The modulo closes the loop with the edge from last point to first. For the square (0,0),
        // (1,0), (1,1), (0,1) only the edge from (1,1) to (0,1) adds to n.z, 1 * 2 = 2: twice the
        // area, positive for counter-clockwise order.
        const Vec3& b = loop[(i + 1) % loop.size()];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n;
}

struct Plane {
    V3 n, u, v;  // unit normal and an orthonormal basis of the plane
    std::pair<double, double> at(V3 p) const { return {dot(p, u), dot(p, v)}; }
};

// Needs an outer loop with non-zero area, since the normal is divided by its length. The normal's
// direction follows the winding of the outer loop.
Plane planeOf(const Face& face) {
    V3 n = newell(face.outer);
    const double len = length(n);
    n = {n.x / len, n.y / len, n.z / len};
    // Crossing with an axis nearly parallel to n would give a vector near zero, and dividing by
    // its length would ruin the basis. With n = (1,0,0) the X axis gives exactly zero, so Y is
    // used.
    V3 u = std::fabs(n.x) < 0.9 ? cross(n, V3{1, 0, 0}) : cross(n, V3{0, 1, 0});
    const double ul = length(u);
    u = {u.x / ul, u.y / ul, u.z / ul};
    return {n, u, cross(n, u)};
}

// Even-odd test: counts the edges crossed by a ray from p towards larger first coordinates, and an
// odd count means inside. j trails i by one and starts at the last point, which closes the loop.
bool inside(const std::vector<Vec3>& loop, const Plane& plane, std::pair<double, double> p) {
    bool in = false;
    for (size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
        const auto a = plane.at(of(loop[i])), b = plane.at(of(loop[j]));
        // The strict comparison at both ends counts a corner shared by two edges once. It also
        // skips edges level with the ray, so the division below never has a zero divisor.
        if ((a.second > p.second) != (b.second > p.second) &&
            p.first < (b.first - a.first) * (p.second - a.second) / (b.second - a.second) + a.first)
            in = !in;
    }
    return in;
}

// The face's area in its plane: outer loop minus holes.
double faceArea(const Face& face, const Plane& plane) {
    double area = std::fabs(dot(newell(face.outer), plane.n)) / 2;
    // The absolute value makes the hole's winding irrelevant. The 80 x 80 wall with four 20 x 20
    // windows gives 6400 - 4 * 400 = 4800.
    for (const auto& hole : face.holes) area -= std::fabs(dot(newell(hole), plane.n)) / 2;
    return area;
}

void expectCovers(Face* face, const std::string& what) {
    SCOPED_TRACE(what);
    const double len = length(newell(face->outer));
    const auto mesh = BuildFaceMesh(SUFaceRef{face}, {});
    // Must come before planeOf, which would divide by this length. Collinear points such as
    // (0,0,0) to (3,3,3) sum to zero here.
    if (len < 1e-12) {
        EXPECT_EQ(mesh, nullptr) << "a degenerate face has no mesh";
        return;
    }
    const Plane plane = planeOf(*face);
    const double expected = faceArea(*face, plane);
    // A failed assertion leaves only this function, so the caller's loop still checks the
    // remaining faces.
    ASSERT_TRUE(mesh);
    double total = 0;
    const auto* pts = mesh->points.cdata();
    const auto* idx = mesh->indices.cdata();
    for (size_t t = 0; t + 2 < mesh->indices.size(); t += 3) {
        const V3 a{pts[idx[t]].x, pts[idx[t]].y, pts[idx[t]].z};
        const V3 b{pts[idx[t + 1]].x, pts[idx[t + 1]].y, pts[idx[t + 1]].z};
        const V3 c{pts[idx[t + 2]].x, pts[idx[t + 2]].y, pts[idx[t + 2]].z};
        // The mesh winds clockwise about the front normal (reversed from the host's).
        const double area = -dot(cross(b - a, c - a), plane.n) / 2;
        // The small negative allowance, scaled to the face, lets zero-area triangles between
        // collinear points pass despite rounding.
        EXPECT_GE(area, -1e-9 * expected) << "triangle " << t / 3 << " is turned over";
        total += area;
        // The centre of a sliver can lie on a border, where inside may answer either way. Its area
        // is already in the total.
        if (area <= 1e-9 * expected) continue;
        const auto centre = plane.at({(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3});
        EXPECT_TRUE(inside(face->outer, plane, centre)) << "triangle " << t / 3 << " lies outside the face";
        for (const auto& hole : face->holes)
            EXPECT_FALSE(inside(hole, plane, centre)) << "triangle " << t / 3 << " lies in a hole";
    }
    // Areas are measured along the plane's normal, so for a non-planar loop both sides are
    // projected areas and still comparable.
    EXPECT_NEAR(total, expected, 1e-6 * expected);
}

std::vector<Face*> allFaces(Model& m) {
    std::vector<Face*> faces(m.root->faces);
    // Goes through definitions, not instances, so a face placed many times is checked once, in its
    // definition's own coordinates.
    for (auto* list : {&m.components, &m.groups})
        for (Definition* d : *list) faces.insert(faces.end(), d->entities->faces.begin(), d->entities->faces.end());
    return faces;
}

TEST(FaceTriangulation, EveryFaceOfTheSampleHouse) {
    std::string error;
    auto house = LoadModelFile(std::string(ORVEX_SAMPLE_MODELS) + "/house.json", &error);
    ASSERT_TRUE(house) << error;
    const auto faces = allFaces(*house);
    // Keeps the loop below from passing on a house that loaded with few or no faces.
    ASSERT_GE(faces.size(), 10u);
    for (size_t i = 0; i < faces.size(); ++i) expectCovers(faces[i], "house face " + std::to_string(i));
}

TEST(FaceTriangulation, AwkwardFaces) {
    // One model file, its faces in this order.
    const std::pair<const char*, const char*> cases[] = {
        {"wall with 2 x 2 windows",
         R"("outer": [[0,0,0],[80,0,0],[80,0,80],[0,0,80]],
            "holes": [[[10,0,10],[30,0,10],[30,0,30],[10,0,30]], [[50,0,10],[70,0,10],[70,0,30],[50,0,30]],
                      [[10,0,50],[30,0,50],[30,0,70],[10,0,70]], [[50,0,50],[70,0,50],[70,0,70],[50,0,70]]])"},
        {"square with a hole of collinear points",
         R"("outer": [[0,0,0],[100,0,0],[100,100,0],[0,100,0]],
            "holes": [[[40,40,0],[40.5,40,0],[41,40,0],[41,41,0],[40,41,0]]])"},
        {"collinear corners on the outer loop",
         R"("outer": [[0,0,0],[5,0,0],[10,0,0],[10,5,0],[10,10,0],[5,10,0],[0,10,0],[0,5,0]])"},
        {"hole with a corner on the outer loop's edge",
         R"("outer": [[0,0,0],[10,0,0],[10,10,0],[0,10,0]], "holes": [[[5,0,0],[7,3,0],[3,3,0]]])"},
        {"hole touching the outer loop at its corner",
         R"("outer": [[0,0,0],[10,0,0],[10,10,0],[0,10,0]], "holes": [[[0,0,0],[4,2,0],[2,4,0]]])"},
        {"two holes touching at a corner",
         R"("outer": [[0,0,0],[10,0,0],[10,10,0],[0,10,0]],
            "holes": [[[2,2,0],[5,2,0],[5,5,0],[2,5,0]], [[5,5,0],[8,5,0],[8,8,0],[5,8,0]]])"},
        {"concave comb with a hole in a tooth",
         R"("outer": [[0,0,0],[30,0,0],[30,20,0],[25,20,0],[25,5,0],[20,5,0],[20,20,0],[10,20,0],[10,5,0],[5,5,0],[5,20,0],[0,20,0]],
            "holes": [[[11,10,0],[19,10,0],[19,18,0],[11,18,0]]])"},
        {"tilted face with a hole",
         R"("outer": [[0,0,0],[10,0,10],[10,10,10],[0,10,0]], "holes": [[[3,3,3],[3,6,3],[6,6,6],[6,3,6]]])"},
        {"degenerate face", R"("outer": [[0,0,0],[1,1,1],[2,2,2],[3,3,3]])"},
        {"non-planar loop", R"("outer": [[0,0,0],[10,0,0],[10,10,2],[0,10,0]])"},
        {"non-planar pentagon", R"("outer": [[0,0,0],[10,0,1],[12,6,-1],[5,11,0.5],[-2,6,0]])"},
    };
    std::string faces;
    for (const auto& [name, loops] : cases) {
        (void)name;
        faces += std::string(faces.empty() ? "" : ",") + "{" + loops + "}";
    }
    std::string error;
    auto model = LoadModelText(R"({"entities": {"faces": [)" + faces + "]}}", ::testing::TempDir(), &error);
    ASSERT_TRUE(model) << error;
    // The loop below pairs face i with the name of case i, so a face dropped on loading would
    // shift the names and run past the end of the list.
    ASSERT_EQ(model->root->faces.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) expectCovers(model->root->faces[i], cases[i].first);
}

}  // namespace
