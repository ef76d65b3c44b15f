#include "platform/debug_output.h"

#include <gtest/gtest.h>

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
