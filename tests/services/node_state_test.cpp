// The live-sync context's node-state map and marking operations over the sample house
// (with one more level of nesting added), checked against what the model file says; the
// map, the marks and the update futures used from many threads at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/su_context.h"
#include "orvex_host/testing.h"

using json = nlohmann::json;
using namespace orvex_host;
using namespace std::chrono_literals;

namespace {

SUEntityRef E(Object* o) { return SUEntityRef{o}; }
int32_t Id(Object* o) { return EntityId(E(o)); }

// The sample house with a "Room" placed at the root: a dining set (four chairs, one with
// a material of its own) inside it, a shelf group holding a chair and an image, a hidden
// chair, a chair on a hidden layer, a chair with a material, a light and an asset proxy.
std::string HouseWithRoom() {
    std::ifstream in(std::string(ORVEX_SAMPLE_MODELS) + "/house.json");
    json doc = json::parse(in);
    doc["definitions"].push_back(json::parse(R"({
      "name": "Room",
      "entities": {
        "instances": [
          {"definition": "DiningSet"},
          {"definition": "Chair", "hidden": true},
          {"definition": "Chair", "layer": "Hidden stuff"},
          {"definition": "Chair", "material": "Oak"},
          {"definition": "CeilingLight"},
          {"definition": "SofaProxy"}
        ],
        "groups": [
          {"name": "Shelf", "entities": {
            "instances": [{"definition": "Chair"}],
            "images": [{"file": "shelf.png", "width": 4, "height": 4}]}},
          {"name": "Painted", "material": "Brick", "entities": {"instances": [{"definition": "Chair"}]}}
        ]
      }})"));
    doc["entities"]["instances"].push_back(json::parse(R"({"ref": "room", "definition": "Room", "id": 900})"));
    return doc.dump();
}

// What the model file says about marking: the ids each operation must mark, worked out
// from the JSON alone, with the loaded model only naming the objects (it keeps the file's
// order).
class Oracle {
public:
    explicit Oracle(json doc) : doc_(std::move(doc)) {
        for (const json& l : doc_.value("layers", json::array())) layerVisible_[l["name"]] = l.value("visible", true);
        for (const json& d : doc_["definitions"]) defs_[d["name"]] = &d;
    }

    // Instances, groups and images below a node, as markSubtreeDirty must mark them.
    void Subtree(const json& node, Instance* obj, std::set<int32_t>* out) const {
        const json* inner = Inner(node);
        if (!inner || !obj->definition) return;
        ForChildren(*inner, obj->definition->entities, true, [&](const json& child, Instance* o, bool) {
            if (child.value("hidden", false) || !layerVisible_.at(child.value("layer", "Layer0"))) return;
            out->insert(Id(o));
            Subtree(child, o, out);
        });
    }

    // Instances (not lights or proxies) and groups below a node that inherit its material.
    void Inheritors(const json& node, Instance* obj, std::set<int32_t>* out) const {
        const json* inner = Inner(node);
        if (!inner) return;
        ForChildren(*inner, obj->definition->entities, false, [&](const json& child, Instance* o, bool) {
            if (child.contains("material")) return;
            out->insert(Id(o));
            Inheritors(child, o, out);
        });
    }

private:
    bool Skipped(const json& instance) const {
        const json attributes = defs_.at(instance["definition"])->value("attributes", json::object());
        for (const auto& [name, _] : attributes.items())
            if (name.rfind("OrvexRenderLight", 0) == 0 || name.rfind("Lumaveil.Light", 0) == 0 ||
                name == "OrvexLiteModeAsset" || name == "OrvexLightModeAsset")
                return true;
        return false;
    }
    const json* Inner(const json& node) const {
        if (node.contains("definition")) return &(*defs_.at(node["definition"]))["entities"];
        if (node.contains("entities")) return &node["entities"];
        return nullptr;
    }
    template <class F>
    void ForChildren(const json& ents, Entities* where, bool images, F f) const {
        const std::pair<const char*, std::vector<Instance*>*> kinds[] = {
            {"instances", &where->instances}, {"groups", &where->groups}, {"images", &where->images}};
        for (const auto& [kind, objects] : kinds) {
            if (!images && std::string(kind) == "images") continue;
            const json list = ents.value(kind, json::array());
            EXPECT_EQ(list.size(), objects->size());
            for (size_t i = 0; i < list.size() && i < objects->size(); ++i) {
                if (std::string(kind) == "instances" && Skipped(list[i])) continue;
                f(list[i], (*objects)[i], false);
            }
        }
    }
    const json doc_;
    std::map<std::string, bool> layerVisible_{{"Layer0", true}};
    std::map<std::string, const json*> defs_;
};

// Every placed instance, group and image of the model, each once.
void AllPlaced(Entities* ents, std::set<Instance*>* out) {
    for (auto* list : {&ents->instances, &ents->groups, &ents->images})
        for (Instance* i : *list)
            if (out->insert(i).second && i->definition) AllPlaced(i->definition->entities, out);
}

class NodeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        text = HouseWithRoom();
        std::string error;
        model = LoadModelText(text, ORVEX_SAMPLE_MODELS, &error);
        ASSERT_TRUE(model) << error;
        SetCurrentModel(SUModelRef{model.get()});
        AllPlaced(model->root, &placed);
        for (Instance* i : placed) ids.insert(Id(i));
    }
    void TearDown() override { SetCurrentModel(SUModelRef SU_INVALID); }

    Instance* Root(const std::string& definition, size_t nth = 0) {
        for (Instance* i : model->root->instances)
            if (i->definition->name == definition && nth-- == 0) return i;
        return nullptr;
    }
    const json& RootNode(const std::string& definition, size_t nth = 0) {
        doc = json::parse(text);
        for (const json& n : doc["entities"]["instances"])
            if (n["definition"] == definition && nth-- == 0) return n;
        throw std::runtime_error("no such instance");
    }
    // Every placed entity's node, present and clean.
    void AllClean(msSuContext& c) {
        for (int32_t id : ids) c.getNodeState(id).dirty = false;
    }
    std::set<int32_t> Dirty(msSuContext& c) {
        std::set<int32_t> out;
        for (int32_t id : ids)
            if (c.getNodeState(id).dirty) out.insert(id);
        return out;
    }

    std::string text;
    json doc;
    std::unique_ptr<Model> model;
    std::set<Instance*> placed;
    std::set<int32_t> ids;
};

