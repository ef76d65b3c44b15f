#include "converter/ms/my_entity_manager.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include "converter/mu/fault_injection.h"
#include "converter/mu/parallel.h"
#include "converter/mu/prefetch.h"
#include "platform/thread_owned.h"

namespace ms {

namespace {

// Room in a hash table for `more` entries besides those it holds. A table's reserve takes
// the next size above what is asked, so asked for a few more on every list it would be
// rebuilt whole each time; it is grown at least twofold instead.
template <class Table>
void MakeRoom(Table& table, std::size_t more) {
    const std::size_t want = table.size() + more;
    if (double(want) > double(table.bucket_count()) * double(table.max_load_factor()))
        table.reserve(std::max(want, 2 * table.size()));
}

bool HasVisibleBit(const Entity& e) {
    const auto* t = dynamic_cast<const Transform*>(&e);
    return !t || (t->visibility & MyEntityManager::kVisibleBit) != 0;
}

// A geometry to send that the collection may reorder: the registered mesh stays as it was
// added (a second collection after a failed send must not reorder it twice, and merged
// meshes read it), so a copy is reordered instead.
std::shared_ptr<Entity> PrepareGeometry(const std::shared_ptr<Entity>& e) {
    auto mesh = std::dynamic_pointer_cast<Mesh>(e);
    if (!mesh || !NeedsChannelReorder(*mesh)) return e;
    auto copy = std::static_pointer_cast<Mesh>(mesh->clone(true));
    ReorderChannelsByIndices(*copy);
    return copy;
}

}  // namespace

MyEntityManager::MyEntityManager() : EntityMerge(*this) {}

MyEntityManager::PathTable& MyEntityManager::pathTable(std::size_t t) {
    static_assert(std::tuple_size<PathShards>::value == kPathTables);
    if (!path_records_[t]) path_records_[t] = std::make_unique<PathShard>();
    return path_records_[t]->table;
}

MyEntityManager::~MyEntityManager() = default;

std::string MyEntityManager::ParentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

MyEntityManager::PathRecord* MyEntityManager::findPathRecordLocked(const std::string& path) const {
    const auto& shard = path_records_[PathTableOf(path)];
    if (!shard) return nullptr;
    auto it = shard->table.find(path);
    return it == shard->table.end() ? nullptr : const_cast<PathRecord*>(&it->second);
}

MyEntityManager::PathRecord& MyEntityManager::getPathRecord(const std::string& path) {
    {
        std::shared_lock<std::shared_mutex> lock(path_lock_);
        if (PathRecord* r = findPathRecordLocked(path)) return *r;
    }
    std::unique_lock<std::shared_mutex> lock(path_lock_);
    return pathTableOf(path).try_emplace(path).first->second;
}

bool MyEntityManager::hasPathRecord(const std::string& path) const {
    std::shared_lock<std::shared_mutex> lock(path_lock_);
    return findPathRecordLocked(path) != nullptr;
}

void MyEntityManager::addEntity(std::shared_ptr<Entity> entity, bool propagate_visibility, bool shared_geometry) {
    if (!entity) return;
    const std::string path = entity->path;
    const bool existed = findOrCreateRecord(path).entity != nullptr;
    add(entity);

    PathRecord& parent = getPathRecord(ParentPath(path));
    {
        std::lock_guard<std::mutex> lock(parent.mutex);
        parent.children.insert(path);
    }

    PathRecord& rec = getPathRecord(path);
    const bool member = FindMergeKey(path) != nullptr;
    const bool visible = HasVisibleBit(*entity);
    const auto* t = dynamic_cast<const Transform*>(entity.get());
    const std::string reference = t && !member ? t->reference : std::string();
    std::string previous_reference;
    rec.merge_member = member;
    rec.added = true;
    bool propagate = false;
    if (rec.visible.exchange(visible) != visible) propagate = existed && propagate_visibility;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        previous_reference = std::exchange(rec.reference, reference);
    }
    rec.shared_geometry = shared_geometry;
    if (propagate) markSubtreeDirty(path);

