#pragma once
// Change tracking of the assets (materials) one context produced, keyed by asset id.
// Converting a material adds it; every use of a material id in a pass touches it; the
// sender collects the dirty ones and clears the flags after a successful send.
//
// Unlike the entity manager it does no asynchronous work and never drops assets on its
// own. An asset changed or touched after the last getDirtyAssets keeps its flag through
// the next clearDirtyFlags: that collection did not carry it. Every operation takes the registry mutex, so adds, touches and finds may come
// from parallel conversion tasks; findOrCreateRecord hands out a record reference that
// the caller then uses under its own serialisation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "converter/ms/asset.h"
#include "converter/ms/named_id.h"

namespace ms {

struct AssetRecord {
    std::shared_ptr<Asset> asset;  // the asset last added under this id
    std::uint64_t checksum = 0;    // Asset::checksum
    std::uint64_t digest = 0;      // order-sensitive digest of the same bytes
    bool dirty = false;
    std::uint64_t changed_at = 0;  // the registry's change count when it last became dirty
};

class AssetRegistry {
public:
    AssetRegistry() = default;
    AssetRegistry(const AssetRegistry&) = delete;
    AssetRegistry& operator=(const AssetRegistry&) = delete;

    // False for an empty pointer (nothing happens). A new asset is dirty; a known one
    // becomes dirty when its checksum or digest changed, and otherwise keeps its flag.
    bool add(std::shared_ptr<Asset> asset);
    // Marks the id's record dirty: true when it exists and was clean, false otherwise.
    // Never creates a record.
    bool touch(std::int32_t id);
    std::shared_ptr<Asset> find(std::int32_t id);
    // The assets of all dirty records, by ascending id.
    std::vector<std::shared_ptr<Asset>> getDirtyAssets();
    std::vector<NamedId>& getDeleted() { return deleted_; }
    // Clears every dirty flag but those set after the last getDirtyAssets (when one ran
    // since the last clear), and empties the deleted list.
    void clearDirtyFlags();
    void clear();
    // The id's record, created (no asset, clean) when absent; takes the id off the
    // pending deletions.
    AssetRecord& findOrCreateRecord(std::int32_t id);

private:
    AssetRecord& findOrCreateRecordLocked(std::int32_t id);

    void markDirtyLocked(AssetRecord& rec);

    std::map<std::int32_t, AssetRecord> records_;
    std::vector<NamedId> deleted_;
    std::mutex mutex_;
    std::uint64_t change_count_ = 0;
    std::uint64_t collected_at_ = 0;  // change_count_ at the last collection
    bool collected_ = false;          // a collection ran since the last clear
};

}  // namespace ms
