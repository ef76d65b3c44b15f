// The test port end to end over real UDP sockets: clients written here with plain POSIX
// calls send datagrams, the handler queues and runs the commands through a recording
// function, and the console lines, the timing log on disk and the replies the clients
// receive are checked. Runs under ThreadSanitizer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "entity_processing/test_port.h"

namespace pellicor {

void PrintTo(const TestCommand& c, std::ostream* os) { *os << "{" << c.name << ", " << c.argument << "}"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;

// A UDP client on 127.0.0.1.
class Client {
public:
    Client() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Client() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    void Send(std::uint16_t to, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(to);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next datagram, or none within the wait.
    std::optional<std::string> Receive(std::chrono::milliseconds wait) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
        char buffer[70000];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

const std::string kAllDoneReply("All Done\0", 9);

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a condition the threads under test bring about; fails after ten seconds.
template <class F>
bool Eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class TestPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_ = fs::temp_directory_path() / ("pellicor_port_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        previous_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", temp_.c_str(), 1);
        previous_sink_ = SetConsoleSink([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(console_mutex_);
            console_.append(text);
        });
    }

    void TearDown() override {
        handler_.reset();
        SetConsoleSink(previous_sink_);
        if (previous_tmpdir_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
        }
        fs::remove_all(temp_);
    }

    CmdHandler& Start() {
        handler_ = std::make_unique<CmdHandler>();
        EXPECT_TRUE(handler_->StartServer(kLoopback, 0));
        EXPECT_NE(handler_->Port(), 0);
        return *handler_;
    }

    std::string Console() {
        std::lock_guard<std::mutex> lock(console_mutex_);
        return console_;
    }

    bool ConsoleHas(const std::string& text) { return Console().find(text) != std::string::npos; }

    // Runs the next command, recording it.
    bool RunNext(bool succeed = true) {
        return handler_->RunNextCommand([&](const TestCommand& c) {
            ran_.push_back(c);
            return succeed;
        });
    }

    // Sends each datagram, then a marker command, and returns what was queued before the marker.
    std::vector<TestCommand> QueuedBy(Client& client, const std::string& datagram) {
        client.Send(handler_->Port(), datagram);
        client.Send(handler_->Port(), "SyncScenes");
        std::vector<TestCommand> queued;
        EXPECT_TRUE(Eventually([&] {
            while (auto c = handler_->Commands().PopFront()) {
                if (c->name == kSyncScenes) return true;
                queued.push_back(*c);
            }
            return false;
        })) << "marker after " << datagram.size() << " bytes";
        return queued;
    }

    fs::path temp_;
    std::string previous_tmpdir_;
    ConsoleSink previous_sink_;
    std::mutex console_mutex_;
    std::string console_;
    std::unique_ptr<CmdHandler> handler_;
    std::vector<TestCommand> ran_;
};

// A host may set a global locale whose decimal separator is a comma; the console line and
// the comma-separated timing log still carry the time with its point.
TEST_F(TestPortTest, TimesKeepTheirPointUnderACommaLocale) {
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    struct GlobalLocale {
        std::locale before = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
        ~GlobalLocale() { std::locale::global(before); }
    } scope;
    CmdHandler& handler = Start();
    Client client;
    client.Send(handler.Port(), "StartSync");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; }));
    ASSERT_TRUE(RunNext());
    EXPECT_TRUE(std::regex_search(Console(), std::regex(R"(\nStartSyncTime:[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?\n)"))) << Console();
    EXPECT_TRUE(std::regex_match(ReadFile(handler.LogPath()),
                                 std::regex(R"(StartSyncTime:, [0-9]+(\.[0-9]+)?(e[+-][0-9]+)?, \r\n)")))
        << ReadFile(handler.LogPath());
}

