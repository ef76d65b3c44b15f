#pragma once
// The sample house as the open model, a scratch folder for the packages and a temporary
// directory of the test's own (the work folders of the exports land below it), and the
// checks every export must pass however it ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "converter/conversion/face_mesh.h"
#include "converter/services/export_pipeline.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/testing.h"
#include "tests/conversion/host_ruby_fixture.h"
#include "tests/export/scratch_tmpdir.h"
#include "tests/plugin/plugin_test_util.h"

namespace exporttest {

namespace fs = std::filesystem;
using namespace convtest;

inline std::string HousePath() { return std::string(ORVEX_SAMPLE_MODELS) + "/house.json"; }

class ExportTest : public HostRubyTest, public ScratchTmpdir {
public:
    void SetUp() override {
        HostRubyTest::SetUp();
        std::string error;
        house = LoadModelFile(HousePath(), &error);
        ASSERT_TRUE(house) << error;
        SetActiveModel(house.get());
        SetCurrentModel(M(house.get()));
        ruby_test::Eval("OrvexScripts.model_file_identifier = 'house.skp'");
        selectionBefore = SelectionIds();
    }

    void TearDown() override {
        orvex_host::ClearFailures();
        orvex_host::ClearInjectedThrows();
        orvex_plugin::FailNextSaves(0);
        HostRubyTest::TearDown();
    }

    static SuCacheSettings Settings(int strategy, const fs::path& file) {
        SuCacheSettings s;
        s.out_file_path = file.string();
        s.part_strategy = strategy;
        return s;
    }

    std::set<int32_t> SelectionIds() const {
        std::set<int32_t> ids;
        for (const orvex_host::Entity* e : house->selection) ids.insert(e->id);
        return ids;
    }
    std::vector<int32_t> ActivePathIds() const {
        std::vector<int32_t> ids;
        for (const orvex_host::Instance* i : house->active_path) ids.push_back(i->id);
        return ids;
    }

    // Every name below a folder, recursively.
    static std::vector<std::string> Listing(const fs::path& dir) {
        std::vector<std::string> names;
        if (!fs::exists(dir)) return names;
        for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // What every export leaves, whatever its result: no work folder, the stage "", no
    // plug-in session, the open model's active path and selection as they were, and the
    // face conversion's selection scope reset.
    void ExpectLeftClean(const std::vector<int32_t>& pathBefore) {
        EXPECT_EQ(Listing(tmp / "OrvexSyncExport"), std::vector<std::string>{});
        const ExportProgress p = GetExportProgress().snapshot();
        EXPECT_EQ(p.stage, "");
        EXPECT_EQ(p.total, 1u);
        EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
        EXPECT_EQ(ActivePathIds(), pathBefore);
        EXPECT_EQ(SelectionIds(), selectionBefore);
        EXPECT_EQ(ActiveExportRange.load(), 0);
        EXPECT_FALSE(SUIsValid(SelectionScopeEntities.load()));
        EXPECT_FALSE(ExportRunning());
    }

    std::unique_ptr<orvex_host::Model> house;
    std::set<int32_t> selectionBefore;
};

}  // namespace exporttest
