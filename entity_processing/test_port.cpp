#include "entity_processing/test_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <locale>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"

namespace pellicor {

namespace {

// Never destroyed: a handler that is itself a static may still write while the process
// tears its statics down.
std::mutex& ConsoleMutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

ConsoleSink& ActiveConsoleSink() {
    static ConsoleSink* const sink = new ConsoleSink;
    return *sink;
}

std::string Formatted(const char* format, auto... args) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, format, args...);
    return std::string(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

// The reply to the last sender once every queued command has run: the text and its NUL.
constexpr char kAllDone[] = "All Done";
static_assert(sizeof kAllDone == 9);

}  // namespace

ConsoleSink SetConsoleSink(ConsoleSink sink) {
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    ConsoleSink previous = std::move(ActiveConsoleSink());
    ActiveConsoleSink() = std::move(sink);
    return previous;
}

void ConsoleWrite(std::string_view text) {
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    if (ActiveConsoleSink()) {
        ActiveConsoleSink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::filesystem::path TimingLogFolder() {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "test_time_data";
}

std::filesystem::path TimingLogPath(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char name[64] = {0};
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S.csv", &local);
    return TimingLogFolder() / name;
}

bool AppendToTimingLog(const std::filesystem::path& path, std::string_view text) {
    // The folder sits in the shared temporary directory: one that another user made, or a
    // link standing in its place, is not written into.
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid())
        return false;
    return platform::AppendToLogFile(path, text);
}

bool PacketQueue::PushAndClaimDrain(std::string text, const std::function<void()>& on_push) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_push();
    texts_.push_back(std::move(text));
    if (draining_) return false;
    draining_ = true;
    return true;
}

std::optional<std::string> PacketQueue::PopOrReleaseDrain(bool stopping, const std::function<void()>& on_release) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping || texts_.empty()) {
        draining_ = false;
        on_release();
        return std::nullopt;
    }
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

void PacketQueue::ReleaseDrain() {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = false;
}

std::size_t PacketQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
}

CmdHandler::CmdHandler() { RegisterCommands(); }

CmdHandler::~CmdHandler() { StopServer(); }

void CmdHandler::RegisterCommands() {
    std::lock_guard<std::mutex> lock(commands_mutex_);
    RegisterTestCommands(map_, commands_);
}

std::filesystem::path CmdHandler::LogPath() const {
    std::lock_guard<std::mutex> lock(shared_mutex_);
    return log_path_;
}

bool CmdHandler::StartServer(std::uint32_t address, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (server_.joinable()) {
        if (serving_) return true;
        server_.join();
    }
    stopping_ = false;
    std::promise<bool> ready;
    std::future<bool> bound = ready.get_future();
    try {
        server_ = platform::StartThread([this, address, port, ready = std::move(ready)]() mutable {
            RunUdpServer(address, port, ready);
        });
    } catch (const std::system_error& e) {
        ConsoleWrite(Formatted("Could not start the server thread : %s\n", e.what()));
        return false;
    }
    return bound.get();
}

void CmdHandler::StopServer() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (!server_.joinable()) return;
    stopping_ = true;
    {
        std::lock_guard<std::mutex> shared(shared_mutex_);
        if (socket_) socket_->Wake();
    }
    server_.join();
    {
        // The one close of the socket: the server thread has let go of it.
        std::lock_guard<std::mutex> shared(shared_mutex_);
        socket_.reset();
    }
    {
        std::lock_guard<std::mutex> drain(drain_mutex_);
        if (drain_.valid()) drain_.wait();
    }
    ConsoleWrite("server shutdown\n");
}

void CmdHandler::RunUdpServer(std::uint32_t address, std::uint16_t port, std::promise<bool>& ready) {
    bool signalled = false;
    auto signal = [&](bool bound) {
        if (signalled) return;
        signalled = true;
        ready.set_value(bound);
    };
    try {
        const std::filesystem::path folder = TimingLogFolder();
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) {
            ConsoleWrite("Directory already exists.\n");
        } else if (!std::filesystem::create_directory(folder, ec) || ec) {
            ConsoleWrite("Create Directory Failed.\n");
        }
        {
            std::lock_guard<std::mutex> lock(shared_mutex_);
            log_path_ = TimingLogPath(std::time(nullptr));
        }

        ConsoleWrite("\nInitialising Winsock...");
        ConsoleWrite("Initialised.\n");
        auto socket = std::make_shared<platform::UdpSocket>();
        if (!socket->valid()) ConsoleWrite(Formatted("Could not create socket : %d", socket->error()));
        ConsoleWrite("Socket created.\n");
        if (!socket->Bind(address, port)) {
            ConsoleWrite(Formatted("Bind failed with error code : %d \n", socket->error()));
            signal(false);
            return;
        }
        ConsoleWrite("Bind done\n");
        {
            std::lock_guard<std::mutex> lock(shared_mutex_);
            socket_ = socket;
        }
        port_ = socket->LocalPort();
        serving_ = true;
        signal(true);
        ServeDatagrams(*socket);
    } catch (const std::exception& e) {
        ConsoleWrite(Formatted("test port failed: %s\n", e.what()));
    } catch (...) {
        ConsoleWrite("test port failed\n");
    }
    port_ = 0;
    serving_ = false;
    signal(false);
}

