// A package and its side JSON are replaced together or not at all: when either cannot be
// written (the disk is full) the export fails, and the previous export's package and side
// JSON stay as they were with no temporary file beside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "converter/services/export_pipeline.h"
#include "orvex_host/model.h"
#include "orvex_plugin/testing.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"
#include "tests/export/failure_lines.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

namespace fs = std::filesystem;

using exporttest::FailureLines;

// The next export's model: one face, and none of the house's scene pages.
void AddOneFace(orvex_host::Model& model) {
    orvex_host::FaceSpec face;
    face.outer = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    model.addFace(model.root, face);
}

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportSideJson, APackageAndItsSideJsonAreReplacedTogetherOrNotAtAll) {
    plugin_test::ScratchDir scratch;
    orvex_host::Model plain;
    AddOneFace(plain);

    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"the side JSON cannot be written", [] { platform::FailWritesForTesting("house.json"); }},
        {"the package cannot be saved", [] { orvex_plugin::FailNextSaves(1); }},
    };
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        const fs::path dir = scratch / std::to_string(strategy);
        fs::create_directories(dir);
        SuCacheSettings s;
        s.out_file_path = (dir / "house.zizodo").string();
        s.part_strategy = strategy;
        s.with_additional_json = true;
        ASSERT_TRUE(LoadModelAndExport(GetExportProgress(), std::string(ORVEX_SAMPLE_MODELS) + "/house.json", s));
        const std::string package = plugin_test::ReadFile(dir / "house.zizodo");
        const std::string side = plugin_test::ReadFile(dir / "house.json");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            EXPECT_FALSE(ExportToPackage(GetExportProgress(), s, SUModelRef{&plain}, true));
            platform::FailWritesForTesting("");
            orvex_plugin::FailNextSaves(0);
            EXPECT_TRUE(plugin_test::ReadFile(dir / "house.zizodo") == package) << "the package was replaced";
            EXPECT_TRUE(plugin_test::ReadFile(dir / "house.json") == side) << "the side JSON was replaced";
            EXPECT_EQ(Listing(dir), (std::vector<std::string>{"house.json", "house.zizodo"}));
        }
        // Once both can be written, both are replaced.
        ASSERT_TRUE(ExportToPackage(GetExportProgress(), s, SUModelRef{&plain}, true));
        EXPECT_TRUE(plugin_test::ReadFile(dir / "house.zizodo") != package) << "the package was kept";
        EXPECT_TRUE(plugin_test::ReadFile(dir / "house.json") != side) << "the side JSON was kept";
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"house.json", "house.zizodo"}));
    }
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

// Sets or clears the immutable flag (chattr +i); false where the file system or the
// process may not.
bool SetImmutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
}

// When one of the two cannot be replaced (a folder stands at its name, or a file marked
// immutable), the export fails before either is: the other stays as the previous export
// left it, and the failure is told in one line.
TEST(ExportSideJson, WhatCannotBeReplacedFailsTheExportBeforeEitherIsReplaced) {
    plugin_test::ScratchDir scratch;
    orvex_host::Model plain;
    AddOneFace(plain);

    const struct {
        const char* what;
        const char* blocked;  // the file that something stands in place of
        std::function<bool(const fs::path&)> block;
        const char* logged;
    } cases[] = {
        {"a folder at the side JSON's name", "house.json",
         [](const fs::path& p) { return fs::create_directory(p) && bool(std::ofstream(p / "notes") << "mine"); },
         "the side JSON cannot be put at"},
        {"an empty folder at the side JSON's name", "house.json", [](const fs::path& p) { return fs::create_directory(p); },
         "the side JSON cannot be put at"},
        {"an immutable side JSON", "house.json",
         [](const fs::path& p) { return (std::ofstream(p) << "{}") && SetImmutable(p, true); },
         "the side JSON cannot be put at"},
        // The other way round: the package goes first, so it failing replaces nothing.
        {"a folder at the package's name", "house.zizodo",
         [](const fs::path& p) { return fs::create_directory(p) && bool(std::ofstream(p / "notes") << "mine"); },
         "house.zizodo"},
    };
    for (int strategy : {0, 1}) {
        SuCacheSettings s;
        s.part_strategy = strategy;
        s.with_additional_json = true;
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", strategy " + std::to_string(strategy));
            const fs::path dir = scratch / (std::to_string(strategy) + "_" + std::to_string(n++));
            fs::create_directories(dir);
            s.out_file_path = (dir / "house.zizodo").string();
            ASSERT_TRUE(LoadModelAndExport(GetExportProgress(), std::string(ORVEX_SAMPLE_MODELS) + "/house.json", s));
            const fs::path blocked = dir / c.blocked;
            const fs::path other = dir / (std::string(c.blocked) == "house.json" ? "house.zizodo" : "house.json");
            const std::string before = plugin_test::ReadFile(other);
            fs::remove(blocked);
            if (!c.block(blocked)) {
                std::cout << "skipped (not on this file system): " << c.what << "\n";
                continue;
            }
            platform::ScopedDebugCapture log;
            EXPECT_FALSE(ExportToPackage(GetExportProgress(), s, SUModelRef{&plain}, true));
            EXPECT_TRUE(plugin_test::ReadFile(other) == before) << other.filename() << " was replaced";
            EXPECT_EQ(Listing(dir), (std::vector<std::string>{"house.json", "house.zizodo"})) << "nothing else is left";
            const std::vector<std::string> failures = FailureLines(log.joined());
            ASSERT_EQ(failures.size(), 1u) << log.joined();
            EXPECT_NE(failures[0].find(c.logged), std::string::npos) << failures[0];
            SetImmutable(blocked, false);
        }
    }
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

}  // namespace