TEST_F(NodeStateTest, FreshContextAndUnknownIds) {
    msSuContext c;
    EXPECT_FALSE(c.live);
    EXPECT_FALSE(c.paused);
    EXPECT_FALSE(c.busy);
    EXPECT_FALSE(c.started);
    EXPECT_FALSE(c.firstUpdateDone);
    EXPECT_TRUE(c.stopTicker);
    EXPECT_EQ(c.editCounter, 0);
    EXPECT_EQ(c.operationId, 1);
    EXPECT_EQ(c.nodeCount(), 0u);
    EXPECT_FALSE(c.updateFuture().valid());
    EXPECT_FALSE(c.proxyWaiterFuture().valid());
    EXPECT_EQ(c.sender.serverSessionId, -1);

    msSuContext::NodeState& n = c.getNodeState(123456);
    EXPECT_TRUE(n.dirty);
    EXPECT_EQ(n.visible, -1);
    EXPECT_EQ(n.serial, 0);
    EXPECT_EQ(n.materialId, 0);
    EXPECT_TRUE(SUIsInvalid(n.entity));
    EXPECT_TRUE(n.paths.empty());
    for (double v : n.transform.values) EXPECT_EQ(v, 0.0);
    n.dirty = false;
    n.paths = {"/0/1"};
    EXPECT_EQ(&c.getNodeState(123456), &n) << "the same node again";
    EXPECT_FALSE(c.getNodeState(123456).dirty);
    // Many more nodes: the first one's address survives the map's growth.
    for (int32_t id = 0; id < 1000; ++id) c.getNodeState(id);
    EXPECT_EQ(&c.getNodeState(123456), &n);
    EXPECT_EQ(c.nodeCount(), 1001u);
    c.clearNodeStates();
    EXPECT_EQ(c.nodeCount(), 0u);
}

TEST_F(NodeStateTest, InstancePathsOfDefinitions) {
    msSuContext c;
    Definition* chair = model->findDefinition("Chair");
    const SUComponentDefinitionRef chair_ref{chair};
    EXPECT_TRUE(c.getInstancePaths(chair_ref).empty()) << "never walked";
    EXPECT_EQ(c.nodeCount(), chair->instances.size()) << "an empty node per instance";

    // Paths as conversions would register them: instances in the host's order, each
    // node's paths in registration order.
    std::vector<std::string> expected;
    for (Instance* i : chair->instances) {
        auto& node = c.getNodeState(Id(i));
        node.paths = {"/0/" + std::to_string(Id(i)), "/0/x/" + std::to_string(Id(i))};
        expected.insert(expected.end(), node.paths.begin(), node.paths.end());
    }
    EXPECT_EQ(c.getInstancePaths(chair_ref), expected);
    EXPECT_TRUE(c.getInstancePaths(SUComponentDefinitionRef{model->findDefinition("Shrub")}).empty());
}

// The context's mesh cache belongs to it: a changed definition marks for sending the
// merged paths among those the context's nodes registered for the definition's instances.
TEST_F(NodeStateTest, MeshCacheMarksTheContextsMergedPaths) {
    msSuContext c;
    ASSERT_TRUE(c.meshManager);
    EXPECT_EQ(&c.meshManager->owner(), &c);
    Definition* chair = model->findDefinition("Chair");
    std::vector<std::string> paths;
    for (Instance* i : chair->instances) {
        c.getNodeState(Id(i)).paths = {"/0/" + std::to_string(Id(i))};
        paths.push_back("/0/" + std::to_string(Id(i)));
    }
    ASSERT_GE(paths.size(), 2u);
    ms::MyEntityManager& manager = c.meshManager->entityManager();
    manager.SetPresetMapping({{paths[0], paths[0]}});
    manager.RebuildMergeMapping();
    c.meshManager->onDefinitionChanged(SUComponentDefinitionRef{chair});
    EXPECT_TRUE(manager.findOrCreateRecord(paths[0]).dirty);
    EXPECT_FALSE(manager.findOrCreateRecord(paths[1]).dirty) << "not merged";
}

