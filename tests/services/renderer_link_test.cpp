// The renderer link end to end: a real client against the sync-server stand-in over
// loopback sockets, the server's decoded log as the oracle, the scripts stand-in giving
// the model-file identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "converter/ms/transform.h"
#include "platform/debug_output.h"
#include "tests/services/link_fixture.h"
// Last: Ruby's headers turn memcpy into a macro of their own.
#include "tests/conversion/host_ruby_fixture.h"

using namespace linktest;
using namespace std::chrono_literals;
using syncserver::RequestKind;

namespace {

// The text a failed probe leaves in the debug output, up to the error itself. The tests append the
// returned error to it, so trace and return value must agree to the character, and they count its
// occurrences to count attempts.
constexpr char kProbeTrace[] = "Server not available. error log: ";

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The length test has to come first: the sizes are unsigned, so a tail longer than s would make
// the subtraction wrap round to a huge position and compare would throw.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class RendererLinkTest : public convtest::HostRubyTest, public RendererStandIn {
protected:
    // Every test starts with the same identifier, which a successful connect puts into
    // sender.fenceText. A test that needs another one sets it again before it connects.
    void SetUp() override {
        HostRubyTest::SetUp();
        ruby_test::Eval("OrvexScripts.model_file_identifier = 'C:/models/house.skp'");
    }
};

TEST_F(RendererLinkTest, RendererNotRunning) {
    const std::uint16_t dead = DeadPort();
    AnnouncePort(dead);
    Attach(sender);
    // Only the end of the error is pinned, the address that was tried. The words before it are
    // left open, so the test does not depend on how the failed connection is worded.
    const std::string where = " [127.0.0.1:" + std::to_string(dead) + "]";
    for (const char* op : {"query", "fences"}) {
        SCOPED_TRACE(op);
        platform::ScopedDebugCapture capture;
        const std::string text = std::string(op) == "query" ? QueryRenderState(sender) : SendFencePair(sender);
        EXPECT_TRUE(EndsWith(text, where)) << text;
        EXPECT_EQ(capture.joined(), kProbeTrace + text) << "no line feed but for connect";
    }
    // A refused connection is an answer: the wait ends with it at the first attempt.
    platform::ScopedDebugCapture capture;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitRenderState(sender, 30.0), kRenderStateServerNotAvailable);
    // Half of the 30 s limit: a wait that kept retrying to its limit would fail here, while a slow
    // machine still passes.
    EXPECT_LT(Since(t0), 15.0) << "hang guard";
    const std::string log = capture.joined();
    // The wait closes its trace with a full stop and a line feed, where the single query and the
    // fence pair above add nothing after the address.
    EXPECT_TRUE(EndsWith(log, where + ".\n")) << log;
    size_t attempts = 0;
    // Each attempt leaves one prefix in the log, so a second try would raise the count to 2.
    for (size_t at = log.find(kProbeTrace); at != std::string::npos; at = log.find(kProbeTrace, at + 1)) ++attempts;
    EXPECT_EQ(attempts, 1u);
}

