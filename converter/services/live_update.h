#pragma once
// The live update: one asynchronous task of the live-sync context that converts every
// material, walks the model for instances added, moved, hidden or removed since the last
// walk, converts what is dirty, and hands the dirty entities and materials to the
// context's sender when the renderer is ready. Nothing an edit changed is dropped: what a
// busy renderer, a failed send or an exception left unsent goes with the next request,
// whether or not the model was edited again.
#include <cstdint>
#include <string>

#include "converter/conversion/face_mesh.h"

class msSuContext;

enum class LiveSendOutcome : int {
    None = 0,     // no send started
    Pending = 1,  // kicked, prepare not reached
    Nothing = 2,  // prepared, nothing to send
    Sending = 3,
    Sent = 4,
    Failed = 5,
    // The renderer refused a message as too large: the same send again cannot pass, so
    // the scripts hear it and no update starts for it until the model changes.
    Refused = 6,
};

// Starts an update when none runs and either the model was edited since the last start
// or the last update left something unconfirmed. Any thread; the main thread and the
// status thread take turns.
void requestAsyncUpdate(msSuContext& context);
// Whether requestAsyncUpdate would start one now (ignoring a running update).
bool liveUpdateWanted(msSuContext& context);
// The body of one update, on the update task.
void update_and_send(msSuContext& context);
// The walk and the conversion of dirty nodes. Always true.
bool collectLiveScene(msSuContext& context);
// Render-state check, callbacks, start of the send.
void sendLiveScene(msSuContext& context);
// The material-id function of the process's live context (root mesh).
int32_t LiveMaterialIdCallback(SUMaterialRef material, const TextureWriterlInfo& info);

// Posted to the main thread, never awaited: the scripts' command object
// ($orvexConverter_cmdImplement, unless nil) hears on_start_done with the update's
// seconds; OrvexRizuVizo.stop_on_exception hears a render state other than "OK", or
// that the renderer refused the send as too large.
void PostStartDone(double seconds);
void PostStopOnException(const std::string& state);
// Posted by the status thread when the renderer starts rendering: OrvexRizuVizo hears
// show_waiting_live_pause. A script that raises in any of these is logged, nothing more.
void PostShowWaitingLivePause();
// On the host's main thread: whether the interpreter has a signal (SIGTERM, SIGINT...) to
// deliver there. on_sync then stops waiting on the renderer, so the signal is not held up.
bool MainThreadSignalPending();
