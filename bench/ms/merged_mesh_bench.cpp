// Building the merged meshes of a 150 x 150 instance grid (22 500 cells under the merge key
// "/0", published as three parts), in bytes of merged geometry written per second, against
// memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "converter/ms/my_entity_manager.h"
#include "converter/mu/parallel_workers.h"

namespace {

// A cell laid out as the face walk lays out a square face: four points with normals and two
// texture channels, two triangles with their material ids.
std::shared_ptr<ms::Mesh> Cell() {
    auto m = ms::Mesh::create();
    m->setIdentity();
    // The transforms in Grid refer to the mesh by exactly this path.
    m->path = "/[Mesh]1";
    const mu::float3 p[4] = {{0, 0, 0}, {20, 0, 0}, {20, 20, 0}, {0, 20, 0}};
    const mu::float3 n[4] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    const mu::float2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Both triangles use corners 0 and 2, the diagonal of the square. There is one material id for
    // each triangle, not for each point.
    const std::int32_t counts[2] = {3, 3}, indices[6] = {0, 1, 2, 0, 2, 3}, ids[2] = {1, 1};
    m->points.assign(p, 4);
    m->normals.assign(n, 4);
    m->m_uv[0].assign(uv, 4);
    m->m_uv[1].assign(uv, 4);
    m->counts.assign(counts, 2);
    m->indices.assign(indices, 6);
    m->material_ids.assign(ids, 2);
    // Clears the three lowest bits and keeps the rest, so 15 would become 8.
    m->visibility &= ~7u;
    return m;
}

struct Grid {
    ms::MyEntityManager mgr;
    std::size_t bytes = 0;
    Grid() {
        const int side = benchutil::ShortRun() ? 60 : 150;
        // Maps the key to itself and each cell's path to the key. Cell numbers start at 2, so the
        // 22 500 cells run from /0/2 to /0/22501.
        MergeMapping mapping{{"/0", "/0"}};
        for (int i = 0; i < side * side; ++i) mapping["/0/" + std::to_string(i + 2)] = "/0";
        mgr.SetPresetMapping(std::move(mapping));
        mgr.RebuildMergeMapping();
        mgr.addEntity(Cell(), false, true);
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c) {
                auto t = ms::Transform::create();
                t->setIdentity();
                // Must give the same paths as the mapping above: row 1, column 0 of the full grid
                // is 150 + 2, or /0/152, which the mapping made at i = 150.
                t->path = "/0/" + std::to_string(r * side + c + 2);
                t->reference = "/[Mesh]1";
                // The cells are 20 wide and set 40 apart, which leaves gaps of 20 between
                // neighbours. Local and global matrices get the same offset because the transforms
                // have no parent offset to add.
                t->local_matrix[12] = t->global_matrix[12] = float(c) * 40;
                t->local_matrix[13] = t->global_matrix[13] = float(r) * 40;
                t->setLocalMatrix(t->local_matrix);
                mgr.addEntity(t, false, true);
            }
        // The merge has to come before the byte count, and the count before the flags are cleared,
        // because the sizes are read from the geometries still listed as dirty.
        mgr.updateMerges();
        for (const auto& g : mgr.GetDirtyMergedGeometries()) {
            const auto& m = static_cast<const ms::Mesh&>(*g);
            bytes += m.points.sizeInBytes() + m.normals.sizeInBytes() + m.m_uv[0].sizeInBytes() + m.m_uv[1].sizeInBytes() +
                     m.counts.sizeInBytes() + m.indices.sizeInBytes() + m.material_ids.sizeInBytes();
        }
        mgr.clearDirtyFlags();
    }
};

Grid& TheGrid() {
    static Grid grid;
    return grid;
}

void BM_BuildMergedMeshes(benchmark::State& state) {
    Grid& g = TheGrid();
    // Kept in a named local so that it lives until the benchmark returns; a temporary would be
    // gone before the loop started.
    mu::ParallelismLimit limit(std::size_t(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing comes first, then the marking; the other way round the clear would wipe out the
        // mark. Both happen while the timer is paused, so only the rebuild is measured.
        g.mgr.clearDirtyFlags();
        g.mgr.RemoveMergedMember("/0", "/none");  // dirty again, members unchanged
        state.ResumeTiming();
        // The result goes out of scope at the end of the body with the timer running, so its
        // destruction is part of the measured time.
        auto result = g.mgr.RebuildMergeNodes();
        benchmark::DoNotOptimize(result.published.data());
    }
    // The bytes were counted once in Grid, so this holds only while each rebuild writes the same
    // amount of geometry.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(g.bytes));
    // Nothing clears the flags after the last rebuild, so its parts can still be counted here.
    state.counters["parts"] = double(g.mgr.GetDirtyMergedGeometries().size());
}

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, TheGrid().bytes); }

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
// Defined above its uses because initialization within a file goes from top to bottom; both Arg
// and the ratio names below need the value.
const int cores = benchutil::Cores();
BENCHMARK(BM_BuildMergedMeshes)->Arg(1)->Arg(cores)->Unit(benchmark::kMillisecond)->UseRealTime();

const int registered = [] {
    // The thread count is part of the row's name: 8 cores give BM_BuildMergedMeshes/8/real_time.
    benchutil::AddRatio("150 x 150 grid: merged geometry written per second on " + std::to_string(cores) +
                            " threads / memcpy of the same bytes (goal >= 0.25)",
                        "BM_BuildMergedMeshes/" + std::to_string(cores) + "/real_time", "BM_Memcpy/real_time",
                        benchutil::RatioKind::Throughput);
    benchutil::AddRatio("150 x 150 grid: the same on 1 thread / memcpy", "BM_BuildMergedMeshes/1/real_time", "BM_Memcpy/real_time",
                        benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