    // A path that now places something else (or is merged now) no longer keeps its old
    // geometry in use.
    if (!previous_reference.empty() && previous_reference != reference) {
        std::shared_lock<std::shared_mutex> lock(path_lock_);
        removeReferencerLocked(previous_reference, path);
    }
    if (!reference.empty()) {
        PathRecord& target = getPathRecord(reference);
        std::lock_guard<std::mutex> lock(target.mutex);
        if (target.referencers.empty()) {
            target.newly_referenced = true;
            notePathChange(reference);
        }
        target.referencers.insert(path);
    }
}

void MyEntityManager::addEntities(std::vector<std::shared_ptr<Entity>> entities, bool propagate_visibility,
                                  bool shared_geometry) {
    entities.erase(std::remove(entities.begin(), entities.end(), nullptr), entities.end());
    const std::size_t n = entities.size();
    std::vector<char> existed;
    bool batched = true;
    std::vector<std::string> references(n);
    std::vector<char> members(n);
    std::vector<PathRecord*> parents(n), own(n), targets(n, nullptr);
    // Set nodes made on the workers, so that the locked step only links them in. Those not
    // needed (the path was there already) go on the workers at the end.
    std::vector<std::unordered_set<std::string>::node_type> childNodes(n);
    // A node is made in a set of its own; each thread keeps one, with its buckets, so that
    // a node costs one allocation and not three.
    const auto newChildNode = [](const std::string& path) {
        // The thread's own set, not a thread_local with a destructor, whose registration at
        // a worker's first node could end the process with no memory left.
        std::unordered_set<std::string>& one = platform::ThreadOwned<std::unordered_set<std::string>>::get();
        return one.extract(one.insert(path).first);
    };

    // Every path record the list needs (what each path places, nothing when merged, as
    // addEntity decides it), made in one exclusive step; neighbours in the list mostly
    // share their parent and what they place, which is then looked up once.
    auto makePathRecords = [&] {
        // Where each path's parent ends (npos: the parent is ""), and the table of each.
        std::vector<std::size_t> parentEnd(n);
        std::vector<std::uint8_t> tableOf(n);
        std::vector<char> sameParent(n), sameReference(n);
        {
            // Nothing else adds path records meanwhile: the caller serialises adds.
            std::shared_lock<std::shared_mutex> lock(path_lock_);
            mu::IsolatedParallelFor(n, [&](std::size_t i) {
                const std::string& path = entities[i]->path;
                members[i] = FindMergeKey(path) != nullptr;
                const auto* t = dynamic_cast<const Transform*>(entities[i].get());
                if (t && !members[i]) references[i] = t->reference;
                parentEnd[i] = path.rfind('/');
                tableOf[i] = std::uint8_t(PathTableOf(path));
            });
            // Whether each path shares its parent and what it places with the one before:
            // the step below, which is alone, then reads only those.
            mu::IsolatedParallelFor(n, [&](std::size_t i) {
                if (i == 0) return;
                const std::size_t end = parentEnd[i];
                sameParent[i] = end == parentEnd[i - 1] &&
                                (end == std::string::npos ||
                                 entities[i]->path.compare(0, end, entities[i - 1]->path, 0, end) == 0);
                sameReference[i] = references[i] == references[i - 1];
            });
        }
        std::unique_lock<std::shared_mutex> lock(path_lock_);
        // The parents and what the paths place: neighbours in the list mostly share them,
        // so there are few, each looked up once.
        PathRecord* parentRecord = nullptr;
        PathRecord* referenceRecord = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            if (!parentRecord || !sameParent[i]) {
                const std::string& path = entities[i]->path;
                const std::string_view parent = parentEnd[i] == std::string::npos
                                                    ? std::string_view()
                                                    : std::string_view(path).substr(0, parentEnd[i]);
                parentRecord = &pathTableOf(parent).try_emplace(std::string(parent)).first->second;
            }
            parents[i] = parentRecord;
            if (!references[i].empty()) {
                if (!referenceRecord || !sameReference[i])
                    referenceRecord = &pathTableOf(references[i]).try_emplace(references[i]).first->second;
                targets[i] = referenceRecord;
            }
        }
        // Each path's own record, each table's by one thread.
        const auto link = [&](PathTable& table, std::size_t i) {
            own[i] = &table.try_emplace(entities[i]->path).first->second;
        };
        if (n < 4 * kPathTables) {
            for (std::size_t i = 0; i < n; ++i) link(pathTable(tableOf[i]), i);
            return;
        }
        std::vector<std::size_t> begin(kPathTables + 1, 0), order(n);
        for (std::size_t i = 0; i < n; ++i) ++begin[tableOf[i] + 1];
        for (std::size_t t = 0; t < kPathTables; ++t) begin[t + 1] += begin[t];
        {
            std::vector<std::size_t> at(begin.begin(), begin.end() - 1);
            for (std::size_t i = 0; i < n; ++i) order[at[tableOf[i]]++] = i;
        }
        mu::IsolatedParallelFor(kPathTables, [&](std::size_t t) {
            if (begin[t + 1] == begin[t]) return;
            PathTable& table = pathTable(t);
            MakeRoom(table, begin[t + 1] - begin[t]);
            for (std::size_t k = begin[t]; k < begin[t + 1]; ++k) link(table, order[k]);
        });
    };
    // The base's records and the path records are apart (and so are their locks): both
    // are made at once. addEntity would make the same path records for a list that
    // repeats a path.
    // Short lists are not worth a second thread.
    const bool together = n >= 64;
    PreparedBatch batch;
    if (together) {
        mu::IsolatedInvoke([&] { batched = prepareBatch(entities, batch); }, makePathRecords);
    } else {
        batched = prepareBatch(entities, batch);
        makePathRecords();
    }
    if (!batched) {
        for (auto& entity : entities) addEntity(std::move(entity), propagate_visibility, shared_geometry);
        return;
    }

    // Each path's own record: only its entity writes it.
    std::vector<std::string> previous(n);
    std::vector<char> propagate(n);
    auto linkOwn = [&] {
        mu::IsolatedParallelFor(n, [&](std::size_t i) {
            // The records and entities were made on other cores; a loop's indices come in
            // runs, so those a few places on are fetched meanwhile.
            if (i + mu::kFetchAhead < n) {
                mu::PrefetchForWrite(own[i + mu::kFetchAhead], 0, sizeof(PathRecord));
                mu::PrefetchForWrite(entities[i + mu::kFetchAhead].get(), 0, sizeof(Transform));
            }
            PathRecord& rec = *own[i];
            const bool visible = HasVisibleBit(*entities[i]);
            rec.merge_member = members[i] != 0;
            rec.added = true;
            if (rec.visible.exchange(visible) != visible) propagate[i] = existed[i] && propagate_visibility;
            {
                std::lock_guard<std::mutex> record_lock(rec.mutex);
                previous[i] = std::exchange(rec.reference, references[i]);
            }
            rec.shared_geometry = shared_geometry;
            childNodes[i] = newChildNode(entities[i]->path);
        });
    };

    // The shared records, each kind in the list's order (a propagation sees the children
    // added before it, as one by one); children and referencers are apart, so the two
    // passes run at once. They run while the base links its records, whose mutex the
    // changes they note need: those are noted once it is free, in the same order.
    // Room for what each set takes, made once: neighbours in the list share their sets.
    auto reserve = [&](const std::vector<PathRecord*>& owners, auto member) {
        for (std::size_t i = 0; i < n;) {
            std::size_t end = i + 1;
            while (end < n && owners[end] == owners[i]) ++end;
            if (owners[i]) {
                std::lock_guard<std::mutex> lock(owners[i]->mutex);
                auto& set = owners[i]->*member;
                MakeRoom(set, end - i);
            }
            i = end;
        }
    };
    std::vector<std::string> childNotes, referencerNotes;
    auto addChildren = [&] {
        reserve(parents, &PathRecord::children);
        // Neighbours in the list mostly share their parent, whose lock is then taken once.
        // A propagation walks its own path's children, never its siblings': it sees what
        // it would have seen one by one.
        for (std::size_t i = 0; i < n;) {
            std::size_t end = i + 1;
            while (end < n && parents[end] == parents[i]) ++end;
            {
                std::lock_guard<std::mutex> parent_lock(parents[i]->mutex);
                for (std::size_t k = i; k < end; ++k) {
                    // The nodes were made on the workers.
                    if (k + mu::kFetchAhead < n) mu::PrefetchSetNode(childNodes[k + mu::kFetchAhead]);
                    childNodes[k] = parents[k]->children.insert(std::move(childNodes[k])).node;
                }
            }
            for (std::size_t k = i; k < end; ++k)
                if (propagate[k]) markSubtreeDirty(entities[k]->path, &childNotes);
            i = end;
        }
    };
    auto addReferencers = [&] {
        reserve(targets, &PathRecord::referencers);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& path = entities[i]->path;
            if (!previous[i].empty() && previous[i] != references[i]) {
                std::shared_lock<std::shared_mutex> lock(path_lock_);
                removeReferencerLocked(previous[i], path);
            }
            if (PathRecord* target = targets[i]) {
                std::lock_guard<std::mutex> target_lock(target->mutex);
                if (target->referencers.empty()) {
                    target->newly_referenced = true;
                    referencerNotes.push_back(references[i]);
                }
                target->referencers.insert(path);
            }
        }
    };
    linkBatch(entities, batch, existed, [&] {
        linkOwn();
        if (together) {
            mu::IsolatedInvoke(addChildren, addReferencers);
        } else {
            addChildren();
            addReferencers();
        }
    });
    for (const std::string& path : childNotes) notePathChange(path);
    for (const std::string& path : referencerNotes) notePathChange(path);
    mu::IsolatedInvoke(
        [&] {
            // The list's hold on its entities goes too: their counts were last touched on
            // other cores.
            mu::IsolatedParallelFor(n, [&](std::size_t i) {
                childNodes[i] = {};
                entities[i].reset();
            });
        },
        [&] { PreparedBatch dropped(std::move(batch)); });
}

