// The host's thumbnail of the medium apartment building (about 20 million placed
// triangles) against the export of the same building to one package: the open model's
// export makes both, and the picture must not be what the user waits for. Figure: the
// thumbnail's time over the export's (goal <= 0.1).
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/export_pipeline.h"
#include "orvex_host/building_generator.h"
#include "orvex_host/testing.h"

namespace {

namespace fs = std::filesystem;

fs::path Scratch() { return benchutil::ScratchFolder("orvex_thumbnail_bench"); }

orvex_host::Model& Building() {
    static const std::unique_ptr<orvex_host::Model> model = orvex_host::MakeBuilding(
        benchutil::ShortRun() ? orvex_host::SmallBuilding() : orvex_host::MediumBuilding(), (Scratch() / "model").string());
    return *model;
}

void BM_BuildingExport(benchmark::State& state) {
    SuCacheSettings settings;
    settings.out_file_path = (Scratch() / "building.zizodo").string();
    settings.part_strategy = 0;
    // Made (and loaded) before the timing starts.
    orvex_host::Model& model = Building();
    for (auto _ : state) {
        if (!ExportToPackage(GetExportProgress(), settings, SUModelRef{&model}, true)) {
            state.SkipWithError("the export failed");
            break;
        }
        state.PauseTiming();
        fs::remove(settings.out_file_path);
        state.ResumeTiming();
    }
}

void BM_BuildingThumbnail(benchmark::State& state) {
    const std::string path = (Scratch() / "icon.png").string();
    orvex_host::Model& model = Building();
    for (auto _ : state) {
        if (!orvex_host::SaveModelThumbnail(model, path)) {
            state.SkipWithError("the thumbnail was not written");
            break;
        }
    }
}

const int registered = [] {
    benchutil::SetFullRunOptions(5, false);
    BENCHMARK(BM_BuildingExport)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(BM_BuildingThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchutil::AddRatio("building thumbnail / export of the building (goal <= 0.1)", "BM_BuildingThumbnail/real_time",
                        "BM_BuildingExport/real_time", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
