// The whole package export of two large models: the ~1M-triangle terrain (one definition,
// one instance) and the 150 x 150 grid (22500 instances of one face), each to a single
// package, on one thread and on every core. Figures: time per triangle and per instance,
// the speed-up from one thread to all cores, and the export's time against writing the
// terrain's triangle bytes (positions, normals and texture coordinates of every corner)
// to a file with one write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel_workers.h"
#include "converter/services/export_pipeline.h"
#include "orvex_host/building_generator.h"
#include "orvex_host/testing.h"

namespace {

namespace fs = std::filesystem;

int TerrainSide() { return benchutil::ShortRun() ? 224 : 708; }
int GridSide() { return benchutil::ShortRun() ? 50 : 150; }
double TerrainTriangles() { return 2.0 * TerrainSide() * TerrainSide(); }
double GridInstances() { return double(GridSide()) * GridSide(); }

fs::path Scratch() { return benchutil::ScratchFolder("orvex_export_bench"); }

struct Models {
    std::unique_ptr<orvex_host::Model> terrain = orvex_host::MakeTessellatedMesh(TerrainSide());
    std::unique_ptr<orvex_host::Model> grid = orvex_host::MakeInstanceGrid(GridSide(), GridSide());
};
Models& TheModels() {
    static Models models;
    return models;
}

// The medium apartment building (about 20 million placed triangles), for its thumbnail.
orvex_host::Model& Building() {
    static const std::unique_ptr<orvex_host::Model> model = orvex_host::MakeBuilding(
        benchutil::ShortRun() ? orvex_host::SmallBuilding() : orvex_host::MediumBuilding(), (Scratch() / "building").string());
    return *model;
}

// One export of the model to a single package, as the export from a model file runs it
// (no host main thread here to ask for a thumbnail or a selection).
void Export(benchmark::State& state, orvex_host::Model& model) {
    mu::ParallelismLimit limit(std::size_t(state.range(0)));
    SuCacheSettings settings;
    settings.out_file_path = (Scratch() / "bench.zizodo").string();
    settings.part_strategy = 0;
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

void BM_ExportTerrain(benchmark::State& state) {
    Export(state, *TheModels().terrain);
    state.counters["s_per_triangle"] = benchmark::Counter(TerrainTriangles() * double(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExportGrid(benchmark::State& state) {
    Export(state, *TheModels().grid);
    state.counters["s_per_instance"] = benchmark::Counter(GridInstances() * double(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: the terrain's triangle bytes (every corner's position, normal and texture
// coordinates as floats) written to a new file with one write.
void BM_WriteTriangleBytes(benchmark::State& state) {
    const std::size_t bytes = std::size_t(TerrainTriangles()) * 3 * (3 + 3 + 2) * sizeof(float);
    std::vector<char> data(bytes, 1);
    const fs::path file = Scratch() / "baseline.bin";
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, data.data(), bytes) != ssize_t(bytes)) state.SkipWithError("the write failed");
        if (fd >= 0) ::close(fd);
        state.PauseTiming();
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// The open model's export makes the host's thumbnail too, and the picture must not be what
// the user waits for: its time against the export of the same building (goal <= 0.1).
void BM_ExportBuilding(benchmark::State& state) { Export(state, Building()); }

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
    const int cores = benchutil::Cores();
    // The single-thread run lands on whichever core is free: on a shared machine one
    // core may run the same export half again as slow as another for a while. Repeated
    // and interleaved with the all-cores run, a slow spell weighs on both sides alike.
    benchutil::SetFullRunOptions(5, false);
    BENCHMARK(BM_WriteTriangleBytes)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_ExportTerrain)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(BM_ExportGrid)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(BM_ExportBuilding)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();
    BENCHMARK(BM_BuildingThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
    const std::string all = std::to_string(cores);
    benchutil::AddRatio("terrain export, 1 thread / " + all + " threads (speed-up; goal >= 0.5 x " + all + ")",
                        "BM_ExportTerrain/1/real_time", "BM_ExportTerrain/" + all + "/real_time",
                        benchutil::RatioKind::Time);
    benchutil::AddRatio("grid export, 1 thread / " + all + " threads (speed-up; goal >= 0.5 x " + all + ")",
                        "BM_ExportGrid/1/real_time", "BM_ExportGrid/" + all + "/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("terrain export on " + all + " threads / one write of its triangle bytes",
                        "BM_ExportTerrain/" + all + "/real_time", "BM_WriteTriangleBytes", benchutil::RatioKind::Time);
    benchutil::AddRatio("building thumbnail / export of the building (goal <= 0.1)", "BM_BuildingThumbnail/real_time",
                        "BM_ExportBuilding/" + all + "/real_time", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
