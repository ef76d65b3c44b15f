// Definitions open for editing: the marked GUID, the put-off checks and their drains.
#include <gtest/gtest.h>

#include "converter/conversion/mesh_manager.h"
#include "host_ruby_fixture.h"
#include "mesh_cache_oracle.h"

using namespace convtest;

namespace {

class MeshCacheEditTest : public HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        cache = std::make_unique<MeshManager>(&owner);
        for (const char* name : {"A", "B", "C"}) {
            defs.push_back(model->addDefinition(name));
            model->addFace(defs.back()->entities, Square());
        }
        // a (A) holds b (B), which holds c (C).
        a = model->addInstance(model->root, defs[0], {});
        b = model->addInstance(defs[0]->entities, defs[1], {});
        c = model->addInstance(defs[1]->entities, defs[2], {});
    }
    void TearDown() override {
        cache.reset();
        HostRubyTest::TearDown();
    }
    MeshManager::MeshRecord& Record(Definition* d) { return cache->findRecord(d->id); }
    void OpenPath(std::vector<Instance*> path) {
        ASSERT_TRUE(model->setActivePath(path));
        UpdateEditPath();
    }

    meshoracle::TestOwner owner;
    std::unique_ptr<MeshManager> cache;
    std::vector<Definition*> defs;
    Instance *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(MeshCacheEditTest, OpenDefinitionIsMarkedAndCheckedAgain) {
    Definition* A = defs[0];
    OpenPath({a});
    cache->onDefinitionChanged(Def(A));
    EXPECT_EQ(Record(A).guid, A->guid + "[Temporary]");
    EXPECT_EQ(cache->queuedTaskCount(), 1u);
    ASSERT_TRUE(cache->getDefinitionMesh(A->id));
    EXPECT_EQ(Record(A).buildCount, 1u);

    // Closed: the re-check stores the plain GUID and plans the build again.
    OpenPath({});
    EXPECT_EQ(cache->drainTasks(), 1u);
    EXPECT_EQ(cache->queuedTaskCount(), 0u);
    EXPECT_EQ(Record(A).guid, A->guid);
    ASSERT_TRUE(cache->getDefinitionMesh(A->id));
    EXPECT_EQ(Record(A).buildCount, 2u);
    cache->drainTasks();
    cache->getDefinitionMesh(A->id);
    EXPECT_EQ(Record(A).buildCount, 2u);
}

// Three checks queued while all three definitions were open; at the drain only A is still
// open: all three run, A's queues itself again and waits for the next drain.
TEST_F(MeshCacheEditTest, DrainRunsWhatItFoundAndLeavesRequeuedChecks) {
    OpenPath({a, b, c});
    for (Definition* d : defs) cache->onDefinitionChanged(Def(d));
    EXPECT_EQ(cache->queuedTaskCount(), 3u);

    OpenPath({a});
    EXPECT_EQ(cache->drainTasks(), 3u);
    EXPECT_EQ(cache->queuedTaskCount(), 1u);
    EXPECT_EQ(Record(defs[0]).guid, defs[0]->guid + "[Temporary]");
    EXPECT_EQ(Record(defs[1]).guid, defs[1]->guid);
    EXPECT_EQ(Record(defs[2]).guid, defs[2]->guid);

    EXPECT_EQ(cache->drainTasks(), 1u);
    EXPECT_EQ(cache->queuedTaskCount(), 1u);
    OpenPath({});
    EXPECT_EQ(cache->drainTasks(), 1u);
    EXPECT_EQ(cache->queuedTaskCount(), 0u);
    EXPECT_EQ(Record(defs[0]).guid, defs[0]->guid);

    // A shutdown drops queued checks unrun.
    OpenPath({a});
    cache->onDefinitionChanged(Def(defs[1]));
    model->touchDefinition(defs[0]);
    cache->onDefinitionChanged(Def(defs[0]));
    EXPECT_EQ(cache->queuedTaskCount(), 1u);
    cache->onShutdown();
    EXPECT_EQ(cache->queuedTaskCount(), 0u);
    EXPECT_EQ(cache->drainTasks(), 0u);
}

}  // namespace
