#pragma once
// The test commands that arrive as texts on the test port: parsing a received text into
// a command, and the queue that carries commands from the thread that parses them to
// the host's main thread, where they run (the handler's run_test).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellicor {

struct TestCommand {
    std::string name;
    std::string argument;  // empty for the commands without argument
    bool operator==(const TestCommand&) const = default;
};

// Commands waiting for the main thread, oldest first.
class CommandQueue {
public:
    void QueueCommand(TestCommand command);
    std::optional<TestCommand> PopFront();
    bool Empty() const;
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    // Signalled on every push for whoever wants to wait for commands; the main thread polls.
    std::condition_variable queued_;
    std::deque<TestCommand> commands_;
};

// An entry of the command map: `kind` 1 for a command that takes an argument (only
// `withArgument` set), 0 for one that takes none (only `withoutArgument` set).
struct DccFuncWrapper {
    std::function<void()> withoutArgument;
    std::function<void(const std::string&)> withArgument;
    int kind = 0;
};

using CommandMap = std::map<std::string, DccFuncWrapper>;

// The names of the five test commands, in the order they are registered.
inline constexpr const char* kOpenScene = "OpenScene";
inline constexpr const char* kStartSync = "StartSync";
inline constexpr const char* kStopSync = "StopSync";
inline constexpr const char* kSyncLight = "SyncLight";
inline constexpr const char* kSyncScenes = "SyncScenes";

// Registers the five test commands (replacing entries of the same names), each queuing
// itself into `queue`.
void RegisterTestCommands(CommandMap& map, CommandQueue& queue);

// Parses one received text and hands the command to its entry. Returns whether a
// command was handed on: unknown names are dropped, and so is an argument for a command
// that takes none, since no function exists to take it.
bool ProcessCmd(const CommandMap& map, std::string_view text);

// A received argument as UTF-8. The sender's text is in the system's code page, which is
// UTF-8 here; malformed sequences become U+FFFD, so the result is always valid UTF-8.
std::string SystemTextToUtf8(std::string_view text);

}  // namespace pellicor
