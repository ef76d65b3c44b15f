// What the renderer draws after one send equals what the model shows: for the 150 x 150
// grid and the 30 000-path assembly, the triangles of the merged meshes and of the plain
// instances, placed as the renderer places them, are the triangles of every visible
// instance path worked out from the model in double precision, each exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "converter/mu/parallel_workers.h"
#include "orvex_host/assembly_generators.h"
#include "orvex_host/testing.h"
#include "tests/conversion/merge_pipeline.h"

namespace {

using orvex_host::Entities;
using orvex_host::Instance;
using orvex_host::Model;
using orvex_host::Transform;
using orvex_host::Vec3;

using Tri = std::array<std::array<double, 3>, 3>;

// The winding kept, the corner with the lowest weighted sum first.
Tri Canonical(Tri t) {
    auto key = [](const std::array<double, 3>& v) { return v[0] + 1.618 * v[1] + 2.718 * v[2]; };
    size_t first = 0;
    for (size_t i = 1; i < 3; ++i)
        if (key(t[i]) < key(t[first])) first = i;
    std::rotate(t.begin(), t.begin() + std::ptrdiff_t(first), t.end());
    return t;
}

void AddFaces(const std::vector<orvex_host::Face*>& faces, const Transform& world, std::vector<Tri>& out) {
    for (const auto* f : faces) {
        std::vector<Vec3> w;
        for (const Vec3& v : f->outer) w.push_back(world.apply(v));
        for (size_t k = 1; k + 1 < w.size(); ++k) {
            Tri t;
            for (const auto& [slot, v] : {std::pair{0, w[0]}, {1, w[k]}, {2, w[k + 1]}}) t[size_t(slot)] = {v.x, v.y, v.z};
            out.push_back(Canonical(t));
        }
    }
}

// Every visible instance path of the model, walked from its own structure.
void Walk(const Entities* where, const Transform& parent, std::vector<Tri>& out) {
    std::vector<Instance*> all = where->instances;
    all.insert(all.end(), where->groups.begin(), where->groups.end());
    for (const Instance* inst : all) {
        if (inst->hidden) continue;
        const Transform world = Transform::Then(inst->transform, parent);
        AddFaces(inst->definition->entities->faces, world, out);
        Walk(inst->definition->entities, world, out);
    }
}

std::vector<Tri> Expected(const Model& m) {
    std::vector<Tri> out;
    AddFaces(m.root->faces, Transform{}, out);
    Walk(m.root, Transform{}, out);
    return out;
}

void AddMesh(const ms::Mesh& mesh, const mu::Matrix4x4& m, std::vector<Tri>& out) {
    auto apply = [&](const mu::float3& p) {
        std::array<double, 3> r{};
        for (int c = 0; c < 3; ++c)
            r[size_t(c)] = double(p.x) * m[size_t(c)] + double(p.y) * m[size_t(4 + c)] + double(p.z) * m[size_t(8 + c)] + m[size_t(12 + c)];
        return r;
    };
    size_t o = 0;
    for (size_t f = 0; f < mesh.counts.size(); ++f) {
        const int32_t c = mesh.counts[f];
        for (int32_t k = 1; k + 1 < c; ++k)
            out.push_back(Canonical({apply(mesh.points[size_t(mesh.indices[o])]), apply(mesh.points[size_t(mesh.indices[o + size_t(k)])]),
                                     apply(mesh.points[size_t(mesh.indices[o + size_t(k) + 1])])}));
        o += size_t(c);
    }
}

// What the renderer draws from one send: visible meshes where their placement puts them,
// visible transforms with the mesh they refer to.
std::vector<Tri> Drawn(const std::vector<std::shared_ptr<ms::Transform>>& transforms,
                       const std::vector<std::shared_ptr<ms::Entity>>& geometries, size_t& dangling) {
    std::map<std::string, std::shared_ptr<ms::Mesh>> meshes;
    for (const auto& g : geometries) meshes[g->path] = std::dynamic_pointer_cast<ms::Mesh>(g);
    std::vector<Tri> out;
    for (const auto& [path, mesh] : meshes)
        if (mesh->visibility & ms::MyEntityManager::kVisibleBit) AddMesh(*mesh, mesh->toMatrix(), out);
    dangling = 0;
    for (const auto& t : transforms) {
        if (!(t->visibility & ms::MyEntityManager::kVisibleBit) || t->reference.empty()) continue;
        auto it = meshes.find(t->reference);
        if (it == meshes.end()) {
            ++dangling;
            continue;
        }
        AddMesh(*it->second, t->toMatrix(), out);
    }
    return out;
}

// Within 1e-5 relative to the triangle's largest coordinate: the renderer gets floats, and a
// rotation in floats leaves a coordinate that should be 0 at the size of the others x 1e-7.
bool Near(const Tri& a, const Tri& b) {
    double scale = 1.0;
    for (const auto& v : a)
        for (double x : v) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < 3; ++i)
        for (size_t c = 0; c < 3; ++c)
            if (std::fabs(a[i][c] - b[i][c]) > 1e-5 * scale) return false;
    return true;
}

