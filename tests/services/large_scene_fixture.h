/*
 * Draws a scene description from a seeded generator, keeping it in doubles, then turns that
 * description into the ms::Scene handed to the writer. MakeSource fills the meshes first, since
 * the transforms refer to them by path. BuildScene reads the same SceneSource without changing it,
 * so a test can pass it on and still compute expected matrices and corners from it afterwards.
 */
#pragma once
// A scene the size of a real export, made from source data the tests keep, so what a
// written package should hold is computed from the source and not from the writer: 2 000
// meshes with submeshes (every tenth one a prototype that only instances show) and 20 000
// transforms, half of them instances of a mesh.
#include <array>
#include <cmath>
#include <random>

#include "tests/services/writer_fixture.h"

namespace writer_test {

inline constexpr int kMeshes = 2000;
inline constexpr int kTransforms = 20000;
inline constexpr int kMaterials = 4;
// Lies outside 0 to kMaterials - 1, so BuildScene makes no material for it and the test expects an
// empty material name.
inline constexpr int kUnknownMaterial = 99;
inline constexpr double kInch = 2.54;  // centimetres

using Vec3 = std::array<double, 3>;

struct Placement {
    Vec3 position;
    std::array<double, 4> rotation;  // x, y, z, w
    Vec3 scale;
};

struct MeshSource {
    std::string path;
    bool visible = true;
    Placement placement;
    std::vector<Vec3> points;  // inches, the export's right-handed Z-up frame
    std::vector<std::int32_t> indices;
    std::vector<Submesh> submeshes;
};

struct TransformSource {
    std::string path;
    // Path of the mesh shown, or empty for a plain transform, which the test expects to find
    // neither as node nor as duplicate.
    std::string reference;
    Placement placement;
};

struct SceneSource {
    std::vector<MeshSource> meshes;
    std::vector<TransformSource> transforms;
};

inline Placement RandomPlacement(std::mt19937& rng) {
    std::uniform_real_distribution<double> pos(-500, 500), unit(-1, 1), scale(0.5, 2);
    Placement p;
    p.position = {pos(rng), pos(rng), pos(rng)};
    std::array<double, 4> q{unit(rng), unit(rng), unit(rng), unit(rng)};
    // Scaled to unit length because the test's rotation matrix formula holds only for unit
    // quaternions.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& v : q) v /= n;
    p.rotation = q;
    p.scale = {scale(rng), scale(rng), scale(rng)};
    return p;
}

inline SceneSource MakeSource() {
    // The fixed seed repeats the scene on each run; an added or reordered draw changes all values
    // after it.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> coord(-40, 40);
    SceneSource src;
    for (int m = 0; m < kMeshes; ++m) {
        MeshSource mesh;
        mesh.path = "/model/mesh" + std::to_string(m);
        mesh.visible = m % 10 != 3;  // every tenth one a prototype only instances show
        mesh.placement = RandomPlacement(rng);
        const int points = 6 + m % 5;
        for (int i = 0; i < points; ++i) mesh.points.push_back({coord(rng), coord(rng), coord(rng)});
        const int submeshes = 1 + m % 3;
        for (int s = 0; s < submeshes; ++s) {
            const int triangles = 1 + (m + s) % 4;
            const std::int32_t material = (m + s) % 7 == 0 ? kUnknownMaterial : (m + s) % kMaterials;
            // The offset is the index count so far, so this must precede the loop that appends.
            // Mesh 1 gets submeshes {0, 6, 1} and {6, 9, 2}.
            mesh.submeshes.push_back({std::int32_t(mesh.indices.size()), 3 * triangles, material});
            for (int k = 0; k < 3 * triangles; ++k) mesh.indices.push_back(std::int32_t(rng() % points));
        }
        src.meshes.push_back(std::move(mesh));
    }
    for (int t = 0; t < kTransforms; ++t) {
        TransformSource tr;
        tr.path = "/model/node" + std::to_string(t);
        // Odd t gives an odd mesh number, so even meshes get no instances and each odd one gets
        // ten. For t = 29, 203 % 2000 picks mesh 203, a hidden prototype.
        if (t % 2 == 1) tr.reference = src.meshes[(t * 7) % kMeshes].path;
        tr.placement = RandomPlacement(rng);
        src.transforms.push_back(std::move(tr));
    }
    return src;
}

inline void Apply(ms::Transform& t, const Placement& p) {
    t.position = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
    t.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
    t.scale = {float(p.scale[0]), float(p.scale[1]), float(p.scale[2])};
}

inline std::shared_ptr<ms::Scene> BuildScene(const SceneSource& src) {
    auto scene = NewScene(false);
    for (int i = 0; i < kMaterials; ++i) scene->assets.push_back(NewMaterial("mat" + std::to_string(i), i));
    for (const MeshSource& m : src.meshes) {
        std::vector<mu::float3> pts;
        for (const Vec3& p : m.points) pts.push_back({float(p[0]), float(p[1]), float(p[2])});
        auto mesh = SubmeshMesh(m.path, pts, m.indices, m.submeshes);
        Apply(*mesh, m.placement);
        if (!m.visible) mesh->visibility = 0;
        scene->entities.push_back(mesh);
    }
    // Kept in source order, as the test expects a hidden mesh's first instance to be its node and
    // later ones duplicates of that.
    for (const TransformSource& t : src.transforms) {
        auto tr = Instance(t.path, t.reference);
        Apply(*tr, t.placement);
        scene->entities.push_back(tr);
    }
    return scene;
}

}  // namespace writer_test
