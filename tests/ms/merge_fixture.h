/*
 * Builds tiny meshes and placements in memory, feeds them to an entity manager and gathers what it
 * would send into plain lists that can be searched by path. The mapping goes in first, entities
 * are added next, and a collection then runs the merge step before it reads the dirty and deleted
 * lists. Collecting does not clear the dirty flags, so a second collection without clearDirtyFlags
 * acts like a retry after a failed send.
 */
#pragma once
// Small meshes, placements and a send round for the merged entity manager's tests.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "converter/ms/my_entity_manager.h"

namespace mergetest {

inline mu::Matrix4x4 Translation(float x, float y, float z) {
    mu::Matrix4x4 m;
    // The offset sits in elements 12 to 14 because points multiply as row vectors: Translation(10,
    // 0, 0) takes (1, 2, 3) to (11, 2, 3).
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// One triangle at (x, 0, 0) with per-point normals and texture coordinates and one
// material id, laid out as the face walk lays out its meshes.
inline std::shared_ptr<ms::Mesh> Triangle(const std::string& path, float x = 0, bool visible = true) {
    auto m = ms::Mesh::create();
    m->setIdentity();
    m->path = path;
    const mu::float3 p[3] = {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}};
    m->points.assign(p, 3);
    const mu::float3 n[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    m->normals.assign(n, 3);
    const mu::float2 uv[3] = {{0, 0}, {1, 0}, {0, 1}};
    m->m_uv[0].assign(uv, 3);
    const std::int32_t counts[1] = {3}, indices[3] = {0, 1, 2}, ids[1] = {1};
    m->counts.assign(counts, 1);
    m->indices.assign(indices, 3);
    m->material_ids.assign(ids, 1);
    // Clears this one bit and keeps the other visibility bits.
    if (!visible) m->visibility &= ~ms::MyEntityManager::kVisibleBit;
    return m;
}

inline std::shared_ptr<ms::Transform> Placed(const std::string& path, const std::string& reference, const mu::Matrix4x4& m,
                                             bool visible = true) {
    auto t = ms::Transform::create();
    t->setIdentity();
    t->path = path;
    t->reference = reference;
    t->local_matrix = m;
    // Both matrices get m, so m must already include the parents' placement: a child 5 along x
    // under a parent at 100 is passed the product of the two.
    t->global_matrix = m;
    t->setLocalMatrix(m);
    if (!visible) t->visibility &= ~ms::MyEntityManager::kVisibleBit;
    return t;
}

struct Sent {
    std::vector<std::shared_ptr<ms::Transform>> transforms;
    std::vector<std::shared_ptr<ms::Entity>> geometries;
    std::vector<ms::NamedId> deleted;

    std::vector<std::string> transformPaths() const {
        std::vector<std::string> out;
        for (const auto& t : transforms) out.push_back(t->path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> geometryPaths() const {
        std::vector<std::string> out;
        for (const auto& g : geometries) out.push_back(g->path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> deletedNames() const {
        std::vector<std::string> out;
        // Names are sorted but not made unique, so an entry listed twice shows up twice.
        for (const auto& d : deleted) out.push_back(d.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::shared_ptr<ms::Transform> transform(const std::string& path) const {
        for (const auto& t : transforms)
            if (t->path == path) return t;
        return nullptr;
    }
    // Null means either that no geometry has this path or that the first one with it is not a
    // mesh.
    std::shared_ptr<ms::Mesh> mesh(const std::string& path) const {
        for (const auto& g : geometries)
            if (g->path == path) return std::dynamic_pointer_cast<ms::Mesh>(g);
        return nullptr;
    }
};

// What a send collects, in the order the live update and the export collect it.
inline Sent Collect(ms::MyEntityManager& m) {
    Sent s;
    m.updateMerges();
    s.transforms = m.getDirtyTransforms();
    s.geometries = m.getDirtyGeometries();
    s.deleted = m.getDeleted();
    return s;
}

inline void UseMapping(ms::MyEntityManager& m, MergeMapping mapping) {
    m.SetPresetMapping(std::move(mapping));
    m.RebuildMergeMapping();
}

}  // namespace mergetest
