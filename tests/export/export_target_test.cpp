// Where an export writes: the package and the side JSON are made under fresh names beside
// their targets and renamed into place, so a link planted in the folder under a name the
// export used to pick, or at the targets themselves, is never written through; a path that
// would be written under another name (cut at a zero byte, or not UTF-8) is refused; a
// long name that the folder takes is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "converter/services/export_pipeline.h"
#include "orvex_plugin/package.h"
#include "platform/debug_output.h"
#include "tests/export/failure_lines.h"
#include "tests/plugin/plugin_test_util.h"

namespace {
namespace export_target {

namespace fs = std::filesystem;

std::string HousePath() { return std::string(ORVEX_SAMPLE_MODELS) + "/house.json"; }

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool IsPlainFile(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

SuCacheSettings Settings(int strategy, const std::string& file) {
    SuCacheSettings s;
    s.out_file_path = file;
    s.part_strategy = strategy;
    s.with_additional_json = true;
    return s;
}

void ExpectPackage(int strategy, const fs::path& file) {
    if (strategy == 0) EXPECT_FALSE(orvex_plugin::ReadPackage(file.string()).scene.nodes.empty());
    else EXPECT_GE(orvex_plugin::ReadContainer(file.string()).parts.size(), 3u);
}

TEST(ExportTarget, LinksPlantedInTheFolderAreReplacedOrLeftAloneNeverWrittenThrough) {
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        plugin_test::ScratchDir scratch;
        const fs::path dir = scratch.path();
        std::ofstream(dir / "victim") << "keep me";
        std::set<std::string> planted;
        auto plant = [&](const std::string& name) {
            fs::create_symlink(dir / "victim", dir / name);
            planted.insert(name);
        };
        // The names the side JSON and the container were written under before they were
        // renamed: fixed, and the process id with a counter from zero.
        plant("house.json.partial");
        const std::string pid = std::to_string(::getpid());
        for (int n = 0; n < 256; ++n) plant(".house.zizodo." + pid + "." + std::to_string(n) + ".tmp");
        // And the targets themselves.
        fs::create_symlink(dir / "victim", dir / "house.zizodo");
        fs::create_symlink(dir / "victim", dir / "house.json");

        ASSERT_TRUE(LoadModelAndExport(GetExportProgress(), HousePath(), Settings(strategy, (dir / "house.zizodo").string())));
        EXPECT_EQ(Read(dir / "victim"), "keep me");
        ASSERT_TRUE(IsPlainFile(dir / "house.zizodo"));
        ASSERT_TRUE(IsPlainFile(dir / "house.json"));
        ExpectPackage(strategy, dir / "house.zizodo");
        EXPECT_NE(Read(dir / "house.json").find("house.zizodo"), std::string::npos);
        std::set<std::string> expected = planted;
        expected.insert({"victim", "house.zizodo", "house.json"});
        EXPECT_EQ(Names(dir), expected) << "nothing else is left in the folder";
    }
}

TEST(ExportTarget, APathWrittenUnderAnotherNameIsRefusedByEveryStrategy) {
    struct Case {
        const char* what;
        std::string leaf;
        const char* logged;
    } cases[] = {
        {"a zero byte", std::string("nul.zizodo\0.evil", 16), "zero byte"},
        {"not UTF-8", "\xFF\xFEhouse.zizodo", "UTF-8"},
    };
    for (const Case& c : cases)
        for (int strategy : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", strategy " + std::to_string(strategy));
            plugin_test::ScratchDir scratch;
            platform::ScopedDebugCapture log;
            EXPECT_FALSE(LoadModelAndExport(GetExportProgress(), HousePath(), Settings(strategy, (scratch.path() / "").string() + c.leaf)));
            EXPECT_EQ(Names(scratch.path()), std::set<std::string>{});
            EXPECT_NE(log.joined().find("Export: refused, the package path cannot be written as given"), std::string::npos);
            EXPECT_NE(log.joined().find(c.logged), std::string::npos) << log.joined();
            EXPECT_EQ(GetExportProgress().snapshot().stage, "");
        }
}

// The work folder goes below the temporary directory, whose paths reach the plug-in library
// as UTF-16: a TMPDIR that is not UTF-8 is refused in one line that names it and says why,
// and nothing is made, there or at the output.
TEST(ExportTarget, ATemporaryDirectoryThatIsNotUtf8IsRefusedNamingIt) {
    plugin_test::ScratchDir scratch;
    const fs::path tmp = scratch / "\xFF\xFEtmp";
    const fs::path out = scratch / "out";
    fs::create_directories(tmp);
    fs::create_directories(out);
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTmp = saved ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE(strategy);
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(LoadModelAndExport(GetExportProgress(), HousePath(), Settings(strategy, (out / "house.zizodo").string())));
        const std::vector<std::string> failures = exporttest::FailureLines(log.joined());
        ASSERT_EQ(failures.size(), 1u) << log.joined();
        EXPECT_NE(failures[0].find("TMPDIR"), std::string::npos) << failures[0];
        EXPECT_NE(failures[0].find("not valid UTF-8"), std::string::npos) << failures[0];
        EXPECT_EQ(Names(tmp), std::set<std::string>{});
        EXPECT_EQ(Names(out), std::set<std::string>{});
        EXPECT_EQ(GetExportProgress().snapshot().stage, "");
    }
    if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(ExportTarget, TheLongestNameTheFolderTakesIsWritten) {
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        plugin_test::ScratchDir scratch;
        const std::string stem(240, 'l');
        const fs::path file = scratch / (stem + ".zizodo");  // 247 bytes
        ASSERT_TRUE(LoadModelAndExport(GetExportProgress(), HousePath(), Settings(strategy, file.string())));
        ExpectPackage(strategy, file);
        EXPECT_TRUE(IsPlainFile(scratch / (stem + ".json")));
        EXPECT_EQ(Names(scratch.path()), (std::set<std::string>{stem + ".zizodo", stem + ".json"}));
    }
}

}  // namespace export_target
}  // namespace