TEST_F(TestPortTest, CommandRunsTimesItselfAndAnswersAllDone) {
    CmdHandler& handler = Start();
    EXPECT_FALSE(ConsoleHas("Directory already exists.")) << "the folder was missing and is created quietly";
    EXPECT_TRUE(fs::is_directory(temp_ / "test_time_data"));
    EXPECT_EQ(handler.LogPath().parent_path(), temp_ / "test_time_data");
    EXPECT_TRUE(std::regex_match(handler.LogPath().filename().string(), std::regex(R"(\d{8}-\d{6}\.csv)")));

    Client client;
    client.Send(handler.Port(), "StartSync");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; }));
    EXPECT_TRUE(ConsoleHas("Received packet from 127.0.0.1:" + std::to_string(client.port()) + "\nData: StartSync\n"));
    EXPECT_FALSE(client.Receive(0ms)) << "nothing is answered before the command ran";

    ASSERT_TRUE(RunNext());
    ASSERT_EQ(ran_, (std::vector<TestCommand>{{"StartSync", ""}}));
    EXPECT_TRUE(std::regex_search(Console(), std::regex(R"(\nStartSyncTime:[0-9.e+-]+\n)"))) << Console();
    EXPECT_TRUE(std::regex_match(ReadFile(handler.LogPath()), std::regex(R"(StartSyncTime:, [0-9.e+-]+, \r\n)")))
        << ReadFile(handler.LogPath());
    EXPECT_EQ(client.Receive(5s), kAllDoneReply);
    EXPECT_TRUE(ConsoleHas("Send All Done!\n"));
    EXPECT_FALSE(RunNext()) << "the queue is empty";

    // A server started later finds the folder.
    handler_.reset();
    EXPECT_TRUE(ConsoleHas("server shutdown\n"));
    Start();
    EXPECT_TRUE(ConsoleHas("Directory already exists.\n"));
}

TEST_F(TestPortTest, DatagramsBecomeCommandsOrNothing) {
    CmdHandler& handler = Start();
    Client client;
    std::mt19937 random(31);
    std::string garbage(300, '\0');
    for (char& c : garbage) c = static_cast<char>(random() % 256);
    garbage[0] = '\x01';  // no NUL at the start, so the text is not empty

    const std::string path502(502, 'p');
    struct Case {
        std::string datagram;
        std::vector<TestCommand> queued;
    };
    const std::vector<Case> cases = {
        {"StartSync", {{"StartSync", ""}}},
        {"StopSync", {{"StopSync", ""}}},
        {"SyncLight", {{"SyncLight", ""}}},
        {"OpenScene:/models/h\xC3\xBCtte 1.json", {{"OpenScene", "/models/h\xC3\xBCtte 1.json"}}},
        {"OpenScene:C:\\models\\a.skp", {{"OpenScene", "C:\\models\\a.skp"}}},  // split at the first colon only
        {"OpenScene", {{"OpenScene", ""}}},
        {"OpenScene:", {}},       // the name looked up is "OpenScene:" itself
        {"StartSync:now", {}},    // no command takes an argument it has no use for
        {"StartSync:", {}},
        {"startsync", {}},
        {"Shutdown", {}},
        {"", {}},  // a datagram of one NUL: an empty text, which names nothing
        {std::string("StartSync\0:rm -rf", 17), {{"StartSync", ""}}},  // the text ends at the NUL
        {"OpenScene:/bad\xFF\xFE.json", {{"OpenScene", "/bad\xEF\xBF\xBD\xEF\xBF\xBD.json"}}},  // never invalid UTF-8
        {"OpenScene:" + path502, {{"OpenScene", path502}}},  // exactly 512 bytes, no NUL
        {"OpenScene:" + path502 + "x", {}},                  // 513 bytes: its text would be cut, so refused whole
        {"OpenScene:/models/" + std::string(493, 'x') + "\xC3\xBC", {}},  // 513 bytes: a cut would split the last character
        // Longer than 512 bytes, but the text ends within them: the text is whole.
        {std::string("StartSync\0", 10) + std::string(600, 'z'), {{"StartSync", ""}}},
        {"OpenScene:" + std::string(501, 'q') + std::string(1, '\0') + std::string(100, 'r'), {{"OpenScene", std::string(501, 'q')}}},
        {std::string(65507, 'S'), {}},                       // the largest UDP datagram
        {garbage, {}},
    };
    for (const Case& c : cases) {
        // A lone NUL stands for the empty text here; a zero-byte datagram would end the server.
        const std::string datagram = c.datagram.empty() ? std::string(1, '\0') : c.datagram;
        EXPECT_EQ(QueuedBy(client, datagram), c.queued) << "datagram of " << datagram.size() << " bytes";
    }
    EXPECT_TRUE(ConsoleHas("Data: OpenScene:" + path502 + "\n"));
    EXPECT_TRUE(ConsoleHas("Refused a datagram of more than 512 bytes from 127.0.0.1:" + std::to_string(client.port())));
    EXPECT_TRUE(handler.Serving());
}

