#include "converter/ms/entity_manager.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>

#include "converter/ms/change_digest.h"
#include "converter/mu/parallel.h"
#include "converter/mu/prefetch.h"

namespace ms {

namespace {

// Moves `at` on to the first entry of the map that `before` does not place before the
// wanted path. The wanted paths come in path order, so that entry is at or after `at`: a
// few steps forward reach it where the map's paths are dense, a search where they are not.
template <class Map, class Before>
void StepTo(Map& map, typename Map::iterator& at, std::string_view path, Before&& before) {
    for (int steps = 0; at != map.end() && before(at->first); ++steps) {
        if (steps == 8) {
            at = map.lower_bound(std::string(path));
            return;
        }
        ++at;
    }
}

}  // namespace

EntityManager::~EntityManager() { waitAllRecords(); }

void EntityManager::waitAllRecords() {
    for (auto& [path, rec] : records_) rec.waitTask();
}

void EntityManager::noteChangeLocked(const std::string& path, EntityManagerRecord& rec) {
    rec.changed_at = ++change_count_;
    changed_.insert_or_assign(path, &rec);
}

EntityManagerRecord& EntityManager::findOrCreateRecord(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(deleted_.begin(), deleted_.end(), [&](const NamedId& d) { return d.name == path; });
    if (it != deleted_.end()) deleted_.erase(it);
    EntityManagerRecord& rec = records_.try_emplace(path).first->second;
    noteChangeLocked(path, rec);
    return rec;
}

void EntityManager::markDirty(const std::string& path) {
    EntityManagerRecord& rec = findOrCreateRecord(path);
    std::lock_guard<std::mutex> lock(mutex_);
    rec.dirty = true;
}

std::size_t EntityManager::changedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changed_.size();
}

void EntityManager::startCollectionLocked() {
    collected_ = true;
    collected_at_ = change_count_;
}

EntityManager::ChangedWalk::ChangedWalk(EntityManager& manager, const std::map<std::string, std::uint64_t>* extra)
    : records_(manager.records_), changed_(manager.changed_), at_(records_.begin()), a_(changed_.begin()) {
    if (extra) {
        b_ = extra->begin();
        b_end_ = extra->end();
    }
}

bool EntityManager::ChangedWalk::next(std::vector<RecordRef>& out, std::size_t max) {
    // The changed paths bring their records; the records of the other paths are looked up.
    auto take = [&](const std::string& path) {
        StepTo(records_, at_, path, [&](const std::string& at) { return at < path; });
        if (at_ != records_.end() && at_->first == path) out.emplace_back(&at_->first, &at_->second);
    };
    const auto a_end = changed_.end();
    if (a_ == a_end && b_ == b_end_) return false;
    // Both lists are in path order: merged, each path once.
    for (std::size_t n = 0; n < max && (a_ != a_end || b_ != b_end_); ++n) {
        if (b_ == b_end_ || (a_ != a_end && a_->first < b_->first)) {
            out.emplace_back(&a_->first, a_->second);
            ++a_;
        } else if (a_ == a_end || b_->first < a_->first) {
            take((b_++)->first);
        } else {
            out.emplace_back(&a_->first, a_->second);
            ++a_;
            ++b_;
        }
    }
    return true;
}

std::vector<EntityManager::RecordRef> EntityManager::beginCollection(const std::map<std::string, std::uint64_t>* extra) {
    std::vector<RecordRef> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startCollectionLocked();
        out.reserve(changed_.size() + (extra ? extra->size() : 0));
        ChangedWalk walk(*this, extra);
        walk.next(out, std::numeric_limits<std::size_t>::max());
        out.erase(std::remove_if(out.begin(), out.end(), [](const RecordRef& r) { return !r.second->entity; }), out.end());
    }
    for (auto& [path, rec] : out) rec->waitTask();
    return out;
}

void EntityManager::add(std::shared_ptr<Entity> entity) {
    if (!entity) return;
    EntityManagerRecord& rec = findOrCreateRecord(entity->path);
    rec.updated = true;
    rec.waitTask();

    const bool is_new = !rec.entity;
    if (is_new) {
        std::lock_guard<std::mutex> lock(mutex_);
        rec.order = ++next_order_;
    }
    rec.entity = entity;
    compareAdded(rec, std::move(entity), is_new);
}

