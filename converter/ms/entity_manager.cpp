#include "converter/ms/entity_manager.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "converter/ms/change_digest.h"
#include "converter/mu/parallel.h"

namespace ms {

EntityManager::~EntityManager() { waitAllRecords(); }

void EntityManager::waitAllRecords() {
    for (auto& [path, rec] : records_) rec.waitTask();
}

void EntityManager::noteChangeLocked(const std::string& path, EntityManagerRecord& rec) {
    rec.changed_at = ++change_count_;
    changed_.insert(path);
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

std::vector<EntityManager::RecordRef> EntityManager::beginCollection(const std::map<std::string, std::uint64_t>* extra) {
    std::vector<RecordRef> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collected_ = true;
        collected_at_ = change_count_;
        // The paths come in path order, so each record is at or after the last one
        // found: a few steps forward reach it where the changed paths are dense, a search
        // where they are not.
        auto at = records_.begin();
        auto take = [&](const std::string& path) {
            for (int steps = 0; at != records_.end() && at->first < path; ++steps) {
                if (steps == 8) {
                    at = records_.lower_bound(path);
                    break;
                }
                ++at;
            }
            if (at != records_.end() && at->first == path && at->second.entity) out.emplace_back(&at->first, &at->second);
        };
        // Both lists are in path order: merged, each path once.
        auto a = changed_.begin();
        auto b = extra ? extra->begin() : decltype(extra->begin()){};
        const auto b_end = extra ? extra->end() : decltype(extra->end()){};
        out.reserve(changed_.size() + (extra ? extra->size() : 0));
        while (a != changed_.end() || b != b_end) {
            if (b == b_end || (a != changed_.end() && *a < b->first)) {
                take(*a++);
            } else if (a == changed_.end() || b->first < *a) {
                take((b++)->first);
            } else {
                take(*a++);
                ++b;
            }
        }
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

bool EntityManager::addBatch(const std::vector<std::shared_ptr<Entity>>& entities, std::vector<char>& existed) {
    const std::size_t n = entities.size();
    std::vector<std::pair<std::string_view, std::size_t>> sorted(n);
    {
        // Sorted by the first eight bytes as one number first (the paths of a list mostly
        // differ there), by the whole text where those are equal: the text order.
        struct Key {
            std::uint64_t head;
            std::string_view path;
            std::size_t index;
        };
        std::vector<Key> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& path = entities[i]->path;
            std::uint64_t head = 0;
            for (std::size_t b = 0; b < 8; ++b)
                head = (head << 8) | (b < path.size() ? std::uint64_t(static_cast<unsigned char>(path[b])) : 0u);
            keys[i] = {head, path, i};
        }
        std::sort(keys.begin(), keys.end(),
                  [](const Key& a, const Key& b) { return a.head != b.head ? a.head < b.head : a.path < b.path; });
        for (std::size_t k = 0; k < n; ++k) sorted[k] = {keys[k].path, keys[k].index};
    }
    for (std::size_t k = 1; k < n; ++k)
        if (sorted[k - 1].first == sorted[k].first) return false;

    // The map nodes a new path needs, made on the workers; under the mutex they are only
    // linked in. Those of paths that turn out to exist go with this function.
    std::vector<RecordMap::node_type> record_nodes(n);
    std::vector<std::set<std::string>::node_type> change_nodes(n);
    mu::IsolatedParallelFor(n, [&](std::size_t i) {
        RecordMap record;
        record_nodes[i] = record.extract(record.try_emplace(entities[i]->path).first);
        std::set<std::string> change;
        change_nodes[i] = change.extract(change.insert(entities[i]->path).first);
    });

    std::vector<EntityManagerRecord*> records(n);
    existed.assign(n, 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!deleted_.empty()) {
            const auto listed = [&](const NamedId& d) {
                auto it = std::lower_bound(sorted.begin(), sorted.end(), std::string_view(d.name),
                                           [](const auto& entry, std::string_view name) { return entry.first < name; });
                return it != sorted.end() && it->first == d.name;
            };
            deleted_.erase(std::remove_if(deleted_.begin(), deleted_.end(), listed), deleted_.end());
        }
        // In path order every insertion lands just after the previous one, unless a
        // path of the map lies between them (then it is looked up). The record map and
        // the changed set are apart: filled at once.
        auto fillRecords = [&] {
            auto record = records_.end();
            for (std::size_t k = 0; k < n; ++k) {
                const auto [path, i] = sorted[k];
                if (k == 0 || (record != records_.end() && record->first < path))
                    record = records_.lower_bound(std::string(path));
                if (record == records_.end() || path < record->first)
                    record = records_.insert(record, std::move(record_nodes[i]));
                record->second.changed_at = ++change_count_;
                records[i] = &record->second;
                ++record;
            }
        };
        auto fillChanged = [&] {
            auto change = changed_.end();
            for (std::size_t k = 0; k < n; ++k) {
                const auto [path, i] = sorted[k];
                if (k == 0 || (change != changed_.end() && *change < path)) change = changed_.lower_bound(std::string(path));
                if (change == changed_.end() || path < *change) change = changed_.insert(change, std::move(change_nodes[i]));
                ++change;
            }
        };
        if (n >= 64) {
            mu::IsolatedInvoke(fillRecords, fillChanged);
        } else {
            fillRecords();
            fillChanged();
        }
        for (std::size_t i = 0; i < n; ++i) {
            EntityManagerRecord& rec = *records[i];
            rec.updated = true;
            existed[i] = rec.entity != nullptr;
            if (!existed[i]) rec.order = ++next_order_;
            rec.entity = entities[i];
        }
    }
    // Each record is the only one its entity writes.
    mu::IsolatedParallelFor(n, [&](std::size_t i) {
        records[i]->waitTask();
        compareAdded(*records[i], entities[i], !existed[i]);
    });
    return true;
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
        for (const std::string& path : changed_) {
            auto it = records_.find(path);
            if (it != records_.end()) changed.push_back(&it->second);
        }
    }
    // A checksum task still running would write the flags after they were cleared.
    for (EntityManagerRecord* rec : changed) rec->waitTask();

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = changed_.begin(); it != changed_.end();) {
        auto rec = records_.find(*it);
        if (rec == records_.end()) {
            it = changed_.erase(it);
            continue;
        }
        // Changed after the collection that this clear ends: not sent yet.
        if (collected_ && rec->second.changed_at > collected_at_) {
            ++it;
            continue;
        }
        rec->second.dirty = false;
        rec->second.geometry_dirty = false;
        rec->second.updated = false;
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
    waitAllRecords();
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    deleted_.clear();
    changed_.clear();
    collected_ = false;
}

}  // namespace ms