TEST_F(TestPortTest, ABatchIsOneLogLineAndOneReplyToTheLatestSender) {
    CmdHandler& handler = Start();
    Client first, second;
    first.Send(handler.Port(), "OpenScene:/m.json");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; }));
    first.Send(handler.Port(), "SyncLight");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 2; }));
    second.Send(handler.Port(), "SyncScenes");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 3; }));

    ASSERT_TRUE(RunNext());
    ASSERT_TRUE(RunNext(false));  // a failed command is logged as such and the batch goes on
    EXPECT_FALSE(first.Receive(0ms));
    EXPECT_FALSE(second.Receive(0ms));
    ASSERT_TRUE(RunNext());
    EXPECT_EQ(ran_, (std::vector<TestCommand>{{"OpenScene", "/m.json"}, {"SyncLight", ""}, {"SyncScenes", ""}}));
    EXPECT_EQ(second.Receive(5s), kAllDoneReply);
    EXPECT_FALSE(first.Receive(100ms)) << "only the latest sender is answered";
    EXPECT_TRUE(std::regex_match(
        ReadFile(handler.LogPath()),
        std::regex(R"(OpenSceneTime:, [0-9.e+-]+, SyncLightFailed:, [0-9.e+-]+, SyncScenesTime:, [0-9.e+-]+, \r\n)")))
        << ReadFile(handler.LogPath());
}

TEST_F(TestPortTest, EmptyDatagramEndsTheServerAndAStartAfterwardsServesAgain) {
    CmdHandler& handler = Start();
    const std::uint16_t port = handler.Port();
    EXPECT_TRUE(handler.StartServer(kLoopback, 0)) << "a second start while serving";
    EXPECT_EQ(handler.Port(), port) << "keeps the running server";

    Client client;
    client.Send(port, "StopSync");
    client.Send(port, "");
    ASSERT_TRUE(Eventually([&] { return !handler.Serving(); }));
    EXPECT_TRUE(ConsoleHas("Data: \n"));
    EXPECT_TRUE(ConsoleHas("socket exit: \n"));
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; })) << "what came before still runs";
    ASSERT_TRUE(RunNext());
    EXPECT_FALSE(client.Receive(100ms)) << "the closed server answers no one";

    ASSERT_TRUE(handler.StartServer(kLoopback, 0));
    ASSERT_TRUE(handler.Serving());
    client.Send(handler.Port(), "StartSync");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; }));
    ASSERT_TRUE(RunNext());
    EXPECT_EQ(client.Receive(5s), kAllDoneReply);
}

TEST_F(TestPortTest, UnwritableLogCostsTheEntriesAndTheReplyOnly) {
    // A file where the folder should be: it cannot be created and no log opens.
    std::ofstream(temp_ / "test_time_data") << "in the way";
    CmdHandler& handler = Start();
    EXPECT_TRUE(ConsoleHas("Create Directory Failed.\n"));
    Client client;
    client.Send(handler.Port(), "StartSync");
    ASSERT_TRUE(Eventually([&] { return handler.Commands().Size() == 1; }));
    ASSERT_TRUE(RunNext());
    EXPECT_EQ(ran_.size(), 1u);
    const std::string console = Console();
    EXPECT_NE(console.find("Failed to open the file!\n"), std::string::npos);
    EXPECT_EQ(console.find("Send All Done!"), std::string::npos);
    EXPECT_FALSE(client.Receive(100ms));
}