TEST_F(RendererLinkTest, QueryAnswers) {
    Attach(sender);
    using Q = syncserver::QueryReply;
    // Each row gives the reply, the text expected back and whether it is traced. No text at all
    // reads as kRenderStateNull, and of several texts the first counts: "OK", "RENDERING" gives
    // "OK". Those two outcomes stay silent; the others leave a line.
    const struct {
        Q reply;
        std::string state;
        bool traced;
    } cases[] = {
        {Q{}, kRenderStateNull, false},
        {Q{.texts = {"RENDERING"}}, "RENDERING", true},
        {Q{.texts = {"OK", "RENDERING"}}, "OK", false},
        {Q{.texts = {"MODEL_INVALID"}}, "MODEL_INVALID", true},
        // Answers that are no render state are failures, with the client's text.
        {Q{.texts = {"RENDERING"}, .status = 500}, ms::kServerStoppedText, true},
        {Q{.texts = {"RENDERING"}, .body = Q::Body::Garbage}, ms::kProtocolVersionText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Cleared for each row, so the single query found below belongs to this row's reply.
        server->clearLog();
        server->queueQueryReply(c.reply);
        platform::ScopedDebugCapture capture;
        EXPECT_EQ(QueryRenderState(sender), c.state);
        EXPECT_EQ(capture.joined(), c.traced ? "Request render state: " + c.state + "\n" : "");
        const auto queries = server->log(RequestKind::Query);
        ASSERT_EQ(queries.size(), 1u);
        const auto q = queries[0].as<ms::QueryMessage>();
        ASSERT_TRUE(q);
        EXPECT_EQ(q->query_type, 6);
        // 7 is the sender's session before any connect, and the query carries it unchanged.
        EXPECT_EQ(q->session_id, 7);
        EXPECT_EQ(q->message_id, 0);
    }
}

TEST_F(RendererLinkTest, FencesFineButQueriesStuck) {
    Attach(sender);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitRenderState(sender, 0.5), kRenderStateNull);
    EXPECT_GE(Since(t0), 0.5);
    // The fences are not repeated with each attempt: once the pair has gone through, only the
    // query is asked again until the limit.
    EXPECT_EQ(server->count(RequestKind::Fence), 2u) << "one pair, then queries only";
    EXPECT_GE(server->count(RequestKind::Query), 2u);
}

TEST_F(RendererLinkTest, ConnectPreparesTheSenderAndItsFences) {
    // An empty string means success here, as it does for the fence pair and the DCC config;
    // anything else is the error text.
    EXPECT_EQ(ConnectRenderer(sender, false), "");
    EXPECT_EQ(sender.serverSessionId, 41);
    EXPECT_NE(sender.sessionId, 7);
    EXPECT_EQ(sender.fenceText, "C:/models/house.skp");
    EXPECT_EQ(sender.clientSettings.serverHost, "127.0.0.1");
    EXPECT_EQ(sender.clientSettings.port, server->port());
    EXPECT_EQ(sender.clientSettings.timeoutMs, 90000);
    EXPECT_EQ(sender.clientSettings.clientName, "OrvexConverter for SketchUp");
    EXPECT_EQ(sender.sceneSettings.handedness, ms::Handedness::RightZUp);
    EXPECT_EQ(sender.sceneSettings.scale_factor, 39.3700787f);

    // Drops whatever the connect caused, so the two fences below are those of the pair.
    server->clearLog();
    EXPECT_EQ(SendFencePair(sender), "");
    const auto fences = server->log(RequestKind::Fence);
    ASSERT_EQ(fences.size(), 2u);
    const auto begin = fences[0].as<ms::FenceMessage>(), end = fences[1].as<ms::FenceMessage>();
    ASSERT_TRUE(begin && end);
    EXPECT_EQ(begin->type, 1);
    EXPECT_EQ(begin->client_name, "OrvexConverter for SketchUp");
    // The names travel with the opening fence only; the closing one has both empty and its flag
    // off.
    EXPECT_EQ(begin->session_name, "C:/models/house.skp");
    EXPECT_TRUE(begin->fence_flag);
    EXPECT_EQ(end->type, 2);
    EXPECT_EQ(end->client_name, "");
    EXPECT_EQ(end->session_name, "");
    EXPECT_FALSE(end->fence_flag);
    for (const auto& f : {begin, end}) {
        EXPECT_EQ(f->message_id, 0);
        EXPECT_EQ(f->session_id, sender.sessionId);
        EXPECT_EQ(f->protocol_version, 126);
    }
    // Equal stamps are allowed, since both fences can fall within one clock tick.
    EXPECT_LE(begin->timestamp, end->timestamp);
}

