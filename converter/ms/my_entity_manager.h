#pragma once
// The entity manager of a conversion context: the scene-sync dirty tracking extended with
// the hierarchy of entity paths, visibility through that hierarchy, which hidden shared
// geometry is really used, instance merging (EntityMerge) and the naming of instance
// transforms (the instance path followed by "/Instance").
//
// Before a send the owner calls updateMerges, then getDirtyTransforms and
// getDirtyGeometries, and copies the base's deleted list (the deletions of merged nodes
// and parts that are no longer sent are on it too); after a successful send,
// clearDirtyFlags. A failed send leaves everything to be collected again.
//
// Like the base, it visits only what changed since the last clear: the base's changed
// records and the paths whose path record was marked.
//
// Locking: the path-record lock guards the path-record map; each record's mutex its
// children and referencer sets; the flags are atomic. The three collection calls run
// their per-record work on the task runtime's workers, holding the path-record lock
// shared for the whole loop, and only look records up. Callers must not add or erase
// entities while they run.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "converter/ms/entity_manager.h"
#include "converter/ms/entity_merge.h"
#include "converter/ms/mesh.h"
#include "converter/mu/node_pool_resource.h"

namespace ms {

class MyEntityManager : public EntityManager, public EntityMerge {
public:
    // Bit 2 of a transform's visibility word.
    static constexpr std::uint32_t kVisibleBit = 4;

    struct PathRecord {
        std::mutex mutex;  // children, referencers, reference
        std::unordered_set<std::string> children;
        std::unordered_set<std::string> referencers;  // non-merged paths placing this one
        std::string reference;                         // what this path placed at its last add
        std::atomic<bool> visible{false};              // visibility bit of the last add
        std::atomic<bool> added{false};                // an entity was added under this path
        std::atomic<bool> subtree_dirty{false};
        std::atomic<bool> merge_member{false};
        std::atomic<bool> newly_referenced{false};
        std::atomic<bool> shared_geometry{false};
    };

    MyEntityManager();
    ~MyEntityManager();

    // Registers the entity under its path. `propagate_visibility`: a visibility change of
    // an already registered path makes every descendant be sent again. `shared_geometry`:
    // a hidden mesh is sent only while a non-merged transform places it.
    void addEntity(std::shared_ptr<Entity> entity, bool propagate_visibility, bool shared_geometry);
    // addEntity of each entity in the list's order, with the same outcome, for a list of
    // distinct paths (a list that repeats one is added one by one): the locks are taken
    // once per step for the whole list, the per-entity work runs on the task runtime's
    // workers, and the records the list shares (a parent's children, a mesh's referencers)
    // are updated in one pass in the list's order. The caller holds the lock that
    // serialises adds with collections, so the workers' loops are isolated from outer ones.
    void addEntities(std::vector<std::shared_ptr<Entity>> entities, bool propagate_visibility, bool shared_geometry);
    // The path's descendants (depth first), then the path.
    void eraseRecursive(const std::string& path);
    // Removes one path and queues its deletion: P + "/Instance" for a path sent as an
    // instance, P itself for a merged one (which also leaves its merged node at the next
    // update).
    void erasePath(const std::string& path);

    void updateMerges();
    std::vector<std::shared_ptr<Transform>> getDirtyTransforms();
    std::vector<std::shared_ptr<Entity>> getDirtyGeometries();
    // Both collections above at once (the same lists as calling them one after the other),
    // with one walk of the changed records.
    void getDirtyEntities(std::vector<std::shared_ptr<Transform>>& transforms,
                          std::vector<std::shared_ptr<Entity>>& geometries);
    // updateMerges, then getDirtyEntities, with one walk of the changed records for both:
    // the same lists as the two calls one after the other.
    void updateMergesAndGetDirtyEntities(std::vector<std::shared_ptr<Transform>>& transforms,
                                         std::vector<std::shared_ptr<Entity>>& geometries);
    void clearDirtyFlags();
    void clear() override;

    // The entity's geometry in its placement (a new mesh), or nullptr: a mesh with its own
    // local matrix applied, or the mesh registered under a transform's reference path with
    // the transform's local matrix applied.
    std::shared_ptr<Mesh> getWorldGeometry(const Entity& entity);
    // The mesh registered under the path; nullptr when none is. Its pending checksum task
    // is not waited for.
    const Mesh* findRegisteredMesh(const std::string& path);

