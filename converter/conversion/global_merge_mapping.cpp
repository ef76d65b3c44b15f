#include "converter/conversion/global_merge_mapping.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unordered_map>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"

namespace {

// The definition's own faces; an image or other special definition has geometry of its own
// but no faces counted.
void CountDefinitionFaces(SUComponentDefinitionRef definition, DefinitionMergeStats& stats) {
    SUComponentType type = SUComponentType_Normal;
    SUComponentDefinitionGetType(definition, &type);
    if (int(type) > 1) {
        stats.has_geometry = true;
        stats.faces = 0;
        return;
    }
    SUEntitiesRef entities = SU_INVALID;
    SUComponentDefinitionGetEntities(definition, &entities);
    size_t n = 0;
    SUEntitiesGetNumFaces(entities, &n);
    stats.faces = n;
    stats.has_geometry = n > 0;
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
    stats.path_count = stats.paths.size();

    CountDefinitionFaces(definition, stats);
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
            remaining -= std::min<uint64_t>(remaining, s.path_count);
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

namespace {

// The merge decision over the statistics: which definitions (by index) are merged; none
// when the model has too few paths. Posts the texts.
std::vector<char> DecideMergedDefinitions(const std::vector<DefinitionMergeStats>& stats, const MergeLogFunction& post) {
    uint64_t total_paths = 0, total_faces = 0;
    for (const DefinitionMergeStats& s : stats)
        if (!s.skipped && s.has_geometry) {
            total_paths += s.path_count;
            total_faces += s.faces;
        }
    if (total_paths <= kMergePathsLimit) return {};
    post("Model with " + std::to_string(total_paths) + " paths will be merged except those with to many faces.(Limit paths num is " +
         std::to_string(kMergePathsLimit) + ")");

    std::vector<size_t> order(stats.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return CompareDefinitionsForMerge(stats[a], stats[b]); });
    std::vector<const DefinitionMergeStats*> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(&stats[i]);
    const size_t merged = SelectMergedDefinitions(sorted, total_paths, total_faces, post);
    // Lights and proxies in the merged front of the order are passed over, never merged.
    std::vector<char> flags(stats.size(), 0);
    for (size_t i = 0; i < merged; ++i) flags[order[i]] = !stats[order[i]].skipped;
    return flags;
}

// The mapping path by path, each instance's paths found by walking up the model from it:
// for models the definition-by-definition walk cannot take (a definition that contains
// itself, nesting deeper than the conversion goes, or a model other than the current one).
MergeMapping BuildMappingPathByPath(SUModelRef model, const MergeLogFunction& post) {
    const std::vector<SUComponentDefinitionRef> definitions = GetAllDefinitions(model);
    std::vector<DefinitionMergeStats> stats(definitions.size());
    mu::ParallelFor(definitions.size(), [&](size_t i) { CollectDefinitionMergeStats(model, definitions[i], stats[i]); });
    const std::vector<char> merged_flags = DecideMergedDefinitions(stats, post);
    if (merged_flags.empty()) return {};

    // The working map of links from each merged path to its parent, followed to the end of
    // each chain, comes down to this: a merged path maps to its nearest ancestor path that
    // is not itself merged, and that ancestor maps to itself. Every ancestor of a visible
    // path is visible, so an ancestor path is merged exactly when the instance it ends at
    // belongs to a merged definition; the keys are found from the paths' own instances,
    // in parallel, and the partial mappings are spliced together without copying.
    std::unordered_set<const void*> merged_instances;
    std::vector<std::pair<const InstancePathInfo*, const std::string*>> merged_paths;
    for (size_t i = 0; i < stats.size(); ++i) {
        if (!merged_flags[i]) continue;
        const DefinitionMergeStats& s = stats[i];
        for (SUComponentInstanceRef inst : s.instances) merged_instances.insert(inst.ptr);
        for (size_t k = 0; k < s.paths.size(); ++k)
            if (s.paths[k].visible) merged_paths.emplace_back(&s.paths[k], &s.path_texts[k]);
    }
    constexpr size_t kChunk = 2048;
    std::vector<std::vector<std::pair<std::string, std::string>>> groups((merged_paths.size() + kChunk - 1) / kChunk);
    mu::ParallelFor(groups.size(), [&](size_t chunk) {
        auto& group = groups[chunk];
        const size_t end = std::min(merged_paths.size(), (chunk + 1) * kChunk);
        group.reserve(end - chunk * kChunk + 16);
        size_t last_key = SIZE_MAX;  // index of the group's last key entry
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
            group.emplace_back(text, text.substr(0, cut));
            if (last_key == SIZE_MAX || group[last_key].second != group.back().second) {
                std::string key = group.back().second;
                group.emplace_back(key, key);
                last_key = group.size() - 1;
            }
        }
    });
    MergeMapping mapping = MergeMapping::FromGroups(groups);

    // The statistics hold every path; they go in parallel too.
    mu::ParallelFor(stats.size(), [&](size_t i) {
        std::vector<InstancePathInfo>().swap(stats[i].paths);
        std::vector<std::string>().swap(stats[i].path_texts);
    });
    mu::ParallelFor(groups.size(), [&](size_t i) { std::vector<std::pair<std::string, std::string>>().swap(groups[i]); });
    return mapping;
}

// The paths to one definition's instances, made definition by definition from the outside
// in: the paths to an instance are the paths to the definition that holds it, each
// extended by the instance (or the instance alone at the model's root). Each path is made
// once from its parent path, where walking up from every instance would find the paths to
// a shared parent again for each of its children.
struct DefinitionPaths {
    std::vector<SUComponentInstanceRef> instances;
    // Per instance: the index of the definition holding it, kAtRoot, or kNowhere.
    std::vector<int64_t> owner;
    std::vector<char> visible;        // the instance itself, as a path element
    std::vector<std::string> suffix;  // "/" + its entity id
    // Per instance: the index of its first path (and one more: the number of paths).
    std::vector<size_t> first;
    // Per path: the index of the parent path in the owner's list, whether every element is
    // visible, and where its text is. The texts of each run of kTextRun paths stand back to
    // back in one string: a string per path would be a hundred thousand blocks to allocate
    // and free, most of them by another thread than the one that made them.
    std::vector<uint32_t> parent;
    std::vector<char> path_visible;
    std::vector<uint32_t> text_begin, text_size;
    std::vector<std::string> text_runs;
    int depth = -1;  // definitions nested this deep (0: placed at the root only)

