/*
 * Reads memory figures from Linux's process status and runs one timed live update on a context set
 * up by hand. The server's default reply is set before the context starts, and the context goes
 * back to the caller once its sender is idle.
 */
#include "bench/services/first_live_update.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "converter/conversion/mesh_manager.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"

namespace benchlive {

// `field` needs its colon, as parsing starts right after the match: "VmRSS:   2048 kB" gives 2048
// * 1024 = 2097152. An absent field gives 0.
double StatusBytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) * 1024;
    return 0;
}

std::unique_ptr<msSuContext> StartLiveContext(SUModelRef model, std::uint16_t port, std::int32_t sessionId,
                                              const std::string& textureFolder) {
    // This changes the environment of the whole process, so a later context's port replaces this
    // one.
    setenv("ORVEX_RIZUVIZO_PORT", std::to_string(port).c_str(), 1);
    auto context = std::make_unique<msSuContext>();
    context->model = model;
    context->textureFolderFromScripts = false;
    std::filesystem::create_directories(textureFolder);
    // Joining an empty path adds the trailing separator: "/tmp/a" becomes "/tmp/a/".
    context->meshManager->setTextureFolder((std::filesystem::path(textureFolder) / "").string());
    context->sender.clientSettings = ClientSettingsForRenderer();
    context->sender.serverSessionId = sessionId;
    context->meshManager->onStart();
    context->allowWaits();
    context->started = true;
    ++context->editCounter;
    return context;
}

std::unique_ptr<msSuContext> SendFirstLiveUpdate(SUModelRef model, syncserver::SyncServer& server, const std::string& textureFolder,
                                                 double* seconds) {
    server.setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
    auto context = StartLiveContext(model, server.port(), server.sessionId(), textureFolder);

    // Setup stays outside the measured time.
    const auto t0 = std::chrono::steady_clock::now();
    requestAsyncUpdate(*context);
    context->updateFuture().wait();
    context->sender.wait();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return context;
}

}  // namespace benchlive