    // True unless the path, or one of its ancestors, was last added hidden. Ancestors that
    // were never added (a root without loose faces, a part whose top is not an entity)
    // count as visible. Looks records up only.
    bool isPathVisible(const std::string& path) const;
    void markSubtreeDirty(const std::string& path);
    // Created when absent.
    PathRecord& getPathRecord(const std::string& path);
    bool hasPathRecord(const std::string& path) const;

    // The text before the last "/" ("" for "/0").
    static std::string ParentPath(const std::string& path);

private:
    // Callers hold path_lock_ (shared or exclusive).
    PathRecord* findPathRecordLocked(const std::string& path) const;
    bool isPathVisibleLocked(const std::string& path) const;
    void erasePathLocked(const std::string& path);
    void removeReferencerLocked(const std::string& reference, const std::string& path);
    void queueDeletion(NamedId id);
    // A flag of the path's record was set: the path goes into the next collection.
    void notePathChange(const std::string& path);
    // markSubtreeDirty that leaves the changes to note in `notes` (in the order they would
    // have been noted) when it is given.
    void markSubtreeDirty(const std::string& path, std::vector<std::string>* notes);
    // fn(path, base record, path record or nullptr) for every changed base record with an
    // entity (its own flags or its path record's), on the task runtime's workers under the
    // path-record lock held shared; the non-empty results in path order.
    template <class Out, class Fn>
    std::vector<Out> collectInParallel(Fn&& fn);
    // What the two collections take of one record (callers hold path_lock_ shared).
    std::shared_ptr<Transform> dirtyTransformOf(const std::string& path, const EntityManagerRecord& rec,
                                                const PathRecord* pr) const;
    std::shared_ptr<Entity> dirtyGeometryOf(const EntityManagerRecord& rec, PathRecord* pr) const;
    void appendDirtyMergedGeometries(std::vector<std::shared_ptr<Entity>>& out);
    struct DirtyPair {
        std::shared_ptr<Transform> transform;
        std::shared_ptr<Entity> geometry;
        explicit operator bool() const { return transform || geometry; }
    };
    DirtyPair dirtyPairOf(const std::string& path, const EntityManagerRecord& rec, PathRecord* pr) const;
    // The pairs' entities in order (empty ones left out), then the merged nodes'.
    void takeDirtyEntities(std::vector<DirtyPair>& pairs, std::vector<std::shared_ptr<Transform>>& transforms,
                           std::vector<std::shared_ptr<Entity>>& geometries);

    // A changed record that no merged node takes, with its path record (nullptr when none).
    using UnmergedRecord = std::pair<RecordRef, PathRecord*>;
    // updateMerges' walk of the changed records, which joins the changed members to their
    // nodes as it goes. With `unmerged`, the records it walked that a collection right
    // after it would look at, in path order.
    void joinChangedMembers(std::vector<UnmergedRecord>* unmerged);
    // The rest of updateMerges: the dirty nodes rebuilt, the deleted list settled.
    void rebuildMerges();

    // The path records, spread over tables by a hash of the path: a long list's records are
    // linked by several threads at once, each table by one. A record never moves while it
    // is in its table. A table is changed by one thread at a time (under the exclusive lock,
    // or as the one thread linking its share of a list), so each takes its records from a
    // pool of its own that needs no lock: a large part's records are then made and freed
    // without the allocator's locks, which all cores otherwise queue on. (Not the library's
    // pool resource: it may crash on the allocation after one that ran out of memory.)
    using PathTable = std::pmr::unordered_map<std::string, PathRecord>;
    struct PathShard {
        mu::NodePoolResource pool{std::pmr::new_delete_resource(), mu::FaultSite::PathRecordPool};
        PathTable table{&pool};
    };
    // A table is made when its first record is: a small part (a model of many small
    // parts has tens of thousands) then holds only the tables it uses.
    using PathShards = std::array<std::unique_ptr<PathShard>, 64>;
    static constexpr std::size_t kPathTables = 64;
    static std::size_t PathTableOf(std::string_view path) {
        // The top bits of a product: the tables' own buckets take the hash's low bits.
        return std::size_t((std::hash<std::string_view>{}(path) * 0x9E3779B97F4A7C15ull) >> 58);
    }
    // The table of that number, made if it is not there yet (by the one thread that may
    // change it).
    PathTable& pathTable(std::size_t t);
    PathTable& pathTableOf(std::string_view path) { return pathTable(PathTableOf(path)); }

    mutable std::shared_mutex path_lock_;
    PathShards path_records_;
    // Paths whose record got subtree_dirty or newly_referenced since the last clear, with
    // the base's change count at that moment (guarded by the base's mutex_).
    std::map<std::string, std::uint64_t> path_changes_;
};

}  // namespace ms
