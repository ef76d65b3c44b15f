#include <gtest/gtest.h>

#include <cmath>

#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

using orvex_host::FaceSpec;
using orvex_host::Vec3;

namespace {

struct HelperData {
    std::vector<SUPoint3D> vertices, front, back;
    std::vector<SUVector3D> normals;
    std::vector<size_t> indices;
};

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

std::vector<Vec3> Rect(double x0, double y0, double x1, double y1, bool ccw = true) {
    std::vector<Vec3> r{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    if (!ccw) std::reverse(r.begin(), r.end());
    return r;
}

struct TriCase {
    const char* name;
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> holes;
    size_t vertices, triangles;
    double area;
};

TEST(MeshHelper, TriangulationTable) {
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
        SUVector3D n{};
        SUFaceGetNormal(SUFaceRef{f}, &n);
        double sum = 0;
        for (size_t t = 0; t < d.indices.size(); t += 3) {
            const SUPoint3D a = d.vertices[d.indices[t]], b = d.vertices[d.indices[t + 1]], cc = d.vertices[d.indices[t + 2]];
            const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = cc.x - a.x, vy = cc.y - a.y, vz = cc.z - a.z;
            const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
            const double along = (cx * n.x + cy * n.y + cz * n.z) * 0.5;  // signed area about the front normal
            EXPECT_GT(along, 0) << c.name << ": triangle " << t / 3 << " winds clockwise or is degenerate";
            sum += along;
        }
        EXPECT_NEAR(sum, c.area, 1e-9) << c.name;
        double area = 0;
        SUFaceGetArea(SUFaceRef{f}, &area);
        EXPECT_NEAR(area, c.area, 1e-9) << c.name;
        for (const auto& nn : d.normals) EXPECT_NEAR(nn.x * n.x + nn.y * n.y + nn.z * n.z, 1.0, 1e-12) << c.name;
    }
}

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
    EXPECT_EQ(orvex_host::LiveHandleReport(), "");
}

TEST(MeshHelper, StqTable) {
    orvex_host::Model m;
    orvex_host::MaterialSpec plain;
    plain.name = "Plain";
    orvex_host::MaterialSpec tex;
    tex.name = "Tiles";
    tex.type = orvex_host::MaterialType::Textured;
    tex.texture_file = "tiles.png";
    tex.texture_width = tex.texture_height = 64;
    tex.repeat_width = 20;  // inches per repeat
    tex.repeat_height = 40;
    orvex_host::Material* pm = m.addMaterial(plain);
    orvex_host::Material* tm = m.addMaterial(tex);

    // A 40 x 80 inch quad on the ground: corner (40, 80) is 40 x 80 inches from the origin.
    FaceSpec base;
    base.outer = Rect(0, 0, 40, 80);
    struct Case {
        const char* name;
        orvex_host::Material *front, *back;
        std::vector<Vec3> explicit_front;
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
        for (size_t i = 0; i < 4; ++i) differs |= d.back[i].x != d.front[i].x || d.back[i].y != d.front[i].y;
        EXPECT_TRUE(differs) << c.name;
    }

    // A textured back side is in repeats of its own texture; the untextured front in inches.
    FaceSpec spec = base;
    spec.back = tm;
    const HelperData d = Read(m.addFace(m.root, spec));
    EXPECT_NEAR(std::fabs(d.back[2].x), 2, 1e-12);
    EXPECT_NEAR(std::fabs(d.back[2].y), 2, 1e-12);
    EXPECT_NEAR(d.front[2].x, 40, 1e-12);
}

}  // namespace
