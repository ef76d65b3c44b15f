// Exports from a model file need no interpreter: the sample house under every part
// strategy on all threads while another thread watches the progress, and exports started
// on several threads at once, of which one runs at a time. The ThreadSanitizer build runs
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel_workers.h"
#include "converter/services/export_pipeline.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/testing.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string HousePath() { return std::string(ORVEX_SAMPLE_MODELS) + "/house.json"; }

SuCacheSettings Settings(int strategy, const fs::path& file) {
    SuCacheSettings s;
    s.out_file_path = file.string();
    s.part_strategy = strategy;
    return s;
}

TEST(ExportFromFile, EveryStrategyWhileTheProgressIsWatched) {
    plugin_test::ScratchDir scratch;
    std::atomic<bool> done{false};
    std::set<std::string> stages;
    std::thread watcher([&] {
        while (!done) {
            stages.insert(GetExportProgress().snapshot().stage);
            std::this_thread::yield();
        }
    });
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE(strategy);
        const fs::path file = scratch / ("house" + std::to_string(strategy) + ".zizodo");
        EXPECT_TRUE(LoadModelAndExport(GetExportProgress(), HousePath(), Settings(strategy, file)));
        if (strategy == 0) EXPECT_FALSE(orvex_plugin::ReadPackage(file.string()).scene.nodes.empty());
        else EXPECT_GE(orvex_plugin::ReadContainer(file.string()).parts.size(), 3u);
    }
    done = true;
    watcher.join();
    const std::set<std::string> known = {"",           "Load skp",           "Started",           "Preparing",
                                         "Build merge mapping", "Build part mapping", "Pre work", "Collect Data",
                                         "Build cache files",   "Build orvexa file",  "Build Additional Json"};
    for (const std::string& stage : stages) EXPECT_TRUE(known.count(stage)) << stage;
    EXPECT_EQ(GetExportProgress().snapshot().stage, "");
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
    EXPECT_FALSE(SUIsValid(CurrentModel()));
}

TEST(ExportFromFile, ExportsStartedTogetherRunOneAtATime) {
    plugin_test::ScratchDir scratch;
    constexpr int kThreads = 4;
    std::atomic<int> overlap{0};
    std::vector<char> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            const fs::path file = scratch / ("together" + std::to_string(i) + ".zizodo");
            results[size_t(i)] = LoadModelAndExport(GetExportProgress(), HousePath(), Settings(1, file));
            if (results[size_t(i)] != fs::exists(file)) ++overlap;
        });
    for (auto& t : threads) t.join();
    int succeeded = 0;
    for (char r : results) succeeded += r;
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(overlap.load(), 0) << "a package exists exactly when its export reported success";
    EXPECT_FALSE(ExportRunning());
    EXPECT_EQ(GetExportProgress().snapshot().stage, "");
}

// A texture file past the limit on every file the host reads for a model (sparse: it costs
// no disk) is not copied into the package: the material goes out with its own colour and
// no texture, and the log says why.
TEST(ExportFromFile, ATextureFilePastTheLimitLeavesTheMaterialItsColour) {
    plugin_test::ScratchDir scratch;
    const fs::path huge = scratch / "huge.png";
    plugin_test::WriteFile(huge, "x");
    fs::resize_file(huge, orvex_host::kMaxModelFileBytes + 1);
    const fs::path model = scratch / "huge.json";
    plugin_test::WriteFile(model, R"({"materials": [{"name": "Huge", "color": [10, 20, 30],)"
                                  R"( "texture": {"file": "huge.png", "width": 4, "height": 4}}],)"
                                  R"( "entities": {"faces": [{"outer": [[0,0,0],[40,0,0],[40,40,0]], "material": "Huge"}]}})");
    const fs::path file = scratch / "huge.zizodo";
    platform::ScopedDebugCapture log;
    ASSERT_TRUE(LoadModelAndExport(GetExportProgress(), model.string(), Settings(0, file)));

    const orvex_plugin::Package package = orvex_plugin::ReadPackage(file.string());
    const orvex_plugin::Material* material = package.scene.findMaterial("Huge");
    ASSERT_NE(material, nullptr);
    const orvex_plugin::MaterialProperty* colour = material->find("diffuse_color");
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->value.s, "#0A141E");
    EXPECT_EQ(material->find("diffuse_map"), nullptr);
    EXPECT_TRUE(material->textures.empty());
    for (const auto& [entry, bytes] : package.files) EXPECT_EQ(entry.rfind("textures/", 0), std::string::npos) << entry;
    EXPECT_NE(log.joined().find("texture file " + huge.string() + " is not read: larger than " +
                                std::to_string(orvex_host::kMaxModelFileBytes) + " bytes"),
              std::string::npos)
        << log.joined();
}

