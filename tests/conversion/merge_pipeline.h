#pragma once
// A small stand-in for the conversion that fills a merged entity manager from a host
// model: every definition's faces as a hidden shared mesh, the root's loose faces as "/0",
// and every visible instance path as a transform placing its definition's mesh, with merge
// keys named after their definition and inherited material. The tests that use it check
// what the manager sends against triangles worked out from the model on their own.
#include <string>
#include <thread>
#include <vector>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/global_merge_mapping.h"
#include "converter/conversion/model_queries.h"
#include "converter/ms/my_entity_manager.h"
#include "orvex_host/model.h"

namespace mergepipe {

using orvex_host::Definition;
using orvex_host::Face;
using orvex_host::Model;

// Faces fanned from their first corner; points one per corner, normals up, texture
// coordinates from x and y.
inline std::shared_ptr<ms::Mesh> FacesMesh(const std::vector<Face*>& faces, const std::string& path) {
    auto mesh = ms::Mesh::create();
    mesh->setIdentity();
    mesh->path = path;
    std::vector<mu::float3> pts, normals;
    std::vector<mu::float2> uv;
    std::vector<int32_t> counts, indices, ids;
    for (const Face* f : faces) {
        const int32_t base = int32_t(pts.size());
        for (const auto& v : f->outer) {
            pts.push_back({float(v.x), float(v.y), float(v.z)});
            normals.push_back({0, 0, 1});
            uv.push_back({float(v.x), float(v.y)});
        }
        for (size_t k = 1; k + 1 < f->outer.size(); ++k) {
            counts.push_back(3);
            indices.insert(indices.end(), {base, base + int32_t(k), base + int32_t(k) + 1});
            ids.push_back(1);
        }
    }
    mesh->points.assign(pts.data(), pts.size());
    mesh->normals.assign(normals.data(), normals.size());
    mesh->m_uv[0].assign(uv.data(), uv.size());
    mesh->counts.assign(counts.data(), counts.size());
    mesh->indices.assign(indices.data(), indices.size());
    mesh->material_ids.assign(ids.data(), ids.size());
    return mesh;
}

inline std::string MeshPath(const Definition* d) { return "/[Mesh]" + std::to_string(d->id); }

struct Registration {
    std::shared_ptr<ms::Entity> entity;
    bool shared_geometry = true;
};
struct MergeKeyInfo {
    std::string key, geometry_name;
    mu::Matrix4x4 matrix;
};
// What one conversion of the model registers.
struct Conversion {
    MergeMapping mapping;
    std::vector<Registration> entities;
    std::vector<MergeKeyInfo> keys;
};

inline Conversion Convert(Model& model) {
    Conversion out;
    const SUModelRef m{&model};
    SetCurrentModel(m);
    out.mapping = BuildGlobalMergeMapping(m, [](std::string) {});

    std::vector<Definition*> defs = model.components;
    defs.insert(defs.end(), model.groups.begin(), model.groups.end());
    for (Definition* d : defs) {
        if (d->entities->faces.empty()) continue;
        auto mesh = FacesMesh(d->entities->faces, MeshPath(d));
        mesh->visibility &= ~7u;
        mesh->id = d->id;
        out.entities.push_back({mesh, true});
    }
    out.entities.push_back({FacesMesh(model.root->faces, "/0"), true});

    for (Definition* d : defs) {
        for (SUComponentInstanceRef inst : GetDefinitionInstances(SUComponentDefinitionRef{d})) {
            for (const InstancePathInfo& info : CollectInstancePaths(m, SUComponentInstanceToEntity(inst), false)) {
                if (!info.visible) continue;
                auto t = CreateInstanceTransform(info, false);
                auto it = out.mapping.find(t->path);
                if (!d->entities->faces.empty()) t->reference = MeshPath(d);
                if (!d->entities->faces.empty() && it == out.mapping.end() &&
                    !IsDecomposableTransform(t->local_matrix, EntityMerge::kOrthogonalTolerance)) {
                    // As the mesh cache does for a sheared placement: a variant with the
                    // 3x3 part baked in, placed by the translation alone.
                    mu::Matrix4x4 bake = t->local_matrix;
                    bake[12] = bake[13] = bake[14] = 0;
                    auto variant = FacesMesh(d->entities->faces, MeshPath(d) + "[unique]" + std::to_string(out.entities.size()) + "____");
                    ms::TransformMeshGeometry(variant, bake);
                    variant->visibility &= ~7u;
                    out.entities.push_back({variant, true});
                    mu::Matrix4x4 place;
                    for (int c = 12; c < 15; ++c) place[size_t(c)] = t->local_matrix[size_t(c)];
                    t->local_matrix = place;
                    t->setLocalMatrix(place);
                    t->reference = variant->path;
                }
                out.entities.push_back({t, true});
                if (it != out.mapping.end() && it->second == t->path) {
                    const int64_t pid = SUIsValid(info.material) ? EntityPersistentId(SUMaterialToEntity(info.material)) : 0;
                    out.keys.push_back({t->path, "/[D]" + std::to_string(d->id) + "[M]" + std::to_string(pid) + "____", t->global_matrix});
                }
            }
        }
    }
    SetCurrentModel(SUModelRef SU_INVALID);
    return out;
}

// Registers a conversion with the manager as the live update does after a start, the
// entities spread over `threads` threads (the mesh builds register from several).
inline void Fill(ms::MyEntityManager& mgr, const Conversion& c, int threads = 1) {
    mgr.SetPresetMapping(c.mapping);
    mgr.RebuildMergeMapping();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (size_t i = size_t(t); i < c.entities.size(); i += size_t(threads))
                mgr.addEntity(c.entities[i].entity, false, c.entities[i].shared_geometry);
            for (size_t i = size_t(t); i < c.keys.size(); i += size_t(threads))
                mgr.SetMergedNodeInfo(c.keys[i].key, c.keys[i].geometry_name, c.keys[i].matrix);
        });
    for (auto& th : pool) th.join();
}

inline void Convert(Model& model, ms::MyEntityManager& mgr) { Fill(mgr, Convert(model)); }

}  // namespace mergepipe