void MyEntityManager::notePathChange(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_changes_[path] = ++change_count_;
}

void MyEntityManager::removeReferencerLocked(const std::string& reference, const std::string& path) {
    if (PathRecord* target = findPathRecordLocked(reference)) {
        std::lock_guard<std::mutex> lock(target->mutex);
        target->referencers.erase(path);
    }
}

void MyEntityManager::markSubtreeDirty(const std::string& path) { markSubtreeDirty(path, nullptr); }

void MyEntityManager::markSubtreeDirty(const std::string& path, std::vector<std::string>* notes) {
    std::shared_lock<std::shared_mutex> lock(path_lock_);
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        std::string p = std::move(stack.back());
        stack.pop_back();
        PathRecord* rec = findPathRecordLocked(p);
        if (!rec) continue;
        rec->subtree_dirty = true;
        if (notes) notes->push_back(p);
        else notePathChange(p);
        std::lock_guard<std::mutex> record_lock(rec->mutex);
        stack.insert(stack.end(), rec->children.begin(), rec->children.end());
    }
}

bool MyEntityManager::isPathVisibleLocked(const std::string& path) const {
    std::string p = path;
    while (!p.empty()) {
        const PathRecord* rec = findPathRecordLocked(p);
        if (rec && rec->added && !rec->visible) return false;
        const auto slash = p.rfind('/');
        p.resize(slash == std::string::npos ? 0 : slash);
    }
    return true;
}

