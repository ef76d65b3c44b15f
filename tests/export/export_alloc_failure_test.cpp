// Memory running out in the middle of an export, on a worker of one of its parallel stages:
// the export returns false, says so in one log line, leaves nothing at the output path and
// removes its work folder, whichever stage and part strategy it hit. Before, a failure in
// one task of the part mapping left a sibling definition's parallel face walk with chunks
// never built, and joining them crashed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "converter/mu/fault_injection.h"
#include "converter/services/export_pipeline.h"
#include "orvex_host/assembly_generators.h"
#include "orvex_host/testing.h"
#include "orvex_plugin/testing.h"
#include "platform/debug_output.h"
#include "tests/export/scratch_tmpdir.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

namespace fs = std::filesystem;
using mu::FaultSite;

// Enough instance paths (20 204) for the export to merge the boxes into their bins, a few
// parts under every strategy (three slabs and two shelves at the root; ten bins and a lid
// in each shelf), and slabs of 700 faces each, whose faces are walked in chunks on the
// workers while other definitions' walks run beside them.
std::unique_ptr<orvex_host::Model> Building() {
    orvex_host::AssemblySpec spec;
    spec.posts = 2;
    spec.shelves = 2;
    spec.bins_per_shelf = 10;
    spec.lids_per_shelf = 1;
    spec.boxes_per_bin = 1000;
    spec.lids_per_bin = 9;
    auto model = orvex_host::MakeNestedAssembly(spec);
    orvex_host::MaterialSpec concrete;
    concrete.name = "Concrete";
    orvex_host::Material* material = model->addMaterial(concrete);
    for (int d = 0; d < 2; ++d) {
        orvex_host::Definition* slab = model->addDefinition("Slab" + std::to_string(d));
        for (int k = 0; k < 700; ++k) {
            orvex_host::FaceSpec f;
            const double x = k % 35, y = k / 35, z = d;
            f.outer = {{x, y, z}, {x + 1, y, z}, {x + 1, y + 1, z}, {x, y + 1, z}};
            f.front = material;
            model->addFace(slab->entities, f);
        }
        for (int i = 0; i <= d; ++i)
            model->addInstance(model->root, slab, orvex_host::Transform::Translation(3000 + 100 * i, 100 * d, 0));
    }
    return model;
}

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

size_t LinesWith(const std::vector<std::string>& texts, const std::string& needle) {
    size_t n = 0;
    for (const std::string& text : texts) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
            start = end + 1;
        }
    }
    return n;
}

class ExportAllocationFailure : public ::testing::Test, public exporttest::ScratchTmpdir {
public:
    void SetUp() override {
        model = Building();
    }
    void TearDown() override {
        mu::ClearInjectedAllocationFailures();
    }

    bool Export(int strategy, const fs::path& file) {
        SuCacheSettings s;
        s.out_file_path = file.string();
        s.part_strategy = strategy;
        s.with_additional_json = true;
        return ExportToPackage(GetExportProgress(), s, SUModelRef{model.get()}, true);
    }

    std::unique_ptr<orvex_host::Model> model;
};

struct Injection {
    const char* name;
    FaultSite site;
    uint64_t nth;
    bool multiPartOnly;
    // A second failure in the same export (none when Count), at its `thenNth` pass.
    FaultSite then = FaultSite::Count;
    uint64_t thenNth = 0;
    // The export makes the failure good and writes its package all the same.
    bool succeeds = false;
};

TEST_F(ExportAllocationFailure, AFailureOnAWorkerFailsTheExportAndLeavesNothing) {
    const Injection injections[] = {
        {"first face walked", FaultSite::FaceWalk, 1, false},
        {"a face amid the slabs' chunks", FaultSite::FaceWalk, 500, false},
        {"a later face", FaultSite::FaceWalk, 1300, false},
        {"first placement mapped", FaultSite::PartMapping, 1, false},
        {"a placement amid the boxes", FaultSite::PartMapping, 9000, false},
        {"a definition collected", FaultSite::CollectData, 3, false},
        {"a merged node joined", FaultSite::MergedMesh, 1, false},
        {"first scene built", FaultSite::SceneBuild, 1, false},
        {"a later scene built", FaultSite::SceneBuild, 3, true},
        {"a part saved", FaultSite::PartSave, 2, true},
        // The entity manager's path records, whose pool once crashed on the allocation after
        // a failed one.
        {"first path records' chunk", FaultSite::PathRecordPool, 1, false},
        {"a later path records' chunk", FaultSite::PathRecordPool, 150, false},
        // A part's cache that has no memory to free its records on the workers frees them on
        // its own thread: a destructor does it (for the single package, on the thread that
        // lets the parts go while the package is written), and must not fail.
        {"a part shut down", FaultSite::PartShutdown, 1, false, FaultSite::Count, 0, true},
        {"a scene built, then a part shut down on the way out", FaultSite::SceneBuild, 1, false,
         FaultSite::PartShutdown, 1},
        {"a part saved, then a later part shut down", FaultSite::PartSave, 2, true, FaultSite::PartShutdown, 2},
    };
    for (const int strategy : {0, 1, 2}) {
        // The export itself works on this model, and each part strategy makes the parts
        // the cases expect.
        const fs::path good = out / ("good" + std::to_string(strategy) + ".zizodo");
        ASSERT_TRUE(Export(strategy, good)) << strategy;
        fs::remove(good);
        fs::remove(out / ("good" + std::to_string(strategy) + ".json"));

        for (const Injection& c : injections) {
            if (c.multiPartOnly && strategy == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", strategy " + std::to_string(strategy));
            const fs::path file = out / "building.zizodo";
            mu::ClearInjectedAllocationFailures();
            mu::InjectAllocationFailure(c.site, c.nth);
            if (c.then != FaultSite::Count) mu::InjectAllocationFailure(c.then, c.thenNth);
            platform::ScopedDebugCapture log;
            EXPECT_EQ(Export(strategy, file), c.succeeds);
            // The failures came from the places named, not from somewhere else.
            EXPECT_EQ(mu::InjectedAllocationFailuresThrown(), c.then != FaultSite::Count ? 2u : 1u);
            mu::ClearInjectedAllocationFailures();
            const std::vector<std::string> lines = log.texts();
            EXPECT_EQ(LinesWith(lines, "bad_alloc"), c.succeeds ? 0u : 1u) << log.joined();
            EXPECT_EQ(LinesWith(lines, "Export: failed: std::bad_alloc"), c.succeeds ? 0u : 1u) << log.joined();
            if (c.succeeds) {
                EXPECT_EQ(Listing(out), (std::vector<std::string>{"building.json", "building.zizodo"}));
                fs::remove(file);
                fs::remove(out / "building.json");
            }
            EXPECT_EQ(Listing(out), std::vector<std::string>{});
            EXPECT_EQ(Listing(tmp / "OrvexSyncExport"), std::vector<std::string>{});
            EXPECT_EQ(GetExportProgress().snapshot().stage, "");
            EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
            EXPECT_FALSE(ExportRunning());
        }
    }
}

}  // namespace
