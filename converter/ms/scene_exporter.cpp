#include "converter/ms/scene_exporter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <initializer_list>

#include "converter/mu/counter_stream.h"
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

void StringIdTable::forget(const std::vector<NamedId>& deleted) {
    for (const NamedId& d : deleted) ids_.erase(d.name);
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
    platform::Task<void> task;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        task = task_;
    }
    return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void AsyncSceneSender::wait() {
    platform::Task<void> task;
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
        task_ = platform::StartTask([this] { runSend(); });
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

// One element of a list to be split over set messages: its body bytes, which section of
// the scene it goes in, and how to put it there.
struct Piece {
    std::uint64_t bytes;
    unsigned section;
    std::function<void(Scene&)> put;
};

// Each non-empty list of a scene costs its element count besides its elements.
constexpr std::uint64_t kSectionCountBytes = sizeof(std::uint32_t);

// A list of the sender and the scene list it fills.
struct SplitList {
    std::function<void(Scene&)> fill;  // the whole list, as one message carries it
    std::function<void(std::vector<Piece>&)> collect;

    template <class T>
    static SplitList of(const std::vector<std::shared_ptr<T>>& list, std::vector<std::shared_ptr<T>> Scene::*member,
                        unsigned section) {
        return {[&list, member](Scene& s) { s.*member = list; },
                [&list, member, section](std::vector<Piece>& out) {
                    for (const auto& e : list) {
                        if (!e) continue;  // an empty slot is never written
                        mu::CounterStream counter;
                        e->serialize(counter);
                        out.push_back({std::uint64_t(counter.size()), section,
                                       [e, member](Scene& s) { (s.*member).push_back(e); }});
                    }
                }};
    }
};

// Body bytes of a set message that carries no list.
std::uint64_t emptySetBytes(const SceneSettings& settings) {
    SetMessage set;
    set.scene->settings = settings;
    mu::CounterStream counter;
    set.serialize(counter);
    return std::uint64_t(counter.size());
}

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
        failedStatus = 0;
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
            const bool ok = client.sendSet(set);
            if (!ok) failedStatus = client.getLastStatus();
            return ok;
        };
        // The lists of one set message, sent in one message when the body stays within
        // the bound (the common case, byte for byte as ever), else over as many
        // consecutive ones as the bound asks.
        auto sendSplit = [&](std::initializer_list<SplitList> lists) {
            std::vector<Piece> pieces;
            const std::uint64_t empty = emptySetBytes(sceneSettings);
            std::uint64_t whole = empty;
            for (const SplitList& l : lists) {
                const std::size_t first = pieces.size();
                l.collect(pieces);
                if (pieces.size() > first) whole += kSectionCountBytes;
                for (std::size_t i = first; i < pieces.size(); ++i) whole += pieces[i].bytes;
            }
            // (Nothing but empty slots: one message, as ever, whatever the bound.)
            if (whole <= maxMessageBytes || pieces.empty())
                return sendScene([&](Scene& s) {
                    for (const SplitList& l : lists) l.fill(s);
                });
            std::size_t begin = 0;
            while (begin < pieces.size()) {
                std::uint64_t bytes = empty;
                unsigned sections = 0;
                std::size_t end = begin;
                for (; end < pieces.size(); ++end) {
                    const std::uint64_t add =
                        pieces[end].bytes + ((sections & (1u << pieces[end].section)) ? 0 : kSectionCountBytes);
                    if (end > begin && bytes + add > maxMessageBytes) break;
                    bytes += add;
                    sections |= 1u << pieces[end].section;
                }
                if (!sendScene([&](Scene& s) {
                        for (std::size_t i = begin; i < end; ++i) pieces[i].put(s);
                    }))
                    return false;
                begin = end;
            }
            return true;
        };

        auto sendAll = [&]() -> bool {
            FenceMessage begin;
            begin.type = FenceMessage::kBegin;
            begin.client_name = clientSettings.clientName;
            begin.session_name = fenceText;
            begin.fence_flag = fenceFlag;
            stamp(begin);
            if (!client.sendFence(begin)) {
                failedStatus = client.getLastStatus();
                return false;
            }

            if (!assets.empty() && !sendSplit({SplitList::of(assets, &Scene::assets, 0)})) return false;
            for (const auto& a : singleAssets)
                if (!sendScene([&](Scene& s) { s.assets.push_back(a); })) return false;
            if (!propertyInfos.empty() && !sendSplit({SplitList::of(propertyInfos, &Scene::property_infos, 0)}))
                return false;
            if ((!materials.empty() || !transforms.empty()) &&
                !sendSplit({SplitList::of(materials, &Scene::assets, 0), SplitList::of(transforms, &Scene::entities, 1)}))
                return false;
            if (!geometries.empty() && !sendSplit({SplitList::of(geometries, &Scene::entities, 0)})) return false;
            for (const auto& e : singleEntities)
                if (!sendScene([&](Scene& s) { s.solo_entities.push_back(e); })) return false;
            if (!instanceInfos.empty() && !sendSplit({SplitList::of(instanceInfos, &Scene::instance_infos, 0)}))
                return false;
            if (!trailingAssets.empty() && !sendSplit({SplitList::of(trailingAssets, &Scene::assets, 0)})) return false;

            if (!deletedEntities.empty() || !deletedMaterials.empty() || !deletedInstances.empty()) {
                DeleteMessage del;
                del.entities = deletedEntities;
                del.materials = deletedMaterials;
                del.instances = deletedInstances;
                stamp(del);
                if (!client.sendDelete(del)) {
                    failedStatus = client.getLastStatus();
                    return false;
                }
            }

            FenceMessage end;
            end.type = FenceMessage::kEnd;
            stamp(end);
            if (client.sendFence(end)) return true;
            failedStatus = client.getLastStatus();
            return false;
        };

        const bool ok = sendAll();
        progress.outcomeReported = true;
        if (ok) {
            idTable.forget(deletedEntities);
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
