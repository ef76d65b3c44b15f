#pragma once
// A model the host opened, and a live session's start and first update against the
// sync-server stand-in, as the scripts drive them: for suites that compare the renderer's
// copy with what the model file says.
#include <memory>
#include <string>

#include "converter/services/su_context.h"
#include "standins/sync_server/sync_server.h"
// Before the oracle, which brings Ruby's headers: they turn memcpy into a macro of their own.
#include "tests/services/live_first_update.h"
#include "tests/services/imported_models_oracle.h"
#include "tests/services/link_fixture.h"

namespace importtest {

class LiveModelFixture : public ImportedModelFixture {
protected:
    // `identifier` is the model-file name the scripts stand-in reports for the session.
    void startServer(const std::string& identifier) {
        server = std::make_unique<syncserver::SyncServer>();
        server->setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
        linktest::AnnouncePort(server->port());
        ruby_test::Eval("OrvexScripts.model_file_identifier = '" + identifier + "'");
    }

    void TearDown() override {
        livetest::StopLive(context);
        server.reset();
        ImportedModelFixture::TearDown();
    }

    void firstLiveUpdate() { context = livetest::StartWithFirstUpdate(convtest::M(model.get()), scratch); }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;
};

}  // namespace importtest
