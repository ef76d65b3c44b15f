/*
 * Runs a small HTTP server on the loopback address that reads scene messages, logs and decodes
 * them, folds them into a RendererScene and answers as scripted. Detached worker threads each
 * accept a connection, serve one request on it and go back to accepting. serve() parses the
 * header, sends control paths to serveControl, and takes other requests through takeFault, the
 * body, publish, the scene and replyFor. mutex_ guards the log, faults, query script, session and
 * worker counts, and is released before a socket call or wait that may block for long. stop()
 * wakes every blocked worker and returns when none is left.
 */
#include "standins/sync_server/sync_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "converter/ms/wire.h"

namespace syncserver {
namespace {

// Tested before each read, so a header may run past it by up to one read buffer before the
// connection is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Upper bound of the body read buffer; a shorter body gets a buffer of its own size.
constexpr std::size_t kChunk = 256 * 1024;
// Control bodies have this fixed bound of 1 MiB, whatever maxBodyBytes says.
constexpr std::uint64_t kMaxControlBody = 1 << 20;
// Bytes of dropped log entries after which freed memory is handed back to the system.
constexpr std::uint64_t kTrimAfterBytes = std::uint64_t(32) << 20;

// The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up have
// where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// For " 12 \r" the first kept position is 1 and the last 2, which gives "12". A string of blanks
// gives an empty one, since no start is found.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A status not listed still gets a phrase, so a scripted fault can use any number and the status
// line stays well formed.
const char* reasonOf(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Whole buffer or failure; MSG_NOSIGNAL because a client that went away must not take the
// server (or the test process it runs in) down with SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t n) {
    // send may take only part of the data, so the loop goes on from where it stopped. A send
    // timeout also ends here as a failure.
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= std::size_t(w);
    }
    return true;
}

// Zero means the peer closed its side, a negative value an error or a receive timeout. Callers
// treat both as the end of the input.
ssize_t recvSome(int fd, char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Every text in the document, keys included, made writable.
nlohmann::json withEscapedTexts(const nlohmann::json& j) {
    // Recurses through arrays and objects and builds a new document; numbers, booleans and null
    // are returned as they are.
    if (j.is_string()) return EscapedUtf8(j.get_ref<const std::string&>());
    if (j.is_array()) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& v : j) a.push_back(withEscapedTexts(v));
        return a;
    }
    if (j.is_object()) {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, v] : j.items()) o[EscapedUtf8(k)] = withEscapedTexts(v);
        return o;
    }
    return j;
}

// A kept body holds its own bytes and no more: the stream grows by doubling from a block
// far larger than most messages, and the log keeps thousands of bodies. The block is cut
// to the bytes written, then both positions are set again so they point into the new
// block (the read position at the start, for decoding).
void keepOnlyContents(mu::MemoryStream& stream) {
    stream.flush();
    stream.getBuffer().shrinkToFit();
    stream.seekp(0, std::ios_base::end);
    stream.seekg(0);
}

const char* refusalOf(int status) {
    return status == 413 ? "HTTP/1.0 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"
                         : "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
}

// After refusing a request, read (and drop) what the client is still sending, up to a
// bound, before closing: closing on unread bytes resets the connection, and the reset can
// overtake the refusal on its way to the client.
void lingerClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // The bound is 1 MiB, tested before each read. A client that stops sending ends the loop
    // through the receive timeout when one is set.
    std::size_t drained = 0;
    ssize_t r;
    while (drained < (1u << 20) && (r = recvSome(fd, buf, sizeof buf)) > 0) drained += std::size_t(r);
}

// Null for kinds without a message format; serve() then keeps the body undecoded.
std::shared_ptr<ms::Message> newMessage(RequestKind kind) {
    switch (kind) {
        case RequestKind::Set: return std::make_shared<ms::SetMessage>();
        case RequestKind::Delete: return std::make_shared<ms::DeleteMessage>();
        case RequestKind::Fence: return std::make_shared<ms::FenceMessage>();
        case RequestKind::Query: return std::make_shared<ms::QueryMessage>();
        default: return nullptr;
    }
}

// The match is exact, and message targets carry no leading slash: POST "set" is a set message,
// while POST "/set" is Other and gets 404.
RequestKind kindOf(const std::string& method, const std::string& target) {
    if (method == "GET" && target == "/protocol_version") return RequestKind::Version;
    if (method == "POST") {
        if (target == "set") return RequestKind::Set;
        if (target == "delete") return RequestKind::Delete;
        if (target == "fence") return RequestKind::Fence;
        if (target == "query") return RequestKind::Query;
    }
    return RequestKind::Other;
}

// These are the kinds that AnyMessage stands for, both when faults are counted and when the log is
// filtered.
bool isMessageKind(RequestKind k) {
    return k == RequestKind::Set || k == RequestKind::Delete || k == RequestKind::Fence || k == RequestKind::Query;
}

nlohmann::json namedIds(const std::vector<ms::NamedId>& list) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& n : list) a.push_back({{"name", n.name}, {"id", n.id}});
    return a;
}

