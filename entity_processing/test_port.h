#pragma once
// The test port: a UDP server thread that receives command texts for automated timing
// tests, a drain task that parses them into the command queue, and the main thread's
// side, which runs one queued command per call, times it into a CSV timing log and
// answers the last sender with "All Done" once the queue is empty.
//
// Nothing here touches Ruby: how a command runs is the caller's function, so the whole
// flow runs under ThreadSanitizer in the C++ tests.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "entity_processing/test_commands.h"
#include "platform/thread_start.h"
#include "platform/udp_socket.h"

namespace pellicor {

inline constexpr std::uint16_t kTestPort = 12551;
// The largest datagram taken; a longer one is refused whole.
inline constexpr std::size_t kPacketCapacity = 512;
// Only this machine may drive the tests unless the scripts name another address.
inline constexpr const char* kTestPortAddress = "127.0.0.1";

// Where the port's progress lines go: standard output, unless a test installs its own
// sink. Returns the previous sink; an empty one restores standard output.
using ConsoleSink = std::function<void(std::string_view)>;
ConsoleSink SetConsoleSink(ConsoleSink sink);
void ConsoleWrite(std::string_view text);

// The folder of the timing logs, "<temporary directory>/test_time_data".
std::filesystem::path TimingLogFolder();
// The timing log of a server started at `now`: the folder and "%Y%m%d-%H%M%S.csv" in local time.
std::filesystem::path TimingLogPath(std::time_t now);
// Appends to a timing log: created when absent, never truncated, and refused (false) when
// the folder is not a folder of this user's or a link or something other than a plain file
// stands at the name.
bool AppendToTimingLog(const std::filesystem::path& path, std::string_view text);

// Received texts waiting for the drain task. The flag that says a drain task is at work
// lives under the same mutex, so a text is either taken by the running task or starts a
// new one: none is left behind by a task that is just finishing.
class PacketQueue {
public:
    // Runs `on_push` and queues the text, both under the queue's mutex; true when the
    // caller must start a drain task.
    bool PushAndClaimDrain(std::string text, const std::function<void()>& on_push);
    // The oldest text, or none, in which case the drain is over: the claim is released
    // and `on_release` runs, both under the queue's mutex.
    std::optional<std::string> PopOrReleaseDrain(bool stopping, const std::function<void()>& on_release);
    // Releases the claim of a drain task that could not be started.
    void ReleaseDrain();
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> texts_;
    bool draining_ = false;
};

class CmdHandler {
public:
    CmdHandler();
    // Stops the server when it runs.
    ~CmdHandler();
    CmdHandler(const CmdHandler&) = delete;
    CmdHandler& operator=(const CmdHandler&) = delete;

    // (Re)registers the five test commands.
    void RegisterCommands();

    // Starts the server thread on the address (host order) and port and returns once the
    // port is bound (true) or could not be (false). While a server serves, this does
    // nothing and returns true; a server whose thread has ended (an empty datagram, a
    // failed receive) is joined and a new one started.
    bool StartServer(std::uint32_t address, std::uint16_t port);
    // Stops the drain task after its current text and the server thread, closes the
    // socket and prints "server shutdown". Does nothing when no server was started.
    void StopServer();

    bool Serving() const { return serving_.load(); }
    // The port the server is bound to, 0 when none is.
    std::uint16_t Port() const { return port_.load(); }
    std::filesystem::path LogPath() const;

    // run_test's work: takes the oldest queued command, runs it through `run` (which
    // returns false when the command failed), logs its time, and when the queue is then
    // empty ends the log line and answers "All Done". False when nothing was queued.
    bool RunNextCommand(const std::function<bool(const TestCommand&)>& run);

    CommandQueue& Commands() { return commands_; }
    const PacketQueue& Packets() const { return packets_; }

private:
    void RunUdpServer(std::uint32_t address, std::uint16_t port, std::promise<bool>& ready);
    void ServeDatagrams(platform::UdpSocket& socket);
    void StartDrain();
    void DrainPackets();
    void LogCommandTime(const std::string& name, double seconds, bool ok);
    void FinishTestRun();

    std::mutex lifecycle_mutex_;  // StartServer and StopServer
    platform::Thread server_;
    std::atomic<bool> serving_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint16_t> port_{0};

    // The server socket, the last sender and the log path are written by the server
    // thread and read by the main thread.
    mutable std::mutex shared_mutex_;
    std::shared_ptr<platform::UdpSocket> socket_;
    std::optional<platform::UdpEndpoint> last_sender_;
    std::filesystem::path log_path_;

    std::mutex commands_mutex_;  // the map, against re-registering while a text is parsed
    CommandMap map_;
    CommandQueue commands_;

    PacketQueue packets_;
    std::mutex drain_mutex_;
    platform::Task<void> drain_;
};

}  // namespace pellicor