bool MyEntityManager::isPathVisible(const std::string& path) const {
    std::shared_lock<std::shared_mutex> lock(path_lock_);
    return isPathVisibleLocked(path);
}

void MyEntityManager::queueDeletion(NamedId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.push_back(std::move(id));
}

void MyEntityManager::erasePathLocked(const std::string& path) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = records_.find(path);
        if (it != records_.end()) {
            lock.unlock();
            it->second.waitTask();
            lock.lock();
            forgetChangeLocked(path);
            records_.erase(it);
        }
        path_changes_.erase(path);
    }
    PathShard* shard = path_records_[PathTableOf(path)].get();
    const auto it = shard ? shard->table.find(path) : PathTable::iterator();
    if (shard && it != shard->table.end()) {
        PathRecord& rec = it->second;
        const bool member = rec.merge_member;
        std::string reference;
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            reference = rec.reference;
        }
        if (!reference.empty()) removeReferencerLocked(reference, path);
        if (PathRecord* parent = findPathRecordLocked(ParentPath(path))) {
            std::lock_guard<std::mutex> lock(parent->mutex);
            parent->children.erase(path);
        }
        shard->table.erase(it);
        if (!member) {
            queueDeletion(NamedId(path + "/Instance", -1));
            return;
        }
    }
    queueDeletion(NamedId(path, -1));
}

