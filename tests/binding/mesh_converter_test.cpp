// MeshConverter as the Ruby methods reach it, seen from the process-wide objects it
// changes: the live context's data version and metadata, and what the renderer receives.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "converter/binding/mesh_converter.h"
#include "converter/ms/message.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"
#include "tests/services/link_fixture.h"

namespace {

using syncserver::RequestKind;

// The steps run in order on one shared context, so each expectation is the state left by the steps
// before it. A refused version changes neither field: 702 comes after 0 and still finds version 0
// with mode 0. The opening 701 sets both fields, so what an earlier test left behind does not
// matter.
TEST(MeshConverterSwitches, DataVersionTakesOnlyTheKnownVersionsAndSetsTheModeWithIt) {
    msSuContext& context = msSuContext::Instance();
    struct Step {
        int version;
        bool result;
        int32_t expectVersion, expectMode;
    };
    // 700 after 701 must leave 701 (and its mode) in place; 0 turns the mode off again.
    for (const Step& s : {Step{701, true, 701, 1}, Step{700, false, 701, 1}, Step{-1, false, 701, 1},
                          Step{0, true, 0, 0}, Step{702, false, 0, 0}}) {
        EXPECT_EQ(MeshConverter::set_data_version(s.version), s.result) << s.version;
        EXPECT_EQ(context.DataVersion(), s.expectVersion) << s.version;
        EXPECT_EQ(context.DataVersionMode(), s.expectMode) << s.version;
    }
}

TEST(MeshConverterSwitches, MetadataReplacesItsOwnEntryAndKeepsOthers) {
    auto& infos = msSuContext::Instance().sender.propertyInfos;
    // The list belongs to the process-wide context; the size and index checks below hold only if
    // it starts empty.
    infos.clear();
    auto other = ms::PropertyInfo::create();
    // This name begins with DCC_CONFIG, so the entry survives only if set_metadata compares the
    // whole name and not a prefix.
    other->name = "DCC_CONFIG_OLD";
    infos.push_back(other);

    // The explicit length keeps the NUL and the x, 7 bytes in all. "second" has 6, so a
    // replacement that kept the old size would show up as a stray last byte.
    MeshConverter::set_metadata(std::string("first\0x", 7), true);
    MeshConverter::set_metadata("second", false);

    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], other);
    EXPECT_EQ(infos[1]->name, "DCC_CONFIG");
    EXPECT_EQ(infos[1]->type, 4);
    EXPECT_EQ(infos[1]->auxInt, 0);
    EXPECT_EQ(std::string(infos[1]->data.data(), infos[1]->data.size()), "second");
    // Emptied again so that a later send through this sender does not carry the test's entries.
    infos.clear();
}

TEST(MeshConverterSwitches, LiveFlagAndSyncStateReadTheContext) {
    msSuContext& context = msSuContext::Instance();
    MeshConverter::set_live(true);
    EXPECT_TRUE(context.live);
    EXPECT_TRUE(MeshConverter::is_live_on());
    MeshConverter::set_live(false);
    EXPECT_FALSE(MeshConverter::is_live_on());

    context.paused = true;
    context.busy = true;
    EXPECT_TRUE(MeshConverter::is_live_paused());
    EXPECT_EQ(MeshConverter::get_sync_state(), 1);
    context.paused = false;
    context.busy = false;
    EXPECT_FALSE(MeshConverter::is_live_paused());
    EXPECT_EQ(MeshConverter::get_sync_state(), 0);
}

// The gated hooks: before a start nothing, after it one edit each; the id a script reports
// is handed on as the host's 32-bit id.
TEST(MeshConverterLive, GatedHooksCountEditsOnlyWhileStarted) {
    msSuContext& context = msSuContext::Instance();
    // The first half depends on a context that is not started; the assertion ends the test here if
    // an earlier one left it running.
    ASSERT_FALSE(context.started);
    platform::ScopedDebugCapture debug;
    // The counter lives as long as the process, so the checks are relative to this value and not
    // to zero.
    const int64_t before = context.editCounter;
    MeshConverter::on_node_added(7, 0);
    MeshConverter::on_node_deleted(7);
    MeshConverter::on_path_changed();
    MeshConverter::on_sync();
    EXPECT_EQ(context.editCounter, before);
    EXPECT_EQ(context.nodeCount(), 0u);
    EXPECT_EQ(debug.joined().find("msSuContext: on"), std::string::npos) << debug.joined();

    // Started as far as the hooks can tell (no update runs: on_sync is not called).
    context.started = true;
    // No node exists for id 7, yet the deletion still counts as an edit.
    MeshConverter::on_node_deleted(7);
    EXPECT_EQ(context.editCounter, before + 1);
    // 2^32 + 9 is 4294967305, whose low 32 bits are 9. Since the deletion above created no node,
    // the count of 1 comes from this call alone.
    MeshConverter::on_node_added((int64_t(1) << 32) + 9, 123);
    EXPECT_EQ(context.editCounter, before + 2);
    EXPECT_EQ(context.nodeCount(), 1u) << "a node for id 9";
    // The flag was set by hand, so it is cleared by hand, and the node is dropped with it; both
    // would otherwise reach later tests.
    context.started = false;
    context.clearNodeStates();
    EXPECT_NE(debug.joined().find("[OrvexConverter Log] msSuContext: onNodeDeleted\n"), std::string::npos);
}

