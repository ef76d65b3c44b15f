// Operations on a whole scene: copying, importing into the renderer's convention, linking
// the hierarchy, looking entities up by path, stripping against a base and flattening the
// paths. The loops over entities run on the task-parallel runtime; each task writes only
// its own list slots or its own entity, and the caller waits.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "converter/ms/animation.h"
#include "converter/ms/animation_clip.h"
#include "converter/ms/entity_converter.h"
#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/scene.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"

namespace ms {

namespace {

// Chunks of consecutive indices; a single chunk runs on the calling thread.
template <class Fn>
void forEachChunk(std::size_t n, std::size_t chunk, Fn&& fn) {
    const std::size_t chunks = (n + chunk - 1) / chunk;
    auto run = [&](std::size_t c) {
        const std::size_t end = std::min(n, (c + 1) * chunk);
        for (std::size_t i = c * chunk; i < end; ++i) fn(i);
    };
    if (chunks <= 1) {
        if (chunks == 1) run(0);
        return;
    }
    mu::ParallelFor(chunks, run);
}

// One call per element, grouped into tasks by the runtime; one element runs here.
template <class T, class Fn>
void forEachElement(const std::vector<T>& list, Fn&& fn) {
    if (list.size() == 1) {
        fn(list[0]);
        return;
    }
    mu::ParallelFor(list.size(), [&](std::size_t i) { fn(list[i]); });
}

void importEntities(const std::vector<std::shared_ptr<Transform>>& list, const SceneImportSettings& settings,
                    const std::vector<EntityConverterPtr>& converters, bool meshes) {
    // A snapshot: the tasks never see the list itself change.
    const std::vector<std::shared_ptr<Transform>> snapshot = list;
    forEachElement(snapshot, [&](const std::shared_ptr<Transform>& e) {
        if (e && (meshes || e->getType() != Entity::Type::Mesh)) Scene::importEntity(*e, settings, converters);
    });
}

// Elements read from a mu::MemoryStream view its buffer. A clone shares them, so a
// detached clone would still depend on the stream: they are given storage of their own in
// place (their content does not change, so the source sees no difference).
void ownSharedArrays(const Scene& s) {
    for (const auto& a : s.assets) {
        if (auto* f = dynamic_cast<FileAsset*>(a.get())) f->data.makeUnique();
        if (auto* t = dynamic_cast<Texture*>(a.get())) t->data.makeUnique();
        if (auto* au = dynamic_cast<Audio*>(a.get())) au->data.makeUnique();
        if (auto* m = dynamic_cast<Material*>(a.get()))
            for (auto& p : m->params) p.data.makeUnique();
        if (auto* clip = dynamic_cast<AnimationClip*>(a.get()))
            for (const auto& anim : clip->animations)
                if (anim)
                    for (const auto& c : anim->curves)
                        if (c) c->data.makeUnique();
    }
    for (const auto& c : s.constraints)
        if (auto* p = dynamic_cast<ParentConstraint*>(c.get())) p->source_offsets.makeUnique();
    for (const auto& i : s.instance_infos)
        if (i) i->matrices.makeUnique();
    for (const auto& p : s.property_infos)
        if (p) p->data.makeUnique();
    for (const auto& e : s.solo_entities)
        if (e) e->detach();
}

// local x (parent's global), the parent's global by the same rule from the locals; the
// chain is walked from its top so each product is formed exactly as that rule forms it.
mu::Matrix4x4 globalOf(const Transform* e) {
    std::vector<const Transform*> chain;
    for (const Transform* p = e; p; p = p->parent) chain.push_back(p);
    mu::Matrix4x4 g = chain.back()->local_matrix;
    for (std::size_t k = chain.size() - 1; k-- > 0;) g = mu::MultiplyMatrices(chain[k]->local_matrix, g);
    return g;
}

}  // namespace

void Scene::clone(std::shared_ptr<Scene>& out, bool detach) const {
    // Filled fully before it is handed out; a throw sends it back to the pool.
    if (detach) ownSharedArrays(*this);
    std::shared_ptr<Scene> copy = create();
    copy->flags = flags;
    copy->settings = settings;
    copy->assets = assets;
    copy->entities = entities;
    copy->constraints = constraints;
    copy->instance_infos = instance_infos;
    copy->property_infos = property_infos;
    copy->solo_entities = solo_entities;
    auto& dst = copy->entities;
    forEachChunk(entities.size(), 10, [&](std::size_t i) {
        if (entities[i]) dst[i] = std::static_pointer_cast<Transform>(entities[i]->clone(detach));
    });
    out = std::move(copy);
}

void Scene::detachInPlace() {
    ownSharedArrays(*this);
    std::unordered_set<const Transform*> seen;
    for (const auto& e : solo_entities)
        if (e) seen.insert(e.get());
    std::vector<std::size_t> repeated;
    for (std::size_t i = 0; i < entities.size(); ++i)
        if (entities[i] && !seen.insert(entities[i].get()).second) repeated.push_back(i);
    for (std::size_t i : repeated) entities[i] = std::static_pointer_cast<Transform>(entities[i]->clone(true));
    forEachChunk(entities.size(), 10, [&](std::size_t i) {
        if (entities[i]) entities[i]->detach();
    });
}

void Scene::importEntity(Transform& e, const SceneImportSettings& settings, const std::vector<EntityConverterPtr>& converters) {
    if (e.getType() == Entity::Type::Mesh) {
        auto& mesh = static_cast<Mesh&>(e);
        mesh.refine_settings.flags.limit_split_vertices = true;
        mesh.refine_settings.split_vertex_limit = settings.split_vertex_limit;
        mesh.refine_settings.max_bone_influence = settings.max_bone_influence;
        mesh.refine();
    }
    for (const auto& c : converters) c->convert(e);
    e.updateBounds();
}

void Scene::import(const SceneImportSettings& importSettings) {
    beginImport(importSettings, true);
    endImport();
}

std::vector<EntityConverterPtr> Scene::beginImport(const SceneImportSettings& importSettings, bool meshes) {
    auto converters = GetEntityConverters(std::int32_t(settings.handedness), settings.scale_factor, importSettings.zup_correction);
    try {
        importEntities(entities, importSettings, converters, meshes);
        importEntities(solo_entities, importSettings, converters, true);
        for (const auto& asset : assets) {
            if (!asset) continue;
            std::replace(asset->name.begin(), asset->name.end(), '\\', '_');
            std::replace(asset->name.begin(), asset->name.end(), '/', '_');
            if (asset->getAssetType() != Asset::Type::Animation) continue;
            auto& clip = static_cast<AnimationClip&>(*asset);
            forEachElement(clip.animations, [&](const std::shared_ptr<Animation>& a) { ImportAnimation(converters, a); });
        }
    } catch (...) {
        entities.clear();
        solo_entities.clear();
        throw;
    }
    return converters;
}

void Scene::endImport() { settings = SceneSettings{}; }

void Scene::buildHierarchy() {
    std::vector<Transform*> sorted;
    sorted.reserve(entities.size());
    for (const auto& e : entities)
        if (e) sorted.push_back(e.get());
    std::sort(sorted.begin(), sorted.end(), [](const Transform* a, const Transform* b) { return a->path < b->path; });

    forEachChunk(entities.size(), 32, [&](std::size_t i) {
        Transform* e = entities[i].get();
        if (!e) return;
        // Only a non-empty parent path names a parent: an empty one would match an entity
        // with an empty path, which would then be its own parent.
        const std::string parentPath = e->getParentPath();
        e->parent = nullptr;
        if (!parentPath.empty()) {
            auto it = std::lower_bound(sorted.begin(), sorted.end(), parentPath,
                                       [](const Transform* t, const std::string& p) { return t->path < p; });
            if (it != sorted.end() && (*it)->path == parentPath) e->parent = *it;
        }
        e->local_matrix = e->toMatrix();
    });
    // Each global matrix is computed up the chain from the locals, never read from a parent
    // that another task may be writing. A parent's path is always shorter, so the chain ends.
    forEachChunk(entities.size(), 32, [&](std::size_t i) {
        Transform* e = entities[i].get();
        if (!e) return;
        e->global_matrix = globalOf(e);
    });
}

std::shared_ptr<Transform> Scene::findEntity(const std::string& path) const {
    for (const auto& e : entities)
        if (e && e->path == path) return e;
    return nullptr;
}

void Scene::diff(const Scene& base) {
    if (entities.size() != base.entities.size()) return;
    forEachChunk(entities.size(), 10, [&](std::size_t i) {
        const auto& e = entities[i];
        const auto& b = base.entities[i];
        if (e && b && e->id == b->id) e->strip(*b);
    });
}

void Scene::makePathsUnique() {
    std::map<std::string, std::shared_ptr<Transform>> byName;
    for (const auto& e : entities) {
        if (!e || e->getType() == Entity::Type::Transform) continue;
        const std::string name = e->getName();
        std::string taken = name;
        char counter[20];
        for (unsigned n = 0; byName.count(taken); ++n) {
            std::snprintf(counter, sizeof counter, "%x", n);
            taken = name + counter;
        }
        byName.emplace(std::move(taken), e);
    }
    entities.clear();
    for (auto& [name, e] : byName) {
        e->path = "/" + name;
        entities.push_back(e);
    }
}

}  // namespace ms