void MyEntityManager::erasePath(const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(path_lock_);
    erasePathLocked(path);
}

void MyEntityManager::eraseRecursive(const std::string& path) {
    std::unique_lock<std::shared_mutex> lock(path_lock_);
    // Descendants first, deepest first, then the path itself.
    std::vector<std::string> order;
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        std::string p = std::move(stack.back());
        stack.pop_back();
        if (PathRecord* rec = findPathRecordLocked(p)) {
            std::lock_guard<std::mutex> record_lock(rec->mutex);
            std::vector<std::string> children(rec->children.begin(), rec->children.end());
            std::sort(children.begin(), children.end());
            stack.insert(stack.end(), children.begin(), children.end());
        }
        order.push_back(std::move(p));
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) erasePathLocked(*it);
}

void MyEntityManager::joinChangedMembers(std::vector<UnmergedRecord>* unmerged) {
    std::vector<NamedId> deleted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deleted = deleted_;
    }
    for (const NamedId& d : deleted)
        if (const std::string* key = FindMergeKey(d.name)) RemoveMergedMember(*key, d.name);

    // The walk of the changed records is a chain of dependent loads through the changed
    // map: it goes on, a run at a time, while the workers decide which records of the runs
    // found so far join which merged node and make their member entries, and the nodes take
    // the runs' members in path order as soon as a run is decided.
    struct Run {
        std::vector<RecordRef> records;
        std::vector<JoiningMember> joining;
        // A merge key that is its own node's member places the node.
        std::vector<std::pair<const std::string*, const Transform*>> placing;
        std::vector<UnmergedRecord> unmerged;
    };
    // Enough records that handing a run on costs little beside its work, few enough that
    // the workers start early and the last runs do not keep them waiting on one another.
    constexpr std::size_t kRunRecords = 256;
    // The entries of members that were members already, freed after the locks.
    std::vector<JoiningMember> spare;
    {
        // The merge mutex before the manager's, as the rebuild takes them. The runs' steps on
        // other threads work under these holds and take none of these locks themselves.
        std::shared_lock<std::shared_mutex> path_lock(path_lock_);
        std::lock_guard<std::mutex> merge_lock(merge_mutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        startCollectionLocked();
        ChangedWalk walk(*this, &path_changes_);
        MemberLinker linker(*this);
        const std::size_t records = changed_.size() + path_changes_.size();
        mu::IsolatedWalk<Run>(
            (records + kRunRecords - 1) / kRunRecords, [&](Run& run) { return walk.next(run.records, kRunRecords); },
            [&](Run& run) {
                // Pass by pass, each a loop of lookups that do not wait for one another: the
                // loads of several records are under way at once.
                const std::size_t n = run.records.size();
                std::vector<PathRecord*> prs(n);
                std::vector<const std::string*> keys(n);
                std::vector<char> kept(n);
                for (std::size_t i = 0; i < n; ++i) {
                    EntityManagerRecord& rec = *run.records[i].second;
                    kept[i] = rec.entity != nullptr;
                    if (kept[i]) rec.waitTask();
                }
                for (std::size_t i = 0; i < n; ++i)
                    if (kept[i]) prs[i] = findPathRecordLocked(*run.records[i].first);
                for (std::size_t i = 0; i < n; ++i) {
                    if (!kept[i]) continue;
                    const auto& [path, rec] = run.records[i];
                    PathRecord* pr = prs[i];
                    if (!pr || !pr->merge_member) {
                        if (unmerged) run.unmerged.emplace_back(RecordRef(path, rec), pr);
                        continue;
                    }
                    // A member mesh whose geometry changed (the root's loose faces) changes
                    // the merged mesh as much as a moved member does.
                    if (rec->dirty || rec->geometry_dirty || pr->subtree_dirty) keys[i] = FindMergeKey(*path);
                }
                const std::string* previous = nullptr;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::string* key = keys[i];
                    if (!key) continue;
                    // A record's path is its entity's: the entity itself need not be read.
                    const auto& [path, rec] = run.records[i];
                    Members one;
                    JoiningMember& member = run.joining.emplace_back();
                    member.key = key;
                    member.node = one.extract(one.emplace(*path, rec->entity).first);
                    member.same_key = previous && (previous == key || *previous == *key);
                    previous = key;
                    if (*key == *path) run.placing.emplace_back(key, dynamic_cast<const Transform*>(rec->entity.get()));
                }
            },
            [&](Run& run) {
                const std::size_t joining = run.joining.size();
                for (std::size_t i = 0; i < joining; ++i) {
                    // The entries were made on other threads: their nodes are fetched a few
                    // links ahead.
                    constexpr std::size_t kAhead = 4;
                    if (i + kAhead < joining) {
                        const Members::node_type& ahead = run.joining[i + kAhead].node;
                        __builtin_prefetch(&ahead.key());
                        __builtin_prefetch(&ahead.mapped());
                    }
                    JoiningMember& member = run.joining[i];
                    linker.link(member);
                    if (!member.node.empty()) spare.push_back(std::move(member));
                }
                for (const auto& [key, t] : run.placing)
                    if (t) GetOrCreateMergedNode(*key).matrix = t->global_matrix;
                if (unmerged) unmerged->insert(unmerged->end(), run.unmerged.begin(), run.unmerged.end());
            });
    }
    mu::IsolatedParallelFor(spare.size(), [&](std::size_t i) { spare[i].node = {}; });
}

