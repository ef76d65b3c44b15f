#pragma once
// What the scale benchmarks share: this process's memory figures, and a first live update
// of a model against a running sync-server stand-in, as the scripts' start runs it.
#include <memory>
#include <string>

#include "converter/services/su_context.h"
#include "standins/sync_server/sync_server.h"

namespace benchlive {

// A field of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
double StatusBytes(const char* field);

// Sends the first live update of `model` to `server`, textures written below
// `textureFolder`, and returns once the send has ended (the context is kept for its
// outcome); `seconds` gets the time the update took.
std::unique_ptr<msSuContext> SendFirstLiveUpdate(SUModelRef model, syncserver::SyncServer& server, const std::string& textureFolder,
                                                 double* seconds);

}  // namespace benchlive
