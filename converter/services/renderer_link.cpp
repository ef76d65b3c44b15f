#include "converter/services/renderer_link.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include <nlohmann/json.hpp>

#include "converter/conversion/model_queries.h"
#include "converter/ms/message.h"
#include "orvex_plugin/orvex_plugin.h"
#include "platform/debug_output.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_link_mutex;

std::mutex g_settings_mutex;
RendererLinkSettings g_settings;

constexpr char kProbeFailedText[] = "Server not available. error log: ";
constexpr char kAfterSendTrace[] = "[OrvexConverter Log] State after send: ";

std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

template <class M>
void Stamp(M& message, const ms::AsyncSceneSender& sender) {
    message.session_id = sender.sessionId;
    message.message_id = 0;
    message.timestamp = NowNanoseconds();
}

// The availability check every operation starts with. On failure the error text is traced
// (connect ends the line, the others do not) and returned.
bool Probe(ms::SyncClient& client, bool line_feed, std::string* error) {
    if (client.isServerAvailable(kRendererProbeTimeoutMs)) return true;
    *error = client.getErrorMessage();
    platform::DebugOutput(kProbeFailedText + *error + (line_feed ? "\n" : ""));
    return false;
}

// Probe with the sender's settings, then the session check. "" when both passed.
std::string ProbeSession(ms::SyncClient& client, const ms::AsyncSceneSender& sender) {
    std::string error;
    if (!Probe(client, false, &error)) return error;
    if (client.getServerSessionId() != sender.serverSessionId) return kRenderStateSessionChanged;
    return {};
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sleeps for `pause` unless a stop is requested first; false when stopped.
bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::duration<double> pause) {
    if (stop.stop_requested()) return false;
    if (pause <= pause.zero()) return true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, stop, pause, [] { return false; });
    return !stop.stop_requested();
}

// The pause before the next attempt of a loop bounded by `limit` seconds: never much past
// the limit, so the loop ends soon after it (one more attempt, then the limit check).
std::chrono::duration<double> NextPause(Clock::time_point start, double limit) {
    const std::chrono::duration<double> configured = GetRendererLinkSettings().retryPause;
    const std::chrono::duration<double> left(std::max(0.0, limit - SecondsSince(start)) + 0.001);
    return std::min(configured, left);
}

void TraceAfterSend(const std::string& state) { platform::DebugOutput(kAfterSendTrace + state + "\n"); }

double AfterSendLimitSeconds() {
    return std::chrono::duration<double>(GetRendererLinkSettings().afterSendLimit).count();
}

}  // namespace

RendererLinkSettings GetRendererLinkSettings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_settings;
}

void SetRendererLinkSettings(const RendererLinkSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = settings;
}

std::mutex& RendererLinkMutex() { return g_link_mutex; }

ms::ClientSettings ClientSettingsForRenderer() {
    ms::ClientSettings settings;
    settings.serverHost = kRendererHost;
    settings.port = static_cast<std::uint16_t>(OrvexGetRizuVizoPort());
    settings.timeoutMs = kRendererTimeoutMs;
    settings.clientName = kRendererClientName;
    return settings;
}

namespace {

// fence_text: the text itself, or nothing to read the model-file identifier.
std::string Connect(ms::AsyncSceneSender& sender, bool via_main_thread, std::optional<std::string> given_fence_text) {
    ms::ClientSettings probe_settings = ClientSettingsForRenderer();
    probe_settings.timeoutMs = kRendererProbeTimeoutMs;
    ms::SyncClient client(probe_settings);
    std::string error;
    if (!Probe(client, true, &error)) return error;

    // Everything is gathered before the sender is touched, so a failure on the way (the
    // scripts' identifier, the plug-in library) leaves it as it was.
    const std::int32_t session_id = ms::RandomSessionId();
    const std::int32_t server_session_id = client.getServerSessionId();
    std::string fence_text = given_fence_text ? std::move(*given_fence_text) : GetModelFileIdentifier(via_main_thread);
    const ms::ClientSettings settings = ClientSettingsForRenderer();

    // A send of this sender reads these fields on its own task: let it finish first.
    sender.wait();
    sender.sessionId = session_id;
    sender.serverSessionId = server_session_id;
    sender.fenceText = std::move(fence_text);
    sender.clientSettings.serverHost = settings.serverHost;
    sender.clientSettings.port = settings.port;
    sender.clientSettings.timeoutMs = settings.timeoutMs;
    sender.clientSettings.clientName = settings.clientName;
    // The host works in inches, right-handed with Z up.
    sender.sceneSettings.handedness = ms::Handedness::RightZUp;
    sender.sceneSettings.scale_factor = 39.3700787f;
    return {};
}

}  // namespace