// Gives JSON null when nothing was decoded. A message with bytes left over after it is shown here
// too, next to its decode error.
nlohmann::json messageJson(const LoggedRequest& r) {
    nlohmann::json j;
    if (!r.message) return j;
    j["session_id"] = r.message->session_id;
    j["message_id"] = r.message->message_id;
    if (auto f = r.as<ms::FenceMessage>()) {
        j["type"] = f->type;
        j["client_name"] = f->client_name;
        j["session_name"] = f->session_name;
        j["flag"] = f->fence_flag;
    } else if (auto s = r.as<ms::SetMessage>()) {
        nlohmann::json paths = nlohmann::json::array(), solo = nlohmann::json::array(),
                       assets = nlohmann::json::array();
        for (const auto& e : s->scene->entities)
            if (e) paths.push_back(e->path);
        for (const auto& e : s->scene->solo_entities)
            if (e) solo.push_back(e->path);
        for (const auto& a : s->scene->assets)
            if (a) assets.push_back(a->name);
        j["entities"] = paths;
        j["solo_entities"] = solo;
        j["assets"] = assets;
        j["instance_infos"] = s->scene->instance_infos.size();
        j["property_infos"] = s->scene->property_infos.size();
    } else if (auto d = r.as<ms::DeleteMessage>()) {
        j["entities"] = namedIds(d->entities);
        j["materials"] = namedIds(d->materials);
        j["instances"] = namedIds(d->instances);
    } else if (auto q = r.as<ms::QueryMessage>()) {
        j["query_type"] = q->query_type;
    }
    return j;
}

}  // namespace

const char* KindName(RequestKind kind) {
    switch (kind) {
        case RequestKind::Version: return "version";
        case RequestKind::Set: return "set";
        case RequestKind::Delete: return "delete";
        case RequestKind::Fence: return "fence";
        case RequestKind::Query: return "query";
        case RequestKind::Other: return "other";
        case RequestKind::AnyMessage: return "any";
    }
    return "other";
}

// Searches through KindName so that the two directions cannot disagree. A new kind has to be added
// to this list as well, or its name is not recognised.
std::optional<RequestKind> KindFromName(const std::string& name) {
    for (RequestKind k : {RequestKind::Version, RequestKind::Set, RequestKind::Delete, RequestKind::Fence,
                          RequestKind::Query, RequestKind::Other, RequestKind::AnyMessage})
        if (name == KindName(k)) return k;
    return std::nullopt;
}

// ---- Hold -----------------------------------------------------------------------------

void Hold::waitUntilHeld() {
    // arrived_ is not set back, so once a request has reached the hold this returns at once, even
    // after the release.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return arrived_; });
}

bool Hold::isHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_ && !released_;
}

// May come before the request does: released_ stays set, and arriveAndWait then passes straight
// through. Releasing twice changes nothing.
void Hold::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
}

// Called by the worker serving the held request, which must not hold the server's mutex_ here:
// stop() needs that mutex before it can release the hold.
void Hold::arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
}

// ---- LoggedRequest --------------------------------------------------------------------

std::string LoggedRequest::body() const {
    // Empty when bodies were being discarded, as no stream was kept. A body cut short gives just
    // the bytes that came.
    if (!bodyStream) return {};
    const auto& buf = bodyStream->getBuffer();
    return std::string(buf.data(), std::size_t(receivedLength));
}

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

// ---- server ---------------------------------------------------------------------------

// What the Content-Length headers say. A value that is not plain digits, or two headers
// that disagree, is malformed (400); digits beyond what a signed 64-bit length holds are
// too large (413). Neither is ever taken for "no length", which would let the body that
// follows be read as the next request or ignored.
struct SyncServer::BodyLength {
    // Absent leaves value at 0, so a request without a length is handled as one with an empty
    // body.
    enum class Status { Absent, Valid, Malformed, TooLarge } status = Status::Absent;
    std::uint64_t value = 0;
    std::string text;  // the offending header value

    static BodyLength of(const LoggedRequest& req) {
        BodyLength out;
        bool tooLarge = false;
        for (const auto& [name, v] : req.headers) {
            if (lower(name) != "content-length") continue;
            // Leading zeros are cut so that the size test below sees the true number of digits:
            // "007" becomes "7", and "000" becomes an empty string that counts as 0.
            const std::size_t start = std::min(v.find_first_not_of('0'), v.size());
            const std::string digits = v.substr(start);
            const bool allDigits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
            if (!allDigits) return malformed(v);
            // With 19 digits on both sides, comparing as text orders the values as numbers:
            // "9223372036854775807" passes and "9223372036854775808" does not. The sum below
            // therefore cannot overflow.
            if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807")) {
                tooLarge = true;
                out.text = v;
                // The loop goes on because a malformed header further down takes precedence and
                // turns the answer from 413 into 400.
                continue;
            }
            std::uint64_t n = 0;
            for (char c : digits) n = n * 10 + std::uint64_t(c - '0');
            // Repeated headers are accepted when their values agree, so "5" and "05" together are
            // valid while "5" and "6" are malformed.
            if (out.status == Status::Valid && n != out.value) return malformed(v);
            out.status = Status::Valid;
            out.value = n;
        }
        if (tooLarge) out.status = Status::TooLarge;
        return out;
    }

    static BodyLength malformed(const std::string& v) {
        BodyLength out;
        out.status = Status::Malformed;
        out.text = v;
        return out;
    }
};