// From a worker, the identifier is asked for on the main thread.
TEST_F(RendererLinkTest, ConnectFromAWorkerAsksTheMainThread) {
    ruby_test::Eval("OrvexScripts.model_file_identifier = nil");
    // The worker cases pass true as the second argument, the calls made on the test's own thread
    // pass false.
    EXPECT_EQ(OnWorker([&] { return ConnectRenderer(sender, true); }), "");
    EXPECT_EQ(sender.fenceText, "Default file name");
}

TEST_F(RendererLinkTest, RendererRestart) {
    ASSERT_EQ(ConnectRenderer(sender, false), "");
    EXPECT_EQ(SendFencePair(sender), "");
    server->restart();
    server->clearLog();
    EXPECT_EQ(SendFencePair(sender), kRenderStateSessionChanged);
    EXPECT_EQ(QueryRenderState(sender), kRenderStateSessionChanged);
    EXPECT_EQ(SendDccConfig(sender, "x"), kRenderStateSessionChanged);
    {
        platform::ScopedDebugCapture capture;
        // The wait reports the general "not available" state; the session change shows only in its
        // trace.
        EXPECT_EQ(WaitRenderState(sender, 0.3), kRenderStateServerNotAvailable);
        EXPECT_TRUE(EndsWith(capture.joined(), "SERVER_SESSION_CHANGED.\n"));
    }
    // The log was last cleared right after the restart, so the sum covers all four calls above,
    // the wait included.
    EXPECT_EQ(server->count(RequestKind::Fence) + server->count(RequestKind::Query) + server->count(RequestKind::Set), 0u)
        << "nothing sent to a session the renderer no longer knows";

    const std::int32_t old_session = sender.sessionId;
    EXPECT_EQ(ConnectRenderer(sender, false), "");
    EXPECT_EQ(sender.serverSessionId, 42);
    EXPECT_NE(sender.sessionId, old_session);
    EXPECT_EQ(SendFencePair(sender), "");
    // Still counted from that same clear, so 2 also shows that the connect itself sends no fences.
    EXPECT_EQ(server->count(RequestKind::Fence), 2u);
}

TEST_F(RendererLinkTest, UnreachableConnectLeavesTheSenderUnchanged) {
    // These values differ from what a successful connect writes (session 41, port of the server,
    // and so on), so a partial write before the failure would show below.
    sender.fenceText = "old";
    sender.serverSessionId = 5;
    sender.clientSettings.port = 1234;
    sender.clientSettings.clientName = "someone";
    sender.sceneSettings.scale_factor = 2.0f;
    const std::uint16_t dead = DeadPort();
    AnnouncePort(dead);
    platform::ScopedDebugCapture capture;
    const std::string error = ConnectRenderer(sender, false);
    EXPECT_TRUE(EndsWith(error, " [127.0.0.1:" + std::to_string(dead) + "]")) << error;
    // Same trace as for the other operations, but the connect ends it with a line feed.
    EXPECT_EQ(capture.joined(), kProbeTrace + error + "\n");
    EXPECT_EQ(sender.sessionId, 7);
    EXPECT_EQ(sender.serverSessionId, 5);
    EXPECT_EQ(sender.fenceText, "old");
    EXPECT_EQ(sender.clientSettings.port, 1234);
    EXPECT_EQ(sender.clientSettings.timeoutMs, 30000);
    EXPECT_EQ(sender.clientSettings.clientName, "someone");
    EXPECT_EQ(sender.sceneSettings.scale_factor, 2.0f);
    EXPECT_EQ(sender.sceneSettings.handedness, ms::Handedness::LeftYUp);
    EXPECT_TRUE(ruby_test::ScriptLog().empty()) << "the scripts are not asked when the renderer is away";
}

