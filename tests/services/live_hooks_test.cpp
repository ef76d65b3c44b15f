// The live edit hooks: what each marks dirty, when the edit counter moves, and the
// metadata that live sends carry.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <set>

#include "converter/conversion/model_queries.h"
#include "converter/ms/property_info.h"
#include "converter/services/live_send_mutex.h"
#include "converter/services/su_context.h"
#include "orvex_host/testing.h"
#include "tests/conversion/host_fixture.h"
#include "platform/debug_output.h"

using namespace orvex_host;
using namespace std::chrono_literals;

namespace {
namespace live_hooks {

// The context keys its node states by this same EntityId, so the ids computed here can be compared
// directly with what the hooks mark.
SUEntityRef E(Object* o) { return SUEntityRef{o}; }
int32_t Id(Object* o) { return EntityId(E(o)); }

// A table at the root holding a chair (itself holding a cushion) and a painted chair
// with a material of its own; everything walked once and clean.
struct World {
    World() : scope(&model) {
        Model& m = model;
        MaterialSpec spec;
        spec.name = "Oak";
        oak = m.addMaterial(spec);
        Definition* cushion = m.addDefinition("Cushion");
        Definition* chair = m.addDefinition("Chair");
        // The cushion sits in the chair's definition, so both chairs share this one instance and
        // its single id. It counts as reached when either chair leads to it.
        cushionIn = m.addInstance(chair->entities, cushion, Transform::Translation(0, 0, 5));
        Definition* table = m.addDefinition("Table");
        chairIn = m.addInstance(table->entities, chair, Transform::Translation(1, 0, 0));
        painted = m.addInstance(table->entities, chair, Transform::Translation(2, 0, 0));
        m.setMaterial(painted, oak);
        tableIn = m.addInstance(m.root, table, Transform::Translation(10, 0, 0));

        context.model = convtest::M(&model);
        // Set directly instead of through a start, so the hooks act without a renderer being
        // connected.
        context.started = true;
        // As a walk and a conversion leave them.
        for (Instance* i : {tableIn, chairIn, painted, cushionIn}) {
            // The recorded transform, visibility and material match the model as built, so only an
            // edit made later differs from them. For the material, painted records oak's id and
            // the other three record 0 for none.
            msSuContext::NodeState& node = context.getNodeState(Id(i));
            node.entity = E(i);
            node.transform = GetEntityTransform(E(i));
            node.visible = 1;
            node.materialId = i->material ? Id(i->material) : 0;
            node.dirty = false;
        }
    }

    // Looks only at the four instances built above; a node state under another id does not show up
    // here.
    std::set<int32_t> Dirty() {
        std::set<int32_t> ids;
        for (Instance* i : {tableIn, chairIn, painted, cushionIn})
            if (context.getNodeState(Id(i)).dirty) ids.insert(Id(i));
        return ids;
    }