// What replyFor or controlReply decided. When close or silent is set, serve() returns or waits
// without looking at bytes.
struct SyncServer::Reply {
    std::string bytes;  // the whole reply as sent
    int status = 0;
    bool close = false;     // close without sending anything
    bool silent = false;    // send nothing until the client goes
};

SyncServer::SyncServer(ServerOptions options) : options_(options), sessionId_(options.sessionId) {
    // With a limit of 0 the test in workerLoop would hold for every connection, and all would be
    // refused.
    if (options_.maxConnections == 0) options_.maxConnections = 1;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("sync server: socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0) {
        // The text is taken before the socket is closed, as close may change errno.
        const std::string why = std::strerror(errno);
        ::close(listenFd_);
        throw std::runtime_error("sync server: cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Port 0 asks the system for a free port, so the real number is known only after bind and is
    // read back from the socket.
    port_ = ntohs(addr.sin_port);
    // Held because spawnWorkerLocked requires it; a worker that accepts early waits for the mutex
    // until the constructor is done.
    std::lock_guard<std::mutex> lock(mutex_);
    spawnWorkerLocked();
    spawnWorkerLocked();
    // A thread that fails to start is not reported, only left out of the count. One worker is
    // enough to go on. The socket is closed here because the destructor does not run when a
    // constructor throws.
    if (liveWorkers_ == 0) {
        ::close(listenFd_);
        throw std::runtime_error("sync server: cannot start a worker thread");
    }
}

SyncServer::~SyncServer() { stop(); }

void SyncServer::stop() {
    std::vector<std::shared_ptr<Hold>> holds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lets the destructor follow an explicit stop() without shutting down or closing the
        // sockets again.
        if (stopped_) return;
        stopped_ = stopping_ = true;
        // Wakes every worker blocked in accept; open connections see their end of input.
        ::shutdown(listenFd_, SHUT_RDWR);
        // Shut down but not closed: the descriptor belongs to the worker serving it, which closes
        // it once its blocked call has returned.
        for (auto& [id, fd] : openFds_) ::shutdown(fd, SHUT_RDWR);
        // holds_ also has the holds whose fault was already taken and whose worker may be waiting.
        // A hold listed twice does no harm, since release() can be repeated.
        holds = holds_;
        for (auto& [key, f] : faults_)
            if (f.hold) holds.push_back(f.hold);
        stopCv_.notify_all();
    }
    // Must come before the wait below: a worker parked in arriveAndWait would otherwise keep
    // liveWorkers_ above zero for good.
    for (auto& h : holds) h->release();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The threads are detached, so this count takes the place of a join. The listening socket
        // is closed only afterwards, when no worker can still call accept on its number.
        stopCv_.wait(lock, [&] { return liveWorkers_ == 0; });
    }
    ::close(listenFd_);
}

