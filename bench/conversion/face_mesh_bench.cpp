// The face conversion of a tessellated terrain (one definition of n x n square faces,
// 2 n^2 triangles) into one mesh, at about 10 thousand and about 1 million triangles. The
// per-triangle cost at 1M over the cost at 10k shows whether the conversion stays linear
// (1.0 is perfectly linear); the conversion is also set against a memcpy of the vertex data
// it produces.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench/bench_util.h"
#include "converter/conversion/face_mesh.h"
#include "converter/conversion/model_queries.h"
#include "orvex_host/testing.h"

namespace {

// 71 x 71 squares: 10 082 triangles; 708 x 708: 1 002 528 (224 x 224, 100 352, in the
// demo's short run).
constexpr int kSmall = 71;
int largeSide() { return benchutil::ShortRun() ? 224 : 708; }

struct Terrain {
    std::unique_ptr<orvex_host::Model> model;
    SUEntitiesRef entities = SU_INVALID;
    size_t output_bytes = 0;  // bytes of every array of the converted mesh
};

Terrain& TerrainOf(int side) {
    static std::map<int, Terrain> terrains;
    Terrain& t = terrains[side];
    if (!t.model) {
        t.model = orvex_host::MakeTessellatedMesh(side);
        t.entities = SUEntitiesRef{t.model->components.front()->entities};
    }
    SetCurrentModel(SUModelRef{t.model.get()});
    return t;
}

size_t OutputBytes(const ms::Mesh& m) {
    return m.points.size() * sizeof(mu::float3) + m.normals.size() * sizeof(mu::float3) +
           (m.m_uv[0].size() + m.m_uv[1].size()) * sizeof(mu::float2) +
           (m.counts.size() + m.indices.size() + m.material_ids.size()) * sizeof(int32_t);
}

void Convert(benchmark::State& state, int side) {
    Terrain& t = TerrainOf(side);
    const MaterialIdFunction ids = [](SUMaterialRef, const TextureWriterlInfo&) { return int32_t(1); };
    size_t triangles = 0, bytes = 0;
    for (auto _ : state) {
        auto mesh = BuildMeshFromFaces(t.entities, ids);
        triangles = mesh->material_ids.size();
        bytes = OutputBytes(*mesh);
        benchmark::DoNotOptimize(mesh->points.cdata());
    }
    t.output_bytes = bytes;
    // Bytes per second of output, so the ratios compare the cost per triangle (the bytes
    // per triangle are the same at every size).
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(triangles));
    state.counters["triangles"] = double(triangles);
}

void BM_FaceConversionSmall(benchmark::State& state) { Convert(state, kSmall); }
void BM_FaceConversionLarge(benchmark::State& state) { Convert(state, largeSide()); }

void BM_MemcpyOfTheOutput(benchmark::State& state) {
    Terrain& t = TerrainOf(largeSide());
    if (t.output_bytes == 0) {
        auto mesh = BuildMeshFromFaces(t.entities, {});
        t.output_bytes = OutputBytes(*mesh);
    }
    benchutil::MemcpyBaseline(state, t.output_bytes);
}

BENCHMARK(BM_FaceConversionSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FaceConversionLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOfTheOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

const int registered = [] {
    // Throughput at 10k over throughput at 1M is the cost per triangle at 1M over that at 10k.
    benchutil::AddRatio("face conversion: cost per triangle at 1M (100k short) / at 10k", "BM_FaceConversionSmall/real_time",
                        "BM_FaceConversionLarge/real_time", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("face conversion at 1M (100k short) / memcpy of its output", "BM_FaceConversionLarge/real_time",
                        "BM_MemcpyOfTheOutput/real_time", benchutil::RatioKind::Throughput);
    return 0;
}();

}  // namespace