void MyEntityManager::rebuildMerges() {
    RebuildResult rebuilt = RebuildMergeNodes();
    // Merged nodes and parts that are no longer sent are deleted with the entities; a name
    // sent again in this pass is no longer to be deleted.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& name : rebuilt.published)
        deleted_.erase(std::remove_if(deleted_.begin(), deleted_.end(), [&](const NamedId& d) { return d.name == name; }),
                       deleted_.end());
    for (NamedId& d : rebuilt.deleted) {
        const bool queued = std::any_of(deleted_.begin(), deleted_.end(), [&](const NamedId& q) { return q.name == d.name; });
        if (!queued) deleted_.push_back(std::move(d));
    }
}

void MyEntityManager::updateMerges() {
    joinChangedMembers(nullptr);
    rebuildMerges();
}

template <class Out, class Fn>
std::vector<Out> MyEntityManager::collectInParallel(Fn&& fn) {
    const auto records = beginCollection(&path_changes_);
    // One slot per record: the result comes out in path order whatever the workers do.
    std::vector<Out> slots(records.size());
    {
        std::shared_lock<std::shared_mutex> lock(path_lock_);
        mu::ParallelFor(records.size(), [&](std::size_t i) {
            slots[i] = fn(*records[i].first, *records[i].second, findPathRecordLocked(*records[i].first));
        });
    }
    std::vector<Out> result;
    result.reserve(records.size());
    for (auto& s : slots)
        if (s) result.push_back(std::move(s));
    return result;
}

std::shared_ptr<Transform> MyEntityManager::dirtyTransformOf(const std::string& path, const EntityManagerRecord& rec,
                                                             const PathRecord* pr) const {
    if (pr && pr->merge_member) return nullptr;
    const bool subtree = pr && pr->subtree_dirty;
    if (!rec.dirty && !subtree) return nullptr;
    auto* t = dynamic_cast<Transform*>(rec.entity.get());
    if (!t) return nullptr;
    if (isPathVisibleLocked(path)) t->visibility |= kVisibleBit;
    else t->visibility &= ~kVisibleBit;

    auto out = Transform::create();
    if (t->isGeometry()) {
        *out = *t;
        return out;
    }
    if (rec.dirty) {
        *out = *t;
        out->setLocalMatrix(DividedByLastElement(out->local_matrix));
    } else {
        out->path = t->path;
        out->reference = t->reference;
        out->transform_flags = t->transform_flags;
        out->visibility = t->visibility;
    }
    out->path += "/Instance";
    return out;
}

