#pragma once
// What one send to the renderer carries (pending assets, entities, infos, deletions,
// settings and five callbacks), and the sender that delivers it to the scene-sync server
// on a task of its own, between a begin and an end fence.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter/ms/asset.h"
#include "converter/ms/instance_info.h"
#include "converter/ms/named_id.h"
#include "converter/ms/property_info.h"
#include "converter/ms/scene.h"
#include "converter/ms/sync_client.h"
#include "converter/ms/transform.h"
#include "platform/thread_start.h"

namespace ms {

// Text to id, ids from 1 in order of first use.
class StringIdTable {
public:
    std::int32_t getOrAssign(const std::string& text);
    // Gives every entity of the list the id of its path.
    void assignEntityIds(const std::vector<std::shared_ptr<Transform>>& entities);
    // Forgets the ids of the paths the peer deleted: a path that comes back is a new
    // entity there and gets the next id, and a session that adds and erases entities for
    // hours keeps only the paths that stand.
    void forget(const std::vector<NamedId>& deleted);
    void clear();
    std::int32_t lastId() const { return lastId_; }
    std::size_t size() const { return ids_.size(); }
    // fn(text, id) for every text, in text order.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (const auto& [text, id] : ids_) fn(text, id);
    }

private:
    std::int32_t lastId_ = 0;
    std::map<std::string, std::int32_t> ids_;
};

class SceneExporter {
public:
    using Callback = std::function<void()>;
    using EntityList = std::vector<std::shared_ptr<Transform>>;
    using AssetList = std::vector<std::shared_ptr<Asset>>;

    SceneSettings sceneSettings;
    AssetList assets;
    AssetList singleAssets;
    AssetList materials;
    EntityList transforms;
    EntityList geometries;
    AssetList trailingAssets;
    std::vector<std::shared_ptr<InstanceInfo>> instanceInfos;
    std::vector<std::shared_ptr<PropertyInfo>> propertyInfos;
    EntityList singleEntities;
    std::vector<NamedId> deletedEntities;
    std::vector<NamedId> deletedMaterials;
    std::vector<NamedId> deletedInstances;
    Callback onPrepare;
    Callback onBeforeSend;
    Callback onSuccess;
    Callback onError;
    Callback onComplete;
    StringIdTable idTable;

    SceneExporter() = default;
    SceneExporter(const SceneExporter&) = delete;
    SceneExporter& operator=(const SceneExporter&) = delete;
    virtual ~SceneExporter();

    // Empties the per-send lists; property infos, single entities, the callbacks, the
    // settings and the id table stay.
    virtual void clear();
    virtual bool isExporting() { return false; }
    virtual void wait() {}
    virtual void kick() {}

protected:
    // Whether any list but the property infos holds something to send.
    bool hasPendingContent() const;
};

class AsyncSceneSender : public SceneExporter {
public:
    std::int32_t sessionId;
    std::int32_t serverSessionId = -1;
    std::string fenceText;
    bool fenceFlag = false;
    ClientSettings clientSettings;
    // Id of the next message; never reset. Only the running send touches it.
    std::int32_t messageCounter = 0;
    // Largest body of one set message: a list that would pass it goes out over
    // consecutive set messages between the same fences, in the same order. An element
    // larger than this goes alone in a message of its own.
    static constexpr std::uint64_t kDefaultMaxMessageBytes = std::uint64_t(256) << 20;
    std::uint64_t maxMessageBytes = kDefaultMaxMessageBytes;
    // Reply status of the message that failed the last send (0: no reply was read, or the
    // send did not fail). Set before onError runs, so that callback may read it.
    std::atomic<int> failedStatus{0};

    // -1 draws a random session id.
    explicit AsyncSceneSender(std::int32_t sessionId = -1);
    // Waits for a running send; never interrupts one.
    ~AsyncSceneSender() override;

    // True while a started send has not finished. Any thread may ask.
    bool isExporting() override;
    // Blocks until the running send (if any) has finished. Any thread may wait.
    void wait() override;
    // Waits for a running send, then starts one on a thread of its own. Kicks from
    // several threads each start one send, one after the other. Not to be called from
    // the sender's own callbacks (the send would wait for itself).
    void kick() override;

private:
    void runSend();
    std::int32_t nextMessageId();

    std::mutex taskMutex_;
    platform::Task<void> task_;
    std::uint64_t taskSerial_ = 0;
};

}  // namespace ms
