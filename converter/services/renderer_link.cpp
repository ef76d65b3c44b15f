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

// The end of the wait a request belongs to. Each request's timeout is cut to the time
// left, so that a slow or silent renderer costs the wait its limit and no more; a request
// made at the very end still gets a moment (kLastRequestMs) rather than no time at all,
// which the network library would take as no timeout.
constexpr std::int32_t kLastRequestMs = 50;

struct Deadline {
    std::optional<Clock::time_point> at;

    static Deadline after(Clock::time_point start, double seconds) {
        // Within a year: a longer limit is no limit, and must not overflow the clock.
        const double bounded = std::clamp(seconds, 0.0, 365.0 * 24 * 3600);
        return {start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded))};
    }
    std::int32_t cap(std::int32_t timeout_ms) const {
        if (!at) return timeout_ms;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()).count();
        return std::int32_t(std::min<std::int64_t>(timeout_ms, std::max<std::int64_t>(left, kLastRequestMs)));
    }
};

// A client for one request of a wait: the sender's settings, its timeout cut to the time
// left.
ms::SyncClient ClientWithin(const ms::AsyncSceneSender& sender, const Deadline& deadline) {
    ms::ClientSettings settings = sender.clientSettings;
    settings.timeoutMs = deadline.cap(settings.timeoutMs);
    return ms::SyncClient(settings);
}

// What one step of the link came to: its text, and whether waiting may still change it.
// Only a renderer that has not answered within the request's time, or that answered a
// valid reply saying it has no state yet, is worth asking again; a refused connection,
// an error status, a reply we cannot read or a changed session is a failure, and asking
// again would only hold the waiting thread.
struct Step {
    std::string text;
    bool pending = false;
    // The probe got no reply within its time: the renderer said nothing.
    bool unanswered = false;
};

// The next step of a loop of queries. A probe without a reply in its time tells nothing of
// the renderer's state (the last one of a wait has only what the limit leaves it, on a busy
// machine too little), so the wait keeps the last answer it saw, and ends with the
// timeout's text only when it saw none.
void Advance(Step& s, Step next) {
    if (next.unanswered && !s.unanswered) return;
    s = std::move(next);
}

// The availability check every operation starts with. On failure the error text is traced
// (connect ends the line, the others do not) and returned.
bool Probe(ms::SyncClient& client, bool line_feed, std::string* error, std::int32_t timeout_ms = kRendererProbeTimeoutMs) {
    if (client.isServerAvailable(timeout_ms)) return true;
    *error = client.getErrorMessage();
    platform::DebugOutput(kProbeFailedText + *error + (line_feed ? "\n" : ""));
    return false;
}

// Probe with the sender's settings, then the session check. An empty text when both passed.
Step ProbeSession(ms::SyncClient& client, const ms::AsyncSceneSender& sender, const Deadline& deadline) {
    std::string error;
    if (!Probe(client, false, &error, deadline.cap(kRendererProbeTimeoutMs))) {
        const bool timed_out = client.lastOutcome() == ms::ReplyOutcome::TimedOut;
        return {error, timed_out, timed_out};
    }
    if (client.getServerSessionId() != sender.serverSessionId) return {kRenderStateSessionChanged, false};
    return {};
}

Step FencePairWithin(ms::AsyncSceneSender& sender, const Deadline& deadline) {
    std::lock_guard<std::mutex> lock(RendererLinkMutex());
    ms::SyncClient client = ClientWithin(sender, deadline);
    if (Step r = ProbeSession(client, sender, deadline); !r.text.empty()) return r;

    ms::FenceMessage begin;
    begin.type = ms::FenceMessage::kBegin;
    begin.client_name = sender.clientSettings.clientName;
    begin.session_name = sender.fenceText;
    begin.fence_flag = true;
    Stamp(begin, sender);
    ClientWithin(sender, deadline).sendFence(begin);

    ms::FenceMessage end;
    end.type = ms::FenceMessage::kEnd;
    end.fence_flag = false;
    Stamp(end, sender);
    ClientWithin(sender, deadline).sendFence(end);
    return {};
}

