#pragma once
// Change tracking of the entities one sender has produced, keyed by path.
//
// Each conversion pass adds every current entity; the manager compares the entity's
// checksums (and order-sensitive digests of the same bytes, see change_digest.h) with
// those of the last pass and marks the path dirty (its transform part changed) or
// geometry dirty (its mesh data changed). Paths neither added nor touched in a pass are
// removed by eraseStaleRecords and queued for deletion. The sender collects the dirty
// entities before a send and clears the flags after a successful one.
//
// Geometry checksums run on the shared bounded TaskPool; a record waits for its task
// before it is read, rewritten or destroyed.
//
// The manager keeps the set of paths changed since the last clear (added, touched or
// handed out by findOrCreateRecord), so that collecting and clearing visit only those
// records and an update costs what changed, not what exists. A path changed after the
// last collection keeps its flags through the clear: what no collection saw goes with
// the next one.
//
// Locking: the manager mutex guards the record map's structure, the deleted list and
// the order counter. Adds of different paths may run concurrently; adds of one path,
// and every other operation, must be serialised by the caller (the mesh cache holds its
// own lock around them).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "converter/ms/entity.h"
#include "converter/ms/named_id.h"
#include "converter/ms/task_pool.h"
#include "converter/ms/transform.h"
#include "converter/mu/node_allocator.h"

namespace ms {

struct EntityManagerRecord {
    std::shared_ptr<Entity> entity;  // the entity last added under this path; empty for a
                                     // record that findOrCreateRecord made
    std::int32_t order = 0;
    std::uint64_t checksum = 0;           // Entity::checksumTransform
    std::uint64_t geometry_checksum = 0;  // Entity::checksumGeometry (0 for non-geometry)
    // Order-sensitive digests of the same bytes; they catch the changes a sum misses.
    std::uint64_t digest = 0;
    std::uint64_t geometry_digest = 0;
    bool dirty = false;
    bool geometry_dirty = false;
    bool updated = false;
    // The manager's change count at the record's last change (see EntityManager).
    std::uint64_t changed_at = 0;
    TaskHandle task;  // pending checksum work; empty when none

    EntityManagerRecord() = default;
    EntityManagerRecord(const EntityManagerRecord&) = delete;
    EntityManagerRecord& operator=(const EntityManagerRecord&) = delete;
    // The task writes into this record, so it must finish first.
    ~EntityManagerRecord() { waitTask(); }

    // Waits for the pending checksum task, if any, and drops it. An exception the
    // checksum threw is not rethrown; the record keeps what the task had stored.
    void waitTask() { task.wait(); }
};

class ITransformManager {
public:
    virtual void add(std::shared_ptr<Entity> entity) = 0;  // slot 0
    virtual void touch(const std::string& path) = 0;       // slot 1
    virtual void eraseStaleRecords() = 0;                  // slot 2
    virtual void clear() = 0;                              // slot 3
    virtual void setAlwaysMarkDirty(bool v) = 0;           // slot 4

protected:
    // Managers are destroyed through their own type.
    ~ITransformManager() = default;
};

template <class Record>
class TransformManager : public ITransformManager {
public:
    using RecordMap = std::map<std::string, Record, std::less<std::string>,
                               mu::NodeAllocator<std::pair<const std::string, Record>>>;

    void setAlwaysMarkDirty(bool v) override { always_mark_dirty_ = v; }
    bool alwaysMarkDirty() const { return always_mark_dirty_; }

protected:
    TransformManager() = default;
    ~TransformManager() = default;
    TransformManager(const TransformManager&) = delete;
    TransformManager& operator=(const TransformManager&) = delete;

    // Re-adding unchanged entities still marks them (dirty for transforms, geometry
    // dirty for geometry).
    bool always_mark_dirty_ = false;
    // Held only while a record is found or created, and for the deleted list.
    std::mutex mutex_;
    std::vector<NamedId> deleted_;
    // Map nodes never move: a record reference stays valid until its record is erased.
    RecordMap records_;
};

class EntityManager : public TransformManager<EntityManagerRecord> {
protected:
    // Paths changed since the last clear, in path order, each with its record (mutex_). A
    // record leaves the map only after its path has left this one.
    using ChangedMap = std::map<std::string, EntityManagerRecord*, std::less<std::string>,
                                mu::NodeAllocator<std::pair<const std::string, EntityManagerRecord*>>>;

public:
    EntityManager() = default;
    // Waits for every pending checksum task before the records go.
    ~EntityManager();