// The caller holds mutex_. The new thread changes the counts only under that mutex, so it cannot
// lower them before they are raised here.
void SyncServer::spawnWorkerLocked() {
    try {
        std::thread([this] { workerLoop(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the workers there are carry on, and a later connection
        // tries again.
        return;
    }
    ++liveWorkers_;
    ++idleWorkers_;
}

// The worker's last touch of the server: once the count reaches zero stop() may return
// and the server be destroyed.
void SyncServer::workerExitLocked() {
    if (--liveWorkers_ == 0) stopCv_.notify_all();
}

// idleWorkers_ counts the workers not serving a connection. A worker leaves that count when it
// takes a connection and rejoins it afterwards, or ends when enough others are idle.
void SyncServer::workerLoop() {
    constexpr int kMaxIdle = 4;
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Saved at once, since later calls may overwrite errno.
        const int acceptErrno = errno;
        std::uint64_t slot = 0;
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stop() shuts the listening socket down, which ends the accept. A connection that
            // slipped in just before is closed unserved.
            if (stopping_) {
                if (fd >= 0) ::close(fd);
                --idleWorkers_;
                workerExitLocked();
                return;
            }
            // The limit counts connections being served. A refused one does not enter openFds_,
            // and the worker stays counted as idle while it turns it away.
            if (fd >= 0 && openFds_.size() >= options_.maxConnections) {
                refuse = true;
                ++rejected_;
            } else if (fd >= 0) {
                --idleWorkers_;
                slot = nextConnection_++;
                openFds_[slot] = fd;
                // Keeps one worker accepting while others serve. Of the two at the start, the
                // first connection leaves one idle, and the second leaves none and starts a third.
                if (idleWorkers_ == 0) spawnWorkerLocked();
            }
        }
        if (fd < 0) {
            // Out of descriptors or the like: stay the one that accepts, and try again
            // a little later rather than leave the server deaf.
            if (acceptErrno != EINTR && acceptErrno != ECONNABORTED && acceptErrno != EAGAIN) waitStopFor(20);
            continue;
        }
        if (refuse) {
            // Sending and draining do not block, so a refused client cannot hold up the worker
            // that accepts. Waiting input is read first because closing on unread bytes could
            // reset the connection before the 503 is seen.
            static const char kBusy[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
            ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            char buf[4096];
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            ::close(fd);
            continue;
        }
        // Without this a small write could be held back to be joined with later data, which would
        // delay short replies.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500000 us.
        // Zero or less leaves the socket without a timeout.
        if (options_.ioTimeoutMs > 0) {
            timeval tv{options_.ioTimeoutMs / 1000, (options_.ioTimeoutMs % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        try {
            serve(fd);
        } catch (...) {
            // Out of memory for one request's body or the like: that connection ends,
            // the server goes on.
        }
        // Erasing the entry and closing the descriptor happen under one lock. Otherwise stop()
        // could find the number after it was closed and shut down an unrelated descriptor that had
        // taken it over.
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(slot);
        ::close(fd);
        // With kMaxIdle workers already waiting this one is surplus, so the pool shrinks again
        // after a burst of connections.
        if (stopping_ || idleWorkers_ >= kMaxIdle) {
            workerExitLocked();
            return;
        }
        ++idleWorkers_;
    }
}

// True when the server is stopping, false when the full time passed. It takes mutex_ itself, so
// the caller must not hold it.
bool SyncServer::waitStopFor(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

// Returns when the client closes its side, stays silent past the I/O timeout, or stop()
// shuts the socket down.
void SyncServer::waitPeerGone(int fd) {
    char buf[4096];
    while (recvSome(fd, buf, sizeof buf) > 0) {
    }
}

// Numbers the request within its kind and looks for a fault planned under that number. A message
// is numbered a second time under AnyMessage, so both counters advance for it whatever was found.
std::optional<Fault> SyncServer::takeFault(RequestKind kind) {
    std::optional<Fault> fault;
    std::lock_guard<std::mutex> lock(mutex_);
    auto take = [&](RequestKind k) {
        const std::uint64_t nth = seen_[k]++;
        auto it = faults_.find({k, nth});
        // The request's own kind is looked up first, so its fault wins over one planned for
        // AnyMessage. A taken fault leaves the map and acts once.
        if (it != faults_.end() && !fault) {
            fault = it->second;
            faults_.erase(it);
        }
    };
    take(kind);
    if (isMessageKind(kind)) take(RequestKind::AnyMessage);
    return fault;
}

// Gives the request its index and puts it in the log. The log shares the object, so a status that
// sendReply sets later shows up in the entry.
void SyncServer::publish(const std::shared_ptr<LoggedRequest>& req) {
    std::uint64_t bytes = sizeof(LoggedRequest) + req->requestLine.size() + req->decodeError.size();
    for (const auto& [k, v] : req->headers) bytes += k.size() + v.size();
    // Capacity is what the body really occupies. Decoded messages are not part of this estimate.
    if (req->bodyStream) bytes += req->bodyStream->getBuffer().capacity();
    std::vector<Kept> gone;  // freed outside the lock
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        req->index = nextIndex_++;
        log_.push_back({req, bytes});
        logBytes_ += bytes;
        // The newest entry stays even when it alone is larger than maxLogBytes. With maxLogEntries
        // at 2, a third request pushes out the oldest.
        while (log_.size() > 1 && (log_.size() > options_.maxLogEntries || logBytes_ > options_.maxLogBytes)) {
            logBytes_ -= log_.front().bytes;
            droppedBytes_ += log_.front().bytes;
            gone.push_back(std::move(log_.front()));
            log_.pop_front();
            ++dropped_;
        }
        // The counter is reset under the lock, so one worker takes on the trim for each 32 MiB
        // dropped.
        if (droppedBytes_ >= kTrimAfterBytes) {
            droppedBytes_ = 0;
            trim = true;
        }
    }
    // Has to come before the trim, which can give back only memory that is already free. A body
    // still shared with a copy from log() lives on until that copy goes.
    gone.clear();
    // Bodies are freed into the arenas of whichever workers served them, where the
    // allocator would keep them: a server at its log bound would otherwise grow well past it.
    if (trim) ::malloc_trim(0);
}

// Handles one request and returns without closing fd; workerLoop does that on every path, also
// when an exception leaves this method.
void SyncServer::serve(int fd) {
    // Request header.
    std::string head;
    std::size_t headEnd = std::string::npos;
    {
        char buf[8192];
        while (headEnd == std::string::npos) {
            if (head.size() > kMaxHeaderBytes) return;
            ssize_t r = recvSome(fd, buf, sizeof buf);
            // A client that closes or falls silent before its header is complete leaves no log
            // entry and uses up no fault number.
            if (r <= 0) return;
            head.append(buf, std::size_t(r));
            // The whole text is searched after each read, so an end marker split over two reads is
            // still found.
            headEnd = head.find("\r\n\r\n");
        }
    }
    std::string pending = head.substr(headEnd + 4);  // body bytes that came with the header
    head.resize(headEnd);

    auto req = std::make_shared<LoggedRequest>();
    {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        req->requestLine = line;
        std::istringstream parts(line);
        parts >> req->method >> req->target >> req->httpVersion;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            // A line without a colon is skipped. The others keep their order, their spelling and
            // their repeats, which BodyLength::of needs to compare several lengths.
            if (colon == std::string::npos) continue;
            req->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
    }
    const BodyLength length = BodyLength::of(*req);
    if (length.status == BodyLength::Status::Valid) req->declaredLength = std::int64_t(length.value);

    // Control paths: not part of the protocol, never logged.
    if (options_.control && req->target.rfind(kControlPrefix, 0) == 0) {
        // Leaves before takeFault, so reading the log or the state does not shift the numbers that
        // planned faults wait for.
        serveControl(fd, *req, length, std::move(pending));
        return;
    }

    req->kind = kindOf(req->method, req->target);
    // Taken before the body is read, because CloseBeforeBody has to act at this point. Requests
    // are thus numbered in the order their headers are handled.
    const std::optional<Fault> fault = takeFault(req->kind);
    bool discard;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read once under the lock; a change by setDiscardBodies during this request applies to
        // later ones.
        discard = options_.discardBodies;
    }

    if (fault && fault->action == Fault::Action::CloseBeforeBody) {
        publish(req);
        return;
    }

    // A length that cannot be read, or that no body of ours may have, is refused before
    // any body is read.
    int refusal = 0;
    if (length.status == BodyLength::Status::Malformed) {
        refusal = 400;
        req->decodeError = "Content-Length is not a length: " + length.text;
    } else if (length.status == BodyLength::Status::TooLarge) {
        refusal = 413;
        req->decodeError = "Content-Length out of range: " + length.text;
    } else if (length.value > options_.maxBodyBytes) {
        refusal = 413;
    }
    if (refusal) {
        // These refusals bypass replyFor: they carry no session header, and a planned fault taken
        // for this request has no effect.
        publish(req);
        sendReply(fd, *req, refusalOf(refusal), refusal);
        lingerClose(fd);
        return;
    }
    const std::uint64_t bodyLength = length.value;

    // A client that sends this header may wait for the interim answer before it sends its body.
    // Coming after the refusals, it does not invite a body that would be turned down.
    if (options_.sendContinue && lower(req->header("Expect").value_or("")) == "100-continue") {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        sendAll(fd, kContinue, sizeof kContinue - 1);
    }

    // Body: read exactly the declared length, as it arrives. Storage follows the bytes
    // received, never the length the client announced, and the read buffer lives only as
    // long as this body.
    std::shared_ptr<mu::MemoryStream> stream;
    // Without a stream the bytes are counted but neither kept nor decoded, and a discarded set or
    // delete does not reach the scene copy.
    if (!discard) stream = std::make_shared<mu::MemoryStream>();
    // Bytes past the declared length are ignored: with a length of 10 and 14 bytes already here,
    // 10 are used.
    std::uint64_t got = std::min<std::uint64_t>(pending.size(), bodyLength);
    if (stream && got) stream->write(pending.data(), std::streamsize(got));
    if (got < bodyLength) {
        // With 100 bytes left the buffer is 100 bytes long, and it is not zeroed first because
        // reads overwrite it. The read size below is capped so as not to run past the body.
        const std::size_t size = std::size_t(std::min<std::uint64_t>(kChunk, bodyLength - got));
        const auto buffer = std::make_unique_for_overwrite<char[]>(size);
        while (got < bodyLength) {
            ssize_t r = recvSome(fd, buffer.get(), std::size_t(std::min<std::uint64_t>(size, bodyLength - got)));
            if (r <= 0) break;
            if (stream) stream->write(buffer.get(), r);
            got += std::uint64_t(r);
        }
    }
    req->receivedLength = got;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytesReceived_ += got;
    }
    if (stream) {
        keepOnlyContents(*stream);
        req->bodyStream = stream;
        if (auto message = newMessage(req->kind)) {
            try {
                // A body the decoder rejects is no reason to drop the connection: the error text
                // goes into the log and the request is still answered.
                message->deserialize(*stream);
                if (stream->remaining() != 0)
                    req->decodeError = std::to_string(stream->remaining()) + " bytes after the message";
                req->message = std::move(message);
            } catch (const std::exception& e) {
                req->decodeError = e.what();
            }
        }
    }
    // From here on other threads can see the request. Only replyStatus still changes, and
    // sendReply writes it under mutex_.
    publish(req);
    if (got < bodyLength) return;  // the client went away (or fell silent) mid-body

    // The renderer takes in what it could read; a refusal by status means it did not.
    const bool refused = fault && fault->action == Fault::Action::Status && (fault->status < 200 || fault->status > 299);
    // A message with bytes left over was logged but has a decode error, so it is not applied. The
    // scene changes before the reply goes out, so a client that has its answer finds the change in
    // the scene copy.
    if (!refused && req->message && req->decodeError.empty()) {
        if (auto set = req->as<ms::SetMessage>()) scene_.applySet(*set);
        else if (auto del = req->as<ms::DeleteMessage>()) scene_.applyDelete(*del);
    }

    Reply reply = replyFor(*req, fault ? &*fault : nullptr);
    if (reply.close) return;
    if (reply.silent) {
        waitPeerGone(fd);
        return;
    }
    sendReply(fd, *req, reply.bytes, reply.status);
    // Our side is done; wait for the client to close so it reads the whole reply.
    ::shutdown(fd, SHUT_WR);
    waitPeerGone(fd);
}

void SyncServer::serveControl(int fd, const LoggedRequest& req, const BodyLength& length, std::string pending) {
    // Answers with a JSON error, then drains the client's remaining input so that the error can
    // reach it.
    auto refuse = [&](int status, const std::string& why) {
        const std::string text = nlohmann::json{{"error", EscapedUtf8(why)}}.dump();
        const std::string bytes = "HTTP/1.0 " + std::to_string(status) + " " + reasonOf(status) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(text.size()) + "\r\n\r\n" + text;
        sendAll(fd, bytes.data(), bytes.size());
        lingerClose(fd);
    };
    if (length.status == BodyLength::Status::Malformed) return refuse(400, "Content-Length is not a length");
    if (length.status == BodyLength::Status::TooLarge || length.value > kMaxControlBody)
        return refuse(413, "control body too large");
    // Starts with the bytes that came along with the header, cut to the declared length; the loop
    // reads the rest.
    std::string body = pending.substr(0, std::size_t(std::min<std::uint64_t>(length.value, pending.size())));
    char buf[8192];
    while (body.size() < length.value) {
        ssize_t r = recvSome(fd, buf, std::min<std::size_t>(sizeof buf, length.value - body.size()));
        if (r <= 0) return;
        body.append(buf, std::size_t(r));
    }
    Reply reply = controlReply(req.method, req.target, body);
    sendAll(fd, reply.bytes.data(), reply.bytes.size());
    ::shutdown(fd, SHUT_WR);
}

// The status is logged before the bytes go out: a client that has its answer may read the
// log at once, and must find the reply there already.
void SyncServer::sendReply(int fd, LoggedRequest& req, const std::string& bytes, int status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        req.replyStatus = status;
    }
    // A reply that could not be sent whole sets the status back, so 0 in the log stands for a
    // request that got no complete answer.
    if (!sendAll(fd, bytes.data(), bytes.size())) {
        std::lock_guard<std::mutex> lock(mutex_);
        req.replyStatus = 0;
    }
}

// Applies faults that replace or delay the reply first, then picks status and body, and builds the
// header last from what they became. It waits and locks mutex_ itself, so it must be called
// without that mutex.
SyncServer::Reply SyncServer::replyFor(const LoggedRequest& req, const Fault* fault) {
    Reply reply;
    if (fault) {
        switch (fault->action) {
            case Fault::Action::NoAnswer: reply.silent = true; return reply;
            case Fault::Action::CloseAtOnce: reply.close = true; return reply;
            case Fault::Action::Delay:
                // True only when the server is stopping; after the full delay the normal reply is
                // built below.
                if (waitStopFor(fault->delayMs)) {
                    reply.close = true;
                    return reply;
                }
                break;
            case Fault::Action::Hold:
                // Blocks this worker until the hold is released, by its owner or by stop(); the
                // request then gets its normal reply.
                if (fault->hold) fault->hold->arriveAndWait();
                break;
            case Fault::Action::Garbage:
                reply.bytes = std::string("\x01\x7f garbage \xff\xfe not http\r\n\r\n", 25);
                return reply;
            default: break;
        }
    }

    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    bool truncate = fault && fault->action == Fault::Action::Truncated;
    std::string sessionHeader;
    bool omitSession;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The raw header text, when set, replaces the number in the header only; the session id
        // inside a query response stays the real one.
        sessionHeader = sessionHeader_.value_or(std::to_string(sessionId_));
        omitSession = omitSessionHeader_;
        if (req.kind == RequestKind::Version) {
            body = versionBody_;
            contentType = "text/plain";
        }
    }
    if (req.kind == RequestKind::Other) status = 404;

    std::optional<std::uint64_t> declared;  // a Content-Length other than the body's own
    // With a Status fault the query script is left alone, so the queued reply waits for the next
    // query and this one gets an empty body.
    if (req.kind == RequestKind::Query && !(fault && fault->action == Fault::Action::Status)) {
        QueryReply q;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued replies are used once each, in order. The default answers whenever the queue
            // is empty.
            if (!queryQueue_.empty()) {
                q = queryQueue_.front();
                queryQueue_.erase(queryQueue_.begin());
            } else {
                q = queryDefault_;
            }
        }
        if (q.delayMs > 0 && waitStopFor(q.delayMs)) {
            reply.close = true;
            return reply;
        }
        status = q.status;
        // A scripted status other than 200 is sent without a body.
        if (status == 200) {
            ms::ResponseMessage response;
            response.protocol_version = q.version;
            // sessionId() locks mutex_, which is not recursive, so this part has to run outside
            // the locked blocks above.
            response.session_id = sessionId();
            response.text = q.texts;
            std::ostringstream os;
            response.serialize(os);
            body = os.str();
            switch (q.body) {
                case QueryReply::Body::Normal: break;
                case QueryReply::Body::Truncated:
                    // The full length is remembered before the cut: a response of 40 bytes goes
                    // out as 20 with a Content-Length of 40, and the client sees the connection
                    // end early.
                    declared = body.size();
                    body.resize(body.size() / 2);
                    break;
                case QueryReply::Body::Garbage:
                    // Keeps the length right and spoils just the content, with the same bytes at
                    // every run: 0xA5 first, then 0xA5 ^ 37 = 0x80.
                    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(0xA5 ^ (i * 37));
                    break;
                case QueryReply::Body::HugeCount: {
                    // The header, then a count of texts no reply could hold.
                    body.resize(ms::Message::kHeaderBytes);
                    // The Content-Length matches this short body, so the trouble shows only when
                    // the client decodes the count.
                    const std::uint32_t huge = 0xFFFFFFF0u;
                    body.append(reinterpret_cast<const char*>(&huge), 4);
                    break;
                }
            }
        }
    }
    // Comes last, so it also overrides the 404 of an unknown request. A version request keeps its
    // body.
    if (fault && fault->action == Fault::Action::Status) status = fault->status;

    std::string head = "HTTP/1.0 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    if (!omitSession) head += "server_session_id: " + sessionHeader + "\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + std::to_string(declared.value_or(body.size())) + "\r\n\r\n";
    reply.status = status;
    reply.bytes = head + body;
    // Content-Length was written from the uncut body, so the client is promised more than it gets.
    // A 10-byte body is sent as the header and 5 bytes.
    if (truncate) {
        // Cut inside the body when there is one, else inside the header.
        reply.bytes.resize(body.empty() ? head.size() / 2 : head.size() + body.size() / 2);
    }
    return reply;
}

