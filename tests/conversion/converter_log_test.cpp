// The C++ side of the log, without an interpreter; what reaches Ruby is checked by the
// Ruby suites.
#include "converter/conversion/converter_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/stage_timer.h"
#include "platform/debug_output.h"

namespace {

using namespace std::chrono_literals;

class ConverterLogTest : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
    static void Drain() {
        while (DrainMainThreadQueue() != 0) {
        }
    }
};

TEST_F(ConverterLogTest, TheDebuggerLineIsWrittenAtOnceAndTheRubyLineQueued) {
    platform::ScopedDebugCapture capture;
    ConverterLog("abc");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[OrvexConverter Log] abc\n"}));
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 1u);

    capture.clear();
    std::thread([] { ConverterLog(std::string("from a worker")); }).join();
    ConverterLog(nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[OrvexConverter Log] from a worker\n",
                                                         "[OrvexConverter Log] \n"}));
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 3u);
}

// With no interpreter on the thread the Ruby half cannot be delivered: the drain says so
// on the debugger output instead of calling into nothing.
TEST_F(ConverterLogTest, WithoutAnInterpreterTheRubyLineIsReportedNotDelivered) {
    PostLogToRuby("abc");
    platform::ScopedDebugCapture capture;
    EXPECT_EQ(DrainMainThreadQueue(), 1u);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_NE(capture.texts()[0].find("OrvexMessage.orvex_puts failed"), std::string::npos) << capture.joined();
}

// The elapsed time is wall time: a stage that only waits still costs its time.
TEST_F(ConverterLogTest, StageTimerLogsTheWallTimeOfItsStage) {
    platform::ScopedDebugCapture capture;
    {
        StageTimer timer("Export");
        std::this_thread::sleep_for(60ms);
        EXPECT_TRUE(capture.texts().empty()) << "nothing is logged before the stage ends";
    }
    ASSERT_EQ(capture.texts().size(), 1u);
    std::smatch match;
    const std::string line = capture.texts()[0];
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\[OrvexConverter Log\] Export: Cost time : (\d+\.\d{6}) s\.\n)")))
        << line;
    EXPECT_GE(std::stod(match[1].str()), 0.059);
}

}  // namespace