// Four clients send 2 500 commands each while the main thread runs them: every datagram
// is received, parsed and run once, in each client's order, and every run is logged.
TEST_F(TestPortTest, BurstFromFourClientsLosesNothing) {
    CmdHandler& handler = Start();
    constexpr int kClients = 4;
    constexpr int kPerClient = 2500;
    // UDP may drop what overflows the receive buffer, which is no fault of the port, so
    // each client keeps at most this many of its commands unrun.
    constexpr int kWindow = 32;
    std::atomic<int> ran_of[kClients] = {};
    std::vector<std::vector<int>> order(kClients);

    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
            Client client;
            for (int i = 0; i < kPerClient; ++i) {
                while (i - ran_of[k].load() >= kWindow) std::this_thread::sleep_for(50us);
                client.Send(handler.Port(), "OpenScene:" + std::to_string(k) + "/" + std::to_string(i));
            }
        });
    }
    int total = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (total < kClients * kPerClient && std::chrono::steady_clock::now() < deadline) {
        const bool ran = handler.RunNextCommand([&](const TestCommand& c) {
            const std::size_t slash = c.argument.find('/');
            const int k = std::stoi(c.argument.substr(0, slash));
            order[k].push_back(std::stoi(c.argument.substr(slash + 1)));
            ++ran_of[k];
            return true;
        });
        if (ran) {
            ++total;
        } else {
            std::this_thread::yield();
        }
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(total, kClients * kPerClient);
    for (int k = 0; k < kClients; ++k) {
        ASSERT_EQ(order[k].size(), static_cast<std::size_t>(kPerClient)) << "client " << k;
        for (int i = 0; i < kPerClient; ++i) ASSERT_EQ(order[k][i], i) << "client " << k;
    }

    const std::string log = ReadFile(handler.LogPath());
    std::size_t entries = 0;
    for (std::size_t at = log.find("OpenSceneTime:, "); at != std::string::npos; at = log.find("OpenSceneTime:, ", at + 1))
        ++entries;
    EXPECT_EQ(entries, static_cast<std::size_t>(kClients * kPerClient));
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the last batch ended its line";
    EXPECT_FALSE(RunNext());

    handler_.reset();
    EXPECT_TRUE(ConsoleHas("server shutdown\n"));
}

// The timing log lives in the shared temporary directory: it is appended to, never
// truncated, and never written through a link or into anything but a plain file of ours.
TEST(TimingLog, AppendsOnlyToAPlainFileInAFolderOfOurs) {
    const fs::path root = fs::temp_directory_path() / ("timing_log_test_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path folder = root / "test_time_data";
    fs::create_directories(folder);
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    std::ofstream(folder / "run.csv") << "earlier, ";
    EXPECT_TRUE(AppendToTimingLog(folder / "run.csv", "OpenScene:Time:, 0.5, "));
    EXPECT_TRUE(AppendToTimingLog(folder / "run.csv", "\r\n"));
    EXPECT_EQ(read(folder / "run.csv"), "earlier, OpenScene:Time:, 0.5, \r\n");
    EXPECT_TRUE(AppendToTimingLog(folder / "fresh.csv", "x"));
    EXPECT_EQ(read(folder / "fresh.csv"), "x");

    std::ofstream(root / "victim") << "keep me";
    fs::create_symlink(root / "victim", folder / "link.csv");
    ASSERT_EQ(::mkfifo((folder / "fifo.csv").c_str(), 0600), 0);
    fs::create_directory(folder / "dir.csv");
    fs::create_directory_symlink(folder, root / "linked_folder");
    for (const fs::path& refused : {folder / "link.csv", folder / "fifo.csv", folder / "dir.csv", root / "linked_folder" / "new.csv"}) {
        SCOPED_TRACE(refused.string());
        EXPECT_FALSE(AppendToTimingLog(refused, "x"));
    }
    EXPECT_EQ(read(root / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(folder / "new.csv"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace pellicor
