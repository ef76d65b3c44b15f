// The export's view of the open editing path, in both forms of the conversion library:
// the same answers whether the converter's own active-path functions or the host's give
// them, and the path handle always back with the host.
#include <gtest/gtest.h>

#include "converter/conversion/active_path_state.h"
#include "host_ruby_fixture.h"

using namespace convtest;

namespace {

class ActivePathStateTest : public HostRubyTest {};

TEST_F(ActivePathStateTest, FollowsTheOpenPath) {
    Model& model = *this->model;
    Definition* defA = model.addDefinition("A");
    Definition* defB = model.addDefinition("B");
    Instance* a = model.addInstance(model.root, defA, Transform::Translation(1, 0, 0));
    Instance* b = model.addInstance(defA->entities, defB, Transform::Translation(0, 1, 0));
    model.addInstance(model.root, defB, Transform{});

    struct Step {
        Instance* open;  // opened before the look, inside what is open already
        void* entities;
        bool empty;
        void* leaf;
    } steps[] = {
        {nullptr, model.root, true, nullptr},
        {a, defA->entities, false, a},
        {b, defB->entities, false, b},
    };
    for (const Step& s : steps) {
        if (s.open) {
            ASSERT_TRUE(model.openForEdit(s.open));
        }
        const ActivePathState state = GetActivePathState(M(&model));
        EXPECT_EQ(state.active_entities.ptr, s.entities);
        EXPECT_EQ(state.path_empty, s.empty);
        EXPECT_EQ(state.leaf.ptr, s.leaf);
        EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
    }
}

}  // namespace
