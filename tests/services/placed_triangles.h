#pragma once
// Placed triangles as the renderer's side sees them, to hold against the model counted
// through the host's C API (tests/host/host_model_counts.h): per part of a package read
// back by the plug-in library's own reader, and in the sync-server stand-in's copy of the
// scene. Shared by the building's acceptance test and its benchmark.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex_host/su_api.h"
#include "orvex_plugin/package.h"
#include "standins/sync_server/renderer_scene.h"
#include "tests/host/host_model_counts.h"

namespace placedtri {

// Each material brings a one-triangle node of its own that no face of the model made.
inline bool IsSwatch(const std::string& path) { return path.rfind("/[tiny]", 0) == 0; }

// Every node once and every duplicate as its source node, swatches left out.
inline uint64_t PackageTriangles(const orvex_plugin::Package& package) {
    std::unordered_map<std::string, uint64_t> byPath;
    uint64_t total = 0;
    for (const orvex_plugin::Node& n : package.scene.nodes) {
        const uint64_t t = n.triangleCount();
        byPath.emplace(n.path, t);
        if (!IsSwatch(n.path)) total += t;
    }
    for (const orvex_plugin::Duplicate& d : package.scene.duplicates) {
        auto it = byPath.find(d.source);
        // A duplicate of a node the package lacks places nothing: the total then falls
        // short of the model's, which is the failure to see.
        if (it != byPath.end() && !IsSwatch(d.source)) total += it->second;
    }
    return total;
}

// Triangles per part folder of a package file: a single package is the one part "_0".
inline std::map<std::string, uint64_t> PartTriangles(const std::string& path) {
    std::map<std::string, uint64_t> parts;
    if (!orvex_plugin::IsContainer(path)) {
        parts["_0"] = PackageTriangles(orvex_plugin::ReadPackage(path));
        return parts;
    }
    // A part at a time: a large building's container is many times the memory of the model.
    orvex_plugin::ReadContainerParts(
        path, [&](orvex_plugin::ContainerPart& part) { parts[part.folder] += PackageTriangles(part.package); });
    return parts;
}

// What each part of a package made under `strategy` must hold, from the host's C API: one
// part for the root and one for every instance path (shown or hidden) cut to `strategy`
// levels; a part that the cut ends holds its whole subtree, one above it only its own
// faces. Lights, asset proxies and images are not looked at (the building has none).
inline std::map<std::string, uint64_t> ExpectedPartTriangles(SUModelRef model, int strategy) {
    std::map<std::string, uint64_t> parts;
    std::map<void*, hostcount::Counts> seen;
    auto visit = [&](auto&& self, SUEntitiesRef entities, const std::string& folder, int depth, bool shown) -> void {
        const uint64_t all = shown ? hostcount::detail::Walk(entities, seen).triangles : 0;
        if (depth == strategy) {
            parts[folder] += all;
            return;
        }
        uint64_t children = 0;
        auto child = [&](SUEntityRef entity, SUDrawingElementRef element, SUEntitiesRef inner) {
            int32_t id = 0;
            SUEntityGetID(entity, &id);
            const bool childShown = shown && hostcount::detail::Shown(element);
            if (childShown) children += hostcount::detail::Walk(inner, seen).triangles;
            self(self, inner, folder + "_" + std::to_string(id), depth + 1, childShown);
        };
        size_t n = 0;
        SUEntitiesGetNumInstances(entities, &n);
        for (SUComponentInstanceRef i :
             hostcount::detail::All<SUComponentInstanceRef>(entities, n, SUEntitiesGetInstances)) {
            SUComponentDefinitionRef def = SU_INVALID;
            SUEntitiesRef inner = SU_INVALID;
            SUComponentInstanceGetDefinition(i, &def);
            SUComponentDefinitionGetEntities(def, &inner);
            child(SUComponentInstanceToEntity(i), SUComponentInstanceToDrawingElement(i), inner);
        }
        SUEntitiesGetNumGroups(entities, &n);
        for (SUGroupRef g : hostcount::detail::All<SUGroupRef>(entities, n, SUEntitiesGetGroups)) {
            SUEntitiesRef inner = SU_INVALID;
            SUGroupGetEntities(g, &inner);
            child(SUGroupToEntity(g), SUGroupToDrawingElement(g), inner);
        }
        parts[folder] += all - children;
    };
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(model, &root);
    visit(visit, root, "_0", 0, true);
    return parts;
}

// The renderer's copy: each shown placement counts the mesh it places, and a mesh no
// placement names (the model's own faces, a merged mesh) counts where it is.
struct RendererCounts {
    uint64_t triangles = 0;
    uint64_t placements = 0;  // shown transforms that place a mesh
    uint64_t meshes = 0;      // meshes with geometry
};

inline RendererCounts CountRenderer(const syncserver::SceneSnapshot& scene) {
    RendererCounts c;
    auto shown = [](const syncserver::SceneEntity& e) { return !e.visibility || (*e.visibility & 4u); };
    std::map<std::string, bool> referenced;
    for (const auto& [path, t] : scene.entities) {
        if (t.type != ms::Entity::Type::Transform || !t.reference) continue;
        referenced[*t.reference] = true;
        if (!shown(t)) continue;
        auto mesh = scene.entities.find(*t.reference);
        if (mesh == scene.entities.end() || !mesh->second.geometry) continue;
        ++c.placements;
        c.triangles += mesh->second.geometry->triangleCount();
    }
    for (const auto& [path, e] : scene.entities) {
        if (e.type != ms::Entity::Type::Mesh || !e.geometry) continue;
        ++c.meshes;
        if (!referenced.count(path) && shown(e)) c.triangles += e.geometry->triangleCount();
    }
    return c;
}

}  // namespace placedtri
