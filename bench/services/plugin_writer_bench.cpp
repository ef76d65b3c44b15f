// Writing a 1M-triangle single-mesh scene into a plug-in session: triangles handed over
// per second against a memcpy of the same float data, and the peak extra memory of the
// write against the scene's geometry bytes (keepEntities false: the single-part package).
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "converter/ms/mesh.h"
#include "converter/ms/scene.h"
#include "converter/services/plugin_scene_writer.h"

namespace {

std::size_t Triangles() { return benchutil::ShortRun() ? 100000 : 1000000; }

// Every triangle with corners of its own, as a flat-shaded host model exports them, in
// four material submeshes; already refined and in the renderer's convention, so the
// import leaves the arrays alone.
std::shared_ptr<ms::Scene> BuildScene() {
    const std::size_t triangles = Triangles(), vertices = 3 * triangles;
    auto mesh = ms::Mesh::create();
    mesh->path = "/big";
    mesh->position = {0, 0, 0};
    mesh->rotation = {0, 0, 0, 1};
    mesh->scale = {1, 1, 1};
    mesh->points.resizeDiscard(vertices);
    mesh->normals.resizeDiscard(vertices);
    mesh->m_uv[0].resizeDiscard(vertices);
    mesh->indices.resizeDiscard(vertices);
    for (std::size_t v = 0; v < vertices; ++v) {
        const float t = float(v / 3), c = float(v % 3);
        mesh->points.data()[v] = {t * 0.001f, c, t * 0.002f - c};
        mesh->normals.data()[v] = {0, 1, 0};
        mesh->m_uv[0].data()[v] = {c * 0.5f, t * 1e-6f};
        mesh->indices.data()[v] = std::int32_t(v);
    }
    const std::int32_t quarter = std::int32_t(triangles / 4) * 3;
    ms::SubmeshData sub[4];
    for (int i = 0; i < 4; ++i)
        sub[i] = {i == 3 ? std::int32_t(vertices) - 3 * quarter : quarter, i * quarter, ms::SubmeshData::kTriangles, i};
    mesh->submeshes.assign(sub, 4);
    mesh->refine_settings.flags.refined = true;
    mesh->updateBounds();
    mesh->updateDataFlags();
    auto scene = ms::Scene::create();
    scene->settings = {ms::Handedness::LeftYUp, 1.0f};
    scene->entities.push_back(mesh);
    return scene;
}

std::size_t FloatBytes() { return 3 * Triangles() * (3 + 3 + 2) * sizeof(float); }
std::size_t GeometryBytes() { return FloatBytes() + 3 * Triangles() * sizeof(std::int32_t) + 4 * sizeof(ms::SubmeshData); }

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, FloatBytes()); }

void BM_WriteScene(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = BuildScene();
        OrvexSession s = 0;
        state.ResumeTiming();
        WriteSceneToPluginSession(s, scene, false);
        state.PauseTiming();
        DestroySession(s);
        scene.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(FloatBytes()));
    state.counters["triangles_per_s"] =
        benchmark::Counter(double(Triangles()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

std::size_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n + 1));
    return 0;
}

// The resident-set high-water mark, reset just before the write, minus the resident set
// at that moment: what the write added at its peak (the session's copy included).
void PeakExtraMemory(benchmark::State& state, bool keepEntities) {
    // Large blocks come from and go back to the system at once, so the resident set
    // follows what is allocated and every release records the high-water mark. These run
    // first, before any heap memory is left free but resident, which a write could reuse
    // unseen.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    double ratio = 0;
    for (auto _ : state) {
        auto scene = BuildScene();
        OrvexSession s = 0;
        malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const std::size_t before = StatusKb("VmRSS:");
        WriteSceneToPluginSession(s, scene, keepEntities);
        const std::size_t peak = StatusKb("VmHWM:");
        ratio = double(peak - before) * 1024.0 / double(GeometryBytes());
        DestroySession(s);
    }
    // The timed benchmarks run with the threshold glibc's own adjustment climbs to.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    state.counters["peak_extra_over_geometry"] = ratio;
    std::printf("peak extra memory / geometry bytes, keepEntities %s: %.3f (goal <= 1.2 with false)\n",
                keepEntities ? "true" : "false", ratio);
}

void BM_PeakExtraMemory_Cleared(benchmark::State& state) { PeakExtraMemory(state, false); }
void BM_PeakExtraMemory_Kept(benchmark::State& state) { PeakExtraMemory(state, true); }

BENCHMARK(BM_PeakExtraMemory_Cleared)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakExtraMemory_Kept)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteScene)->Unit(benchmark::kMillisecond);

const int registered = [] {
    benchutil::AddRatio("1M-triangle scene: write into a session / memcpy of its floats (throughput)", "BM_WriteScene",
                        "BM_Memcpy", benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