namespace {

// The paths in text order. Their first eight bytes as one number decide most comparisons
// (the paths of a list mostly differ there) without reading the paths, which sit in the
// entities, spread over the memory of the threads that made them.
std::uint64_t HeadOf(std::string_view path) {
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b)
        head = (head << 8) | (b < path.size() ? std::uint64_t(static_cast<unsigned char>(path[b])) : 0u);
    return head;
}

using Key = EntityManager::PreparedBatch::Key;

bool KeyLess(const Key& a, const Key& b) { return a.head != b.head ? a.head < b.head : a.path < b.path; }

}  // namespace

bool EntityManager::addBatch(const std::vector<std::shared_ptr<Entity>>& entities, std::vector<char>& existed) {
    PreparedBatch batch;
    if (!prepareBatch(entities, batch)) return false;
    linkBatch(entities, batch, existed, [] {});
    return true;
}

bool EntityManager::prepareBatch(const std::vector<std::shared_ptr<Entity>>& entities, PreparedBatch& batch) {
    const std::size_t n = entities.size();
    std::vector<Key>& sorted = batch.sorted;
    sorted.assign(n, Key{});
    mu::IsolatedParallelFor(n, [&](std::size_t i) {
        const std::string& path = entities[i]->path;
        sorted[i] = {HeadOf(path), path, i};
    });
    mu::IsolatedSort(sorted.begin(), sorted.end(), KeyLess);
    for (std::size_t k = 1; k < n; ++k)
        if (sorted[k - 1].head == sorted[k].head && sorted[k - 1].path == sorted[k].path) return false;

    // The map nodes a new path needs, made on the workers; under the mutex they are only
    // linked in. Those of paths that turn out to exist go with the batch. A new path's
    // record is the one its node holds.
    batch.record_nodes.resize(n);
    batch.change_nodes.resize(n);
    batch.records.assign(n, nullptr);
    mu::IsolatedParallelFor(n, [&](std::size_t i) {
        RecordMap record;
        batch.record_nodes[i] = record.extract(record.try_emplace(entities[i]->path).first);
        batch.records[i] = &batch.record_nodes[i].mapped();
        ChangedMap change;
        batch.change_nodes[i] = change.extract(change.try_emplace(entities[i]->path).first);
    });
    return true;
}

