// The progress library stand-in records each call as one JSON line in the file the
// environment names, and survives texts that are not valid UTF-16.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/progress/progress.h"

namespace {

// Calls updateProgress with the record variable unset and then set, and parses the file it leaves
// behind. The process id in the file name keeps parallel runs apart. A line that is not valid JSON
// makes the parser throw, which fails the test.
std::vector<nlohmann::json> ReadRecords(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(ProgressStandIn, RecordsEveryCallWhileTheVariableNamesAFile) {
    const std::string path = (std::filesystem::temp_directory_path() / ("progress_" + std::to_string(getpid()) + ".jsonl")).string();
    std::filesystem::remove(path);

    unsetenv("ORVEX_PROGRESS_RECORD_FILE");
    updateProgress(1, 100, u"unrecorded", 0);
    ASSERT_EQ(setenv("ORVEX_PROGRESS_RECORD_FILE", path.c_str(), 1), 0);
    updateProgress(33, 100, u"       Exporting materials - 33%", 0);
    // 0xD800 opens a surrogate pair that the following b does not complete, so the record must
    // hold U+FFFD in its place, EF BF BD in UTF-8.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    updateProgress(-1, 0, lone, 7);
    updateProgress(90, 100, nullptr, 0);
    unsetenv("ORVEX_PROGRESS_RECORD_FILE");

    const auto records = ReadRecords(path);
    // Four calls but three records: the first ran without the variable, which also shows that an
    // early unset does not stick.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], nlohmann::json::parse(R"({"percent":33,"total":100,"text":"       Exporting materials - 33%","mode":0})"));
    EXPECT_EQ(records[1]["text"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(records[1]["mode"], 7);
    EXPECT_TRUE(records[2]["text"].is_null());
    std::filesystem::remove(path);
}

}  // namespace
