#pragma once
// The parts a package export cuts the model into. Every part is a conversion context of
// its own (mesh cache, scene, sender), so that parts are converted, saved or sent
// independently; the part manager of an export maps every instance path to its part and
// holds the parts.
//
// Parts and the mapping live in containers ordered by key, so everything that walks them
// (the group-info document above all) sees the same order on every run, whatever the
// number of threads that created the parts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "converter/conversion/context_base.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/read_mostly_mutex.h"
#include "converter/ms/entity_merge.h"
#include "converter/ms/merge_mapping.h"
#include "converter/ms/scene.h"
#include "converter/ms/scene_cache_writer.h"
#include "converter/ms/scene_exporter.h"
#include "converter/mu/vector_types.h"
#include "converter/services/export_settings.h"
#include "orvex_host/su_api.h"

// The instances from the model root down to a part's top instance; empty for the root part.
using MyInstancePath = std::vector<SUEntityRef>;
// Entity path text -> the instance path of the part the path belongs to.
using PartMapping = std::map<std::string, MyInstancePath>;

inline constexpr char kRootPartKey[] = "/0";
inline constexpr char kRootPartName[] = "Default Group";
// What sendScene returns when the send itself (not the link) failed.
inline constexpr char kPartSendFailed[] = "PART_SEND_FAILED";

// The key with every byte that Windows refuses in file names replaced by "_". Throws
// std::invalid_argument when that leaves no usable name (empty, "." or ".."), so that a
// part can never be saved outside the package folder or over it.
std::string PartFileName(const std::string& key);

// Bounds that visits on several threads grow at once. Each side only moves outwards, by a
// compare-and-swap, so a box that lies inside takes no lock and writes nothing; the sides
// are the minimum and maximum of every box grown by, whatever the order.
class GrowingBounds {
public:
    void grow(const MeshBounds& box);
    // Invalid until grown by a valid box.
    MeshBounds get() const;

private:
    std::atomic<float> min_[3], max_[3];
    std::atomic<bool> valid_{false};

public:
    GrowingBounds();
};

class PartContext : public msContextBase {
public:
    PartContext(std::string key, std::string name);
    // Shuts the mesh cache down; the sender waits for a running send.
    ~PartContext() override;
    PartContext(const PartContext&) = delete;
    PartContext& operator=(const PartContext&) = delete;

    // A part tracks no instance paths for its mesh cache.
    std::vector<std::string> getInstancePaths(SUComponentDefinitionRef definition) override;

    // The pivot (centre of the floor of the bounds in the root frame) and the transforms
    // derived from it.
    void computePlacement();
    // Fills `scene` with everything the mesh cache holds dirty.
    void buildScene();
    // "" when the part went to the running renderer, else the link's error or state text,
    // or the failure of the send itself. The model-file identifier is read through the main
    // thread.
    std::string sendScene();
    // The same with the model-file identifier read beforehand: the parts of an export are
    // sent from a parallel loop that the main thread itself may be waiting for.
    std::string sendScene(const std::string& fileIdentifier);

    // Guards rootTransform while a new part is set up.
    std::mutex mutex;
    const std::string name;
    const std::string key;
    const std::string fileName;
    MeshManager meshManager;
    std::shared_ptr<ms::Scene> scene;
    ms::SceneCacheWriter cacheWriter;
    ms::AsyncSceneSender sender{-1};
    int32_t sessionId = -1;
    mu::Matrix4x4 rootTransform;
    mu::Matrix4x4 inversePlacement;
    mu::Matrix4x4 placement;
    // The part's geometry in its root frame, grown by visits on several threads at once.
    GrowingBounds bounds;
    // Set when the part's package is saved and its scene and mesh cache let go (the other
    // parts of an export still to come need the memory): whether that scene held geometry,
    // which the group index reads.
    std::optional<bool> releasedWithGeometry;

    // Set by the export's visit that prepared the part, once its preparation is complete:
    // every later visit of that export sees it and goes on without a lock.
    std::atomic<const void*> preparedBy{nullptr};
    // The inverse of rootTransform, fixed by that preparation.
    mu::Matrix4x4 rootInverse;

private:
    void installSendCallbacks();
    std::string sendConnected();
    // When the running send started (process clock, seconds); each part has its own
    // sender, so overlapping sends of several parts never share it.
    double sendStart_ = 0;
    std::atomic<bool> sendFailed_{false};
};

