// Clients that break the rules on purpose: texts that are not UTF-8, lengths that do not
// parse, more requests than the log keeps, more connections than the server serves,
// connections that fall silent. The server answers or closes each one and stays up, its
// log stays readable JSON, and a burst of idle connections leaves no threads behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "converter/ms/message.h"
#include "standins/sync_server/sync_server.h"
#include "tests/sync_server/raw_client.h"

using namespace rawclient;
using syncserver::RequestKind;
using syncserver::SyncServer;

namespace {

// Polls until the condition holds; false if it still does not after a generous while.
// Only a guard against hanging: no test asserts how soon anything happens.
bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Resident set in bytes.
std::uint64_t residentBytes() {
    unsigned long long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

std::string fenceBytes(const std::string& clientName) {
    ms::FenceMessage fence;
    fence.type = ms::FenceMessage::kBegin;
    fence.client_name = clientName;
    std::ostringstream os;
    fence.serialize(os);
    return os.str();
}

}  // namespace

TEST(SyncServerHostile, TextsThatAreNotUtf8AreLoggedEscaped) {
    SyncServer server;
    const std::uint16_t port = server.port();
    struct Case {
        const char* what;
        std::string sent;
        std::string logged;
    } cases[] = {
        {"Latin-1 byte", "caf\xe9", "caf\\xE9"},
        {"two-byte sequence", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"four-byte sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"stray continuation byte", "a\x80z", "a\\x80z"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"sequence cut short", "\xe2\x82", "\\xE2\\x82"},
        {"cut before a valid one", "\xe2\xc3\xa9", "\\xE2\xc3\xa9"},
    };
    for (const Case& c : cases)
        rawExchange(port, "GET /protocol_version HTTP/1.0\r\nX-Text: " + c.sent + "\r\n\r\n");
    // The same bytes in a header's name, the request line and a decoded text.
    rawExchange(port, "GET /protocol_version HTTP/1.0\r\nX-\xff: 1\r\n\r\n");
    EXPECT_EQ(statusLine(rawExchange(port, "GET /\xff\xfe HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(statusLine(rawExchange(port, post("fence", fenceBytes("\xc3\x28")))), "HTTP/1.0 200 OK");
    // A control body that is neither JSON nor UTF-8: the parse error quotes it.
    const std::string refused = rawExchange(port, post("/_control/query", "\xff\xfe"));
    EXPECT_EQ(statusLine(refused), "HTTP/1.0 400 Bad Request");
    EXPECT_TRUE(jsonBody(refused).contains("error"));

    // The parser refuses text that is not UTF-8, so a log that parses holds none.
    const std::string reply = rawExchange(port, "GET /_control/log HTTP/1.0\r\n\r\n");
    ASSERT_EQ(statusLine(reply), "HTTP/1.0 200 OK");
    const nlohmann::json log = jsonBody(reply);
    const std::size_t n = std::size(cases);
    ASSERT_EQ(log.size(), n + 3);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(log[i]["headers"][0], nlohmann::json::array({"X-Text", cases[i].logged}));
    }
    EXPECT_EQ(log[n]["headers"][0][0], "X-\\xFF");
    EXPECT_EQ(log[n + 1]["request_line"], "GET /\\xFF\\xFE HTTP/1.0");
    EXPECT_EQ(log[n + 2]["message"]["client_name"], "\\xC3(");
    // In-process readers keep the bytes as they came.
    EXPECT_EQ(server.log().back().as<ms::FenceMessage>()->client_name, "\xc3\x28");
    EXPECT_NO_THROW(server.logJson().dump());
}

TEST(SyncServerHostile, LengthsThatDoNotParseAreRefused) {
    SyncServer server({.maxBodyBytes = 1 << 20});
    const std::uint16_t port = server.port();
    struct Case {
        std::string headers;  // the Content-Length lines
        int status;
        std::int64_t declared = -1;  // as logged; -1: no usable length
    } cases[] = {
        {"Content-Length: 9223372036854775808\r\n", 413},  // 2^63
        {"Content-Length: 18446744073709551616\r\n", 413},  // 2^64
        {"Content-Length: 000000000000000000000000000000000000000000099999999999999999999999\r\n", 413},
        {"Content-Length: 9223372036854775807\r\n", 413, INT64_MAX},  // in range, past the body limit
        {"Content-Length: -1\r\n", 400},
        {"Content-Length: 1e3\r\n", 400},
        {"Content-Length: 0x10\r\n", 400},
        {"Content-Length: +3\r\n", 400},
        {"Content-Length: 3 3\r\n", 400},
        {"Content-Length:\r\n", 400},
        {"Content-Length: 3\r\ncontent-length: 4\r\n", 400},  // two that disagree
        {"Content-Length: 3\r\nContent-Length: 003\r\n", 200, 3},  // two that agree
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        server.clearLog();
        const std::string reply = rawExchange(port, "POST fence HTTP/1.0\r\n" + c.headers + "\r\nabc");
        EXPECT_EQ(statusLine(reply).substr(0, 12), "HTTP/1.0 " + std::to_string(c.status));
        const auto log = server.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].replyStatus, c.status);
        // A refused body is never read; an accepted one is read whole.
        EXPECT_EQ(log[0].receivedLength, c.status == 200 ? 3u : 0u);
        EXPECT_EQ(log[0].declaredLength, c.declared);
    }
    // The control paths refuse them alike.
    EXPECT_EQ(statusLine(rawExchange(port, "POST /_control/query HTTP/1.0\r\nContent-Length: 1e3\r\n\r\n{}")),
              "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(statusLine(rawExchange(
                  port, "POST /_control/query HTTP/1.0\r\nContent-Length: 9223372036854775808\r\n\r\n{}")),
              "HTTP/1.0 413 Payload Too Large");
    EXPECT_EQ(server.count(RequestKind::Query), 0u);
}