// A connect while the sender is sending: the whole send keeps the session it began with,
// and the connect's changes come after it.
TEST_F(RendererLinkTest, ConnectWaitsForTheRunningSend) {
    ASSERT_EQ(ConnectRenderer(sender, false), "");
    const std::int32_t first = sender.sessionId;
    auto t = ms::Transform::create();
    t->path = "/0/1";
    sender.transforms.push_back(t);
    server->clearLog();
    // Holding the reply to the set stops the send halfway: its begin fence is out, its end fence
    // is not.
    auto hold = server->holdReply(RequestKind::Set);
    sender.kick();
    // Without this the connect could start before the send does, and the order under test would be
    // left to chance.
    hold->waitUntilHeld();
    // Runs on a thread of its own because this one must keep serving the main thread queue. If
    // nobody drained it, the connect would hang on the identifier and never get as far as waiting
    // for the send.
    auto connect = std::async(std::launch::async, [&] { return ConnectRenderer(sender, true); });
    // The connect probes, asks the main thread for the identifier, and then waits.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < deadline) DrainMainThreadQueue();
    // Not finished after 300 ms of served requests, so it is the held send that keeps it back.
    EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout);
    hold->release();
    while (connect.wait_for(1ms) != std::future_status::ready) DrainMainThreadQueue();
    EXPECT_EQ(connect.get(), "");
    // The end fence must have gone out before the log is read.
    sender.wait();
    std::vector<std::int32_t> sessions;
    // Version probes are left out, so what remains is the messages of the send in their order.
    for (const auto& r : server->log())
        if (r.message && r.kind != RequestKind::Version) sessions.push_back(r.message->session_id);
    // All three carry the old session, even the end fence that leaves after the connect was asked
    // for.
    EXPECT_EQ(sessions, std::vector<std::int32_t>(3, first)) << "begin fence, set, end fence";
    EXPECT_NE(sender.sessionId, first);
}

TEST_F(RendererLinkTest, DccConfig) {
    for (int version : {0, 701, -3}) {
        const auto p = MakeDccConfigProperty(version);
        EXPECT_EQ(p->name, "DCC_CONFIG");
        EXPECT_EQ(p->type, 4);
        // The property built here has auxInt 1, whereas the one SendDccConfig puts on the wire has
        // 0.
        EXPECT_EQ(p->auxInt, 1);
        const std::string expected = "{\"dccDataVer\":" + std::to_string(version) + "}";
        // Built from pointer and size, so the comparison does not rely on a terminating zero and
        // would show one stored by mistake.
        EXPECT_EQ(std::string(p->data.data(), p->data.size()), expected);
    }

    ASSERT_EQ(ConnectRenderer(sender, false), "");
    // The text goes through byte for byte and is not parsed: invalid JSON, non-ASCII bytes and an
    // empty string, which gives a property without data, all succeed.
    for (const std::string& text : {std::string("{\"dccDataVer\":701}"), std::string("not json \xc3\xbc"), std::string()}) {
        SCOPED_TRACE(text);
        server->clearLog();
        EXPECT_EQ(SendDccConfig(sender, text), "");
        const auto log = server->log();
        std::vector<RequestKind> kinds;
        for (const auto& r : log)
            if (r.kind != RequestKind::Version) kinds.push_back(r.kind);
        // Both fences go out before the set, unlike a scene send, where the set lies between them.
        EXPECT_EQ(kinds, (std::vector<RequestKind>{RequestKind::Fence, RequestKind::Fence, RequestKind::Set}));
        // With no set in the log, at(0) throws and fails the test instead of reading past the end.
        const auto set = server->log(RequestKind::Set).at(0).as<ms::SetMessage>();
        ASSERT_TRUE(set);
        EXPECT_EQ(set->session_id, sender.sessionId);
        EXPECT_EQ(set->message_id, 0);
        ASSERT_EQ(set->scene->property_infos.size(), 1u);
        const auto& info = *set->scene->property_infos[0];
        EXPECT_EQ(info.name, "DCC_CONFIG");
        EXPECT_EQ(info.type, 4);
        EXPECT_EQ(info.auxInt, 0);
        EXPECT_EQ(std::string(info.data.data(), info.data.size()), text);
    }
}

}  // namespace