TEST_F(NodeStateTest, MarkSubtreeDirtyAgainstTheModelFile) {
    Oracle oracle(json::parse(text));
    const struct {
        const char* definition;
        size_t nth;
    } cases[] = {{"Room", 0}, {"DiningSet", 0}, {"DiningSet", 1}, {"Chair", 0}, {"CeilingLight", 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.definition);
        msSuContext c;
        AllClean(c);
        const size_t nodes = c.nodeCount();
        Instance* target = Root(k.definition, k.nth);
        ASSERT_TRUE(target);
        std::set<int32_t> expected;
        oracle.Subtree(RootNode(k.definition, k.nth), target, &expected);
        c.markSubtreeDirty(E(target));
        EXPECT_EQ(Dirty(c), expected);
        EXPECT_EQ(c.nodeCount(), nodes) << "no node for anything else";
    }
    // The room reaches three levels down: its dining set's chairs and the shelf's chair.
    {
        std::set<int32_t> room;
        oracle.Subtree(RootNode("Room"), Root("Room"), &room);
        EXPECT_EQ(room.size(), 1u /*dining set*/ + 4 /*its chairs*/ + 1 /*oak chair*/ + 2 /*groups*/ + 2 /*shelf*/ + 1);
    }
    // A group, an image and a face mark nothing.
    msSuContext c;
    AllClean(c);
    for (Instance* g : model->root->groups) c.markSubtreeDirty(E(g));
    const std::set<int32_t> after_groups = Dirty(c);
    EXPECT_EQ(after_groups.size(), 1u) << "the storage group holds the crate";
    c.markSubtreeDirty(E(model->root->images.front()));
    c.markSubtreeDirty(E(model->root->faces.front()));
    EXPECT_EQ(Dirty(c), after_groups);
}

TEST_F(NodeStateTest, MarkMaterialInheritorsDirtyAgainstTheModelFile) {
    Oracle oracle(json::parse(text));
    for (const char* definition : {"Room", "DiningSet", "Chair"}) {
        SCOPED_TRACE(definition);
        msSuContext c;
        AllClean(c);
        std::set<int32_t> expected;
        oracle.Inheritors(RootNode(definition), Root(definition), &expected);
        c.markMaterialInheritorsDirty(SUComponentInstanceRef{Root(definition)});
        EXPECT_EQ(Dirty(c), expected);
    }
    // The dining set's own chairs: three of four inherit (the fourth has "Fabric").
    std::set<int32_t> dining;
    oracle.Inheritors(RootNode("DiningSet"), Root("DiningSet"), &dining);
    EXPECT_EQ(dining.size(), 3u);
}

// Eight threads mark, look up, read instance paths and write a node's fields (as the
// update does) at once; ThreadSanitizer watches.
TEST_F(NodeStateTest, EightThreadsMarkAndLookUpAtOnce) {
    msSuContext c;
    Instance* room = Root("Room");
    Instance* dining = Root("DiningSet");
    const SUComponentDefinitionRef chair{model->findDefinition("Chair")};
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            go.fetch_add(1);
            while (go.load() < 8) std::this_thread::yield();
            for (int round = 0; round < 40; ++round) {
                switch ((t + round) % 4) {
                    case 0: c.markSubtreeDirty(E(room)); break;
                    case 1: c.markMaterialInheritorsDirty(SUComponentInstanceRef{dining}); break;
                    case 2: (void)c.getInstancePaths(chair); break;
                    case 3: {
                        for (int32_t id : ids) {
                            auto& node = c.getNodeState(id);
                            if (!node.dirty.exchange(false)) continue;
                            std::lock_guard<std::mutex> lock(node.mutex);
                            node.paths.assign(1, "/0/" + std::to_string(id));
                            node.serial = round;
                        }
                        break;
                    }
                }
                c.getNodeState(100000 + t * 1000 + round);  // new ids too
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(c.nodeCount(), ids.size() + 8 * 40);
    const auto paths = c.getInstancePaths(chair);
    EXPECT_LE(paths.size(), model->findDefinition("Chair")->instances.size());
}

// Updates requested from several threads: never two at once, and every thread can wait on
// its own copy of the future.
TEST_F(NodeStateTest, OneUpdateAtATimeFromManyThreads) {
    msSuContext c;
    std::atomic<int> running{0}, most{0}, started{0};
    auto task = [&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                if (c.startUpdateIfIdle(task)) ++started;
                if (auto f = c.updateFuture(); f.valid()) f.wait();
                c.startProxyWaiter([] {});
            }
        });
    for (auto& th : threads) th.join();
    c.updateFuture().wait();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GE(started.load(), 1);
}

}  // namespace
