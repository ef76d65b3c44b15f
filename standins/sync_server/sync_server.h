#pragma once
// Stand-in for the renderer's scene-sync server: HTTP on 127.0.0.1 over plain sockets,
// one worker thread per open connection up to a cap. It decodes every message body with the
// library's own readers, keeps a bounded log of what arrived, and can be scripted (render-state
// replies, session changes, status codes, delays, silence, early close, cut or garbage replies,
// replies held until a test lets them go) so clients are tested over real sockets.
// Its clients are untrusted: a request that is not UTF-8, lies about its length, or sits idle
// is logged and answered or closed, and never takes the server or its memory with it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "converter/ms/message.h"
#include "converter/mu/memory_stream.h"
#include "standins/sync_server/renderer_scene.h"

namespace syncserver {

enum class RequestKind {
    Version,     // GET /protocol_version
    Set,         // POST set
    Delete,      // POST delete
    Fence,       // POST fence
    Query,       // POST query
    Other,       // anything else (answered 404)
    AnyMessage,  // for faults only: any of set, delete, fence, query, in arrival order
};
const char* KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(const std::string& name);

// A gate at which one reply waits until the test releases it. The request is read and
// logged before the reply reaches the gate.
class Hold {
public:
    // Blocks until a request has reached the gate.
    void waitUntilHeld();
    bool isHeld() const;
    void release();

private:
    friend class SyncServer;
    // Returns once released (or the server stops).
    void arriveAndWait();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool released_ = false;
};

struct Fault {
    enum class Action {
        Status,           // reply with `status` and an empty body
        Delay,            // wait `delayMs`, then the normal reply
        NoAnswer,         // read the request, then say nothing until the client goes
        CloseAtOnce,      // read the request, then close without a reply
        CloseBeforeBody,  // read the header only, then close
        Truncated,        // the normal reply cut short
        Garbage,          // bytes that are no HTTP reply
        Hold,             // wait at `hold` before the normal reply
    };
    Action action = Action::Status;
    int status = 500;
    int delayMs = 0;
    std::shared_ptr<syncserver::Hold> hold = nullptr;

    static Fault of(Action action) { return Fault{action}; }
    static Fault withStatus(int code) { return Fault{Action::Status, code}; }
    static Fault delay(int ms) { return Fault{Action::Delay, 500, ms}; }
};

// A scripted answer to a render-state query.
struct QueryReply {
    enum class Body { Normal, Truncated, Garbage, HugeCount };
    std::vector<std::string> texts = {};
    int status = 200;
    std::int32_t version = ms::kProtocolVersion;
    Body body = Body::Normal;
    int delayMs = 0;
};

struct LoggedRequest {
    std::uint64_t index = 0;  // arrival order among logged requests, from 0
    RequestKind kind = RequestKind::Other;
    std::string requestLine;  // as received, without the line break
    std::string method, target, httpVersion;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    // Content-Length, -1 when absent or unusable (the request is then refused, see decodeError).
    std::int64_t declaredLength = -1;
    std::uint64_t receivedLength = 0;
    // The body (absent in discard mode). Decoded messages may view its buffer, so it
    // lives as long as the entry.
    std::shared_ptr<mu::MemoryStream> bodyStream;
    std::shared_ptr<ms::Message> message;  // empty when not decoded
    std::string decodeError;  // why the body was not decoded or the request was refused
    int replyStatus = 0;  // the reply's status, logged as it goes out; 0 when none went out

    std::string body() const;
    // Value of the first header of that name (case-insensitive), or empty.
    std::optional<std::string> header(const std::string& name) const;
    template <class M>
    std::shared_ptr<M> as() const { return std::dynamic_pointer_cast<M>(message); }
};

struct ServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::int32_t sessionId = 1;
    // Count the bytes of message bodies without keeping or decoding them.
    bool discardBodies = false;
    // Send an interim "100 Continue" before reading a body the client announced so.
    bool sendContinue = false;
    std::uint64_t maxBodyBytes = std::uint64_t(1) << 30;
    // Serve the JSON control paths (the program does; tests may).
    bool control = true;
    // Connections served at once; one more is accepted only to be answered 503 and closed.
    std::uint32_t maxConnections = 64;
    // A read or write that makes no progress for this long ends the connection (0: never).
    int ioTimeoutMs = 20000;
    // The kept log: the oldest entries go first once either bound is passed (the newest
    // entry always stays). Bytes count the kept request line, headers and body buffer.
    std::uint64_t maxLogEntries = 10000;
    std::uint64_t maxLogBytes = std::uint64_t(256) << 20;
};

