// The scene-sync client against the in-process server stand-in over real sockets: the
// version probe and its error texts, the exact request bytes of a message, and the
// render-state query with replies that are fine, refused or unreadable.
#include "converter/ms/sync_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "converter/ms/wire.h"
#include "standins/sync_server/sync_server.h"
#include "tests/ms/scene_fixture.h"

using syncserver::Fault;
using syncserver::QueryReply;
using syncserver::RequestKind;
using syncserver::SyncServer;

namespace {

// The timeout here covers requests that are given none of their own; tests of a per-call timeout
// pass a much larger value, so that the two can be told apart.
ms::ClientSettings settingsFor(std::uint16_t port, std::int32_t timeoutMs = 5000) {
    ms::ClientSettings s;
    s.port = port;
    s.timeoutMs = timeoutMs;
    return s;
}

// Probe errors end with this address part, while the errors of sendQuery are compared without it.
std::string suffix(std::uint16_t port) { return " [127.0.0.1:" + std::to_string(port) + "]"; }

ms::QueryMessage renderStateQuery() {
    ms::QueryMessage q;
    q.query_type = ms::QueryMessage::kRenderState;
    return q;
}

}  // namespace

// Each row runs two probes on a fresh server and client: one forced to fail, then the one the row
// describes. A wrong version or a 404 still leaves the server's id 7 readable. A missing header
// gives -1 and the probe succeeds, but a header that can't be read as an int32 gives -1 and fails
// it.
TEST(SyncClientProbe, AnswersAndErrorTexts) {
    struct Case {
        const char* what;
        const char* versionBody;
        std::optional<int> status;                  // a status fault on the probe
        std::optional<std::string> sessionHeader;  // raw header text; nullopt: the server's id 7
        bool omitHeader;
        bool expected;
        const char* reason;  // error text before the suffix; nullptr: empty
        // The id the client must report after the second probe, whether or not that probe
        // succeeded.
        std::int32_t sessionId;
    } cases[] = {
        {"126", "126", {}, {}, false, true, nullptr, 7},
        {"126 then a line break", "126\n", {}, {}, false, true, nullptr, 7},
        {"125", "125", {}, {}, false, false, ms::kVersionMismatchText, 7},
        {"empty body", "", {}, {}, false, false, ms::kVersionMismatchText, 7},
        {"404 takes the session id", "126", 404, {}, false, false, ms::kServerNotWorkingText, 7},
        {"no session header", "126", {}, {}, true, true, nullptr, -1},
        {"leading blanks, trailing text", "126", {}, "  42abc", false, true, nullptr, 42},
        {"negative id", "126", {}, "-5", false, true, nullptr, -5},
        {"id is not a number", "126", {}, "abc", false, false, ms::kBadSessionIdText, -1},
        {"id beyond int32", "126", {}, "99999999999", false, false, ms::kBadSessionIdText, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncServer server({.sessionId = 7});
        server.setVersionBody(c.versionBody);
        server.setSessionHeader(c.sessionHeader);
        server.omitSessionHeader(c.omitHeader);
        ms::SyncClient client(settingsFor(server.port()));
        // A failure first: a good probe must clear its text, a bad one replace it.
        server.injectFault(RequestKind::Version, 0, Fault::withStatus(503));
        ASSERT_FALSE(client.isServerAvailable(1000));
        // The 503 was used up by the first probe, so index 0 now means the second one.
        if (c.status) server.injectFault(RequestKind::Version, 0, Fault::withStatus(*c.status));

        EXPECT_EQ(client.isServerAvailable(1000), c.expected);
        // An empty expected text also proves that the text left by the 503 was cleared.
        EXPECT_EQ(client.getErrorMessage(), c.reason ? c.reason + suffix(server.port()) : "");
        EXPECT_EQ(client.getServerSessionId(), c.sessionId);
    }
}

// The port comes from a server that has already been destroyed, so nothing listens on it when the
// client connects.
TEST(SyncClientProbe, RefusedPortGivesTheNetworkText) {
    std::uint16_t port;
    {
        SyncServer server;
        port = server.port();
    }
    ms::SyncClient client(settingsFor(port));
    client.isServerAvailable(1000);  // nothing is kept from a first failure
    EXPECT_FALSE(client.isServerAvailable(1000));
    // The wording is the system's own text for a refused connection, with the probe's address part
    // added.
    EXPECT_EQ(client.getErrorMessage(), "Connection refused" + suffix(port));
    EXPECT_EQ(client.getServerSessionId(), -1);
}

// The probe's own timeout, not the settings' 30 s, bounds a server that never answers.
TEST(SyncClientProbe, SilentServerTimesOut) {
    SyncServer server;
    server.injectFault(RequestKind::Version, 0, Fault::of(Fault::Action::NoAnswer));
    ms::SyncClient client(settingsFor(server.port(), 30000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.isServerAvailable(1000));
    // This local does not hide the namespace of the same name: lookup of a name before ::
    // considers only namespaces, types and templates, so ms::kServerTimeoutText below still
    // resolves.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(client.getErrorMessage(), ms::kServerTimeoutText + suffix(server.port()));
    // Only that the timeout was honoured, not how fast the machine is.
    EXPECT_GE(ms, 900);
    // The bound stays under the 30000 ms of the settings, so a probe that waited for the wrong
    // timeout fails here, while a slow machine still passes.
    EXPECT_LT(ms, 20000);
    std::printf("silent server: probe returned after %lld ms (timeout 1000 ms)\n", static_cast<long long>(ms));
}

// Pins the exact bytes and headers of one small message, so a change of field order, width or
// padding shows here even if client and server change together and still understand each other.
TEST(SyncClientMessages, FenceArrivesAsItsWireImage) {
    SyncServer server;
    ms::SyncClient client(settingsFor(server.port()));
    ms::FenceMessage fence;
    fence.type = ms::FenceMessage::kBegin;
    fence.session_id = 5;
    fence.client_name = "ab";
    ASSERT_TRUE(client.sendFence(fence));

    const auto log = server.log();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.requestLine, "POST fence HTTP/1.0");
    const unsigned char image[40] = {0x7e, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The explicit length 40 is needed because the image contains zero bytes; built from the
    // pointer alone, the string would end at the first of them.
    EXPECT_EQ(r.body(), std::string(reinterpret_cast<const char*>(image), 40));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Expect"), "100-continue");
    EXPECT_EQ(r.header("Content-Length"), "40");
    // One length is what the header promised, the other what was really read; both must equal the
    // size of the image.
    EXPECT_EQ(r.declaredLength, 40);
    EXPECT_EQ(r.receivedLength, 40u);
    EXPECT_EQ(r.decodeError, "");
    auto decoded = r.as<ms::FenceMessage>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->client_name, "ab");
    EXPECT_EQ(r.replyStatus, 200);
}

// Every kind of body is measured exactly by the length pass, and the server decodes it.
TEST(SyncClientMessages, EveryKindDeclaresItsLengthAndDecodes) {
    SyncServer server({.sendContinue = true});  // an interim 100 is skipped by the client
    ms::SyncClient client(settingsFor(server.port()));
    ms::SetMessage set;
    set.scene = mstest::fullScene();
    ms::DeleteMessage del;
    del.entities.emplace_back("/a", 3);
    del.materials.emplace_back("m", -1);
    ASSERT_TRUE(client.sendSet(set));
    ASSERT_TRUE(client.sendDelete(del));
    // Set before the query is sent, since sendQuery succeeds only with a readable reply.
    server.setDefaultQueryReply({.texts = {"STATUS_NULL"}});
    ASSERT_TRUE(client.sendQuery(renderStateQuery()));

    const auto log = server.log();
    // The log keeps the order of sending, so index i matches lines[i], and entries 0 and 1 below
    // are the set and the delete.
    ASSERT_EQ(log.size(), 3u);
    const char* lines[] = {"POST set HTTP/1.0", "POST delete HTTP/1.0", "POST query HTTP/1.0"};
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(log[i].requestLine, lines[i]);
        EXPECT_GT(log[i].declaredLength, 0);
        // A length pass that counted too much or too little would make these two differ.
        EXPECT_EQ(std::uint64_t(log[i].declaredLength), log[i].receivedLength);
        EXPECT_EQ(log[i].decodeError, "");
        EXPECT_TRUE(log[i].message);
    }
    // Comparing hashes checks the decoded scene against the one sent without naming its fields.
    EXPECT_EQ(log[0].as<ms::SetMessage>()->scene->hash(), set.scene->hash());
    EXPECT_EQ(log[1].as<ms::DeleteMessage>()->entities, del.entities);
}

