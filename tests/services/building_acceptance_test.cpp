// The generated apartment building (its small form) end to end: exported as the open model
// under every part strategy and read back by the plug-in library's own reader, and sent
// by a first live update to the sync-server stand-in. Both must hold the model's placed
// triangles as the host's C API counts them, a package part by part.
#include <gtest/gtest.h>

#include "converter/binding/export_seam.h"
#include "converter/services/export_pipeline.h"
#include "orvex_host/building_generator.h"
#include "tests/services/live_model_fixture.h"
#include "tests/services/placed_triangles.h"

namespace {

using namespace importtest;

class BuildingEndToEndTest : public LiveModelFixture {
protected:
    void SetUp() override {
        LiveModelFixture::SetUp();
        open(MakeBuilding(SmallBuilding(), scratch + "building"));
        want = hostcount::CountModel(convtest::M(model.get()));
        // A building with nothing in it would let every comparison below pass.
        ASSERT_GT(want.triangles, 1000u);
        ASSERT_EQ(want.paths, BuildingInstancePaths(SmallBuilding()));
    }

    hostcount::Counts want;
};

TEST_F(BuildingEndToEndTest, EveryStrategyReadsBackWithEveryPartAndItsTriangles) {
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE(strategy);
        SuCacheSettings settings;
        settings.out_file_path = scratch + "building" + std::to_string(strategy) + ".zizodo";
        settings.part_strategy = strategy;
        ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), settings, convtest::M(model.get())));
        EXPECT_EQ(orvex_plugin::IsContainer(settings.out_file_path), strategy != 0);

        const std::map<std::string, uint64_t> expected = placedtri::ExpectedPartTriangles(convtest::M(model.get()), strategy);
        const std::map<std::string, uint64_t> got = placedtri::PartTriangles(settings.out_file_path);
        // The table itself must tell the strategies apart: floors, then apartments.
        const size_t floors = size_t(SmallBuilding().floors), apartments = floors * size_t(SmallBuilding().apartments_per_floor);
        EXPECT_EQ(expected.size(), strategy == 0 ? 1 : strategy == 1 ? 1 + floors : 1 + floors + apartments);
        EXPECT_EQ(got, expected);
        uint64_t total = 0;
        for (const auto& [folder, triangles] : got) total += triangles;
        EXPECT_EQ(total, want.triangles);
    }
}

TEST_F(BuildingEndToEndTest, FirstLiveUpdateArrivesWhole) {
    startServer("building.skp");
    firstLiveUpdate();
    const placedtri::RendererCounts got = placedtri::CountRenderer(server->scene());
    EXPECT_EQ(got.triangles, want.triangles);
    // Every floor, apartment and piece of furniture has faces of its own, and the small
    // building is far below the size at which placements are merged: one placement a path.
    EXPECT_EQ(got.placements, want.paths);
}

}  // namespace
