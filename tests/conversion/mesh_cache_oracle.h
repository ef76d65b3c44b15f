#pragma once
// What a conversion of a host model should give, worked out from the model's own
// objects in double precision: every instance path with its world matrix, visibility and
// inherited material, the triangles of a definition's faces by material name, and the
// placed corners of a mesh compared with the placed corners of the faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "converter/conversion/context_base.h"
#include "converter/ms/mesh.h"
#include "host_fixture.h"

namespace meshoracle {

using namespace convtest;

// A context that knows no instance paths unless a test gives some.
class TestOwner : public msContextBase {
public:
    std::vector<std::string> getInstancePaths(SUComponentDefinitionRef) override {
        std::lock_guard lock(mutex);
        ++calls;
        return paths;
    }
    std::mutex mutex;
    std::vector<std::string> paths;
    int calls = 0;
};

struct OraclePath {
    std::string text;
    Mat world;
    bool visible = true;
    Material* inherited = nullptr;
};

inline bool LayerVisible(const Model& m, const DrawingElement* e, bool atRoot) {
    if (!e->layer) return true;
    if (!atRoot && e->layer == m.layers[0]) return true;
    return e->layer->visible;
}

// Every way of reaching every placed instance, group and image.
inline void WalkPaths(const Model& m, const Entities* ents, const std::string& prefix, const Mat& parent, bool visible,
                      Material* material, std::map<const Instance*, std::vector<OraclePath>>& out) {
    const bool atRoot = ents->owner == nullptr;
    for (const auto* list : {&ents->instances, &ents->groups, &ents->images})
        for (const Instance* inst : *list) {
            OraclePath p;
            p.text = prefix + "/" + std::to_string(inst->id);
            p.world = Mul(inst->transform.m, parent);
            p.visible = visible && !inst->hidden && LayerVisible(m, inst, atRoot);
            p.inherited = inst->material ? inst->material : material;
            out[inst].push_back(p);
            if (inst->definition && inst->definition->entities)
                WalkPaths(m, inst->definition->entities, p.text, p.world, p.visible, p.inherited, out);
        }
}

inline std::map<const Instance*, std::vector<OraclePath>> AllPaths(const Model& m) {
    std::map<const Instance*, std::vector<OraclePath>> out;
    WalkPaths(m, m.root, "/0", kIdentity, true, nullptr, out);
    return out;
}

inline size_t Triangles(const Face* f) {
    size_t corners = f->outer.size();
    for (const auto& h : f->holes) corners += h.size();
    return corners + 2 * f->holes.size() - 2;
}

// Visible faces of the definition: triangles by the material they show.
inline std::map<std::string, size_t> ExpectedTriangles(const Model& m, const Definition* d, const Material* inherited) {
    std::map<std::string, size_t> out;
    for (const Face* f : d->entities->faces) {
        if (f->hidden || !LayerVisible(m, f, false)) continue;
        const Material* shown = f->front ? f->front : f->back ? f->back : inherited;
        out[shown ? shown->name : "No Material"] += Triangles(f);
    }
    return out;
}

inline std::array<double, 3> Apply(const Mat& w, double x, double y, double z) {
    return {x * w[0] + y * w[4] + z * w[8] + w[12], x * w[1] + y * w[5] + z * w[9] + w[13],
            x * w[2] + y * w[6] + z * w[10] + w[14]};
}

// Every corner of the definition's visible faces placed by the world matrix, and every
// point of the mesh placed by the local matrix, must each find a partner in the other set.
inline ::testing::AssertionResult SamePlacedGeometry(const Model& m, const Definition* d, const Mat& world,
                                                     const ms::Mesh& mesh, const mu::Matrix4x4& local, double tol) {
    std::vector<std::array<double, 3>> expected, actual;
    for (const Face* f : d->entities->faces) {
        if (f->hidden || !LayerVisible(m, f, false)) continue;
        for (const Vec3& v : f->outer) expected.push_back(Apply(world, v.x, v.y, v.z));
        for (const auto& h : f->holes)
            for (const Vec3& v : h) expected.push_back(Apply(world, v.x, v.y, v.z));
    }
    Mat l;
    for (size_t i = 0; i < 16; ++i) l[i] = local[i];
    for (const mu::float3& p : mesh.points) actual.push_back(Apply(l, p.x, p.y, p.z));
    auto near = [&](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        for (int k = 0; k < 3; ++k)
            if (std::fabs(a[size_t(k)] - b[size_t(k)]) > tol * (1 + std::fabs(b[size_t(k)]))) return false;
        return true;
    };
    auto covered = [&](const std::vector<std::array<double, 3>>& from, const std::vector<std::array<double, 3>>& in,
                       const char* what) -> ::testing::AssertionResult {
        for (const auto& p : from)
            if (std::none_of(in.begin(), in.end(), [&](const auto& q) { return near(p, q); }))
                return ::testing::AssertionFailure() << what << " (" << p[0] << ", " << p[1] << ", " << p[2] << ") has no partner";
        return ::testing::AssertionSuccess();
    };
    if (auto r = covered(expected, actual, "face corner"); !r) return r;
    return covered(actual, expected, "mesh point");
}

inline ::testing::AssertionResult NearMatrix(const mu::Matrix4x4& actual, const Mat& expected, double tol) {
    for (size_t i = 0; i < 16; ++i)
        if (std::fabs(double(actual[i]) - expected[i]) > tol * (1 + std::fabs(expected[i])))
            return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " != " << expected[i];
    return ::testing::AssertionSuccess();
}

}  // namespace meshoracle
