#pragma once
// The client side of the renderer's scene-sync protocol: HTTP on the local machine, one
// session per operation (connect, one request, read the whole reply, close). A client
// holds no connection and is used by one thread; callers build one whenever they need it.
#include <cstdint>
#include <memory>
#include <string>

#include "converter/ms/message.h"

namespace ms {

struct ClientSettings {
    std::string serverHost = "127.0.0.1";
    std::uint16_t port = 8080;
    std::int32_t timeoutMs = 30000;
    std::string clientName;
};

inline constexpr const char kVersionMismatchText[] = "Version doesn't match server.";
inline constexpr const char kServerNotWorkingText[] = "Server is not working.";
inline constexpr const char kServerTimeoutText[] = "Could not reach server (timeout).";
inline constexpr const char kServerStoppedText[] = "Server is stopped.";
inline constexpr const char kBadSessionIdText[] = "Server session id is not a number.";
inline constexpr const char kReplyTooLargeText[] = "Server reply is too large.";
inline constexpr const char kMessageTooLargeText[] = "Server refused a message as too large.";

// How the last availability check or query ended. A server that has not answered yet
// (a timeout) may still answer; one that refused, closed, answered an error status or
// bytes that are no reply of ours has answered, and asking again changes nothing.
enum class ReplyOutcome { Answered, TimedOut, Failed };

class SyncClient {
public:
    static constexpr const char* kVersionUri = "/protocol_version";
    static constexpr const char* kSessionHeader = "server_session_id";
    // A render-state reply is a handful of short texts; anything near this size is not a
    // reply we can use, and reading it would only cost memory.
    static constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

    explicit SyncClient(const ClientSettings& settings);

    const std::string& getErrorMessage() const { return errorMessage; }
    std::int32_t getServerSessionId() const { return serverSessionId_; }
    const ClientSettings& getSettings() const { return settings_; }
    ReplyOutcome lastOutcome() const { return outcome_; }

    // True when the server speaks our protocol version. Also learns the server's session
    // id from any reply (-1 when the header is missing or is not a number).
    bool isServerAvailable(std::int32_t timeoutMs);

    // True iff the server answered 200. Failures leave the error text as it was.
    bool sendSet(const SetMessage& message);
    bool sendDelete(const DeleteMessage& message);
    bool sendFence(const FenceMessage& message);
    // Status of the reply to the last set, delete or fence; 0 when none was read (the
    // network failed): a refusal can then be told from a lost connection.
    int getLastStatus() const { return lastStatus_; }

    // The reply, or empty with the error text set; never throws for what the server or the
    // network does (an unreadable reply is an error text, not an exception).
    std::shared_ptr<ResponseMessage> sendQuery(const QueryMessage& message);
    std::shared_ptr<ResponseMessage> sendQuery(const QueryMessage& message, std::int32_t timeoutMs);

private:
    bool postMessage(const char* uri, const Message& message);

    std::int32_t serverSessionId_ = -1;
    int lastStatus_ = 0;
    ClientSettings settings_;
    std::string errorMessage;
    ReplyOutcome outcome_ = ReplyOutcome::Answered;
};

}  // namespace ms
