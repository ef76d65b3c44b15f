/*
 * Loads a scene sender with one known batch of work and turns what reached the server into text
 * lines that can be compared whole. fillEverything sets the pending lists, describeLog later reads
 * the server's log through describe, and everythingSequence holds the lines this batch must give.
 * Callback order is checked separately: recordCallbacks ties the sender to an Events object, which
 * a test empties with take. The batch and the expected lines are both written by hand, so a change
 * to one needs the matching change in the other.
 */
#pragma once
// A scene sender wired to an in-process server stand-in, with its callbacks recorded and
// the server's log read back as one line per message.
#include <mutex>
#include <string>
#include <vector>

#include "converter/ms/scene_exporter.h"
#include "standins/sync_server/sync_server.h"
#include "tests/ms/scene_fixture.h"

namespace mstest {

// Callbacks run on the sender's task; the test reads them after wait().
class Events {
public:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Hands over what was recorded so far and leaves the list empty, so a second call returns only
    // the events added in between. The swap happens under the lock, so none is lost or returned
    // twice.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The lambdas hold a reference to events, so it must outlive every callback the sender can still
// make.
inline void recordCallbacks(ms::SceneExporter& s, Events& events) {
    s.onPrepare = [&] { events.add("prepare"); };
    s.onBeforeSend = [&] { events.add("before"); };
    s.onSuccess = [&] { events.add("success"); };
    s.onError = [&] { events.add("error"); };
    s.onComplete = [&] { events.add("complete"); };
}

inline std::shared_ptr<ms::Transform> orderedTransform(const std::string& path, int order) {
    auto t = ms::Transform::create();
    t->path = path;
    t->order = order;
    t->setIdentity();
    return t;
}

inline std::string paths(const std::vector<std::shared_ptr<ms::Transform>>& list) {
    std::string s;
    for (const auto& e : list) s += (s.empty() ? "" : ",") + e->path;
    return s;
}

// One line per logged message: what it carried, in a form a test can compare whole.
inline std::string describe(const syncserver::LoggedRequest& r) {
    if (auto f = r.as<ms::FenceMessage>())
        return f->type == ms::FenceMessage::kBegin
                   ? "begin " + f->client_name + "/" + f->session_name + (f->fence_flag ? "/flag" : "")
                   : "end";
    if (auto d = r.as<ms::DeleteMessage>())
        return "delete " + std::to_string(d->entities.size()) + "/" + std::to_string(d->materials.size()) + "/" +
               std::to_string(d->instances.size());
    if (auto s = r.as<ms::SetMessage>()) {
        // Empty sections are left out and the others keep this fixed order, so an empty scene
        // reads as plain "set". Assets and entities are listed in the order they arrived, which
        // exposes the sender's sorting; property and instance infos appear only as counts.
        std::string out = "set";
        const ms::Scene& sc = *s->scene;
        if (!sc.assets.empty()) {
            out += " assets:";
            for (std::size_t i = 0; i < sc.assets.size(); ++i) out += (i ? "," : "") + sc.assets[i]->name;
        }
        if (!sc.property_infos.empty()) out += " props:" + std::to_string(sc.property_infos.size());
        if (!sc.entities.empty()) out += " entities:" + paths(sc.entities);
        if (!sc.solo_entities.empty()) out += " solo:" + paths(sc.solo_entities);
        if (!sc.instance_infos.empty()) out += " infos:" + std::to_string(sc.instance_infos.size());
        return out;
    }
    return "undecoded: " + r.decodeError;
}

inline std::vector<std::string> describeLog(const syncserver::SyncServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.log(syncserver::RequestKind::AnyMessage)) out.push_back(describe(r));
    return out;
}

inline std::shared_ptr<ms::Asset> namedAsset(const std::string& name) {
    auto a = ms::FileAsset::create();
    a->name = name;
    fillPayload(*a, 5, 'x');
    return a;
}

// Every pending list of the sender filled; the entities out of order.
inline void fillEverything(ms::SceneExporter& s) {
    s.assets = {namedAsset("a1"), namedAsset("a2")};
    s.singleAssets = {namedAsset("s1"), namedAsset("s2")};
    auto info = ms::PropertyInfo::create();
    info->name = "DCC_CONFIG";
    info->setString("{}", 2);
    s.propertyInfos = {info};
    auto mat = sampleMaterial(3);
    mat->name = "m3";
    s.materials = {mat};
    s.transforms = {orderedTransform("/t3", 3), orderedTransform("/t1", 1)};
    // Any entity kind stands for a geometry here: the sender orders them by `order` alone.
    auto cam = sampleCamera();
    cam->path = "/g5";
    cam->order = 5;
    // Orders 5, 9, 2 here must arrive as /g2,/g5,/g9.
    s.geometries = {cam, orderedTransform("/g9", 9), orderedTransform("/g2", 2)};
    s.singleEntities = {orderedTransform("/e8", 8), orderedTransform("/e4", 4)};
    auto inst = ms::InstanceInfo::create();
    inst->path = "/[Mesh]1";
    s.instanceInfos = {inst};
    s.trailingAssets = {namedAsset("tail")};
    s.deletedEntities = {{"/gone", 4}};
    s.deletedMaterials = {{"old", 2}};
    s.deletedInstances = {{"/i", 1}};
}

// Single assets and single entities take a message each, while the other lists go out whole, with
// the material m3 among the assets of the transforms' message. The names and flag in the begin
// line are not set by fillEverything; the sender under test must already carry them.
inline const std::vector<std::string>& everythingSequence() {
    static const std::vector<std::string> seq = {
        "begin client/fence text/flag",
        "set assets:a1,a2",
        "set assets:s1",
        "set assets:s2",
        "set props:1",
        "set assets:m3 entities:/t1,/t3",
        "set entities:/g2,/g5,/g9",
        "set solo:/e4",
        "set solo:/e8",
        "set infos:1",
        "set assets:tail",
        "delete 1/1/1",
        "end",
    };
    return seq;
}

}  // namespace mstest