class PartManager {
public:
    using MappingBuilder = std::function<PartMapping()>;

    PartManager();

    // Never empty.
    std::shared_ptr<PartContext> getOrCreatePart(const MyInstancePath& path);
    // The same part, held by the manager until its parts are dropped: a visit of every path
    // needs no share of its own.
    PartContext& partFor(const MyInstancePath& path);
    // The parts in key order.
    std::vector<std::shared_ptr<PartContext>> partsInOrder() const;

    PartMapping partMapping;
    MappingBuilder mappingBuilder;
    // The model every part converts; invalid: the converter's current model when the part
    // is made.
    SUModelRef model = SU_INVALID;
    // Taken shared by every visit that looks its part up, exclusive to add or drop parts.
    mutable ReadMostlyMutex mutex;
    std::map<std::string, std::shared_ptr<PartContext>> parts;
};

// The part of the path text; the root part when the text is not in the mapping.
std::shared_ptr<PartContext> getPartForPath(PartManager& manager, const std::string& pathText);
void RebuildPartMapping(PartManager& manager);

using PartPathCallback = std::function<void(const InstancePathInfo&, const MyInstancePath&, SUEntitiesParent)>;
// Depth 0 maps every path to the root part, 1 to its first-level instance, 2 to its
// second-level instance. `range` 1 asks the host for the selected flags.
PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit);
// The same over the given model (an export from a model file walks the loaded model).
PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit, SUModelRef model);

// The same walk with the paths visited from several threads at once: `visit` must be
// safe for that; the root is visited first. The mapping leaves out the paths whose part is
// the root part (getPartForPath gives it for any text the mapping lacks) and is otherwise
// the serial walk's.
PartMapping BuildPartMappingConcurrently(int depth, int range, const PartPathCallback& visit, SUModelRef model);

// What the per-path callback of an export works with.
struct PartVisitState {
    PartVisitState();
    // This walk among all walks of the process.
    const std::uint64_t walk;
    PartManager* manager = nullptr;
    std::mutex preparedMutex;
    std::set<const PartContext*> prepared;
    SuCacheSettings settings;
    std::filesystem::path textureFolder;
    MergeMapping mergeMapping;
    // mergeMapping ordered by path, made at the first preparation (under preparedMutex),
    // so that each part takes the entries of its own paths without a walk over all.
    std::map<std::string, std::string> orderedMerge;
    bool orderedMergeReady = false;
    // Set when every path maps to the root part (no deeper parts): the root part then takes
    // mergeMapping itself rather than a copy.
    bool rootPartOnly = false;
    // Set (by takeMergeMapping) when every path of mergeMapping lies below the root part's
    // key: the root part then takes the mapping whole, without ordering it.
    bool mergeUnderRoot = false;
    // Gives the state the export's merge mapping and finds mergeUnderRoot. That is done
    // here, before the walk, while every core is free: the first visit holds the others up.
    void takeMergeMapping(MergeMapping mapping);
    // The material keys every part reserves ids for at its preparation, in the model's
    // order: parts are filled from several threads at once, and a package must not depend
    // on which of them met a material first.
    std::vector<std::string> materialKeys;
    int range = 0;
    // When set, the visits measure every definition in this one cache rather than in each
    // part's own: an export that converts its parts one at a time leaves their caches empty
    // until a part's turn, and each definition is then built here once, not once per part.
    MeshManager* sharedMeshes = nullptr;
    // The leaf of the model's active path (invalid when there is none).
    SUEntityRef activeLeaf = SU_INVALID;
    SUModelRef model = SU_INVALID;
};

// The entries of the mapping whose path is the key or lies below it: the only paths the
// part's mesh cache will ever see.
MergeMapping MergeMappingOfPart(const std::map<std::string, std::string>& ordered, const std::string& key);

// Prepares the path's part on its first visit and grows its bounds by the path's
// geometry.
void visitPartInstancePath(PartVisitState& state, const InstancePathInfo& info, const MyInstancePath& partPath,
                           SUEntitiesParent owner);