// ---- scripting ------------------------------------------------------------------------

std::int32_t SyncServer::sessionId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionId_;
}

// Empties the scene even when the id is the same as before. The scene's own mutex is taken inside
// mutex_; RendererScene does not call back into the server, so the two cannot lock each other out.
void SyncServer::setSessionId(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId_ = id;
    scene_.reset();
}

std::int32_t SyncServer::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding as unsigned makes the id wrap from 2147483647 to -2147483648, where signed addition
    // would be undefined.
    sessionId_ = std::int32_t(std::uint32_t(sessionId_) + 1u);
    // A restarted renderer has forgotten the scene.
    scene_.reset();
    return sessionId_;
}

// nullopt goes back to sending the real session id. The text is sent as given, so it need not be a
// number.
void SyncServer::setSessionHeader(std::optional<std::string> raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionHeader_ = std::move(raw);
}

void SyncServer::omitSessionHeader(bool omit) {
    std::lock_guard<std::mutex> lock(mutex_);
    omitSessionHeader_ = omit;
}

void SyncServer::setVersionBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    versionBody_ = std::move(body);
}

void SyncServer::setDiscardBodies(bool discard) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.discardBodies = discard;
}

void SyncServer::queueQueryReply(QueryReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queryQueue_.push_back(std::move(reply));
}

