#pragma once
// What a model holds, counted through the host's C API alone: the oracle that tests and
// benchmarks compare an export or a renderer's copy with. Hidden elements and elements on
// hidden layers count as absent, as they are for a user looking at the model.
#include <cstddef>
#include <map>
#include <vector>

#include "orvex_host/su_api.h"

namespace hostcount {

struct Counts {
    size_t triangles = 0;  // placed triangles: each face's triangles once per path that reaches it
    size_t paths = 0;      // instance paths: each visible instance or group once per path
};

namespace detail {

inline bool Shown(SUDrawingElementRef e) {
    bool hidden = false;
    SUDrawingElementGetHidden(e, &hidden);
    if (hidden) return false;
    SULayerRef layer = SU_INVALID;
    if (SUDrawingElementGetLayer(e, &layer) == SU_ERROR_NONE && layer.ptr) {
        bool visible = true;
        SULayerGetVisibility(layer, &visible);
        return visible;
    }
    return true;
}

template <class Ref, class Get>
std::vector<Ref> All(SUEntitiesRef entities, size_t n, Get get) {
    std::vector<Ref> out(n);
    if (n) get(entities, n, out.data(), &n);
    out.resize(n);
    return out;
}

// Memoized per entities collection: a definition placed a thousand times is counted once.
inline Counts Walk(SUEntitiesRef entities, std::map<void*, Counts>& seen) {
    auto it = seen.find(entities.ptr);
    if (it != seen.end()) return it->second;
    Counts c;
    size_t n = 0;
    SUEntitiesGetNumFaces(entities, &n);
    for (SUFaceRef f : All<SUFaceRef>(entities, n, SUEntitiesGetFaces)) {
        if (!Shown(SUFaceToDrawingElement(f))) continue;
        SUMeshHelperRef mesh = SU_INVALID;
        if (SUMeshHelperCreate(&mesh, f) != SU_ERROR_NONE) continue;
        size_t t = 0;
        SUMeshHelperGetNumTriangles(mesh, &t);
        c.triangles += t;
        SUMeshHelperRelease(&mesh);
    }
    SUEntitiesGetNumInstances(entities, &n);
    for (SUComponentInstanceRef i : All<SUComponentInstanceRef>(entities, n, SUEntitiesGetInstances)) {
        if (!Shown(SUComponentInstanceToDrawingElement(i))) continue;
        SUComponentDefinitionRef def = SU_INVALID;
        SUEntitiesRef inner = SU_INVALID;
        SUComponentInstanceGetDefinition(i, &def);
        SUComponentDefinitionGetEntities(def, &inner);
        const Counts sub = Walk(inner, seen);
        c.triangles += sub.triangles;
        c.paths += 1 + sub.paths;
    }
    SUEntitiesGetNumGroups(entities, &n);
    for (SUGroupRef g : All<SUGroupRef>(entities, n, SUEntitiesGetGroups)) {
        if (!Shown(SUGroupToDrawingElement(g))) continue;
        SUEntitiesRef inner = SU_INVALID;
        SUGroupGetEntities(g, &inner);
        const Counts sub = Walk(inner, seen);
        c.triangles += sub.triangles;
        c.paths += 1 + sub.paths;
    }
    seen[entities.ptr] = c;
    return c;
}

}  // namespace detail

inline Counts CountModel(SUModelRef model) {
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(model, &root);
    std::map<void*, Counts> seen;
    return detail::Walk(root, seen);
}

}  // namespace hostcount