TEST(SyncServerHostile, TheLogKeepsTheNewestWithinItsBounds) {
    {
        SCOPED_TRACE("entries");
        SyncServer server({.maxLogEntries = 3});
        for (int i = 0; i < 5; ++i) rawExchange(server.port(), "GET /protocol_version HTTP/1.0\r\n\r\n");
        const auto log = server.log();
        ASSERT_EQ(log.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i].index, i + 2);
        const auto state = jsonBody(rawExchange(server.port(), "GET /_control/state HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(state["dropped_requests"], 2);
        EXPECT_EQ(state["requests"], 3);
    }
    {
        SCOPED_TRACE("bytes");
        const std::uint64_t bound = 10000;
        SyncServer server({.maxLogBytes = bound});
        // Bodies of 4000 bytes: no more than two fit, whatever an entry costs beside its body.
        for (int i = 0; i < 5; ++i) rawExchange(server.port(), post("set", std::string(4000, char('a' + i))));
        auto log = server.log();
        ASSERT_GE(log.size(), 1u);
        ASSERT_LE(log.size(), 2u);
        EXPECT_EQ(log.back().index, 4u);
        EXPECT_EQ(log.back().body(), std::string(4000, 'e'));
        EXPECT_EQ(server.droppedRequests(), 5 - log.size());
        EXPECT_LE(server.stateJson()["log_bytes"].get<std::uint64_t>(), bound);
        // One entry larger than the whole bound: it is the newest, so it stays, alone.
        rawExchange(server.port(), post("set", std::string(3 * bound, 'z')));
        log = server.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].body(), std::string(3 * bound, 'z'));
        EXPECT_EQ(server.droppedRequests(), 5u);
    }
}