void SyncServer::setDefaultQueryReply(QueryReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queryDefault_ = std::move(reply);
}

// nth counts from now, with 0 for the next request of that kind. After three fences, nth 1 is
// stored under number 4, the fifth fence since the start. A second fault for the same number
// replaces the first.
void SyncServer::injectFault(RequestKind kind, std::uint64_t nth, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered apart from the fault, because takeFault removes that from the map while its
    // worker may still be waiting on the hold.
    if (fault.hold) holds_.push_back(fault.hold);
    // stop() has already gathered its list by then, so a hold added later would not be released by
    // it.
    if (stopping_ && fault.hold) fault.hold->release();
    faults_[{kind, seen_[kind] + nth}] = std::move(fault);
}

std::shared_ptr<Hold> SyncServer::holdReply(RequestKind kind, std::uint64_t nth) {
    Fault f;
    f.action = Fault::Action::Hold;
    f.hold = std::make_shared<Hold>();
    // Copied before f is moved away; the caller and the server share the hold from here on.
    auto hold = f.hold;
    injectFault(kind, nth, std::move(f));
    return hold;
}

// The running numbers stay, so later faults still count from the present. A request already
// waiting on a hold goes on waiting.
void SyncServer::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Returns copies, made under the lock because sendReply may be setting a status. They share their
// bodies with the log, and stay usable after it drops the entries.
std::vector<LoggedRequest> SyncServer::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LoggedRequest> out;
    for (const auto& k : log_) out.push_back(*k.request);
    return out;
}

