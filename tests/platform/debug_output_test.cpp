#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
