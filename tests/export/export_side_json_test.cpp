// A package and its side JSON are replaced together or not at all: when either cannot be
// written (the disk is full) the export fails, and the previous export's package and side
// JSON stay as they were with no temporary file beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "converter/services/export_pipeline.h"
#include "orvex_host/model.h"
#include "orvex_plugin/testing.h"
#include "platform/atomic_file.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportSideJson, APackageAndItsSideJsonAreReplacedTogetherOrNotAtAll) {
    plugin_test::ScratchDir scratch;
    // The next export's model: one face, and none of the house's scene pages.
    orvex_host::Model plain;
    orvex_host::FaceSpec face;
    face.outer = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    plain.addFace(plain.root, face);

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

}  // namespace