std::vector<LoggedRequest> SyncServer::log(RequestKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LoggedRequest> out;
    for (const auto& k : log_) {
        const LoggedRequest& r = *k.request;
        if (kind == r.kind || (kind == RequestKind::AnyMessage && isMessageKind(r.kind))) out.push_back(r);
    }
    return out;
}

// Counts what the log still holds: requests dropped at its bounds or removed by clearLog are not
// included.
std::uint64_t SyncServer::count(RequestKind kind) const { return log(kind).size(); }

// The index sequence and the number of dropped requests carry on, so entries logged later have
// higher indexes than those removed.
void SyncServer::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    logBytes_ = 0;
}

// Body bytes of logged requests, discarded bodies included; headers and control bodies are not
// counted.
std::uint64_t SyncServer::bytesReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesReceived_;
}

std::uint64_t SyncServer::droppedRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// A control request counts its own connection too, so a state query reports at least 1.
std::size_t SyncServer::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openFds_.size();
}

std::uint64_t SyncServer::rejectedConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejected_;
}

// ---- control surface ------------------------------------------------------------------

nlohmann::json SyncServer::stateJson() const {
    // One lock over the whole document makes the numbers agree with each other. The fields are
    // read directly because the public getters would lock the same mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& k : log_) {
        const char* name = KindName(k.request->kind);
        // A kind appears only once it has a request in the log; there are no zero entries.
        counts[name] = counts.value(name, 0) + 1;
    }
    return {{"port", port_},
            {"session_id", sessionId_},
            {"requests", log_.size()},
            {"dropped_requests", dropped_},
            {"log_bytes", logBytes_},
            {"max_log_entries", options_.maxLogEntries},
            {"max_log_bytes", options_.maxLogBytes},
            {"open_connections", openFds_.size()},
            {"max_connections", options_.maxConnections},
            {"rejected_connections", rejected_},
            {"bytes_received", bytesReceived_},
            {"discard", options_.discardBodies},
            {"queued_query_replies", queryQueue_.size()},
            {"counts", counts}};
}