    void add(std::shared_ptr<Entity> entity) override;
    // Adds entities of distinct paths as add() of each in turn would (orders of new paths
    // in the list's order), with the manager mutex taken once for the whole list: the
    // records are found or created in path order, each next to the last, and the
    // comparisons run on the task runtime's workers. `existed` gets, per entity, whether
    // its path held an entity before. Adds nothing and returns false when two entities
    // share a path (the caller adds them one by one).
    bool addBatch(const std::vector<std::shared_ptr<Entity>>& entities, std::vector<char>& existed);

    // addBatch in two steps, for a caller with work of its own to overlap with them.
    struct PreparedBatch {
        struct Key {
            std::uint64_t head = 0;  // the path's first eight bytes, as one number
            std::string_view path;
            std::size_t index = 0;  // in the list
        };
        std::vector<Key> sorted;
        std::vector<RecordMap::node_type> record_nodes;
        std::vector<ChangedMap::node_type> change_nodes;
        std::vector<EntityManagerRecord*> records;
    };
    // The first step takes no lock (and leaves the manager as it was): false when two
    // entities share a path.
    bool prepareBatch(const std::vector<std::shared_ptr<Entity>>& entities, PreparedBatch& batch);
    // The second step, for the entities the batch was prepared from. `alongside` runs on
    // another thread once `existed` is filled, while the records are linked under the
    // manager mutex: it must not take that mutex.
    void linkBatch(const std::vector<std::shared_ptr<Entity>>& entities, PreparedBatch& batch,
                   std::vector<char>& existed, const std::function<void()>& alongside);
    void touch(const std::string& path) override;
    void eraseStaleRecords() override;
    void clear() override;

    // The path's record, created (all zero, no entity) when absent. Takes the path off
    // the pending deletions: it exists again. The caller may set its flags: the path
    // counts as changed.
    EntityManagerRecord& findOrCreateRecord(const std::string& path);
    // Marks the path's record dirty (created when absent), as findOrCreateRecord(path).dirty
    // = true does, but under the manager mutex: for callers that are not serialised with
    // the one that collects.
    void markDirty(const std::string& path);
    // Waits for the pending tasks of the changed records, then clears dirty, geometry
    // dirty and updated on them, except on records changed after the last collection
    // (when one ran since the last clear), and empties the deleted list.
    void clearDirtyFlags();
    // Number of paths changed since the last clear (tests).
    std::size_t changedCount();
    // Copy it before clearDirtyFlags empties it.
    std::vector<NamedId>& getDeleted() { return deleted_; }
    // Every dirty record's entity in path order: non-geometry entities themselves, a
    // geometry entity as a pooled Transform copy of its transform part (its geometry
    // goes separately, when geometry dirty). Records without an entity are skipped.
    std::vector<std::shared_ptr<Transform>> getDirtyTransforms();

protected:
    using RecordRef = std::pair<const std::string*, EntityManagerRecord*>;

    void waitAllRecords();
    // add()'s comparison of the record (whose entity is set already) with the entity.
    void compareAdded(EntityManagerRecord& rec, std::shared_ptr<Entity> entity, bool is_new);
    // Caller holds mutex_.
    void noteChangeLocked(const std::string& path, EntityManagerRecord& rec);
    void forgetChangeLocked(const std::string& path) { changed_.erase(path); }
    // The changed records with an entity, in path order, with those of the `extra` paths
    // that have one (a derived manager's own changes); starts a collection (see
    // clearDirtyFlags). Their pending tasks are waited for.
    std::vector<RecordRef> beginCollection(const std::map<std::string, std::uint64_t>* extra = nullptr);

    std::int32_t next_order_ = 0;
    ChangedMap changed_;

    // Starts a collection (see clearDirtyFlags); the caller holds mutex_.
    void startCollectionLocked();
    // The walk of a collection, a run at a time: the changed records and the records of
    // the `extra` paths, each path once, in path order, with or without an entity. The
    // caller holds mutex_ from the first run to the last.
    class ChangedWalk {
    public:
        ChangedWalk(EntityManager& manager, const std::map<std::string, std::uint64_t>* extra);
        // Appends up to `max` records to `out`; false when none were left.
        bool next(std::vector<RecordRef>& out, std::size_t max);

    private:
        RecordMap& records_;
        const ChangedMap& changed_;
        // The first record not before the last extra path looked up.
        RecordMap::iterator at_;
        ChangedMap::const_iterator a_;
        std::map<std::string, std::uint64_t>::const_iterator b_, b_end_;
    };
    std::uint64_t change_count_ = 0;
    // change_count_ at the last collection; valid while collected_ (a collection ran since
    // the last clear).
    std::uint64_t collected_at_ = 0;
    bool collected_ = false;
};

}  // namespace ms
