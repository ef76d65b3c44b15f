#include "converter/conversion/global_merge_mapping.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <unordered_set>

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
    stats.instances = GetDefinitionInstances(definition);
    const std::vector<SUComponentInstanceRef>& instances = stats.instances;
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

    // The working map of links from each merged path to its parent, followed to the end of
    // each chain, comes down to this: a merged path maps to its nearest ancestor path that
    // is not itself merged, and that ancestor maps to itself. Every ancestor of a visible
    // path is visible, so an ancestor path is merged exactly when the instance it ends at
    // belongs to a merged definition; the keys are found from the paths' own instances,
    // in parallel, and the partial mappings are spliced together without copying.
    std::unordered_set<const void*> merged_instances;
    std::vector<std::pair<const InstancePathInfo*, const std::string*>> merged_paths;
    for (size_t i = 0; i < merged; ++i) {
        const DefinitionMergeStats& s = *sorted[i];
        for (SUComponentInstanceRef inst : s.instances) merged_instances.insert(inst.ptr);
        for (size_t k = 0; k < s.paths.size(); ++k)
            if (s.paths[k].visible) merged_paths.emplace_back(&s.paths[k], &s.path_texts[k]);
    }
    constexpr size_t kChunk = 2048;
    std::vector<MergeMapping> parts((merged_paths.size() + kChunk - 1) / kChunk);
    mu::ParallelFor(parts.size(), [&](size_t chunk) {
        MergeMapping& part = parts[chunk];
        const size_t end = std::min(merged_paths.size(), (chunk + 1) * kChunk);
        part.reserve(end - chunk * kChunk + 16);
        std::string last_key;
        for (size_t i = chunk * kChunk; i < end; ++i) {
            const std::vector<SUEntityRef>& path = merged_paths[i].first->path;
            const std::string& text = *merged_paths[i].second;
            // Elements kept in the key: up to and including the nearest unmerged ancestor.
            size_t keep = 0;
            for (size_t k = path.size() - 1; k-- > 0;)
                if (!merged_instances.count(path[k].ptr)) {
                    keep = k + 1;
                    break;
                }
            size_t cut = 2;  // "/0"
            for (size_t n = 0; n < keep; ++n) cut = text.find('/', cut + 1);
            std::string key = text.substr(0, cut);
            part.try_emplace(text, key);
            if (key != last_key) {
                part.try_emplace(key, key);
                last_key = std::move(key);
            }
        }
    });
    MergeMapping mapping;
    size_t entries = 0;
    for (const MergeMapping& part : parts) entries += part.size();
    mapping.reserve(entries);
    for (MergeMapping& part : parts) mapping.merge(part);

    // The statistics hold every path; they go in parallel too.
    mu::ParallelFor(stats.size(), [&](size_t i) {
        std::vector<InstancePathInfo>().swap(stats[i].paths);
        std::vector<std::string>().swap(stats[i].path_texts);
    });
    mu::ParallelFor(parts.size(), [&](size_t i) { MergeMapping().swap(parts[i]); });
    return mapping;
}