std::string ConnectRenderer(ms::AsyncSceneSender& sender, bool via_main_thread) {
    return Connect(sender, via_main_thread, std::nullopt);
}

std::string ConnectRendererWithFenceText(ms::AsyncSceneSender& sender, std::string fence_text) {
    return Connect(sender, false, std::move(fence_text));
}

std::string SendFencePair(ms::AsyncSceneSender& sender) {
    std::lock_guard<std::mutex> lock(RendererLinkMutex());
    ms::SyncClient client(sender.clientSettings);
    if (std::string r = ProbeSession(client, sender); !r.empty()) return r;

    ms::FenceMessage begin;
    begin.type = ms::FenceMessage::kBegin;
    begin.client_name = sender.clientSettings.clientName;
    begin.session_name = sender.fenceText;
    begin.fence_flag = true;
    Stamp(begin, sender);
    client.sendFence(begin);

    ms::FenceMessage end;
    end.type = ms::FenceMessage::kEnd;
    end.fence_flag = false;
    Stamp(end, sender);
    client.sendFence(end);
    return {};
}

std::string QueryRenderState(ms::AsyncSceneSender& sender) {
    ms::SyncClient client(sender.clientSettings);
    if (std::string r = ProbeSession(client, sender); !r.empty()) return r;

    ms::QueryMessage query;
    query.query_type = ms::QueryMessage::kRenderState;
    Stamp(query, sender);
    const std::shared_ptr<ms::ResponseMessage> response = client.sendQuery(query);
    if (!response || response->text.empty()) return kRenderStateNull;
    std::string state = response->text.front();
    if (state != kRenderStateOk) platform::DebugOutput("Request render state: " + state + "\n");
    return state;
}

std::string WaitRenderState(ms::AsyncSceneSender& sender, double limit_seconds, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    std::string r = SendFencePair(sender);
    while (!r.empty()) {
        if (SecondsSince(start) > limit_seconds || !PauseUnlessStopped(stop, NextPause(start, limit_seconds))) {
            platform::DebugOutput(r + ".\n");
            return kRenderStateServerNotAvailable;
        }
        r = SendFencePair(sender);
    }
    std::string s = QueryRenderState(sender);
    while (s == kRenderStateNull && SecondsSince(start) <= limit_seconds) {
        if (!PauseUnlessStopped(stop, NextPause(start, limit_seconds))) break;
        s = QueryRenderState(sender);
    }
    return s;
}

std::string WaitRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    const double limit = AfterSendLimitSeconds();
    std::string s = WaitRenderState(sender, 0.0, stop);
    TraceAfterSend(s);
    while ((s == kRenderStateWait || s == kRenderStateNull) && SecondsSince(start) <= limit) {
        if (!PauseUnlessStopped(stop, NextPause(start, limit))) break;
        s = QueryRenderState(sender);
        TraceAfterSend(s);
    }
    return s;
}

bool PollRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    const double limit = AfterSendLimitSeconds();
    std::string s = QueryRenderState(sender);
    TraceAfterSend(s);
    while (s == kRenderStateNull && SecondsSince(start) <= limit) {
        if (!PauseUnlessStopped(stop, NextPause(start, limit))) break;
        s = QueryRenderState(sender);
        TraceAfterSend(s);
    }
    return false;
}

std::string SendDccConfig(ms::AsyncSceneSender& sender, const std::string& text) {
    if (std::string r = SendFencePair(sender); !r.empty()) return r;

    std::lock_guard<std::mutex> lock(RendererLinkMutex());
    ms::SyncClient client(sender.clientSettings);
    if (std::string r = ProbeSession(client, sender); !r.empty()) return r;

    std::shared_ptr<ms::PropertyInfo> info = ms::PropertyInfo::create();
    info->name = kDccConfigName;
    info->setString(text.data(), text.size());
    ms::SetMessage message;
    Stamp(message, sender);
    message.scene->property_infos.push_back(std::move(info));
    client.sendSet(message);
    return {};
}

std::shared_ptr<ms::PropertyInfo> MakeDccConfigProperty(int data_version) {
    std::shared_ptr<ms::PropertyInfo> info = ms::PropertyInfo::create();
    info->name = kDccConfigName;
    const std::string value = nlohmann::json{{"dccDataVer", data_version}}.dump();
    info->setString(value.data(), value.size());
    info->auxInt = 1;
    return info;
}
