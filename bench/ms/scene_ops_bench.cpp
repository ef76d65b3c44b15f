// The export road's core: refining meshes, importing a part's scene on 1 to 8 threads and
// cloning it with detach. Figures are ratios to baselines of the same run: a plain loop
// that expands the same mesh per corner (refinement), the single-threaded import (speed-up
// per thread count) and memcpy of the scene's array bytes (clone).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "converter/ms/mesh.h"
#include "converter/ms/scene.h"
#include "converter/mu/parallel_workers.h"

namespace {

// Keep freed blocks in the heap: every iteration takes fresh arrays, and re-faulting pages
// on a shared machine would swing the figures more than the work itself.
const int heap_settings = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return 0;
}();


// A wavy grid of w x h quads cut into triangles, with per-corner normals (flat, so every
// point splits into several vertices) and per-point uv, as the converter fills meshes.
std::shared_ptr<ms::Mesh> grid(int w, int h, float phase) {
    auto m = ms::Mesh::create();
    m->path = "/part/mesh";
    m->position = {0, 0, 0};
    m->rotation = {0, 0, 0, 1};
    m->scale = {1, 1, 1};
    const int n = w + 1;
    m->points.resize(std::size_t(n * (h + 1)));
    m->m_uv[0].resize(m->points.size());
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x < n; ++x) {
            const std::size_t p = std::size_t(y * n + x);
            m->points[p] = {float(x), float(y), 2.0f * std::sin(x * 0.3f + phase) * std::cos(y * 0.2f)};
            m->m_uv[0][p] = {float(x) / float(w), float(y) / float(h)};
        }
    const std::size_t tris = std::size_t(2 * w * h);
    m->counts.resize(tris, 3);
    m->indices.resize(3 * tris);
    m->material_ids.resize(tris);
    m->normals.resize(3 * tris);
    std::int32_t* idx = m->indices.data();
    std::int32_t* ids = m->material_ids.data();
    mu::float3* nrm = m->normals.data();
    const mu::float3* pts = m->points.cdata();
    std::size_t k = 0, f = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int p = y * n + x;
            const int quad[2][3] = {{p, p + 1, p + n + 1}, {p, p + n + 1, p + n}};
            for (const auto& t : quad) {
                const mu::float3 a = pts[t[0]], b = pts[t[1]], c = pts[t[2]];
                const mu::float3 e1{b.x - a.x, b.y - a.y, b.z - a.z}, e2{c.x - a.x, c.y - a.y, c.z - a.z};
                mu::float3 fn{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
                const float len = std::sqrt(fn.x * fn.x + fn.y * fn.y + fn.z * fn.z);
                fn = {fn.x / len, fn.y / len, fn.z / len};
                for (int j = 0; j < 3; ++j) {
                    idx[k] = t[j];
                    nrm[k] = fn;
                    ++k;
                }
                ids[f++] = (y / 16) % 3;
            }
        }
    // The export profile: tangents made, one split (limit -1), four influences.
    m->refine_settings.flags = ms::MeshRefineFlags{.limit_split_vertices = 1, .make_tangents = 1};
    m->refine_settings.split_vertex_limit = -1;
    m->refine_settings.max_bone_influence = 4;
    m->updateDataFlags();
    return m;
}

// About one million triangles: 707 x 707 quads.
const std::shared_ptr<ms::Mesh>& bigMesh() {
    static const auto m = grid(707, 707, 0.0f);
    return m;
}

std::shared_ptr<ms::Mesh> copyOf(const std::shared_ptr<ms::Mesh>& m) { return std::static_pointer_cast<ms::Mesh>(m->clone(true)); }

