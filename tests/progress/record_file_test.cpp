// The record files of the progress and telemetry stand-ins are named from outside and
// written at every call: a FIFO nobody reads, a link to another file, a folder, a missing
// folder or a device must give one line on standard error and no record, never a wait
// or a failed call. Each case runs in a fresh child with an alarm, so a writer that waits
// fails the case instead of holding the suite.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "standins/progress/progress.h"
#include "standins/telemetry/hallbeck.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(RecordFilesDeathTest, HostileTargetsGiveOneLineAndNoRecordWithoutWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Made once, by this process; the children, which run this body again, find it
    // through the environment.
    if (!std::getenv("ORVEX_TEST_HOSTILE_DIR")) {
        const fs::path made = fs::path(testing::TempDir()) / ("orvex_record_hostile_" + std::to_string(::getpid()));
        fs::remove_all(made);
        fs::create_directories(made / "folder");
        ASSERT_EQ(::mkfifo((made / "fifo").c_str(), 0600), 0);
        { std::ofstream(made / "victim") << "keep me"; }
        fs::create_symlink(made / "victim", made / "link");
        setenv("ORVEX_TEST_HOSTILE_DIR", made.c_str(), 1);
    }
    const fs::path dir = std::getenv("ORVEX_TEST_HOSTILE_DIR");

    struct Writer {
        const char* variable;
        std::function<void()> call;
    };
    const Writer writers[] = {
        {"ORVEX_PROGRESS_RECORD_FILE", [] { updateProgress(5, 100, u"text", 0); }},
        {"HALLBECK_RECORD_FILE",
         [] {
             if (FlushDataTracking() != 0) std::exit(3);
         }},
    };
    for (const Writer& writer : writers) {
        for (const std::string path : {(dir / "fifo").string(), (dir / "link").string(), (dir / "folder").string(),
                                       (dir / "missing" / "record.jsonl").string(), std::string("/dev/full")}) {
            SCOPED_TRACE(std::string(writer.variable) + " = " + path);
            setenv(writer.variable, path.c_str(), 1);
            EXPECT_EXIT(
                {
                    ::alarm(10);
                    writer.call();
                    writer.call();
                    std::exit(0);
                },
                testing::ExitedWithCode(0), "^" + std::string(writer.variable) + ": " + path + " is not used: [^\n]+\n$");
            unsetenv(writer.variable);
        }
    }
    EXPECT_EQ(Read(dir / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    fs::remove_all(dir);
    unsetenv("ORVEX_TEST_HOSTILE_DIR");
}

}  // namespace
