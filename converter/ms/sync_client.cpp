#include "converter/ms/sync_client.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"

namespace ms {
namespace {

constexpr std::streamsize kCopyChunk = 8192;
// Bodies up to this size go out with their header in one write: header and body together
// stay within the session's stream buffer (4 KB), which sends them at the flush.
constexpr std::int64_t kSmallBodyBytes = 2048;
constexpr const char kContentType[] = "application/octet-stream";

// A peer that closes while we still write makes the kernel raise SIGPIPE, whose default
// action ends the whole process (the host application with it). The request runs with
// the signal blocked on this thread; one raised meanwhile is taken off the queue before
// the mask is restored, so the write merely fails and the operation reports it.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
};

// Milliseconds to the session's microseconds in 64 bits: an int32 count of milliseconds
// times 1000 does not fit in 32 bits beyond about 35 minutes.
Poco::Timespan timeoutSpan(std::int32_t timeoutMs) {
    return Poco::Timespan(Poco::Timespan::TimeDiff(timeoutMs < 0 ? 0 : timeoutMs) * 1000);
}

// Reads the reply body in chunks, keeping at most `keep` bytes in `out` (when given) and
// never more than `limit` bytes in all; true when the body ended within the limit.
bool copyBody(std::istream& in, std::string* out, std::uint64_t limit) {
    char chunk[kCopyChunk];
    std::uint64_t total = 0;
    while (in) {
        in.read(chunk, kCopyChunk);
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        total += std::uint64_t(got);
        if (total > limit) return false;
        if (out) out->append(chunk, std::size_t(got));
    }
    return true;
}

// The standard text-to-int reading (leading blanks, a sign, decimal digits, anything
// after ignored); empty when there is no number or it does not fit in an int32.
std::optional<std::int32_t> parseSessionId(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return std::int32_t(v);
}

// The leading decimal number of the body, as C's atoi reads it but without its undefined
// behaviour on overflow.
long long leadingNumber(const std::string& body) { return std::strtoll(body.c_str(), nullptr, 10); }

// The request body goes from the serialiser to the socket through a buffer of its own:
// the HTTP layer's body stream passes it on in 4 KB writes, which made a large set
// message cost one system call per 4 KB. Blocks larger than the buffer go out directly.
class SocketBodyBuf : public std::streambuf {
public:
    static constexpr std::size_t kBufferBytes = 256 * 1024;

    explicit SocketBodyBuf(Poco::Net::StreamSocket& socket) : socket_(socket), buffer_(new char[kBufferBytes]) {
        setp(buffer_.get(), buffer_.get() + kBufferBytes);
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= epptr() - pptr()) {
            std::memcpy(pptr(), s, std::size_t(n));
            pbump(int(n));
            return n;
        }
        if (!drain()) return 0;
        if (std::size_t(n) < kBufferBytes) {
            std::memcpy(pptr(), s, std::size_t(n));
            pbump(int(n));
            return n;
        }
        return sendAll(s, n) ? n : 0;
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const std::streamsize n = pptr() - pbase();
        setp(buffer_.get(), buffer_.get() + kBufferBytes);
        return sendAll(buffer_.get(), n);
    }
    bool sendAll(const char* s, std::streamsize n) {
        while (n > 0) {
            const int step = int(std::min<std::streamsize>(n, 1 << 30));
            const int sent = socket_.sendBytes(s, step);
            if (sent <= 0) return false;
            s += sent;
            n -= sent;
        }
        return true;
    }

    Poco::Net::StreamSocket& socket_;
    std::unique_ptr<char[]> buffer_;
};

// The HTTP session, with a connect of fewer system calls: the library connects without
// blocking and waits for the outcome through a poll set made for that one wait (thirteen
// calls where five do); here the connect blocks, bounded by the send timeout, which the
// kernel applies to connecting. A connect that fails otherwise goes once more through the
// library's own, so the error and its text stay the library's.
class Session : public Poco::Net::HTTPClientSession {
public:
    using HTTPClientSession::HTTPClientSession;

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        const Poco::Timespan timeout = getTimeout();
        if (timeout.totalMicroseconds() <= 0) {
            HTTPClientSession::connect(address);
            return;
        }
        Poco::Net::StreamSocket fresh(address.family());
        try {
            fresh.setSendTimeout(timeout);
            fresh.setReceiveTimeout(timeout);
            fresh.setNoDelay(true);
            fresh.connect(address);
        } catch (const Poco::Exception& e) {
            if (e.code() == EINPROGRESS || e.code() == EAGAIN || e.code() == ETIMEDOUT)
                throw Poco::TimeoutException("connect timed out", address.toString());
            HTTPClientSession::connect(address);
            return;
        }
        socket() = fresh;
    }
};