    static constexpr size_t kTextRun = 1024;
    size_t pathCount() const { return parent.size(); }
    std::string_view text(size_t p) const { return {text_runs[p / kTextRun].data() + text_begin[p], text_size[p]}; }
};

constexpr int64_t kAtRoot = -1;
constexpr int64_t kNowhere = -2;

// Each definition's depth, the outermost first: 1 + the deepest definition holding one of
// its instances. False when a definition holds itself, directly or further down.
bool AssignDepths(std::vector<DefinitionPaths>& defs) {
    enum : char { kNew, kOpen, kDone };
    std::vector<char> state(defs.size(), kNew);
    // Iterative depth-first walk over "held by": a model may nest deeper than a thread's stack.
    for (size_t start = 0; start < defs.size(); ++start) {
        if (state[start] != kNew) continue;
        std::vector<std::pair<size_t, size_t>> stack{{start, 0}};
        state[start] = kOpen;
        while (!stack.empty()) {
            auto& [d, next] = stack.back();
            const std::vector<int64_t>& owners = defs[d].owner;
            if (next < owners.size()) {
                const int64_t o = owners[next++];
                if (o < 0) continue;
                if (state[size_t(o)] == kOpen) return false;
                if (state[size_t(o)] == kNew) {
                    state[size_t(o)] = kOpen;
                    stack.emplace_back(size_t(o), 0);
                }
                continue;
            }
            int depth = 0;
            for (int64_t o : owners)
                if (o >= 0) depth = std::max(depth, defs[size_t(o)].depth + 1);
            defs[d].depth = depth;
            state[d] = kDone;
            stack.pop_back();
        }
    }
    return true;
}

// The paths of one definition, its holders' paths being made already.
void MakePaths(std::vector<DefinitionPaths>& defs, size_t d) {
    DefinitionPaths& def = defs[d];
    const size_t n = def.instances.size();
    def.first.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const int64_t o = def.owner[i];
        const size_t count = o == kAtRoot ? 1 : o == kNowhere ? 0 : defs[size_t(o)].pathCount();
        def.first[i + 1] = def.first[i] + count;
    }
    const size_t total = def.first[n];
    def.parent.resize(total);
    def.path_visible.resize(total);
    def.text_begin.resize(total);
    def.text_size.resize(total);
    constexpr size_t kRun = DefinitionPaths::kTextRun;
    def.text_runs.resize((total + kRun - 1) / kRun);
    static constexpr std::string_view kRoot = "/0";
    mu::ParallelFor(def.text_runs.size(), [&](size_t run) {
        const size_t begin = run * kRun, end = std::min(total, begin + kRun);
        const size_t first_instance = size_t(std::upper_bound(def.first.begin(), def.first.end(), begin) - def.first.begin()) - 1;
        // The run's length first, so that its string is allocated once.
        size_t length = 0;
        for (size_t p = begin, i = first_instance; p < end; ++p) {
            while (def.first[i + 1] <= p) ++i;
            const int64_t o = def.owner[i];
            const size_t head = o == kAtRoot ? kRoot.size() : defs[size_t(o)].text_size[p - def.first[i]];
            def.text_size[p] = uint32_t(head + def.suffix[i].size());
            length += def.text_size[p];
        }
        std::string& chars = def.text_runs[run];
        chars.reserve(length);
        for (size_t p = begin, i = first_instance; p < end; ++p) {
            while (def.first[i + 1] <= p) ++i;
            const int64_t o = def.owner[i];
            def.text_begin[p] = uint32_t(chars.size());
            if (o == kAtRoot) {
                def.parent[p] = 0;
                def.path_visible[p] = def.visible[i];
                chars += kRoot;
            } else {
                const DefinitionPaths& holder = defs[size_t(o)];
                const size_t j = p - def.first[i];
                def.parent[p] = uint32_t(j);
                def.path_visible[p] = holder.path_visible[j] && def.visible[i];
                chars += holder.text(j);
            }
            chars += def.suffix[i];
        }
    });
}