std::shared_ptr<Entity> MyEntityManager::dirtyGeometryOf(const EntityManagerRecord& rec, PathRecord* pr) const {
    if (!rec.entity->isGeometry() || !dynamic_cast<const Mesh*>(rec.entity.get())) return nullptr;
    // A merged path's geometry goes with its merged mesh only (the root's loose faces
    // under a merge key "/0" would otherwise be drawn twice).
    if (pr && pr->merge_member) return nullptr;
    const bool referenced = pr && pr->newly_referenced;
    if (!rec.geometry_dirty && !referenced) return nullptr;
    bool wanted = !pr || !pr->shared_geometry || HasVisibleBit(*rec.entity);
    if (!wanted) {
        std::lock_guard<std::mutex> record_lock(pr->mutex);
        wanted = !pr->referencers.empty();
    }
    return wanted ? PrepareGeometry(rec.entity) : nullptr;
}

std::vector<std::shared_ptr<Transform>> MyEntityManager::getDirtyTransforms() {
    auto result = collectInParallel<std::shared_ptr<Transform>>(
        [&](const std::string& path, const EntityManagerRecord& rec, const PathRecord* pr) {
            return dirtyTransformOf(path, rec, pr);
        });
    for (auto& t : GetDirtyMergedTransforms()) result.push_back(std::move(t));
    return result;
}

std::vector<std::shared_ptr<Entity>> MyEntityManager::getDirtyGeometries() {
    auto result = collectInParallel<std::shared_ptr<Entity>>(
        [&](const std::string&, const EntityManagerRecord& rec, PathRecord* pr) { return dirtyGeometryOf(rec, pr); });
    appendDirtyMergedGeometries(result);
    return result;
}

void MyEntityManager::appendDirtyMergedGeometries(std::vector<std::shared_ptr<Entity>>& out) {
    const auto merged = GetDirtyMergedGeometries();
    std::vector<std::shared_ptr<Entity>> prepared(merged.size());
    mu::ParallelFor(merged.size(), [&](std::size_t i) { prepared[i] = PrepareGeometry(merged[i]); });
    for (auto& g : prepared) out.push_back(std::move(g));
}

MyEntityManager::DirtyPair MyEntityManager::dirtyPairOf(const std::string& path, const EntityManagerRecord& rec,
                                                         PathRecord* pr) const {
    // A record's transform is taken before its geometry: it sets the visibility bit that
    // the geometry's decision reads, as the two collections one after the other do.
    DirtyPair pair;
    pair.transform = dirtyTransformOf(path, rec, pr);
    pair.geometry = dirtyGeometryOf(rec, pr);
    return pair;
}

void MyEntityManager::takeDirtyEntities(std::vector<DirtyPair>& pairs, std::vector<std::shared_ptr<Transform>>& transforms,
                                        std::vector<std::shared_ptr<Entity>>& geometries) {
    transforms.clear();
    geometries.clear();
    for (DirtyPair& pair : pairs) {
        if (pair.transform) transforms.push_back(std::move(pair.transform));
        if (pair.geometry) geometries.push_back(std::move(pair.geometry));
    }
    for (auto& t : GetDirtyMergedTransforms()) transforms.push_back(std::move(t));
    appendDirtyMergedGeometries(geometries);
}

void MyEntityManager::getDirtyEntities(std::vector<std::shared_ptr<Transform>>& transforms,
                                       std::vector<std::shared_ptr<Entity>>& geometries) {
    auto both = collectInParallel<DirtyPair>(
        [&](const std::string& path, const EntityManagerRecord& rec, PathRecord* pr) { return dirtyPairOf(path, rec, pr); });
    takeDirtyEntities(both, transforms, geometries);
}

void MyEntityManager::updateMergesAndGetDirtyEntities(std::vector<std::shared_ptr<Transform>>& transforms,
                                                      std::vector<std::shared_ptr<Entity>>& geometries) {
    // The collection would walk the records the update walked, in the same order (nothing
    // is added or erased in between), and leave out the merged ones, for which both of its
    // decisions are "nothing".
    std::vector<UnmergedRecord> unmerged;
    joinChangedMembers(&unmerged);
    rebuildMerges();
    std::vector<DirtyPair> both(unmerged.size());
    {
        std::shared_lock<std::shared_mutex> lock(path_lock_);
        mu::ParallelFor(unmerged.size(), [&](std::size_t i) {
            const auto& [record, pr] = unmerged[i];
            both[i] = dirtyPairOf(*record.first, *record.second, pr);
        });
    }
    takeDirtyEntities(both, transforms, geometries);
}