// The 150 x 150 grid is past the merging threshold, so its single package is written from
// merged meshes that view the cells' geometry; the parts are released before the write, so
// the package comes from a copy that owns all of it (the address build checks that).
TEST(ExportFromFile, TheMergedGridAsOneSinglePackageKeepsEveryTriangle) {
    plugin_test::ScratchDir scratch;
    auto grid = orvex_host::MakeInstanceGrid(150, 150);
    const fs::path file = scratch / "grid.zizodo";
    ASSERT_TRUE(ExportToPackage(GetExportProgress(), Settings(0, file), SUModelRef{grid.get()}, true));
    const orvex_plugin::Package package = orvex_plugin::ReadPackage(file.string());
    std::map<std::string, uint64_t> nodeTriangles;
    uint64_t triangles = 0;
    for (const auto& node : package.scene.nodes) {
        if (node.path.rfind("/[tiny]", 0) == 0) continue;
        nodeTriangles[node.path] = node.triangleCount();
        triangles += node.triangleCount();
    }
    for (const auto& d : package.scene.duplicates) triangles += nodeTriangles[d.source];
    EXPECT_EQ(triangles, 2u * 150 * 150);
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

// Definitions of many faces whose materials change from face to face (front and back), each
// placed a few times inside a storey that is placed twice: their meshes are built on several
// threads at once, large ones in pieces, the storey's many placements are collected in
// parallel, and every thread meets the materials in its own order. The package must not
// depend on that: on one thread and on all, every entry is the same, byte for byte.
std::unique_ptr<orvex_host::Model> ManyMaterialsModel() {
    auto model = std::make_unique<orvex_host::Model>();
    std::vector<orvex_host::Material*> materials;
    for (int i = 0; i < 7; ++i) {
        orvex_host::MaterialSpec spec;
        spec.name = "paint " + std::to_string(i);
        spec.color = {uint8_t(30 * i), uint8_t(200 - 20 * i), 90, 255};
        materials.push_back(model->addMaterial(spec));
    }
    orvex_host::Definition* storey = model->addDefinition("storey");
    for (int d = 0; d < 12; ++d) {
        orvex_host::Definition* definition = model->addDefinition("block " + std::to_string(d));
        const int faces = d == 0 ? 1500 : 40 + 30 * d;
        for (int f = 0; f < faces; ++f) {
            orvex_host::FaceSpec face;
            const double x = f % 50, y = f / 50;
            face.outer = {{x, y, 0}, {x + 1, y, 0}, {x, y + 1, double(f % 3)}};
            if ((f + d) % 5 != 4) face.front = materials[size_t((f * 3 + d) % 7)];
            else face.back = materials[size_t((f + d) % 7)];
            model->addFace(definition->entities, face);
        }
        for (int k = 0; k < 3; ++k)
            model->addInstance(storey->entities, definition, orvex_host::Transform::Translation(100.0 * d, 80.0 * k, 0));
    }
    for (int level = 0; level < 2; ++level)
        model->addInstance(model->root, storey, orvex_host::Transform::Translation(0, 0, 300.0 * level));
    return model;
}

TEST(ExportFromFile, OnePackageWhateverTheNumberOfThreads) {
    plugin_test::ScratchDir scratch;
    auto model = ManyMaterialsModel();
    const size_t all = std::max(4u, std::thread::hardware_concurrency());
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        std::vector<std::pair<std::string, std::string>> first;
        for (size_t threads : {size_t(1), all, all}) {
            const fs::path file = scratch / ("blocks" + std::to_string(strategy) + "_" + std::to_string(threads) + ".zizodo");
            {
                mu::ParallelismLimit limit(threads);
                ASSERT_TRUE(ExportToPackage(GetExportProgress(), Settings(strategy, file), SUModelRef{model.get()}, true));
            }
            const auto entries = plugin_test::ReadZip(file);
            ASSERT_FALSE(entries.empty());
            if (first.empty()) first = entries;
            else EXPECT_TRUE(entries == first) << threads << " threads";
        }
    }
}

// A package of many parts is made a few parts at a time, each saved and let go before the
// next ones start: at no moment do more than a few parts hold a plug-in session, however
// many cores the export has. Every part still arrives whole.
TEST(ExportFromFile, ManyPartsAreSavedAFewAtATime) {
    plugin_test::ScratchDir scratch;
    auto model = orvex_host::MakeInstancedScene(4, 24, 400);
    const fs::path file = scratch / "many.zizodo";
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
        while (!done) {
            const size_t live = orvex_plugin::LiveSessionCount();
            if (live > most) most = live;
            std::this_thread::yield();
        }
    });
    const bool exported = ExportToPackage(GetExportProgress(), Settings(1, file), SUModelRef{model.get()}, true);
    done = true;
    watcher.join();
    ASSERT_TRUE(exported);
    EXPECT_LE(most.load(), 2u);
    const orvex_plugin::Container container = orvex_plugin::ReadContainer(file.string());
    ASSERT_EQ(container.parts.size(), 25u);
    uint64_t triangles = 0;
    for (const auto& part : container.parts)
        for (const auto& node : part.package.scene.nodes)
            if (node.path.rfind("/[tiny]", 0) != 0) triangles += node.triangleCount();
    EXPECT_EQ(triangles, 24u * 400);
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

}  // namespace
