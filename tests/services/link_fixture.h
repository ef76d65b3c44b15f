#pragma once
// A renderer for the link's tests: the sync-server stand-in on a free port, announced to
// the plug-in library stand-in (which reports the port to ClientSettingsForRenderer), and
// the renderer-link settings restored after each test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "converter/services/renderer_link.h"
#include "standins/sync_server/sync_server.h"

namespace linktest {

// A port that nothing listens on: a server's, once it has stopped.
inline std::uint16_t DeadPort() {
    syncserver::SyncServer probe;
    const std::uint16_t port = probe.port();
    probe.stop();
    return port;
}

inline void AnnouncePort(std::uint16_t port) { setenv("ORVEX_RIZUVIZO_PORT", std::to_string(port).c_str(), 1); }

// The renderer of one test: a server on a free port with session id 41, announced for
// the test's length; the link's settings are put back when it ends.
class RendererStandIn {
protected:
    RendererStandIn()
        : server(std::make_unique<syncserver::SyncServer>(syncserver::ServerOptions{.sessionId = 41})),
          saved_(GetRendererLinkSettings()) {
        AnnouncePort(server->port());
    }
    ~RendererStandIn() {
        server->stop();
        SetRendererLinkSettings(saved_);
    }

    // Gives a sender the renderer's settings and session as a connect would, without the
    // model-file identifier (which needs the scripts).
    void Attach(ms::AsyncSceneSender& s) {
        s.clientSettings = ClientSettingsForRenderer();
        s.serverSessionId = server->sessionId();
    }

    std::unique_ptr<syncserver::SyncServer> server;
    ms::AsyncSceneSender sender{7};

private:
    RendererLinkSettings saved_;
};

class LinkTest : public ::testing::Test, public RendererStandIn {};

}  // namespace linktest