    // Declared before scope and context, so it is destroyed after both of them, which refer to it.
    Model model;
    convtest::CurrentModelScope scope;
    msSuContext context;
    Material* oak = nullptr;
    Instance *tableIn = nullptr, *chairIn = nullptr, *painted = nullptr, *cushionIn = nullptr;
};

class LiveHooksTest : public ::testing::Test, public World {};

TEST(LiveHooks, NodeModifiedMarksWhatTheEditReaches) {
    struct Case {
        const char* name;
        std::function<Instance*(World&)> edit;  // returns the node reported
        // Computed from the case's own World, since the instances, and so their ids, belong to
        // that World.
        std::function<std::set<int32_t>(World&)> dirty;
    };
    const Case cases[] = {
        {"nothing changed: only the node itself", [](World& w) { return w.tableIn; },
         [](World& w) { return std::set<int32_t>{Id(w.tableIn)}; }},
        {"moved: every visible node below it, however deep",
         [](World& w) {
             // Only the table's own transform changes, yet all four ids are expected, because the
             // nodes below are placed through it.
             w.model.moveInstance(w.tableIn, Transform::Translation(0, 30, 0));
             return w.tableIn;
         },
         [](World& w) { return std::set<int32_t>{Id(w.tableIn), Id(w.chairIn), Id(w.painted), Id(w.cushionIn)}; }},
        {"a material where there was none: the inheritors, not the painted chair",
         [](World& w) {
             // The cushion is expected through the unpainted chair, although the painted chair
             // that also holds it keeps its own oak.
             w.model.setMaterial(w.tableIn, w.oak);
             return w.tableIn;
         },
         [](World& w) { return std::set<int32_t>{Id(w.tableIn), Id(w.chairIn), Id(w.cushionIn)}; }},
        {"hidden: its subtree too",
         [](World& w) {
             w.model.setHidden(w.chairIn, true);
             return w.chairIn;
         },
         [](World& w) { return std::set<int32_t>{Id(w.chairIn), Id(w.cushionIn)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh World for each case keeps earlier edits and dirty flags out, and starts the
        // counter at 0. The one hook call must then bring it to exactly 1, even where it marks
        // four nodes.
        World w;
        Instance* reported = c.edit(w);
        w.context.onNodeModified(Id(reported));
        EXPECT_EQ(w.Dirty(), c.dirty(w));
        EXPECT_EQ(w.context.editCounter, 1);
    }
}

TEST_F(LiveHooksTest, NothingButTheOperationIdBeforeAStart) {
    context.started = false;
    // A real move, so the hook has a change it must ignore, not merely nothing to do.
    model.moveInstance(tableIn, Transform::Translation(0, 30, 0));
    // Captures from before the two ignored hooks, so the exact match below also shows that they
    // log nothing.
    platform::ScopedDebugCapture log;
    context.onNodeModified(Id(tableIn));
    context.onNodeDeleted();
    EXPECT_TRUE(Dirty().empty());
    EXPECT_EQ(context.editCounter, 0);
    context.onNewOperation();
    EXPECT_EQ(log.joined(), "[OrvexConverter Log] onNewOperation: id: 2.\n");

    // An id no walk reached: a dirty node without an entity, and a counted edit.
    context.started = true;
    context.onNodeModified(4242);
    context.onNodeDeleted();
    EXPECT_TRUE(context.getNodeState(4242).dirty);
    // One for the modification and one for the deletion; the calls made before the start added
    // nothing.
    EXPECT_EQ(context.editCounter, 2);
}

TEST_F(LiveHooksTest, MetadataKeepsOneEntryAndWaitsForARunningSend) {
    context.setMetadata("{\"a\":1}");
    context.setMetadata("{\"b\":2}");
    // Asserted, because the next line indexes the first entry.
    ASSERT_EQ(context.sender.propertyInfos.size(), 1u);
    const auto& info = *context.sender.propertyInfos[0];
    EXPECT_EQ(info.name, "DCC_CONFIG");
    // Position 0 means the data begins with the second JSON text, so the first was replaced, not
    // appended to. Bytes after it are allowed.
    EXPECT_EQ(std::string(info.data.cbegin(), info.data.cend()).find("{\"b\":2}"), 0u);

    // A send between its before-send and completion callbacks reads the list.
    LiveSendMutex::Instance().acquire();
    // Needs a thread of its own, since this one holds the mutex. A deferred task would not run
    // until get, and wait_for would then report deferred instead of timeout.
    auto writer = std::async(std::launch::async, [&] { context.setMetadata("{\"c\":3}"); });
    // Still blocked after 50 ms. This is an EXPECT so that a failure goes on to the release and
    // does not leave the shared mutex held for later tests.
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
    // Must come before get, which would otherwise wait forever for a writer that is waiting for
    // this mutex.
    LiveSendMutex::Instance().release();
    writer.get();
    EXPECT_FALSE(LiveSendMutex::Instance().held());
    ASSERT_EQ(context.sender.propertyInfos.size(), 1u);
}

}  // namespace live_hooks
}  // namespace