TEST(SyncServerHostile, ConnectionsAreCappedAndSilentOnesClosed) {
    {
        SCOPED_TRACE("the cap");
        // No I/O timeout here: the connections stay until this test closes them, however
        // slowly it gets to the third.
        SyncServer server({.maxConnections = 2, .ioTimeoutMs = 0});
        const std::uint16_t port = server.port();
        // Two that say nothing, and one that stops in the middle of its body.
        const int idle = connectTo(port);
        ASSERT_GE(idle, 0);
        ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
        const int stalled = connectTo(port);
        ASSERT_GE(stalled, 0);
        const std::string partial = "POST set HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc";
        ::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(eventually([&] { return server.openConnections() == 2; }));
        // A third is told the server is busy.
        EXPECT_EQ(statusLine(rawExchange(port, "GET /protocol_version HTTP/1.0\r\n\r\n")),
                  "HTTP/1.0 503 Service Unavailable");
        EXPECT_EQ(server.rejectedConnections(), 1u);
        // Once they go, the server serves again.
        ::close(idle);
        ::close(stalled);
        ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; }));
        EXPECT_EQ(statusLine(rawExchange(port, "GET /protocol_version HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
        // The stalled request is logged with what arrived and no reply.
        const auto sets = server.log(RequestKind::Set);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].declaredLength, 100);
        EXPECT_EQ(sets[0].receivedLength, 3u);
        EXPECT_EQ(sets[0].replyStatus, 0);
    }
    {
        SCOPED_TRACE("the silent ones");
        SyncServer server({.maxConnections = 2, .ioTimeoutMs = 100});
        const std::uint16_t port = server.port();
        const int idle = connectTo(port);
        ASSERT_GE(idle, 0);
        const int stalled = connectTo(port);
        ASSERT_GE(stalled, 0);
        const std::string partial = "POST set HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc";
        ::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);
        // The server closes them: their reads end, not the client's guard (which would
        // fail with EAGAIN after 30 s). The server may have closed the stalled one before
        // its bytes came, and then refuses them with a reset.
        for (const int fd : {idle, stalled}) {
            char byte;
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            const int error = got < 0 ? errno : 0;
            EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << std::strerror(error);
            ::close(fd);
        }
        EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
        EXPECT_EQ(statusLine(rawExchange(port, "GET /protocol_version HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
    }
}

TEST(SyncServerHostile, ABurstOfIdleConnectionsLeavesNoThreadsOrMemory) {
    // As many idle connections as descriptors allow, up to 2000, beside the server's own.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2300 && files.rlim_max > files.rlim_cur) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2300);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::size_t burst = std::min<std::size_t>(2000, files.rlim_cur > 300 ? files.rlim_cur - 300 : 100);
    const std::uint32_t cap = 32;

    // Sanitizers start helper threads of their own with the first thread; let them be
    // there before counting.
    std::thread([] {}).join();
    const std::size_t threadsBefore = threadCount();
    SyncServer server({.maxConnections = cap});
    const std::uint64_t residentBefore = residentBytes();

    std::vector<int> clients;
    for (std::size_t i = 0; i < burst; ++i) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0) << i;
        // Half of them start a request and stop in the middle of the header.
        if (i % 2) ::send(fd, "GET /protocol_", 14, MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return server.openConnections() + server.rejectedConnections() == burst; }));
    EXPECT_EQ(server.openConnections(), cap);
    const std::size_t threadsDuring = threadCount();
    EXPECT_LE(threadsDuring, threadsBefore + cap + 1);
    // The refused ones were told so.
    EXPECT_EQ(statusLine(readAll(clients.back())), "HTTP/1.0 503 Service Unavailable");

    for (int fd : clients) ::close(fd);
    // Only a few idle workers stay once the burst is over.
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 0 && threadCount() <= threadsBefore + 4; }))
        << threadCount() << " threads, " << threadsBefore << " before";
    const std::uint64_t residentAfter = residentBytes();
    std::printf("burst of %zu idle connections: %zu threads during, %zu after (%zu before); resident %+.1f MB\n",
                burst, threadsDuring, threadCount(), threadsBefore,
                (double(residentAfter) - double(residentBefore)) / 1e6);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back on purpose; without them it comes back.
    EXPECT_LT(residentAfter, residentBefore + (16u << 20));
#endif
    // And the server still serves.
    EXPECT_EQ(statusLine(rawExchange(server.port(), "GET /protocol_version HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}