nlohmann::json SyncServer::logJson() const {
    nlohmann::json a = nlohmann::json::array();
    // Works on the copy that log() returns, so building a long document does not hold up the
    // workers.
    for (const LoggedRequest& r : log()) {
        nlohmann::json headers = nlohmann::json::array();
        // Pairs in an array, not an object, so repeated headers and their order survive.
        for (const auto& [k, v] : r.headers) headers.push_back({k, v});
        a.push_back({{"index", r.index},
                     {"kind", KindName(r.kind)},
                     {"request_line", r.requestLine},
                     {"headers", headers},
                     {"declared_length", r.declaredLength},
                     {"received_length", r.receivedLength},
                     {"reply_status", r.replyStatus},
                     {"decode_error", r.decodeError},
                     {"message", messageJson(r)}});
    }
    // Request lines, headers and decoded texts are the client's bytes, not always UTF-8.
    return withEscapedTexts(a);
}

nlohmann::json SyncServer::sceneJson() const { return scene_.toJson(); }

// Picks an action by path and method, runs it through the same public methods that a test in this
// process would call, and returns the whole reply. The target must start with kControlPrefix,
// which serve() has checked.
SyncServer::Reply SyncServer::controlReply(const std::string& method, const std::string& target,
                                           const std::string& body) {
    int status = 200;
    nlohmann::json out;
    const std::string what = target.substr(std::string(kControlPrefix).size());
    try {
        // An empty body stands for an empty object, so every field takes its default. A parse
        // error is caught below and becomes a 400.
        const nlohmann::json in = body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
        if (what == "state" && method == "GET") {
            out = stateJson();
        } else if (what == "scene" && method == "GET") {
            out = sceneJson();
        } else if (what == "log" && method == "GET") {
            out = logJson();
        } else if (what == "log" && method == "DELETE") {
            clearLog();
            out = {{"ok", true}};
        } else if (what == "restart" && method == "POST") {
            if (in.contains("session_id"))
                setSessionId(in.at("session_id").get<std::int32_t>());
            else
                restart();
            out = {{"session_id", sessionId()}};
        } else if (what == "fault" && method == "POST") {
            // "clear" wins: the other fields of the request are then not looked at.
            if (in.value("clear", false)) {
                clearFaults();
            } else {
                auto kind = KindFromName(in.at("kind").get<std::string>());
                if (!kind) throw std::invalid_argument("unknown kind");
                // Hold is left out because releasing one needs the Hold object, which a client in
                // another process does not have.
                static const std::map<std::string, Fault::Action> actions = {
                    {"status", Fault::Action::Status},        {"delay", Fault::Action::Delay},
                    {"no_answer", Fault::Action::NoAnswer},   {"close", Fault::Action::CloseAtOnce},
                    {"close_before_body", Fault::Action::CloseBeforeBody},
                    {"truncated", Fault::Action::Truncated}, {"garbage", Fault::Action::Garbage}};
                auto a = actions.find(in.at("action").get<std::string>());
                if (a == actions.end()) throw std::invalid_argument("unknown action");
                Fault f;
                f.action = a->second;
                // Defaults apply to fields left out: status 500, no delay, and the next request of
                // the kind.
                f.status = in.value("status", 500);
                f.delayMs = in.value("delay_ms", 0);
                injectFault(*kind, in.value("nth", std::uint64_t(0)), f);
            }
            out = {{"ok", true}};
        } else if (what == "query" && method == "POST") {
            QueryReply q;
            q.texts = in.value("texts", std::vector<std::string>{});
            q.status = in.value("status", 200);
            q.version = in.value("version", ms::kProtocolVersion);
            q.delayMs = in.value("delay_ms", 0);
            static const std::map<std::string, QueryReply::Body> bodies = {
                {"normal", QueryReply::Body::Normal},
                {"truncated", QueryReply::Body::Truncated},
                {"garbage", QueryReply::Body::Garbage},
                {"huge_count", QueryReply::Body::HugeCount}};
            auto b = bodies.find(in.value("body", std::string("normal")));
            if (b == bodies.end()) throw std::invalid_argument("unknown body");
            q.body = b->second;
            // A sticky reply becomes the answer for every query that finds the queue empty;
            // otherwise the reply is used once. Replies queued earlier still go first.
            if (in.value("sticky", false))
                setDefaultQueryReply(std::move(q));
            else
                queueQueryReply(std::move(q));
            out = {{"ok", true}};
        } else {
            // Also the answer for a known path with the wrong method, such as POST to "state".
            status = 404;
            out = {{"error", "no such control path"}};
        }
    } catch (const std::exception& e) {
        // A required field left out, a value of the wrong type or an unknown name all end here.
        // Names are checked before a fault or reply is stored, so such a request changes nothing.
        status = 400;
        out = {{"error", e.what()}};
    }
    // Error texts may quote the client's bytes (a parse error shows the last token read).
    const std::string text = withEscapedTexts(out).dump();
    Reply r;
    r.status = status;
    r.bytes = "HTTP/1.0 " + std::to_string(status) + " " + reasonOf(status) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return r;
}

}  // namespace syncserver
