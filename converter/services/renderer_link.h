#pragma once
// The renderer link: the small request/response layer through which the converter talks
// to the renderer's scene-sync server outside of a scene send. It connects a scene sender
// to the running renderer, proves with an empty pair of fences that the renderer still
// knows the sender's session, asks for the render state, waits for a usable one, and
// sends the "DCC_CONFIG" metadata.
//
// Every operation works on one sender: it reads the sender's client settings and session
// ids and builds a client of its own for each call, so no client is shared between
// threads. Results are plain texts; network failures never raise.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "converter/ms/property_info.h"
#include "converter/ms/scene_exporter.h"
#include "converter/ms/sync_client.h"

// Answers of the renderer, passed through unchanged.
inline constexpr char kRenderStateOk[] = "OK";
inline constexpr char kRenderStateCancel[] = "USER_CANCEL";
inline constexpr char kRenderStateRendering[] = "RENDERING";
inline constexpr char kRenderStateNotOpen[] = "NOT_OPEN";
inline constexpr char kRenderStateWait[] = "WAIT";
inline constexpr char kRenderStateModelInvalid[] = "MODEL_INVALID";
// States the link makes itself: no answer (or an answer without text); the renderer was
// restarted since the sender connected; the fences kept failing until the time ran out.
inline constexpr char kRenderStateNull[] = "STATUS_NULL";
inline constexpr char kRenderStateSessionChanged[] = "SERVER_SESSION_CHANGED";
inline constexpr char kRenderStateServerNotAvailable[] = "MS_SERVER_NOT_AVAILABLE";

inline constexpr char kRendererHost[] = "127.0.0.1";
inline constexpr char kRendererClientName[] = "OrvexConverter for SketchUp";
inline constexpr std::int32_t kRendererTimeoutMs = 90000;
inline constexpr std::int32_t kRendererProbeTimeoutMs = 1000;
inline constexpr char kDccConfigName[] = "DCC_CONFIG";

// How the waiting operations wait. A renderer that keeps answering "STATUS_NULL" or
// "WAIT" must neither pin a core nor hold the waiting thread (an export, a live update,
// a shutdown) for ever. Every request of a wait has its timeout cut to the time the wait
// has left, and only a renderer that has not answered yet, or answers a valid reply
// without a state (or "WAIT" after an export's send), is asked again: a refused
// connection, an error status or a reply that is no render state ends the wait at once.
struct RendererLinkSettings {
    // Pause between two attempts of every waiting loop.
    std::chrono::milliseconds retryPause{100};
    // Overall limit of WaitRenderStateAfterSend and PollRenderStateAfterSend; once it has
    // passed they return the last state they saw. A renderer loading a large scene may
    // stay busy for a while, so the limit is generous.
    std::chrono::milliseconds afterSendLimit{std::chrono::minutes(2)};
    // The render-state waits of one live update together, before and after its send:
    // on_sync holds the host's main thread until the update has ended.
    std::chrono::milliseconds liveUpdateWait{std::chrono::seconds(10)};
};
RendererLinkSettings GetRendererLinkSettings();
void SetRendererLinkSettings(const RendererLinkSettings& settings);

// Held for the whole of every fence pair and for the probe-and-send part of every
// metadata send, so that these never interleave, whichever sender they use.
std::mutex& RendererLinkMutex();

// Host "127.0.0.1", the port the plug-in library reports (asked anew on every call, cut to
// 16 bits), 90000 ms, client name "OrvexConverter for SketchUp".
ms::ClientSettings ClientSettingsForRenderer();

// Probes the renderer and, when it answers, gives the sender a new session id, the
// server's session id, the model-file identifier as fence text (read on this thread, or
// handed to the main thread when `via_main_thread`), the renderer client settings and
// the scene settings of the host's units (right-handed Z-up, inches). Waits for a send of
// the sender that is still running before it changes any of these. Returns "" on
// success, else the probe's error text; a failed connect leaves the sender unchanged.
std::string ConnectRenderer(ms::AsyncSceneSender& sender, bool via_main_thread);
// The same with the fence text given: for senders on threads that must not wait for the
// main thread (the parts of an export that the main thread itself waits for).
std::string ConnectRendererWithFenceText(ms::AsyncSceneSender& sender, std::string fence_text);

// "" when both fences were handed to the renderer (their results are not checked),
// "SERVER_SESSION_CHANGED" without sending anything, or the probe's error text.
std::string SendFencePair(ms::AsyncSceneSender& sender);

// The renderer's first answer text (traced unless it is "OK"), "STATUS_NULL" (a valid
// reply without text, or none within the timeout), "SERVER_SESSION_CHANGED", or the error
// text of a probe or query that failed (traced too).
std::string QueryRenderState(ms::AsyncSceneSender& sender);

// Fence pairs until one goes through, then queries while the answer is "STATUS_NULL",
// both within `limit_seconds` and with a pause between attempts. Returns
// "MS_SERVER_NOT_AVAILABLE" when the fences kept failing (at once when the renderer
// refused, answered an error or restarted), else the last query answer, which is the
// failure's text when the query failed. A stop request ends the waiting at once, with
// what was last seen.
std::string WaitRenderState(ms::AsyncSceneSender& sender, double limit_seconds, std::stop_token stop = {});

// WaitRenderState with no time of its own, then further queries while the answer is
// "WAIT" or "STATUS_NULL", each answer traced; bounded by the after-send limit and ended
// by a stop request, either way returning the last answer.
std::string WaitRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop = {});

// Queries while the answer is "STATUS_NULL", each answer traced, bounded and stoppable
// like WaitRenderStateAfterSend. Always false: callers only wait on it.
bool PollRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop = {});
// The same within `limit_seconds` instead of the after-send limit (at least one query).
bool PollRenderStateAfterSend(ms::AsyncSceneSender& sender, double limit_seconds, std::stop_token stop = {});

// Sends `text`, as it is, as the "DCC_CONFIG" property of the renderer's session, after
// a fence pair. "" on success, else what the fence pair or the probe returned.
std::string SendDccConfig(ms::AsyncSceneSender& sender, const std::string& text);

// The "DCC_CONFIG" property of a data version: {"dccDataVer":<version>}, auxInt 1.
std::shared_ptr<ms::PropertyInfo> MakeDccConfigProperty(int data_version);