// The render-link methods use the live context's own sender.
class MeshConverterLink : public linktest::LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // The MeshConverter calls take no sender, so the context's own must be attached for their
        // requests to show in the fixture's server.
        Attach(msSuContext::Instance().sender);
    }
};

TEST_F(MeshConverterLink, QueryFencesAndMetadataGoThroughTheContextSender) {
    server->setDefaultQueryReply(syncserver::QueryReply{.texts = {"RENDERING"}});
    EXPECT_EQ(MeshConverter::request_for_render_state(), "RENDERING");

    EXPECT_EQ(MeshConverter::send_head_with_path_info(), "");
    // One successful call sends two fences, and the query before it is not counted among them.
    EXPECT_EQ(server->count(RequestKind::Fence), 2u);

    const std::string text = "{\"dccDataVer\":701}";
    EXPECT_EQ(MeshConverter::send_metadata(text), "");
    const auto sets = server->log(RequestKind::Set);
    ASSERT_EQ(sets.size(), 1u);
    const auto set = sets[0].as<ms::SetMessage>();
    ASSERT_TRUE(set);
    ASSERT_EQ(set->scene->property_infos.size(), 1u);
    const auto& info = *set->scene->property_infos[0];
    EXPECT_EQ(info.name, "DCC_CONFIG");
    EXPECT_EQ(std::string(info.data.data(), info.data.size()), text);

    // A restarted renderer no longer knows the session: nothing more is sent.
    server->restart();
    EXPECT_EQ(MeshConverter::send_head_with_path_info(), "SERVER_SESSION_CHANGED");
    // Two fences came from the first head call and two from send_metadata; the refused call adds
    // none, and the count carries on across the restart.
    EXPECT_EQ(server->count(RequestKind::Fence), 4u);
}

TEST_F(MeshConverterLink, RendererNotRunningGivesTheClientsErrorText) {
    const std::uint16_t port = server->port();
    server->stop();
    const std::string state = MeshConverter::request_for_render_state();
    EXPECT_NE(state.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << state;
    EXPECT_NE(MeshConverter::send_head_with_path_info(), "");
}

TEST(MeshConverterExport, ProgressCopiesAreIndependentOfTheRecord) {
    GetExportProgress().setStage("Meshes", 3, 9);
    ExportProgress copy = MeshConverter::get_export_progress();
    EXPECT_EQ(copy.stage, "Meshes");
    EXPECT_EQ(copy.current, 3u);
    EXPECT_EQ(copy.total, 9u);
    copy.stage = "changed";
    EXPECT_EQ(GetExportProgress().snapshot().stage, "Meshes");
    GetExportProgress().setStage("", 0, 1);
}

TEST(MeshConverterExport, ExportsAreRefusedWhileAnAsynchronousOneRuns) {
    ExportProgressRecord& progress = GetExportProgress();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // This task stays blocked on the gate and plays the part of an export still running.
    progress.lastAsyncExport = platform::StartTask([gate] {
        gate.wait();
        return true;
    });
    const SuCacheSettings settings;
    // None of these may wait for the running export: it would need the main thread.
    EXPECT_FALSE(MeshConverter::async_export_zizodo(settings));
    // The gate opens only after these calls, so one that waited for the task would hang the test.
    EXPECT_FALSE(MeshConverter::export_zizodo(settings));
    EXPECT_FALSE(MeshConverter::export_zizodo("house.skp", settings));
    release.set_value();
    // Getting true shows that the refused calls left the stored task in place, and it lets the
    // task finish before the test ends.
    EXPECT_TRUE(progress.lastAsyncExport.get());
}

}  // namespace
