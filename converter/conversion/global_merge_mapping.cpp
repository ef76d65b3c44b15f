#include "converter/conversion/global_merge_mapping.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"

namespace {

size_t CountFaces(SUEntitiesRef entities) {
    size_t n = 0;
    SUEntitiesGetNumFaces(entities, &n);
    return n;
}

std::string ParentText(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void CollectDefinitionMergeStats(SUModelRef model, SUComponentDefinitionRef definition, DefinitionMergeStats& stats) {
    stats.id = EntityId(SUComponentDefinitionToEntity(definition));
    if (IsLightDefinition(definition) || IsAssetProxyDefinition(definition)) {
        stats.skipped = true;
        return;
    }
    size_t used = 0;
    SUComponentDefinitionGetNumUsedInstances(definition, &used);
    stats.used_instances = used;

    // Each instance's paths land in a slot of their own and are joined in instance order,
    // so the path list does not depend on which worker finished first.
    const std::vector<SUComponentInstanceRef> instances = GetDefinitionInstances(definition);
    struct Slot {
        int32_t owner_id = 0;
        std::vector<InstancePathInfo> paths;
        std::vector<std::string> texts;
    };
    std::vector<Slot> slots(instances.size());
    mu::ParallelFor(instances.size(), [&](size_t i) {
        const SUEntityRef entity = SUComponentInstanceToEntity(instances[i]);
        SUEntitiesRef parent = SU_INVALID;
        SUEntityGetParentEntities(entity, &parent);
        const SUEntitiesParent owner = FindEntitiesOwner(parent);
        Slot& slot = slots[i];
        slot.owner_id = SUIsValid(owner.definition) ? EntityId(SUComponentDefinitionToEntity(owner.definition)) : 0;
        slot.paths = CollectInstancePaths(model, entity, false);
        slot.texts.reserve(slot.paths.size());
        for (const InstancePathInfo& p : slot.paths) slot.texts.push_back(EntityPathText(p.path, false));
    });

    stats.paths.reserve(used);
    stats.path_texts.reserve(used);
    for (Slot& slot : slots) {
        ++stats.parent_counts[slot.owner_id];
        std::move(slot.paths.begin(), slot.paths.end(), std::back_inserter(stats.paths));
        std::move(slot.texts.begin(), slot.texts.end(), std::back_inserter(stats.path_texts));
    }

    SUComponentType type = SUComponentType_Normal;
    SUComponentDefinitionGetType(definition, &type);
    if (int(type) > 1) {
        stats.has_geometry = true;
        stats.faces = 0;
    } else {
        SUEntitiesRef entities = SU_INVALID;
        SUComponentDefinitionGetEntities(definition, &entities);
        stats.faces = CountFaces(entities);
        stats.has_geometry = stats.faces > 0;
    }
}

bool CompareDefinitionsForMerge(const DefinitionMergeStats& a, const DefinitionMergeStats& b) {
    if (a.used_instances != b.used_instances) return a.used_instances > b.used_instances;
    if (a.faces != b.faces) return a.faces > b.faces;
    // Not left to the sort: the same model must give the same mapping on every run.
    return a.id < b.id;
}

void MapPathsToParents(const DefinitionMergeStats& stats, std::unordered_map<std::string, std::string>& links) {
    for (size_t i = 0; i < stats.paths.size(); ++i) {
        if (!stats.paths[i].visible) continue;
        const std::string& p = stats.path_texts[i];
        std::string q = ParentText(p);
        links.try_emplace(q);
        links[p] = std::move(q);
    }
}

size_t SelectMergedDefinitions(const std::vector<const DefinitionMergeStats*>& sorted, uint64_t total_paths,
                               uint64_t total_faces, const MergeLogFunction& post) {
    // Faces per definition id, grown as merged children add theirs to their parents.
    std::unordered_map<int32_t, uint64_t> faces;
    for (const DefinitionMergeStats* s : sorted)
        if (!s->skipped) faces[s->id] = s->faces;

    uint64_t remaining = total_paths;
    uint64_t faces_total = total_faces;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const DefinitionMergeStats& s = *sorted[i];
        if (s.skipped) continue;
        if (s.has_geometry) {
            if (remaining < kMergePathsLimit) {
                post("Reach paths limit(" + std::to_string(kMergePathsLimit) + "). " + std::to_string(sorted.size() - i) +
                     " definitions won't be merged");
                return i;
            }
            remaining -= std::min<uint64_t>(remaining, s.paths.size());
        }
        // Merging copies the definition's faces into every parent that places it.
        const uint64_t own = faces[s.id];
        uint64_t added = 0;
        for (const auto& [parent, count] : s.parent_counts) {
            faces[parent] += count * own;
            added += (count - 1) * own;
        }
        faces_total += added;
        if (faces_total > kMergeFacesLimit) {
            post("Reach faces limit(" + std::to_string(kMergeFacesLimit) + "). " + std::to_string(sorted.size() - i) +
                 " definitions won't be merged");
            return i;
        }
    }
    return sorted.size();
}

MergeMapping BuildGlobalMergeMapping(SUModelRef model) { return BuildGlobalMergeMapping(model, PostLogToRuby); }

MergeMapping BuildGlobalMergeMapping(SUModelRef model, const MergeLogFunction& post) {
    const std::vector<SUComponentDefinitionRef> definitions = GetAllDefinitions(model);
    std::vector<DefinitionMergeStats> stats(definitions.size());
    std::atomic<uint64_t> total_paths{0}, total_faces{0};
    mu::ParallelFor(definitions.size(), [&](size_t i) {
        CollectDefinitionMergeStats(model, definitions[i], stats[i]);
        if (!stats[i].skipped && stats[i].has_geometry) {
            total_paths.fetch_add(stats[i].paths.size());
            total_faces.fetch_add(stats[i].faces);
        }
    });

    if (total_paths <= kMergePathsLimit) return {};
    post("Model with " + std::to_string(total_paths.load()) + " paths will be merged except those with to many faces.(Limit paths num is " +
         std::to_string(kMergePathsLimit) + ")");

    std::vector<size_t> order(definitions.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return CompareDefinitionsForMerge(stats[a], stats[b]); });

    std::vector<const DefinitionMergeStats*> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(&stats[i]);
    const size_t merged = SelectMergedDefinitions(sorted, total_paths, total_faces, post);

    size_t path_count = 0;
    for (size_t i = 0; i < merged; ++i) path_count += sorted[i]->paths.size();
    std::unordered_map<std::string, std::string> links;
    links.reserve(2 * path_count);
    for (size_t i = 0; i < merged; ++i) MapPathsToParents(*sorted[i], links);

    // Every entry maps to the end of its chain of links: the nearest ancestor that is not
    // itself a merged path (entries without a link are merge keys and map to themselves).
    MergeMapping mapping;
    mapping.reserve(links.size());
    for (const auto& [path, link] : links) {
        const std::string* key = &path;
        const std::string* next = &link;
        while (!next->empty()) {
            auto it = links.find(*next);  // every parent was entered
            key = &it->first;
            next = &it->second;
        }
        mapping.emplace(path, *key);
    }
    return mapping;
}
