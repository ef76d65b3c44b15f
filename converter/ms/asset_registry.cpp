/*
 * Decides which assets have to be sent again. add compares an asset's checksum and digest with
 * those kept in its record, and touch marks a record without comparing. Both stamp the record from
 * one running change count, which getDirtyAssets remembers and clearDirtyFlags checks, so a change
 * made while a send is under way is not lost. The methods ending in Locked expect the caller to
 * hold the mutex, which is not recursive.
 */
#include "converter/ms/asset_registry.h"

#include <algorithm>

#include "converter/ms/change_digest.h"

namespace ms {

AssetRecord& AssetRegistry::findOrCreateRecordLocked(std::int32_t id) {
    auto it = std::find_if(deleted_.begin(), deleted_.end(), [&](const NamedId& d) { return d.id == id; });
    // An id in use again must not also be reported as deleted.
    if (it != deleted_.end()) deleted_.erase(it);
    return records_.try_emplace(id).first->second;
}

void AssetRegistry::markDirtyLocked(AssetRecord& rec) {
    rec.dirty = true;
    rec.changed_at = ++change_count_;
}

AssetRecord& AssetRegistry::findOrCreateRecord(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return findOrCreateRecordLocked(id);
}

bool AssetRegistry::add(std::shared_ptr<Asset> asset) {
    if (!asset) return false;
    // Checksums read the whole asset; keep them outside the lock.
    const std::uint64_t sum = asset->checksum();
    const std::uint64_t digest = DigestAsset(*asset);
    std::lock_guard<std::mutex> lock(mutex_);
    AssetRecord& rec = findOrCreateRecordLocked(asset->id);
    // A record without an asset has never been sent, whatever the checksum: a sum of 0
    // is no proof that the peer has it.
    const bool is_new = !rec.asset;
    rec.asset = std::move(asset);
    // Either value alone is enough: the sum misses rearranged words, and the digest is 0 for
    // classes it does not know.
    if (is_new || sum != rec.checksum || digest != rec.digest) {
        rec.checksum = sum;
        rec.digest = digest;
        markDirtyLocked(rec);
    }
    return true;
}

bool AssetRegistry::touch(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end() || it->second.dirty) return false;
    markDirtyLocked(it->second);
    return true;
}

std::shared_ptr<Asset> AssetRegistry::find(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second.asset;
}

std::vector<std::shared_ptr<Asset>> AssetRegistry::getDirtyAssets() {
    std::lock_guard<std::mutex> lock(mutex_);
    collected_ = true;
    collected_at_ = change_count_;
    std::vector<std::shared_ptr<Asset>> out;
    for (auto& [id, rec] : records_)
        if (rec.dirty && rec.asset) out.push_back(rec.asset);
    return out;
}

void AssetRegistry::clearDirtyFlags() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, rec] : records_)
        if (!collected_ || rec.changed_at <= collected_at_) rec.dirty = false;
    collected_ = false;
    deleted_.clear();
}

void AssetRegistry::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    deleted_.clear();
    // The change count runs on; collected_at_ is not consulted until a new collection sets it.
    collected_ = false;
}

}  // namespace ms
