// Normal generation and mesh refinement on a wavy grid of about one million triangles
// (3M corners). Each figure is a ratio to a plain loop over the same mesh in the same run:
// flat normals written to every corner (for the normal generators), and a per-corner
// expansion of positions, normals and uvs without any vertex sharing (for the refiner).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "converter/mu/mesh_refiner.h"
#include "converter/mu/polygon_normals.h"

namespace {

// Keep freed blocks in the heap instead of handing them back to the system: every
// refinement takes some 100 MB of fresh arrays, and on a shared virtual machine the cost of
// faulting those pages in again swings by several times from run to run, which would drown
// the cost of the passes themselves.
const int heap_settings = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return 0;
}();

using mu::float2;
using mu::float3;

struct Grid {
    std::vector<float3> points;
    std::vector<std::int32_t> counts, indices, material_ids;
    std::vector<float3> smooth_normals, flat_normals;  // per corner
    std::vector<float2> uv;                            // per corner, continuous over points
    std::size_t triangles() const { return counts.size(); }
};

const Grid& grid() {
    static const Grid g = [] {
        Grid g;
        const int n = 708;  // 2 * 707 * 707 = 999 698 triangles
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                g.points.push_back({float(x), float(y), 2.0f * std::sin(x * 0.3f) * std::cos(y * 0.2f)});
        for (int y = 0; y + 1 < n; ++y)
            for (int x = 0; x + 1 < n; ++x) {
                int p = y * n + x;
                g.indices.insert(g.indices.end(), {p, p + 1, p + n + 1, p, p + n + 1, p + n});
                g.counts.insert(g.counts.end(), {3, 3});
                std::int32_t id = (y / 64) % 4;
                g.material_ids.insert(g.material_ids.end(), {id, id});
            }
        mu::AlignedArray<float3> per_point;
        mu::ComputePolygonVertexNormals(per_point, g.points, g.counts, g.indices, false);
        mu::AlignedArray<float3> per_corner;
        mu::ComputeCornerNormalsWithSmoothingAngle(per_corner, g.points, g.counts, g.indices, 0.0f, false);
        for (std::size_t k = 0; k < g.indices.size(); ++k) {
            std::int32_t p = g.indices[k];
            g.smooth_normals.push_back(per_point[p]);
            g.flat_normals.push_back(per_corner[k]);
            g.uv.push_back({g.points[p].x / n, g.points[p].y / n});
        }
        return g;
    }();
    return g;
}