void MyEntityManager::clearDirtyFlags() {
    {
        // Before the base's clear, which ends the collection this one reads.
        std::shared_lock<std::shared_mutex> lock(path_lock_);
        std::lock_guard<std::mutex> changes(mutex_);
        for (auto it = path_changes_.begin(); it != path_changes_.end();) {
            if (collected_ && it->second > collected_at_) {
                ++it;
                continue;
            }
            if (PathRecord* rec = findPathRecordLocked(it->first)) {
                rec->newly_referenced = false;
                rec->subtree_dirty = false;
            }
            it = path_changes_.erase(it);
        }
    }
    EntityManager::clearDirtyFlags();
    ClearMergeDirtyState();
}

void MyEntityManager::clear() {
    constexpr std::size_t kLargeSet = 4096;
    // The records, the path records and the merged nodes are freed at once: each is tens of
    // thousands of small allocations in a large part, and one after the other they took
    // longer than writing the part's package. Nothing of it may fail, though: a part's
    // destructor clears it, also on the way out of an export that ran out of memory. So
    // each step frees on this thread whatever the workers could not take for want of
    // memory, and a step the workers never started runs here.
    // The tables are taken whole (which needs no memory) and freed below.
    PathShards paths;
    decltype(path_changes_) changes;
    {
        std::unique_lock<std::shared_mutex> lock(path_lock_);
        paths.swap(path_records_);
        std::lock_guard<std::mutex> changes_lock(mutex_);
        changes.swap(path_changes_);
    }
    auto clearPaths = [&] {
        try {
            mu::FaultPoint(mu::FaultSite::PartShutdown);
            // A path placing a whole large model (the root, a storey) has a child per
            // placement: such sets are freed on every core once the tables are gone.
            std::vector<std::unordered_set<std::string>> large;
            std::mutex large_lock;
            mu::IsolatedParallelFor(kPathTables, [&](std::size_t t) {
                if (!paths[t]) return;
                for (auto& [path, rec] : paths[t]->table)
                    for (auto* set : {&rec.children, &rec.referencers})
                        if (set->size() >= kLargeSet) {
                            std::lock_guard<std::mutex> lock(large_lock);
                            large.push_back(std::move(*set));
                        }
                paths[t].reset();
            });
            for (auto& set : large) mu::FreeNodesInParallel(set);
        } catch (...) {
            // What the workers left goes with `paths` and `large`, on this thread.
        }
    };
    std::atomic<bool> baseCleared{false}, pathsCleared{false}, nodesCleared{false};
    try {
        mu::IsolatedInvoke(
            [&] {
                EntityManager::clear();
                baseCleared = true;
            },
            [&] {
                mu::IsolatedInvoke(
                    [&] {
                        clearPaths();
                        pathsCleared = true;
                    },
                    [&] {
                        ClearMergedNodes();
                        nodesCleared = true;
                    });
            });
    } catch (...) {
        // No memory for the tasks themselves.
    }
    if (!baseCleared) EntityManager::clear();
    if (!pathsCleared) clearPaths();
    if (!nodesCleared) ClearMergedNodes();
}

const Mesh* MyEntityManager::findRegisteredMesh(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(path);
    return it == records_.end() ? nullptr : dynamic_cast<const Mesh*>(it->second.entity.get());
}

std::shared_ptr<Mesh> MyEntityManager::getWorldGeometry(const Entity& entity) {
    const auto* t = dynamic_cast<const Transform*>(&entity);
    if (!t) return nullptr;
    std::shared_ptr<Entity> source;
    if (dynamic_cast<const Mesh*>(&entity)) {
        source = const_cast<Entity&>(entity).clone(true);
    } else if (!t->reference.empty()) {
        EntityManagerRecord* rec = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = records_.find(t->reference);
            if (it != records_.end()) rec = &it->second;
        }
        if (!rec) return nullptr;
        rec->waitTask();
        if (!dynamic_cast<const Mesh*>(rec->entity.get())) return nullptr;
        source = rec->entity->clone(true);
    }
    auto mesh = std::dynamic_pointer_cast<Mesh>(source);
    if (!mesh) return nullptr;
    TransformMeshGeometry(mesh, t->local_matrix);
    return mesh;
}

}  // namespace ms