// Steps common to every message: the length pass into a counting stream, the header with
// the expectation, the body written at once (no wait for an interim reply), the reply
// header (an interim 100 is skipped by the session).
std::istream& exchange(Poco::Net::HTTPClientSession& session, const char* uri, const Message& message,
                       Poco::Net::HTTPResponse& response) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri);
    request.setContentType(kContentType);
    request.setExpectContinue(true);
    mu::CounterStream counter;
    message.serialize(counter);
    counter.flush();
    request.setContentLength64(counter.size());
    if (counter.size() <= kSmallBodyBytes) {
        // A small body (fences, queries, the set of a small edit) goes into the session's
        // own body stream behind the header, and both leave in one write: the server
        // reads the request at one wakeup instead of two.
        std::ostream& out = session.sendRequest(request);
        message.serialize(out);
        out.flush();
        if (!out) throw Poco::IOException("request body could not be sent");
        return session.receiveResponse(response);
    }
    // The header goes out through the session (flushed: it may wait in the body stream's
    // buffer); the body (exactly the counted bytes) straight after it on the same socket.
    session.sendRequest(request).flush();
    SocketBodyBuf buf(session.socket());
    std::ostream body(&buf);
    bool sent = false;
    try {
        message.serialize(body);
        body.flush();
        sent = bool(body);
    } catch (const std::exception&) {
    }
    if (!sent) {
        // A server that will not take the body (too large) answers at once and closes
        // without reading it; its reply is already here, and it says why the send failed.
        try {
            std::istream& in = session.receiveResponse(response);
            // A body that did not all leave was never accepted, whatever the reply says.
            if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) return in;
        } catch (const std::exception&) {
        }
        throw Poco::IOException("request body could not be sent");
    }
    return session.receiveResponse(response);
}

}  // namespace

SyncClient::SyncClient(const ClientSettings& settings) : settings_(settings) {}

bool SyncClient::isServerAvailable(std::int32_t timeoutMs) {
    SigpipeBlock sigpipe;
    const char* reason = nullptr;
    std::string networkText;
    try {
        Session session(settings_.serverHost, settings_.port);
        session.setTimeout(timeoutSpan(timeoutMs));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, kVersionUri);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);

        // Any reply, whatever its status, tells us the server's current session.
        const std::optional<std::int32_t> sid = parseSessionId(response.get(kSessionHeader, "-1"));
        serverSessionId_ = sid.value_or(-1);

        std::string body;
        const bool complete = copyBody(in, &body, kMaxReplyBytes);
        if (!sid)
            reason = kBadSessionIdText;
        else if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            reason = kServerNotWorkingText;
        else if (!complete)
            reason = kReplyTooLargeText;
        else if (leadingNumber(body) != kProtocolVersion)
            reason = kVersionMismatchText;
        else {
            errorMessage.clear();
            outcome_ = ReplyOutcome::Answered;
            return true;
        }
        outcome_ = ReplyOutcome::Failed;
    } catch (const Poco::TimeoutException&) {
        reason = kServerTimeoutText;
        outcome_ = ReplyOutcome::TimedOut;
    } catch (const Poco::Exception& e) {
        networkText = e.what();
        outcome_ = ReplyOutcome::Failed;
    } catch (const std::exception& e) {
        // Not the network library, but the caller expects only true or false.
        networkText = e.what();
        outcome_ = ReplyOutcome::Failed;
    }
    errorMessage = reason ? reason : networkText;
    errorMessage += " [" + settings_.serverHost + ":" + std::to_string(settings_.port) + "]";
    return false;
}

bool SyncClient::postMessage(const char* uri, const Message& message) {
    SigpipeBlock sigpipe;
    lastStatus_ = 0;
    try {
        Session session(settings_.serverHost, settings_.port);
        session.setTimeout(timeoutSpan(settings_.timeoutMs));
        Poco::Net::HTTPResponse response;
        std::istream& in = exchange(session, uri, message, response);
        lastStatus_ = int(response.getStatus());
        // The body carries nothing for us; it is read (to a bound) so the server's write
        // completes before we close.
        copyBody(in, nullptr, kMaxReplyBytes);
        return response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK;
    } catch (const std::exception&) {
        return false;
    }
}

bool SyncClient::sendSet(const SetMessage& message) { return postMessage("set", message); }
bool SyncClient::sendDelete(const DeleteMessage& message) { return postMessage("delete", message); }
bool SyncClient::sendFence(const FenceMessage& message) { return postMessage("fence", message); }

std::shared_ptr<ResponseMessage> SyncClient::sendQuery(const QueryMessage& message) {
    return sendQuery(message, settings_.timeoutMs);
}

std::shared_ptr<ResponseMessage> SyncClient::sendQuery(const QueryMessage& message, std::int32_t timeoutMs) {
    SigpipeBlock sigpipe;
    outcome_ = ReplyOutcome::Failed;
    try {
        Session session(settings_.serverHost, settings_.port);
        session.setTimeout(timeoutSpan(timeoutMs));
        Poco::Net::HTTPResponse response;
        std::istream& in = exchange(session, "query", message, response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            errorMessage = kServerStoppedText;
            return {};
        }
        if (response.hasContentLength() && std::uint64_t(response.getContentLength64()) > kMaxReplyBytes) {
            errorMessage = kReplyTooLargeText;
            return {};
        }
        // The whole reply is read first (bounded), then decoded from memory, where the
        // checked readers know how many bytes there are: no count in the reply can make
        // them read past its end or allocate beyond it.
        std::string body;
        if (!copyBody(in, &body, kMaxReplyBytes)) {
            errorMessage = kReplyTooLargeText;
            return {};
        }
        mu::MemoryStream bytes;
        bytes.write(body.data(), std::streamsize(body.size()));
        auto reply = std::make_shared<ResponseMessage>();
        reply->deserialize(bytes);
        outcome_ = ReplyOutcome::Answered;
        return reply;
    } catch (const Poco::TimeoutException&) {
        errorMessage = kServerTimeoutText;
        outcome_ = ReplyOutcome::TimedOut;
    } catch (const std::exception& e) {
        // Network failures, and replies that cannot be read (another protocol version,
        // cut short, counts beyond the reply): all leave the result empty.
        errorMessage = e.what();
    }
    return {};
}

}  // namespace ms