void CmdHandler::ServeDatagrams(platform::UdpSocket& socket) {
    std::string bytes;
    platform::UdpEndpoint from;
    for (;;) {
        std::fflush(stdout);
        const platform::UdpSocket::Status status = socket.Receive(kPacketCapacity, bytes, from);
        if (status == platform::UdpSocket::Status::kWoken || stopping_) {
            ConsoleWrite(Formatted("stop socket : %d \n", EINTR));
            return;
        }
        if (status == platform::UdpSocket::Status::kError) {
            ConsoleWrite(Formatted("stop socket : %d \n", socket.error()));
            return;
        }
        // A text is what comes before the first NUL, within the 512 bytes read. A longer
        // datagram whose text ends within them loses nothing of its text; one whose text
        // runs past them would be cut, and a cut text is another command: "OpenScene:" with
        // the head of a path opens another file or none, and the cut can fall inside a
        // character. Such a datagram is refused whole.
        if (status == platform::UdpSocket::Status::kTooLong && bytes.find('\0') == std::string::npos) {
            ConsoleWrite(Formatted("Refused a datagram of more than %d bytes from %s:%d\n",
                                   static_cast<int>(kPacketCapacity), from.DottedAddress().c_str(), from.port));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(shared_mutex_);
            last_sender_ = from;
        }
        // The text ends at the first NUL, or with the datagram.
        std::string text = bytes.substr(0, bytes.find('\0'));
        // Printed as it is queued, and the drain task says "stop process" as it lets go
        // of the queue, both under the queue's mutex: a "stop process" after a text's
        // "Data:" line thus means the text has been parsed.
        const bool claimed = packets_.PushAndClaimDrain(text, [&] {
            ConsoleWrite(Formatted("Received packet from %s:%d\n", from.DottedAddress().c_str(), from.port));
            ConsoleWrite("Data: " + text + "\n");
        });
        if (claimed) StartDrain();
        const bool empty = bytes.empty();
        if (empty) {
            ConsoleWrite("socket exit: \n");
            std::lock_guard<std::mutex> lock(shared_mutex_);
            socket_.reset();  // closed when this thread lets go of it
            return;
        }
    }
}

void CmdHandler::StartDrain() {
    std::lock_guard<std::mutex> lock(drain_mutex_);
    // A claimed drain means the previous task has released its claim and is returning.
    if (drain_.valid()) drain_.wait();
    try {
        drain_ = platform::StartTask([this] { DrainPackets(); });
    } catch (const std::system_error& e) {
        packets_.ReleaseDrain();
        ConsoleWrite(Formatted("Could not start the drain task : %s\n", e.what()));
    }
}

void CmdHandler::DrainPackets() {
    for (;;) {
        std::optional<std::string> text =
            packets_.PopOrReleaseDrain(stopping_, [] { ConsoleWrite("stop process\n"); });
        if (!text) break;
        try {
            std::lock_guard<std::mutex> lock(commands_mutex_);
            ProcessCmd(map_, *text);
        } catch (const std::exception& e) {
            ConsoleWrite(Formatted("Could not queue a test command : %s\n", e.what()));
        }
    }
}

bool CmdHandler::RunNextCommand(const std::function<bool(const TestCommand&)>& run) {
    std::optional<TestCommand> command = commands_.PopFront();
    if (!command) return false;
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    try {
        ok = run(*command);
    } catch (const std::exception& e) {
        ConsoleWrite(Formatted("Test command %s failed: %s\n", command->name.c_str(), e.what()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LogCommandTime(command->name, seconds, ok);
    if (commands_.Empty()) FinishTestRun();
    return true;
}

void CmdHandler::LogCommandTime(const std::string& name, double seconds, bool ok) {
    // A failed command keeps the entry's two fields, under a label that cannot be taken
    // for a time.
    const char* label = ok ? "Time:" : "Failed:";
    // The C++ default notation with a point whatever global locale the host chose: the
    // timing log is a comma-separated file that tools read.
    std::ostringstream console;
    console.imbue(std::locale::classic());
    console << name << label << seconds << "\n";
    ConsoleWrite(console.str());

    std::ostringstream entry;
    entry.imbue(std::locale::classic());
    entry << name << label << ", " << seconds << ", ";
    if (!AppendToTimingLog(LogPath(), entry.str())) ConsoleWrite("Failed to open the file!\n");
}

void CmdHandler::FinishTestRun() {
    if (!AppendToTimingLog(LogPath(), "\r\n")) {
        ConsoleWrite("Failed to open the file!\n");
        return;
    }
    std::lock_guard<std::mutex> lock(shared_mutex_);
    // Once the server has closed its socket there is no one left to answer from.
    if (!socket_ || !last_sender_) return;
    socket_->SendTo(kAllDone, sizeof kAllDone, *last_sender_);
    ConsoleWrite("Send All Done!\n");
}

}  // namespace pellicor
