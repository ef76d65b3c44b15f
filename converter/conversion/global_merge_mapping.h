#pragma once
// Which instance paths of a model are merged into one mesh per ancestor instead of being
// sent as separate instances. Merging starts above 20000 instance paths and stops once
// the separate paths would fall below 20000 or the geometry that merging duplicates would
// take the model past 15000000 faces.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "converter/conversion/entity_path.h"
#include "converter/ms/merge_mapping.h"
#include "orvex_host/su_api.h"

constexpr uint64_t kMergePathsLimit = 20000;
constexpr uint64_t kMergeFacesLimit = 15000000;

struct DefinitionMergeStats {
    int32_t id = 0;
    // The definition's own faces at first, then grown by the faces of merged children.
    uint64_t faces = 0;
    // How many instance paths lead to an instance of the definition.
    uint64_t path_count = 0;
    // Those paths and their texts, where the path-by-path walk collected them.
    std::vector<InstancePathInfo> paths;
    std::vector<std::string> path_texts;
    // The definition's placed instances.
    std::vector<SUComponentInstanceRef> instances;
    // Owner definition id (0: the model's root) -> instances placed directly there.
    std::unordered_map<int32_t, uint64_t> parent_counts;
    bool has_geometry = false;
    // Lights and asset proxies get no statistics.
    bool skipped = false;
    // SUComponentDefinitionGetNumUsedInstances.
    uint64_t used_instances = 0;
};

// Where the three progress texts go: the Ruby scripts' log by default.
using MergeLogFunction = std::function<void(std::string)>;

// The merge mapping of the model (empty when nothing is merged). The same model gives the
// same mapping on every run and with any number of threads.
MergeMapping BuildGlobalMergeMapping(SUModelRef model);
MergeMapping BuildGlobalMergeMapping(SUModelRef model, const MergeLogFunction& post);

// One definition's statistics; instances are walked in parallel.
void CollectDefinitionMergeStats(SUModelRef model, SUComponentDefinitionRef definition, DefinitionMergeStats& stats);
// The merge order: more used instances first, then more faces, then the lower entity id.
bool CompareDefinitionsForMerge(const DefinitionMergeStats& a, const DefinitionMergeStats& b);
// The selection walk over the statistics in merge order: how many of them, from the
// front, are merged. Posts the paths-limit or faces-limit text when one stops the walk.
size_t SelectMergedDefinitions(const std::vector<const DefinitionMergeStats*>& sorted, uint64_t total_paths,
                               uint64_t total_faces, const MergeLogFunction& post);