void EntityManager::linkBatch(const std::vector<std::shared_ptr<Entity>>& entities, PreparedBatch& batch,
                              std::vector<char>& existed, const std::function<void()>& alongside) {
    const std::size_t n = entities.size();
    const std::vector<Key>& sorted = batch.sorted;
    std::vector<RecordMap::node_type>& record_nodes = batch.record_nodes;
    std::vector<ChangedMap::node_type>& change_nodes = batch.change_nodes;
    std::vector<EntityManagerRecord*>& records = batch.records;

    // What the list's entities leave in their records: written only by each entity's own
    // iteration.
    std::vector<std::int32_t> orders(n);
    const auto prepare = [&](std::size_t i) {
        EntityManagerRecord& rec = *records[i];
        rec.updated = true;
        if (!existed[i]) rec.order = orders[i];
        rec.entity = entities[i];
    };
    const auto compare = [&](std::size_t i) {
        records[i]->waitTask();
        compareAdded(*records[i], entities[i], !existed[i]);
    };

    existed.assign(n, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!deleted_.empty()) {
            const auto listed = [&](const NamedId& d) {
                const Key name{HeadOf(d.name), d.name, 0};
                auto it = std::lower_bound(sorted.begin(), sorted.end(), name, KeyLess);
                return it != sorted.end() && it->path == d.name;
            };
            deleted_.erase(std::remove_if(deleted_.begin(), deleted_.end(), listed), deleted_.end());
        }
        // In path order every insertion lands just after the previous one, unless a
        // path of the map lies between them (then it is looked up). `record` and `change`
        // are the first entries not before the next path: a new node goes right before
        // them (and they stay), a found one is stepped past. The record map and the
        // changed set are apart: filled at once.
        // The nodes were made on other cores: each is fetched whole, some links ahead.
        constexpr std::size_t kAhead = mu::kFetchAhead;
        const auto before = [&](const Key& a, const std::string& b) { return KeyLess(a, Key{HeadOf(b), b, 0}); };
        const auto after = [&](const Key& a, const std::string& b) { return KeyLess(Key{HeadOf(b), b, 0}, a); };
        auto fillRecords = [&] {
            // The k-th path in path order is the k-th change: the count is moved past them
            // all at once, not at every record, since it shares a cache line with the
            // changed map's head, which fillChanged writes at every insertion meanwhile.
            const std::uint64_t counted = change_count_;
            change_count_ += n;
            auto record = records_.end();
            for (std::size_t k = 0; k < n; ++k) {
                if (k + kAhead < n) mu::PrefetchMapNode(record_nodes[sorted[k + kAhead].index]);
                const Key& key = sorted[k];
                const std::size_t i = key.index;
                if (k == 0 || (record != records_.end() && after(key, record->first)))
                    record = records_.lower_bound(std::string(key.path));
                const auto at = record == records_.end() || before(key, record->first)
                                    ? records_.insert(record, std::move(record_nodes[i]))
                                    : record++;
                at->second.changed_at = counted + k + 1;
            }
        };
        auto fillChanged = [&] {
            auto change = changed_.end();
            for (std::size_t k = 0; k < n; ++k) {
                if (k + kAhead < n) mu::PrefetchMapNode(change_nodes[sorted[k + kAhead].index]);
                const Key& key = sorted[k];
                const std::size_t i = key.index;
                if (k == 0 || (change != changed_.end() && after(key, change->first)))
                    change = changed_.lower_bound(std::string(key.path));
                if (change == changed_.end() || before(key, change->first)) {
                    change_nodes[i].mapped() = records[i];
                    changed_.insert(change, std::move(change_nodes[i]));
                } else {
                    (change++)->second = records[i];
                }
            }
        };
        // Which paths the map holds already, found before anything is linked (the map is
        // only read meanwhile): a chunk of the sorted list looks its first path up and
        // walks on from there. A new path's record is the one its node holds and stays
        // there once linked, so the entities are compared while the maps are linked.
        constexpr std::size_t kChunk = 1024;
        mu::IsolatedParallelFor((n + kChunk - 1) / kChunk, [&](std::size_t chunk) {
            const std::size_t end = std::min(n, (chunk + 1) * kChunk);
            auto record = records_.lower_bound(std::string(sorted[chunk * kChunk].path));
            for (std::size_t k = chunk * kChunk; k < end && record != records_.end(); ++k) {
                const Key& key = sorted[k];
                StepTo(records_, record, key.path, [&](const std::string& at) { return after(key, at); });
                if (record == records_.end() || before(key, record->first)) continue;
                const std::size_t i = key.index;
                records[i] = &record->second;
                existed[i] = record->second.entity != nullptr;
            }
        });
        // New paths are numbered in the list's order.
        for (std::size_t i = 0; i < n; ++i)
            if (!existed[i]) orders[i] = ++next_order_;
        const auto prepareAndCompare = [&] {
            mu::IsolatedParallelFor(n, [&](std::size_t i) {
                // Made on other cores: those a few places on are fetched meanwhile.
                if (i + kAhead < n) {
                    mu::PrefetchForWrite(records[i + kAhead], 0, sizeof(EntityManagerRecord));
                    mu::PrefetchForWrite(entities[i + kAhead].get(), 0, sizeof(Transform));
                }
                prepare(i);
                compare(i);
            });
        };
        if (n >= 64) {
            mu::IsolatedInvoke(fillRecords, [&] {
                mu::IsolatedInvoke(fillChanged, [&] { mu::IsolatedInvoke(prepareAndCompare, alongside); });
            });
        } else {
            fillRecords();
            fillChanged();
            prepareAndCompare();
            alongside();
        }
    }
}