// Statistics and instance paths of every definition, definition by definition; false (and
// nothing usable) when the model needs the path-by-path walk.
bool CollectByDefinition(SUModelRef model, const std::vector<SUComponentDefinitionRef>& definitions,
                         std::vector<DefinitionMergeStats>& stats, std::vector<DefinitionPaths>& defs) {
    // Owners are looked up as FindEntitiesOwner does: in the current model, the first
    // definition whose entities hold the entity, else its root.
    const SUModelRef current = CurrentModel();
    if (SUIsInvalid(current) || current.ptr != model.ptr) return false;
    std::unordered_map<const void*, size_t> holder_of;
    holder_of.reserve(definitions.size());
    for (size_t d = 0; d < definitions.size(); ++d) {
        stats[d].id = EntityId(SUComponentDefinitionToEntity(definitions[d]));
        SUEntitiesRef entities = SU_INVALID;
        if (SUComponentDefinitionGetEntities(definitions[d], &entities) == SU_ERROR_NONE && SUIsValid(entities))
            holder_of.try_emplace(entities.ptr, d);
    }
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(current, &root);
    // Read once: asking the host for each instance's layer name would make and drop a host
    // string per instance.
    const LayerFacts layers(current);

    mu::ParallelFor(definitions.size(), [&](size_t d) {
        const SUComponentDefinitionRef definition = definitions[d];
        DefinitionMergeStats& st = stats[d];
        DefinitionPaths& def = defs[d];
        // Lights and proxies get no statistics, but paths may lead through them.
        st.skipped = IsLightDefinition(definition) || IsAssetProxyDefinition(definition);
        def.instances = GetDefinitionInstances(definition);
        const size_t n = def.instances.size();
        def.owner.resize(n);
        def.visible.resize(n);
        def.suffix.resize(n);
        mu::ParallelFor(n, [&](size_t i) {
            const SUEntityRef entity = SUComponentInstanceToEntity(def.instances[i]);
            SUEntitiesRef parent = SU_INVALID;
            SUEntityGetParentEntities(entity, &parent);
            SUEntitiesParent owner{SU_INVALID, SU_INVALID};
            def.owner[i] = kNowhere;
            if (SUIsValid(parent)) {
                auto it = holder_of.find(parent.ptr);
                if (it != holder_of.end()) {
                    def.owner[i] = int64_t(it->second);
                    owner.definition = definitions[it->second];
                } else if (SUAreEqual(parent, root)) {
                    def.owner[i] = kAtRoot;
                    owner.model = current;
                }
            }
            def.visible[i] = layers.visible(SUDrawingElementFromEntity(entity), owner);
            char buf[24];
            buf[0] = '/';
            const auto res = std::to_chars(buf + 1, buf + sizeof buf, EntityId(entity));
            def.suffix[i].assign(buf, res.ptr);
        });
        if (st.skipped) return;

        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(definition, &used);
        st.used_instances = used;
        st.instances = def.instances;
        // Instances of one holder mostly come together: counted by runs.
        for (size_t i = 0; i < n;) {
            size_t end = i + 1;
            while (end < n && def.owner[end] == def.owner[i]) ++end;
            st.parent_counts[def.owner[i] >= 0 ? stats[size_t(def.owner[i])].id : 0] += end - i;
            i = end;
        }
        CountDefinitionFaces(definition, st);
    });
    if (!AssignDepths(defs)) return false;

    // Depth by depth, every definition of a depth at once: their holders are all made.
    int deepest = -1;
    for (const DefinitionPaths& def : defs) deepest = std::max(deepest, def.depth);
    // Instances nested deeper than the conversion goes are left out, and so are their
    // paths: the walk up from each instance stops at that depth, where the paths made here
    // would hold every level (their texts growing with the square of the depth).
    if (deepest > int(kMaxInstanceNesting)) return false;
    std::vector<std::vector<size_t>> by_depth(size_t(deepest + 1));
    for (size_t d = 0; d < defs.size(); ++d) by_depth[size_t(defs[d].depth)].push_back(d);
    for (const std::vector<size_t>& level : by_depth)
        mu::ParallelFor(level.size(), [&](size_t k) { MakePaths(defs, level[k]); });
    for (size_t d = 0; d < defs.size(); ++d) stats[d].path_count = stats[d].skipped ? 0 : defs[d].pathCount();
    return true;
}

}  // namespace

