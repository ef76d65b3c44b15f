#pragma once
// A live session's start and first update as the scripts drive them, against the renderer
// the process has announced (ORVEX_RIZUVIZO_PORT), and the session's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/su_context.h"

namespace livetest {

// Waits, draining the main-thread queue as the host's ticks do, until the context's update
// and its send are done.
inline void FinishLiveUpdate(msSuContext& context) {
    if (auto f = context.updateFuture(); f.valid())
        while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
    context.sender.wait();
}

// A context on `model`, connected, started and through its first update; its textures go
// to `textureFolder`.
inline std::unique_ptr<msSuContext> StartWithFirstUpdate(SUModelRef model, const std::string& textureFolder) {
    auto context = std::make_unique<msSuContext>();
    context->model = model;
    context->textureFolderFromScripts = false;
    context->meshManager->setTextureFolder(textureFolder);
    if (const std::string error = context->onPreStart(); !error.empty()) {
        ADD_FAILURE() << "the live session does not connect: " << error;
        return context;
    }
    context->meshManager->onStart();
    context->allowWaits();
    context->started = true;
    ++context->editCounter;
    context->onSync();
    FinishLiveUpdate(*context);
    DrainMainThreadQueue();
    return context;
}

// Ends the session, if one was started.
inline void StopLive(std::unique_ptr<msSuContext>& context) {
    if (!context) return;
    FinishLiveUpdate(*context);
    context->started = false;
    context.reset();
}

}  // namespace livetest