// A failed sendSet reports only through its result and leaves the error text as it was. No probe
// or query ran on this client, so the text is still empty. Each fault hits only the first set,
// which lets the fence after it go through.
TEST(SyncClientMessages, FailuresAreFalseAndKeepTheErrorText) {
    struct Case {
        const char* what;
        Fault fault;
    } cases[] = {
        {"status 500", Fault::withStatus(500)},
        {"close at once", Fault::of(Fault::Action::CloseAtOnce)},
        {"close before the body", Fault::of(Fault::Action::CloseBeforeBody)},
        {"garbage reply", Fault::of(Fault::Action::Garbage)},
        {"truncated reply", Fault::of(Fault::Action::Truncated)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncServer server;
        server.injectFault(RequestKind::Set, 0, c.fault);
        ms::SyncClient client(settingsFor(server.port()));
        ms::SetMessage set;
        // Large enough that the body is still being written when the server closes:
        // the write fails instead of raising SIGPIPE.
        auto asset = ms::FileAsset::create();
        // 8 << 20 is 8388608 bytes, or 8 MiB; only the size matters here, not the content.
        asset->data.resizeDiscard(8 << 20);
        set.scene->assets.push_back(asset);
        EXPECT_FALSE(client.sendSet(set));
        EXPECT_EQ(client.getErrorMessage(), "");
        // The server is still there for the next request.
        EXPECT_TRUE(client.sendFence(ms::FenceMessage{}));
    }
    // Last case: the server is gone altogether, and the send must still return false.
    std::uint16_t port;
    {
        SyncServer gone;
        port = gone.port();
    }
    ms::SyncClient client(settingsFor(port));
    EXPECT_FALSE(client.sendFence(ms::FenceMessage{}));
}

// Queued replies are used up in order, one per query, and the default answers once the queue is
// empty. The sends below therefore have to keep the order of the queue above them.
TEST(SyncClientQuery, ScriptedReplies) {
    SyncServer server;
    server.queueQueryReply({.texts = {"RENDERING", "42"}});
    server.queueQueryReply({.texts = {}});
    server.queueQueryReply({.status = 503});
    server.queueQueryReply({.texts = {"x"}, .version = 125});
    server.queueQueryReply({.texts = {"a long enough reply text", "and another"}, .body = QueryReply::Body::Truncated});
    server.queueQueryReply({.texts = {"a", "b"}, .body = QueryReply::Body::Garbage});
    server.queueQueryReply({.body = QueryReply::Body::HugeCount});
    server.setDefaultQueryReply({.texts = {"IDLE"}});

    ms::SyncClient client(settingsFor(server.port()));
    auto q = renderStateQuery();

    auto r = client.sendQuery(q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, (std::vector<std::string>{"RENDERING", "42"}));
    r = client.sendQuery(q);
    ASSERT_TRUE(r);
    // An empty list is a valid answer, distinct from the empty result of a failed query.
    EXPECT_TRUE(r->text.empty());

    r = client.sendQuery(q);
    EXPECT_FALSE(r);
    EXPECT_EQ(client.getErrorMessage(), ms::kServerStoppedText);

    // Rows follow the queue from the fourth reply on. The expected texts alternate, so a text left
    // over from the previous row would be noticed. Garbage gives the version text because its
    // bytes already fail the version check, while a huge count passes that check and fails later
    // as malformed input.
    struct Bad {
        const char* what;
        const char* text;
    } bad[] = {
        {"version 125", ms::kProtocolVersionText},
        {"truncated", ms::kMalformedInputText},
        {"garbage", ms::kProtocolVersionText},
        {"huge count", ms::kMalformedInputText},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        r = client.sendQuery(q);
        EXPECT_FALSE(r);
        EXPECT_EQ(client.getErrorMessage(), b.text);
    }
    // The sticky default, again and again.
    for (int i = 0; i < 2; ++i) {
        r = client.sendQuery(q, 1000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, std::vector<std::string>{"IDLE"});
    }
    // Three single queries, four bad ones and two with the default make 9; a hidden retry would
    // raise the count.
    EXPECT_EQ(server.count(RequestKind::Query), 9u);
    for (const auto& entry : server.log(RequestKind::Query))
        EXPECT_EQ(entry.as<ms::QueryMessage>()->query_type, ms::QueryMessage::kRenderState);
}

TEST(SyncClientQuery, TimeoutsAndClosedConnections) {
    SyncServer server;
    server.queueQueryReply({.texts = {"late"}, .delayMs = 3000});
    ms::SyncClient client(settingsFor(server.port(), 30000));
    // The call's own 200 ms must win over the 30000 ms of the settings. With the longer one, the
    // reply would arrive after 3000 ms and the query would succeed.
    EXPECT_FALSE(client.sendQuery(renderStateQuery(), 200));
    EXPECT_EQ(client.getErrorMessage(), ms::kServerTimeoutText);

    server.injectFault(RequestKind::Query, 0, Fault::of(Fault::Action::CloseAtOnce));
    EXPECT_FALSE(client.sendQuery(renderStateQuery()));
    EXPECT_NE(client.getErrorMessage(), "");
    // The previous query left the timeout text, so this also shows that the new failure replaced
    // it. The exact wording is left open.
    EXPECT_NE(client.getErrorMessage(), ms::kServerTimeoutText);
}

// A reply larger than any render state is refused from its declared length, unread.
TEST(SyncClientQuery, OversizedReplyIsRefused) {
    SyncServer server;
    // The text alone is as long as the limit, so the rest of the reply around it takes the total
    // past kMaxReplyBytes.
    server.setDefaultQueryReply({.texts = {std::string(ms::SyncClient::kMaxReplyBytes, 'x')}});
    ms::SyncClient client(settingsFor(server.port()));
    EXPECT_FALSE(client.sendQuery(renderStateQuery()));
    EXPECT_EQ(client.getErrorMessage(), ms::kReplyTooLargeText);
}