class SyncServer {
public:
    static constexpr const char* kControlPrefix = "/_control/";

    explicit SyncServer(ServerOptions options = {});
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the listener and every connection, releases held replies, waits for all threads.
    void stop();

    std::int32_t sessionId() const;
    void setSessionId(std::int32_t id);
    // A renderer restart: a new session id (the old one plus one) is returned.
    std::int32_t restart();
    // Send this text as "server_session_id" instead of the id; nullopt: the id again.
    void setSessionHeader(std::optional<std::string> raw);
    void omitSessionHeader(bool omit);
    void setVersionBody(std::string body);
    void setDiscardBodies(bool discard);

    // Render-state replies: queued ones first, each used once, then the sticky default.
    void queueQueryReply(QueryReply reply);
    void setDefaultQueryReply(QueryReply reply);

    // The fault applies to the `nth` request of that kind from now on (0: the next one).
    void injectFault(RequestKind kind, std::uint64_t nth, Fault fault);
    // Holds the reply to that request; the test waits on and releases the returned gate.
    std::shared_ptr<Hold> holdReply(RequestKind kind, std::uint64_t nth = 0);
    void clearFaults();

    // Copies taken under the server's lock, so a reply status written later never races.
    // Only the kept entries: those the log's bounds dropped are counted in droppedRequests().
    std::vector<LoggedRequest> log() const;
    std::vector<LoggedRequest> log(RequestKind kind) const;
    std::uint64_t count(RequestKind kind) const;
    void clearLog();
    // Total body bytes received (discard mode included).
    std::uint64_t bytesReceived() const;
    // Log entries dropped to keep the log within its bounds, since the server started.
    std::uint64_t droppedRequests() const;
    std::size_t openConnections() const;
    // Connections answered 503 because maxConnections were being served.
    std::uint64_t rejectedConnections() const;

    nlohmann::json stateJson() const;
    nlohmann::json logJson() const;

    // The renderer's copy of the scene (also GET /_control/scene). A set or delete whose
    // body arrived whole is applied before its reply goes out, whether or not the reply
    // then reaches the client, unless a fault answers it with an error status. A restart
    // or a new session id empties it.
    SceneSnapshot scene() const { return scene_.snapshot(); }
    nlohmann::json sceneJson() const;

private:
    struct Reply;
    struct BodyLength;

    void spawnWorkerLocked();
    void workerExitLocked();
    void workerLoop();
    void serve(int fd);
    void serveControl(int fd, const LoggedRequest& req, const BodyLength& length, std::string pending);
    std::optional<Fault> takeFault(RequestKind kind);
    void publish(const std::shared_ptr<LoggedRequest>& req);
    Reply replyFor(const LoggedRequest& req, const Fault* fault);
    void sendReply(int fd, LoggedRequest& req, const std::string& bytes, int status);
    Reply controlReply(const std::string& method, const std::string& target, const std::string& body);
    bool waitStopFor(int ms);
    void waitPeerGone(int fd);

    ServerOptions options_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::int32_t sessionId_;
    std::optional<std::string> sessionHeader_;
    bool omitSessionHeader_ = false;
    std::string versionBody_ = "126";
    std::vector<QueryReply> queryQueue_;
    QueryReply queryDefault_;
    std::map<std::pair<RequestKind, std::uint64_t>, Fault> faults_;
    std::map<RequestKind, std::uint64_t> seen_;  // requests seen per kind (faults count these)
    struct Kept {
        std::shared_ptr<LoggedRequest> request;
        std::uint64_t bytes;
    };
    std::deque<Kept> log_;
    std::uint64_t logBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedBytes_ = 0;  // since memory was last handed back
    std::uint64_t nextIndex_ = 0;
    std::uint64_t bytesReceived_ = 0;
    std::vector<std::shared_ptr<Hold>> holds_;
    RendererScene scene_;
    // Workers each block in accept and serve what they accepted themselves, so a request
    // costs no hand-over to another thread; when the last idle one takes a connection a
    // new one is started, so held or silent replies never stop the server accepting.
    // At most maxConnections are served, so there are at most maxConnections + 1 workers;
    // the spare one answers the surplus. Workers are detached and leave as soon as more
    // than a few are idle, so a burst's threads and stacks go back at once; stop() waits
    // for the count of live ones to reach zero.
    std::map<std::uint64_t, int> openFds_;
    std::uint64_t nextConnection_ = 0;
    std::uint64_t rejected_ = 0;
    int liveWorkers_ = 0;
    int idleWorkers_ = 0;
    bool stopped_ = false;
};

}  // namespace syncserver
