// The server stand-in itself: hostile requests are logged and answered, never trusted;
// the JSON control surface drives it as a test in another process would; the program
// prints its port and serves until stopped.
#include "standins/sync_server/sync_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "converter/ms/sync_client.h"
#include "tests/sync_server/raw_client.h"

using syncserver::RequestKind;
using syncserver::SyncServer;

using rawclient::jsonBody;
using rawclient::post;
using rawclient::rawExchange;

TEST(SyncServerInput, HostileRequestsAreLoggedNotTrusted) {
    SyncServer server({.maxBodyBytes = 1 << 20});
    // Bytes that are no fence: decoded through the checked readers, the error kept.
    const std::string garbage(40, '\x7f');
    EXPECT_EQ(rawExchange(server.port(), post("fence", garbage)).rfind("HTTP/1.0 200", 0), 0u);
    // A valid fence followed by bytes it does not account for.
    ms::FenceMessage fence;
    std::ostringstream os;
    fence.serialize(os);
    rawExchange(server.port(), post("fence", os.str() + "xxxx"));
    // A declared length beyond the limit is refused before any body is read.
    rawExchange(server.port(), "POST set HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n");
    // A client that promises more than it sends and goes away.
    rawExchange(server.port(), "POST set HTTP/1.0\r\nContent-Length: 1000\r\n\r\nabc");
    // Unknown targets.
    EXPECT_EQ(rawExchange(server.port(), "GET /nothing HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);

    const auto log = server.log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].decodeError, ms::kProtocolVersionText);
    EXPECT_FALSE(log[0].message);
    EXPECT_EQ(log[1].decodeError, "4 bytes after the message");
    EXPECT_EQ(log[2].replyStatus, 413);
    EXPECT_EQ(log[2].receivedLength, 0u);
    EXPECT_EQ(log[3].declaredLength, 1000);
    EXPECT_EQ(log[3].receivedLength, 3u);
    EXPECT_EQ(log[3].replyStatus, 0);
    EXPECT_EQ(log[4].kind, RequestKind::Other);
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].index, i);
}

TEST(SyncServerInput, HoldsAreReleasedWhenTheServerStops) {
    auto server = std::make_unique<SyncServer>();
    auto hold = server->holdReply(RequestKind::Fence);
    ms::ClientSettings cs;
    cs.port = server->port();
    std::promise<bool> answered;
    std::future<bool> fence = answered.get_future();
    std::thread client([&] {
        ms::SyncClient c(cs);
        answered.set_value(c.sendFence(ms::FenceMessage{}));
    });
    hold->waitUntilHeld();
    // The stop runs on a thread of its own and is given far more than it needs, so that a
    // stop that waits on the held reply fails here instead of hanging the suite. Nothing
    // can be unwound past a stop that never returns: the process ends with the failure.
    std::promise<void> stopped;
    std::future<void> stop = stopped.get_future();
    std::thread stopper([&] {
        server.reset();
        stopped.set_value();
    });
    if (stop.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "stopping the server waited on the held reply";
        std::fflush(stdout);
        std::_Exit(1);
    }
    stopper.join();
    client.join();
    // The held client is let go without the reply it was held from.
    EXPECT_FALSE(fence.get());
    EXPECT_FALSE(hold->isHeld());
}

TEST(SyncServerControl, JsonSurface) {
    SyncServer server({.sessionId = 3});
    const std::uint16_t port = server.port();
    auto state = jsonBody(rawExchange(port, "GET /_control/state HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(state["port"], port);
    EXPECT_EQ(state["session_id"], 3);

    EXPECT_EQ(jsonBody(rawExchange(port, post("/_control/restart", "")))["session_id"], 4);
    EXPECT_EQ(jsonBody(rawExchange(port, post("/_control/restart", R"({"session_id": 9})")))["session_id"], 9);
    rawExchange(port, post("/_control/fault", R"({"kind": "version", "action": "status", "status": 404})"));
    rawExchange(port, post("/_control/query", R"({"texts": ["RENDERING"]})"));
    rawExchange(port, post("/_control/query", R"({"status": 503, "sticky": true})"));
    EXPECT_EQ(jsonBody(rawExchange(port, post("/_control/fault", R"({"kind": "nope"})")))["error"], "unknown kind");
    EXPECT_EQ(rawExchange(port, post("/_control/query", "{not json")).rfind("HTTP/1.0 400", 0), 0u);

    ms::ClientSettings cs;
    cs.port = port;
    ms::SyncClient client(cs);
    EXPECT_FALSE(client.isServerAvailable(1000));
    EXPECT_EQ(client.getServerSessionId(), 9);
    ms::QueryMessage q;
    q.query_type = ms::QueryMessage::kRenderState;
    auto r = client.sendQuery(q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, std::vector<std::string>{"RENDERING"});
    EXPECT_FALSE(client.sendQuery(q));
    EXPECT_FALSE(client.sendQuery(q));
    ms::FenceMessage fence;
    fence.type = ms::FenceMessage::kBegin;
    fence.client_name = "ruby";
    EXPECT_TRUE(client.sendFence(fence));

    // Control requests are not part of the log.
    auto log = jsonBody(rawExchange(port, "GET /_control/log HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0]["kind"], "version");
    EXPECT_EQ(log[0]["reply_status"], 404);
    EXPECT_EQ(log[1]["message"]["query_type"], 6);
    EXPECT_EQ(log[4]["request_line"], "POST fence HTTP/1.0");
    EXPECT_EQ(log[4]["declared_length"], 40);
    EXPECT_EQ(log[4]["message"]["client_name"], "ruby");
    EXPECT_EQ(jsonBody(rawExchange(port, "GET /_control/state HTTP/1.0\r\n\r\n"))["counts"]["query"], 3);
}

TEST(SyncServerProgram, PrintsItsPortTakesItsOptionsAndStopsOnTerm) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(SYNC_SERVER_PROGRAM, SYNC_SERVER_PROGRAM, "--session-id", "12", "--max-body-bytes", "4096", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* f = ::fdopen(out[0], "r");
    unsigned port = 0;
    ASSERT_EQ(std::fscanf(f, "port %u", &port), 1);
    ms::ClientSettings cs;
    cs.port = std::uint16_t(port);
    ms::SyncClient client(cs);
    EXPECT_TRUE(client.isServerAvailable(2000));
    EXPECT_EQ(client.getServerSessionId(), 12);
    // The body limit given on the command line.
    ms::FenceMessage fence;
    EXPECT_TRUE(client.sendFence(fence));
    ms::SetMessage set;
    auto t = ms::Transform::create();
    t->path = "/big";
    t->reference = std::string(5000, 'r');
    t->updateDataFlags();
    set.scene->entities.push_back(t);
    EXPECT_FALSE(client.sendSet(set));
    EXPECT_EQ(client.getLastStatus(), 413);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fclose(f);
}