// Multiset equality within the tolerance; returns the first triangle of `expected` with
// no partner, or an empty text.
std::string Compare(std::vector<Tri> expected, std::vector<Tri> drawn) {
    if (expected.size() != drawn.size())
        return "expected " + std::to_string(expected.size()) + " triangles, drawn " + std::to_string(drawn.size());
    auto key = [](const Tri& t) { return t[0][0] + t[1][0] + t[2][0] + 1.618 * (t[0][1] + t[1][1] + t[2][1]); };
    std::sort(drawn.begin(), drawn.end(), [&](const Tri& a, const Tri& b) { return key(a) < key(b); });
    std::vector<bool> used(drawn.size(), false);
    for (const Tri& e : expected) {
        const double k = key(e), eps = 1e-3 * std::max(1.0, std::fabs(k));
        auto it = std::lower_bound(drawn.begin(), drawn.end(), k - eps, [&](const Tri& t, double v) { return key(t) < v; });
        bool found = false;
        for (; it != drawn.end() && key(*it) <= k + eps; ++it) {
            const size_t i = size_t(it - drawn.begin());
            if (!used[i] && Near(e, *it)) {
                used[i] = found = true;
                break;
            }
        }
        if (!found) {
            std::string msg = "no drawn triangle at";
            for (const auto& v : e) msg += " (" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
            if (getenv("MERGE_DEBUG")) {
                for (size_t i = 0; i < drawn.size(); ++i)
                    if (!used[i] && std::fabs(key(drawn[i]) - k) < 50) {
                        msg += "\n  near:";
                        for (const auto& v : drawn[i]) msg += " (" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
                    }
            }
            return msg;
        }
    }
    return {};
}

struct Outcome {
    std::vector<std::shared_ptr<ms::Transform>> transforms;
    std::vector<std::shared_ptr<ms::Entity>> geometries;
};

Outcome ConvertAndCollect(Model& m, ms::MyEntityManager& mgr) {
    mergepipe::Convert(m, mgr);
    mgr.updateMerges();
    Outcome o;
    o.transforms = mgr.getDirtyTransforms();
    o.geometries = mgr.getDirtyGeometries();
    return o;
}

void CheckModel(Model& m, size_t expected_merged_nodes) {
    ms::MyEntityManager mgr;
    const Outcome o = ConvertAndCollect(m, mgr);
    EXPECT_EQ(mgr.MergedNodeCount(), expected_merged_nodes);
    size_t dangling = 0;
    const std::vector<Tri> drawn = Drawn(o.transforms, o.geometries, dangling);
    EXPECT_EQ(dangling, 0u) << "transforms referring to meshes that were not sent";
    EXPECT_EQ(Compare(Expected(m), drawn), "");
}

TEST(MergedMeshes, GridDrawsEveryCellOnce) {
    auto m = orvex_host::MakeInstanceGrid(150, 150);
    CheckModel(*m, 1);
}

TEST(MergedMeshes, AssemblyDrawsEveryVisiblePathOnce) {
    auto m = orvex_host::MakeNestedAssembly(orvex_host::Assembly30k());
    // "/0" and the 990 visible Bin paths (the second Bin of the Shelf is hidden).
    CheckModel(*m, 991);
}

// The same model gives the same merged meshes, bit for bit, on one thread and on eight.
TEST(MergedMeshes, MergedMeshesAreTheSameOnAnyNumberOfThreads) {
    auto m = orvex_host::MakeNestedAssembly(orvex_host::Assembly30k());
    auto run = [&](int threads) {
        mu::ParallelismLimit limit{size_t(threads)};
        ms::MyEntityManager mgr;
        const Outcome o = ConvertAndCollect(*m, mgr);
        std::map<std::string, std::shared_ptr<ms::Mesh>> merged;
        for (const auto& g : o.geometries)
            if (g->path.find("Merged") != std::string::npos || g->path.rfind("/[D]", 0) == 0)
                merged[g->path] = std::dynamic_pointer_cast<ms::Mesh>(g);
        return merged;
    };
    const auto one = run(1), eight = run(8);
    ASSERT_EQ(one.size(), eight.size());
    ASSERT_FALSE(one.empty());
    for (const auto& [path, a] : one) {
        auto it = eight.find(path);
        ASSERT_NE(it, eight.end()) << path;
        const ms::Mesh& b = *it->second;
        ASSERT_EQ(a->points.size(), b.points.size()) << path;
        EXPECT_EQ(0, std::memcmp(a->points.cdata(), b.points.cdata(), a->points.sizeInBytes())) << path;
        EXPECT_EQ(0, std::memcmp(a->normals.cdata(), b.normals.cdata(), a->normals.sizeInBytes())) << path;
        ASSERT_EQ(a->indices.size(), b.indices.size()) << path;
        EXPECT_EQ(0, std::memcmp(a->indices.cdata(), b.indices.cdata(), a->indices.sizeInBytes())) << path;
    }
}

}  // namespace
