#pragma once
// What the scale benchmarks share: this process's memory figures, and a first live update
// of a model against a running sync-server stand-in, as the scripts' start runs it.
#include <cstdint>
#include <memory>
#include <string>

#include "converter/services/su_context.h"
#include "standins/sync_server/sync_server.h"

namespace benchlive {

// A field of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
double StatusBytes(const char* field);

// A started live-sync context for `model` against the sync server listening on `port`
// under `sessionId` (which answers "OK" to render-state queries), textures written below
// `textureFolder`, with an edit pending: the next update is the first, full one.
std::unique_ptr<msSuContext> StartLiveContext(SUModelRef model, std::uint16_t port, std::int32_t sessionId,
                                              const std::string& textureFolder);

// Sends the first live update of `model` to `server`, textures written below
// `textureFolder`, and returns once the send has ended (the context is kept for its
// outcome); `seconds` gets the time the update took.
std::unique_ptr<msSuContext> SendFirstLiveUpdate(SUModelRef model, syncserver::SyncServer& server, const std::string& textureFolder,
                                                 double* seconds);

}  // namespace benchlive