MergeMapping BuildGlobalMergeMapping(SUModelRef model) { return BuildGlobalMergeMapping(model, PostLogToRuby); }

MergeMapping BuildGlobalMergeMapping(SUModelRef model, const MergeLogFunction& post) {
    const std::vector<SUComponentDefinitionRef> definitions = GetAllDefinitions(model);
    std::vector<DefinitionMergeStats> stats(definitions.size());
    std::vector<DefinitionPaths> defs(definitions.size());
    if (!CollectByDefinition(model, definitions, stats, defs)) return BuildMappingPathByPath(model, post);
    const std::vector<char> merged = DecideMergedDefinitions(stats, post);
    if (merged.empty()) return {};

    // A merged path maps to its nearest ancestor path that is not itself merged, and that
    // ancestor maps to itself ("/0" when every ancestor is merged). An ancestor path is
    // merged exactly when its definition is: every ancestor of a visible path is visible.
    // The paths of each merged definition are taken in chunks, in parallel, the chunks'
    // entries then filling the mapping shard by shard.
    struct Chunk {
        size_t def, begin, end;
    };
    constexpr size_t kChunk = 2048;
    std::vector<Chunk> chunks;
    for (size_t d = 0; d < defs.size(); ++d)
        if (merged[d])
            for (size_t b = 0; b < defs[d].pathCount(); b += kChunk) chunks.push_back({d, b, std::min(defs[d].pathCount(), b + kChunk)});
    std::vector<std::vector<std::pair<std::string_view, std::string_view>>> groups(chunks.size());
    static constexpr std::string_view kRootKey = "/0";
    mu::ParallelFor(chunks.size(), [&](size_t c) {
        const Chunk& chunk = chunks[c];
        const DefinitionPaths& def = defs[chunk.def];
        auto& group = groups[c];
        group.reserve(chunk.end - chunk.begin + 16);
        std::string_view last_key;
        bool keyed = false;
        for (size_t p = chunk.begin; p < chunk.end; ++p) {
            if (!def.path_visible[p]) continue;
            // Up the holders while they are merged: a key is the text of a path of an
            // unmerged definition, or "/0".
            size_t d = chunk.def, at = p;
            std::string_view key = kRootKey;
            for (;;) {
                const DefinitionPaths& cur = defs[d];
                const size_t i = size_t(std::upper_bound(cur.first.begin(), cur.first.end(), at) - cur.first.begin()) - 1;
                const int64_t o = cur.owner[i];
                if (o < 0) break;
                const size_t up = cur.parent[at];
                if (!merged[size_t(o)]) {
                    key = defs[size_t(o)].text(up);
                    break;
                }
                d = size_t(o);
                at = up;
            }
            if (!keyed || last_key != key) {
                group.emplace_back(key, key);
                last_key = key;
                keyed = true;
            }
            group.emplace_back(def.text(p), key);
        }
    });
    // The texts are copied out of the runs by the workers that fill the mapping.
    MergeMapping mapping = MergeMapping::FromGroups(groups);

    // The paths of a large model take a while to free; they go in parallel too.
    mu::ParallelFor(defs.size(), [&](size_t d) { DefinitionPaths gone = std::move(defs[d]); });
    return mapping;
}
