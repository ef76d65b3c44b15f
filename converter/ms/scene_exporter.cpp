#include "converter/ms/scene_exporter.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/debug_output.h"

namespace ms {

std::int32_t StringIdTable::getOrAssign(const std::string& text) {
    auto [it, inserted] = ids_.try_emplace(text, 0);
    if (inserted) it->second = ++lastId_;
    return it->second;
}

void StringIdTable::assignEntityIds(const std::vector<std::shared_ptr<Transform>>& entities) {
    for (const auto& e : entities)
        if (e) e->id = getOrAssign(e->path);
}

void StringIdTable::clear() {
    ids_.clear();
    lastId_ = 0;
}

SceneExporter::~SceneExporter() = default;

void SceneExporter::clear() {
    assets.clear();
    singleAssets.clear();
    materials.clear();
    transforms.clear();
    geometries.clear();
    trailingAssets.clear();
    instanceInfos.clear();
    deletedEntities.clear();
    deletedMaterials.clear();
    deletedInstances.clear();
}

bool SceneExporter::hasPendingContent() const {
    return !assets.empty() || !singleAssets.empty() || !materials.empty() || !transforms.empty() ||
           !geometries.empty() || !trailingAssets.empty() || !instanceInfos.empty() || !singleEntities.empty() ||
           !deletedEntities.empty() || !deletedMaterials.empty() || !deletedInstances.empty();
}

namespace {

void logSendFailure(const char* where, const char* what) {
    platform::DebugOutput(std::string("AsyncSceneSender: exception in ") + where + ": " + what + "\n");
}

// Runs one step of the failure path; an exception there is logged and does not stop the
// steps after it (the completion callback releases what the before-send one took).
template <class F>
void guarded(const char* where, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        logSendFailure(where, e.what());
    } catch (...) {
        logSendFailure(where, "unknown exception");
    }
}

void updateFlags(const SceneExporter::EntityList& list) {
    for (const auto& e : list)
        if (e) e->updateDataFlags();
}

void sortByOrder(SceneExporter::EntityList& list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return (a ? a->order : INT_MIN) < (b ? b->order : INT_MIN);
    });
}

}  // namespace

AsyncSceneSender::AsyncSceneSender(std::int32_t id) : sessionId(id == -1 ? RandomSessionId() : id) {}

AsyncSceneSender::~AsyncSceneSender() { wait(); }

bool AsyncSceneSender::isExporting() {
    std::shared_future<void> task;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        task = task_;
    }
    return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void AsyncSceneSender::wait() {
    std::shared_future<void> task;
    std::uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        task = task_;
        serial = taskSerial_;
    }
    if (!task.valid()) return;
    task.wait();
    std::lock_guard<std::mutex> lock(taskMutex_);
    if (taskSerial_ == serial) task_ = {};
}

void AsyncSceneSender::kick() {
    for (;;) {
        wait();
        std::lock_guard<std::mutex> lock(taskMutex_);
        // Another thread may have started a send since our wait returned; wait for that one too.
        if (task_.valid() && task_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        task_ = std::async(std::launch::async, [this] { runSend(); }).share();
        ++taskSerial_;
        return;
    }
}

// Two's complement wrap: the id after INT32_MAX is INT32_MIN, never undefined overflow.
std::int32_t AsyncSceneSender::nextMessageId() {
    const std::int32_t id = messageCounter;
    messageCounter = std::int32_t(std::uint32_t(messageCounter) + 1u);
    return id;
}

namespace {

struct SendProgress {
    bool beforeSendRan = false;
    bool outcomeReported = false;
    bool completeStarted = false;
};

}  // namespace

// Nothing may leave a send task: an exception is logged, and once the before-send
// callback ran the owner still gets its error and completion callbacks (a lock taken in
// the one is released in the other) and the lists are emptied, so the next kick starts
// from a clean sender.
void AsyncSceneSender::runSend() {
    SendProgress progress;
    auto fail = [&](const char* what) {
        logSendFailure("send", what);
        if (!progress.beforeSendRan) return;
        if (!progress.outcomeReported && onError) guarded("onError", onError);
        if (!progress.completeStarted && onComplete) guarded("onComplete", onComplete);
        guarded("clear", [this] { clear(); });
    };

    try {
        if (onPrepare) onPrepare();
        if (!hasPendingContent()) return;
        progress.beforeSendRan = true;
        if (onBeforeSend) onBeforeSend();

        updateFlags(transforms);
        updateFlags(geometries);
        updateFlags(singleEntities);
        idTable.assignEntityIds(transforms);
        idTable.assignEntityIds(geometries);
        idTable.assignEntityIds(singleEntities);
        sortByOrder(transforms);
        sortByOrder(geometries);
        sortByOrder(singleEntities);

        SyncClient client(clientSettings);
        auto stamp = [this](Message& m) {
            m.session_id = sessionId;
            m.message_id = nextMessageId();
            m.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        };
        auto sendScene = [&](auto&& fill) {
            SetMessage set;
            set.scene->settings = sceneSettings;
            fill(*set.scene);
            stamp(set);
            return client.sendSet(set);
        };

        auto sendAll = [&]() -> bool {
            FenceMessage begin;
            begin.type = FenceMessage::kBegin;
            begin.client_name = clientSettings.clientName;
            begin.session_name = fenceText;
            begin.fence_flag = fenceFlag;
            stamp(begin);
            if (!client.sendFence(begin)) return false;

            if (!assets.empty() && !sendScene([&](Scene& s) { s.assets = assets; })) return false;
            for (const auto& a : singleAssets)
                if (!sendScene([&](Scene& s) { s.assets.push_back(a); })) return false;
            if (!propertyInfos.empty() && !sendScene([&](Scene& s) { s.property_infos = propertyInfos; }))
                return false;
            if ((!materials.empty() || !transforms.empty()) && !sendScene([&](Scene& s) {
                    s.assets = materials;
                    s.entities = transforms;
                }))
                return false;
            if (!geometries.empty() && !sendScene([&](Scene& s) { s.entities = geometries; })) return false;
            for (const auto& e : singleEntities)
                if (!sendScene([&](Scene& s) { s.solo_entities.push_back(e); })) return false;
            if (!instanceInfos.empty() && !sendScene([&](Scene& s) { s.instance_infos = instanceInfos; }))
                return false;
            if (!trailingAssets.empty() && !sendScene([&](Scene& s) { s.assets = trailingAssets; })) return false;

            if (!deletedEntities.empty() || !deletedMaterials.empty() || !deletedInstances.empty()) {
                DeleteMessage del;
                del.entities = deletedEntities;
                del.materials = deletedMaterials;
                del.instances = deletedInstances;
                stamp(del);
                if (!client.sendDelete(del)) return false;
            }

            FenceMessage end;
            end.type = FenceMessage::kEnd;
            stamp(end);
            return client.sendFence(end);
        };

        const bool ok = sendAll();
        progress.outcomeReported = true;
        if (ok) {
            if (onSuccess) onSuccess();
        } else {
            if (onError) onError();
        }
        progress.completeStarted = true;
        if (onComplete) onComplete();
        clear();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

}  // namespace ms