void BM_MeshRefine(benchmark::State& state) {
    const auto& src = bigMesh();
    for (auto _ : state) {
        state.PauseTiming();
        auto m = copyOf(src);
        state.ResumeTiming();
        m->refine();
        benchmark::DoNotOptimize(m->points.cdata());
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    state.counters["Mtriangles"] = double(src->counts.size()) / 1e6;
}
BENCHMARK(BM_MeshRefine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain loop: positions, normals and uvs written out per corner, no sharing at all.
void BM_PerCornerExpansion(benchmark::State& state) {
    const auto& src = bigMesh();
    const std::size_t I = src->indices.size();
    for (auto _ : state) {
        std::vector<mu::float3> p(I), n(I);
        std::vector<mu::float2> uv(I);
        const std::int32_t* idx = src->indices.cdata();
        for (std::size_t k = 0; k < I; ++k) {
            p[k] = src->points.cdata()[idx[k]];
            n[k] = src->normals.cdata()[k];
            uv[k] = src->m_uv[0].cdata()[idx[k]];
        }
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(n.data());
        benchmark::DoNotOptimize(uv.data());
    }
}
BENCHMARK(BM_PerCornerExpansion)->Unit(benchmark::kMillisecond)->UseRealTime();

// A part's scene: 1 000 meshes of 2 000 triangles (50 x 20 quads), Z-up inches.
const std::shared_ptr<ms::Scene>& partScene() {
    static const auto s = [] {
        auto scene = ms::Scene::create();
        scene->settings = {ms::Handedness::RightZUp, 39.3700787f};
        for (int i = 0; i < 1000; ++i) {
            auto m = grid(50, 20, float(i) * 0.01f);
            m->path = "/part/m" + std::to_string(i);
            scene->entities.push_back(m);
        }
        return scene;
    }();
    return s;
}

std::uint64_t sceneArrayBytes(const ms::Scene& s) {
    std::uint64_t n = 0;
    for (const auto& e : s.entities) {
        const auto& m = static_cast<const ms::Mesh&>(*e);
        n += m.points.sizeInBytes() + m.normals.sizeInBytes() + m.m_uv[0].sizeInBytes() + m.counts.sizeInBytes() +
             m.indices.sizeInBytes() + m.material_ids.sizeInBytes();
    }
    return n;
}

void BM_SceneImport(benchmark::State& state) {
    const int threads = int(state.range(0));
    mu::ParallelismLimit limit{std::size_t(threads)};
    const auto& src = partScene();
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<ms::Scene> s;
        src->clone(s, true);
        state.ResumeTiming();
        s->import({0, -1, 4, 0});
        benchmark::DoNotOptimize(s->entities.data());
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SceneImport)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneCloneDetach(benchmark::State& state) {
    const auto& src = partScene();
    for (auto _ : state) {
        std::shared_ptr<ms::Scene> s;
        src->clone(s, true);
        benchmark::DoNotOptimize(s.get());
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sceneArrayBytes(*src)));
}
BENCHMARK(BM_SceneCloneDetach)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpySceneBytes(benchmark::State& state) {
    benchutil::MemcpyBaseline(state, std::size_t(sceneArrayBytes(*partScene())));
}
BENCHMARK(BM_MemcpySceneBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

const int ratios = [] {
    // Figures read across runs on a shared machine: repeated, interleaved, medians.
    benchutil::SetFullRunOptions(5, false);
    using benchutil::AddRatio;
    using benchutil::RatioKind;
    AddRatio("Mesh::refine (1M triangles) / per-corner expansion loop", "BM_MeshRefine/real_time",
             "BM_PerCornerExpansion/real_time", RatioKind::Time);
    for (int t : {2, 4, 8})
        AddRatio("Scene::import speed-up, " + std::to_string(t) + " threads vs 1 (goal " + std::to_string(0.6 * t).substr(0, 3) + ")",
                 "BM_SceneImport/1/real_time", "BM_SceneImport/" + std::to_string(t) + "/real_time", RatioKind::Time);
    AddRatio("Scene::clone(detach) bytes/s / memcpy bytes/s", "BM_SceneCloneDetach/real_time", "BM_MemcpySceneBytes/real_time",
             RatioKind::Throughput);
    return 0;
}();

}  // namespace