void EntityManager::compareAdded(EntityManagerRecord& rec, std::shared_ptr<Entity> entity, bool is_new) {
    if (auto* t = dynamic_cast<Transform*>(entity.get())) t->order = rec.order;

    if (!entity->isGeometry()) {
        const std::uint64_t t = entity->checksumTransform();
        const std::uint64_t dt = DigestTransform(*entity);
        if (is_new || t != rec.checksum || dt != rec.digest) {
            rec.checksum = t;
            rec.digest = dt;
            rec.dirty = true;
        } else if (always_mark_dirty_) {
            rec.dirty = true;
        }
        rec.geometry_checksum = 0;
        rec.geometry_digest = 0;
        rec.geometry_dirty = false;
        return;
    }

    if (is_new) rec.geometry_dirty = true;
    // The task holds its own reference to the entity; the record outlives it because
    // erasing or destroying a record waits for its task. The flag is read now, so the
    // task never touches the manager.
    const bool always = always_mark_dirty_;
    EntityManagerRecord* r = &rec;
    rec.task = TaskPool::shared().submit([r, entity = std::move(entity), is_new, always] {
        const std::uint64_t t = entity->checksumTransform();
        const std::uint64_t g = entity->checksumGeometry();
        const std::uint64_t dt = DigestTransform(*entity);
        const std::uint64_t dg = DigestGeometry(*entity);
        if (is_new) {
            r->checksum = t;
            r->geometry_checksum = g;
            r->digest = dt;
            r->geometry_digest = dg;
            return;
        }
        if (g != r->geometry_checksum || dg != r->geometry_digest) {
            // The geometry send carries the transform too, so only geometry dirty.
            r->geometry_dirty = true;
            r->checksum = t;
            r->geometry_checksum = g;
            r->digest = dt;
            r->geometry_digest = dg;
        } else if (always) {
            r->geometry_dirty = true;
        } else if (t != r->checksum || dt != r->digest) {
            r->dirty = true;
            r->checksum = t;
            r->digest = dt;
        }
    });
}

void EntityManager::touch(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(path);
    if (it == records_.end()) return;
    it->second.updated = true;
    noteChangeLocked(it->first, it->second);
}

void EntityManager::eraseStaleRecords() {
    for (auto it = records_.begin(); it != records_.end();) {
        EntityManagerRecord& rec = it->second;
        if (rec.updated) {
            ++it;
            continue;
        }
        // A record that findOrCreateRecord made and no add filled has no entity; its path
        // may still stand on the peer (the record may have replaced a queued deletion), so
        // it is deleted by path alone.
        NamedId gone = rec.entity ? rec.entity->getIdentifier() : NamedId(it->first, -1);
        rec.waitTask();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deleted_.push_back(std::move(gone));
            forgetChangeLocked(it->first);
            it = records_.erase(it);
        }
    }
}

void EntityManager::clearDirtyFlags() {
    std::vector<EntityManagerRecord*> changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed.reserve(changed_.size());
        for (const auto& [path, rec] : changed_) changed.push_back(rec);
    }
    // A checksum task still running would write the flags after they were cleared.
    for (EntityManagerRecord* rec : changed) rec->waitTask();

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = changed_.begin(); it != changed_.end();) {
        EntityManagerRecord& rec = *it->second;
        // Changed after the collection that this clear ends: not sent yet.
        if (collected_ && rec.changed_at > collected_at_) {
            ++it;
            continue;
        }
        rec.dirty = false;
        rec.geometry_dirty = false;
        rec.updated = false;
        it = changed_.erase(it);
    }
    collected_ = false;
    deleted_.clear();
}

std::vector<std::shared_ptr<Transform>> EntityManager::getDirtyTransforms() {
    std::vector<std::shared_ptr<Transform>> out;
    for (auto& [path, rec_ptr] : beginCollection()) {
        EntityManagerRecord& rec = *rec_ptr;
        if (!rec.dirty) continue;
        if (rec.entity->isGeometry()) {
            const auto* src = dynamic_cast<const Transform*>(rec.entity.get());
            if (!src) continue;
            auto t = Transform::create();
            *t = *src;  // the transform part only
            out.push_back(std::move(t));
        } else if (auto t = std::dynamic_pointer_cast<Transform>(rec.entity)) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

void EntityManager::clear() {
    // Freed after the lock is given back: a large scene's records take a while to free.
    RecordMap records;
    ChangedMap changed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records.swap(records_);
        changed.swap(changed_);
        deleted_.clear();
        collected_ = false;
    }
    // A pending checksum writes into its record, so it ends before the record goes. The
    // entities go with it, on every core: they are most of what the records own. The two
    // maps' nodes are then freed at once.
    try {
        mu::DropValuesInParallel(records, [](EntityManagerRecord& rec) {
            rec.waitTask();
            rec.entity.reset();
        });
        mu::IsolatedInvoke([&] { RecordMap().swap(records); }, [&] { ChangedMap().swap(changed); });
    } catch (...) {
        // No memory for the workers' share (a part shut down on the way out of an export
        // that ran out of it): what is left goes on this thread, with the maps, which
        // needs none. A clear never fails: destructors call it.
    }
}

}  // namespace ms
