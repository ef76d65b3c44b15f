#pragma once
// A model the host opened, and a live session's start and first update against the
// sync-server stand-in, as the scripts drive them: for suites that compare the renderer's
// copy with what the model file says.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/su_context.h"
#include "standins/sync_server/sync_server.h"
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
        if (context) {
            finishUpdate();
            context->started = false;
            context.reset();
        }
        server.reset();
        ImportedModelFixture::TearDown();
    }

    void firstLiveUpdate() {
        context = std::make_unique<msSuContext>();
        context->model = convtest::M(model.get());
        context->textureFolderFromScripts = false;
        context->meshManager->setTextureFolder(scratch);
        ASSERT_EQ(context->onPreStart(), "");
        context->meshManager->onStart();
        context->allowWaits();
        context->started = true;
        ++context->editCounter;
        context->onSync();
        finishUpdate();
        DrainMainThreadQueue();
    }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;

private:
    void finishUpdate() {
        if (auto f = context->updateFuture(); f.valid())
            while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
        context->sender.wait();
    }
};

}  // namespace importtest