void perMillionTriangles(benchmark::State& state) {
    // Seconds per million triangles.
    state.counters["s_per_Mtri"] = benchmark::Counter(double(grid().triangles()) / 1e6,
                                                       benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FlatNormalsLoop(benchmark::State& state) {
    const Grid& g = grid();
    std::vector<float3> out(g.indices.size());
    for (auto _ : state) {
        for (std::size_t t = 0; t < g.triangles(); ++t) {
            const float3 &a = g.points[g.indices[3 * t]], &b = g.points[g.indices[3 * t + 1]], &c = g.points[g.indices[3 * t + 2]];
            float3 e1{b.x - a.x, b.y - a.y, b.z - a.z}, e2{c.x - a.x, c.y - a.y, c.z - a.z};
            float3 nrm{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
            float r = 1.0f / std::sqrt(nrm.x * nrm.x + nrm.y * nrm.y + nrm.z * nrm.z);
            nrm = {nrm.x * r, nrm.y * r, nrm.z * r};
            out[3 * t] = out[3 * t + 1] = out[3 * t + 2] = nrm;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    perMillionTriangles(state);
}

void BM_PolygonVertexNormals(benchmark::State& state) {
    const Grid& g = grid();
    mu::AlignedArray<float3> out;
    for (auto _ : state) {
        mu::ComputePolygonVertexNormals(out, g.points, g.counts, g.indices, false);
        benchmark::DoNotOptimize(out.data());
    }
    perMillionTriangles(state);
}

void BM_CornerNormalsWithSmoothingAngle(benchmark::State& state) {
    const Grid& g = grid();
    mu::AlignedArray<float3> out;
    mu::ComputeCornerNormalsWithSmoothingAngle(out, g.points, g.counts, g.indices, 30.0f, false);  // untimed warm-up
    for (auto _ : state) {
        mu::ComputeCornerNormalsWithSmoothingAngle(out, g.points, g.counts, g.indices, 30.0f, false);
        benchmark::DoNotOptimize(out.data());
    }
    perMillionTriangles(state);
}

void BM_ExpandCornersLoop(benchmark::State& state) {
    const Grid& g = grid();
    const std::size_t n = g.indices.size();
    mu::AlignedArray<float3> pos(n), nrm(n);
    mu::AlignedArray<float2> uv(n);
    mu::AlignedArray<std::int32_t> idx(n);
    // Fault the pages in once, so the loop measures the copy alone.
    pos.zeroClear();
    nrm.zeroClear();
    uv.zeroClear();
    idx.zeroClear();
    for (auto _ : state) {
        for (std::size_t k = 0; k < n; ++k) {
            pos[k] = g.points[g.indices[k]];
            nrm[k] = g.smooth_normals[k];
            uv[k] = g.uv[k];
            idx[k] = std::int32_t(k);
        }
        benchmark::DoNotOptimize(pos.data());
        benchmark::DoNotOptimize(idx.data());
        benchmark::ClobberMemory();
    }
    perMillionTriangles(state);
}

// One refinement of the grid; returns (vertices, splits).
std::pair<std::size_t, std::size_t> refineOnce(const std::vector<float3>& normals, std::int32_t limit) {
    const Grid& g = grid();
    mu::AlignedArray<float3> normal_values;
    mu::AlignedArray<float2> uv_values;
    mu::AlignedArray<std::int32_t> normal_corners, uv_corners;
    mu::MeshRefiner r;
    r.vertex_limit = limit;
    r.counts = g.counts;
    r.indices = g.indices;
    r.points = g.points;
    r.refreshConnection();
    r.addExpandedAttribute(normals.data(), normals.size(), normal_values, normal_corners);
    r.addExpandedAttribute(g.uv.data(), g.uv.size(), uv_values, uv_corners);
    r.buildSplits();
    r.triangulate(false);
    r.buildSubmeshes(g.material_ids, false);
    benchmark::DoNotOptimize(r.submesh_indices.data());
    return {r.vertex_positions.size(), r.splits.size()};
}

void refine(benchmark::State& state, const std::vector<float3>& normals, std::int32_t limit) {
    // One untimed run first: the heap's treatment of large blocks settles after the first
    // few frees, and the first run would otherwise pay for it alone.
    auto [vertices, splits] = refineOnce(normals, limit);
    for (auto _ : state) std::tie(vertices, splits) = refineOnce(normals, limit);
    state.counters["vertices"] = double(vertices);
    state.counters["splits"] = double(splits);
    perMillionTriangles(state);
}

void BM_RefineSmooth(benchmark::State& state) { refine(state, grid().smooth_normals, 0); }
void BM_RefineFlat(benchmark::State& state) { refine(state, grid().flat_normals, 0); }
void BM_RefineLimit65535(benchmark::State& state) { refine(state, grid().smooth_normals, 65535); }
void BM_RefineLimit1000(benchmark::State& state) { refine(state, grid().smooth_normals, 1000); }

// The runs of a few tens of milliseconds get a floor of their own even under --short: a
// single iteration on a shared machine is too noisy for the limit-1000 ratio to mean much.
constexpr double kMinSeconds = 0.4;

BENCHMARK(BM_FlatNormalsLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolygonVertexNormals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CornerNormalsWithSmoothingAngle)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_ExpandCornersLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineSmooth)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_RefineFlat)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_RefineLimit65535)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_RefineLimit1000)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);

const int registered = [] {
    using benchutil::AddRatio;
    using benchutil::RatioKind;
    AddRatio("ComputePolygonVertexNormals / flat-normal loop (time)", "BM_PolygonVertexNormals", "BM_FlatNormalsLoop", RatioKind::Time);
    AddRatio("ComputeCornerNormalsWithSmoothingAngle 30 deg / flat-normal loop (time)", "BM_CornerNormalsWithSmoothingAngle/min_time:0.400",
             "BM_FlatNormalsLoop", RatioKind::Time);
    AddRatio("refine smooth, 3M corners / corner expansion loop (time)", "BM_RefineSmooth/min_time:0.400", "BM_ExpandCornersLoop", RatioKind::Time);
    AddRatio("refine flat / corner expansion loop (time)", "BM_RefineFlat/min_time:0.400", "BM_ExpandCornersLoop", RatioKind::Time);
    AddRatio("refine limit 65535 / corner expansion loop (time)", "BM_RefineLimit65535/min_time:0.400", "BM_ExpandCornersLoop", RatioKind::Time);
    AddRatio("refine limit 1000 / corner expansion loop (time)", "BM_RefineLimit1000/min_time:0.400", "BM_ExpandCornersLoop", RatioKind::Time);
    AddRatio("refine limit 65535 / unlimited (time)", "BM_RefineLimit65535/min_time:0.400", "BM_RefineSmooth/min_time:0.400", RatioKind::Time);
    AddRatio("refine limit 1000 / unlimited (time; must stay below 2)", "BM_RefineLimit1000/min_time:0.400", "BM_RefineSmooth/min_time:0.400", RatioKind::Time);
    return 0;
}();

}  // namespace
