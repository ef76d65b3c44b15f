#include "platform/debug_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

TEST(DebugOutput, CaptureSeesExactTextsAndRestoresPreviousSink) {
    platform::ScopedDebugCapture outer;
    {
        platform::ScopedDebugCapture inner;
        platform::DebugOutput("a\n");
        platform::DebugOutput("");
        EXPECT_EQ(inner.texts(), (std::vector<std::string>{"a\n", ""}));
    }
    platform::DebugOutput("b");
    EXPECT_EQ(outer.joined(), "b");
}

TEST(DebugOutput, ManyThreadsWriteWholeTexts) {
    platform::ScopedDebugCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) platform::DebugOutput("line\n");
        });
    for (auto& th : threads) th.join();
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 4000u);
    for (const auto& t : texts) EXPECT_EQ(t, "line\n");
}

// The environment is read once per process, so each case runs in a fresh child process
// (the threadsafe death-test style re-executes this program for the statement).
TEST(DebugOutputDeathTest, EnvironmentChoosesWhereTextsGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = testing::TempDir() + "orvex_debug_log_test.txt";
    std::remove(path.c_str());

    setenv("ORVEX_DEBUG_LOG", path.c_str(), 1);
    EXPECT_EXIT(
        {
            platform::DebugOutput("one\n");
            platform::DebugOutput("two");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
    std::ifstream file(path);
    std::stringstream got;
    got << file.rdbuf();
    EXPECT_EQ(got.str(), "one\ntwo");
    std::remove(path.c_str());

    setenv("ORVEX_DEBUG_LOG", "-", 1);
    EXPECT_EXIT(
        {
            platform::DebugOutput("to standard error\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^to standard error\n$");

    // By default the texts go nowhere.
    unsetenv("ORVEX_DEBUG_LOG");
    EXPECT_EXIT(
        {
            platform::DebugOutput("nowhere\n");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// A trace file named from outside is opened under the lock every tracing thread waits on:
// a FIFO nobody reads, a link to another file, a folder, a missing folder or a device must
// give one line on standard error and no trace, at once. Each case runs in a fresh child
// with an alarm, so a sink that waits fails the case instead of holding the suite.
TEST(DebugOutputDeathTest, HostileTraceFilesGiveOneLineAndNoTraceWithoutWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Made once, by this process; the children, which run this body again, find it
    // through the environment.
    if (!std::getenv("ORVEX_TEST_HOSTILE_DIR")) {
        const std::filesystem::path made =
            std::filesystem::path(testing::TempDir()) / ("orvex_debug_hostile_" + std::to_string(::getpid()));
        std::filesystem::remove_all(made);
        std::filesystem::create_directories(made / "folder");
        ASSERT_EQ(::mkfifo((made / "fifo").c_str(), 0600), 0);
        { std::ofstream(made / "victim") << "keep me"; }
        std::filesystem::create_symlink(made / "victim", made / "link");
        setenv("ORVEX_TEST_HOSTILE_DIR", made.c_str(), 1);
    }
    const std::filesystem::path dir = std::getenv("ORVEX_TEST_HOSTILE_DIR");

    for (const std::string path : {(dir / "fifo").string(), (dir / "link").string(), (dir / "folder").string(),
                                   (dir / "missing" / "trace.txt").string(), std::string("/dev/full")}) {
        SCOPED_TRACE(path);
        setenv("ORVEX_DEBUG_LOG", path.c_str(), 1);
        EXPECT_EXIT(
            {
                ::alarm(10);
                platform::DebugOutput("one\n");
                platform::DebugOutput("two\n");
                std::exit(0);
            },
            testing::ExitedWithCode(0), "^ORVEX_DEBUG_LOG: " + path + " is not used: [^\n]+\n$");
    }
    unsetenv("ORVEX_DEBUG_LOG");
    std::ifstream victim(dir / "victim");
    std::stringstream got;
    got << victim.rdbuf();
    EXPECT_EQ(got.str(), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    std::filesystem::remove_all(dir);
    unsetenv("ORVEX_TEST_HOSTILE_DIR");
}