Step QueryWithin(ms::AsyncSceneSender& sender, const Deadline& deadline) {
    ms::SyncClient client = ClientWithin(sender, deadline);
    if (Step r = ProbeSession(client, sender, deadline); !r.text.empty()) return r;

    ms::QueryMessage query;
    query.query_type = ms::QueryMessage::kRenderState;
    Stamp(query, sender);
    const std::shared_ptr<ms::ResponseMessage> response =
        client.sendQuery(query, deadline.cap(sender.clientSettings.timeoutMs));
    std::string state;
    if (response) {
        // A valid reply without text: the renderer has no state yet.
        if (response->text.empty()) return {kRenderStateNull, true};
        state = response->text.front();
    } else if (client.lastOutcome() == ms::ReplyOutcome::TimedOut) {
        // No reply within the time: nothing known yet.
        return {kRenderStateNull, true};
    } else {
        // An error status, a closed connection or bytes that are no render state.
        state = client.getErrorMessage();
    }
    if (state != kRenderStateOk) platform::DebugOutput("Request render state: " + state + "\n");
    return {state, state == kRenderStateNull};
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

std::string SendFencePair(ms::AsyncSceneSender& sender) { return FencePairWithin(sender, {}).text; }

std::string QueryRenderState(ms::AsyncSceneSender& sender) { return QueryWithin(sender, {}).text; }

namespace {

// Fence pairs, then queries, while they are pending and `limit` seconds since `start`
// have not passed; every request ends by `deadline`.
Step WaitWithin(ms::AsyncSceneSender& sender, Clock::time_point start, double limit, const Deadline& deadline,
                const std::stop_token& stop) {
    Step r = FencePairWithin(sender, deadline);
    while (!r.text.empty()) {
        if (!r.pending || SecondsSince(start) > limit || !PauseUnlessStopped(stop, NextPause(start, limit))) {
            platform::DebugOutput(r.text + ".\n");
            return {kRenderStateServerNotAvailable, false};
        }
        r = FencePairWithin(sender, deadline);
    }
    Step s = QueryWithin(sender, deadline);
    while (s.pending && SecondsSince(start) <= limit) {
        if (!PauseUnlessStopped(stop, NextPause(start, limit))) break;
        Advance(s, QueryWithin(sender, deadline));
    }
    return s;
}

// Queries while `more` says so of the last step, within `limit` seconds; each answer is
// traced.
template <class More>
void QueryAfterSend(ms::AsyncSceneSender& sender, Step& s, Clock::time_point start, double limit,
                    const std::stop_token& stop, More more) {
    const Deadline deadline = Deadline::after(start, limit);
    while (more(s) && SecondsSince(start) <= limit) {
        if (!PauseUnlessStopped(stop, NextPause(start, limit))) break;
        Advance(s, QueryWithin(sender, deadline));
        TraceAfterSend(s.text);
    }
}

}  // namespace

std::string WaitRenderState(ms::AsyncSceneSender& sender, double limit_seconds, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    return WaitWithin(sender, start, limit_seconds, Deadline::after(start, limit_seconds), stop).text;
}

std::string WaitRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    const double limit = AfterSendLimitSeconds();
    // One attempt of each, as a wait of no time of its own would make; its requests may
    // take what the after-send limit leaves them.
    Step s = WaitWithin(sender, start, 0.0, Deadline::after(start, limit), stop);
    TraceAfterSend(s.text);
    QueryAfterSend(sender, s, start, limit, stop, [](const Step& step) { return step.pending || step.text == kRenderStateWait; });
    return s.text;
}

bool PollRenderStateAfterSend(ms::AsyncSceneSender& sender, std::stop_token stop) {
    return PollRenderStateAfterSend(sender, AfterSendLimitSeconds(), stop);
}

bool PollRenderStateAfterSend(ms::AsyncSceneSender& sender, double limit_seconds, std::stop_token stop) {
    const Clock::time_point start = Clock::now();
    Step s = QueryWithin(sender, Deadline::after(start, limit_seconds));
    TraceAfterSend(s.text);
    QueryAfterSend(sender, s, start, limit_seconds, stop, [](const Step& step) { return step.pending; });
    return false;
}

std::string SendDccConfig(ms::AsyncSceneSender& sender, const std::string& text) {
    if (std::string r = SendFencePair(sender); !r.empty()) return r;

    std::lock_guard<std::mutex> lock(RendererLinkMutex());
    ms::SyncClient client(sender.clientSettings);
    if (Step r = ProbeSession(client, sender, {}); !r.text.empty()) return r.text;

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
