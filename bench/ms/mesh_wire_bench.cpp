// A 1M-point, 2M-triangle mesh with normals and uvs: written into a memory stream (against
// memcpy of the same bytes), sized through a counter stream and read back zero-copy (both
// against the write). Reading views the arrays in place, so it should cost a small
// fraction of writing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_util.h"
#include "converter/ms/mesh.h"
#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"

namespace {

constexpr int kSide = 1000;  // kSide^2 points, 2 (kSide - 1)^2 triangles

const ms::Mesh& bigMesh() {
    static const std::shared_ptr<ms::Mesh> mesh = [] {
        auto m = ms::Mesh::create();
        m->path = "/bench/grid";
        const std::size_t P = std::size_t(kSide) * kSide;
        const std::size_t F = 2 * std::size_t(kSide - 1) * (kSide - 1);
        m->points.resizeDiscard(P);
        m->normals.resizeDiscard(P);
        m->m_uv[0].resizeDiscard(P);
        mu::float3* p = m->points.data();
        mu::float3* n = m->normals.data();
        mu::float2* uv = m->m_uv[0].data();
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const std::size_t i = std::size_t(y) * kSide + x;
                p[i] = {float(x), float(y), float((x * 7 + y * 13) % 17) * 0.1f};
                n[i] = {0, 0, 1};
                uv[i] = {float(x) / kSide, float(y) / kSide};
            }
        m->counts.resizeDiscard(F);
        m->indices.resizeDiscard(3 * F);
        std::int32_t* c = m->counts.data();
        std::int32_t* idx = m->indices.data();
        std::size_t f = 0;
        for (int y = 0; y + 1 < kSide; ++y)
            for (int x = 0; x + 1 < kSide; ++x) {
                const std::int32_t a = y * kSide + x, b = a + 1, d = a + kSide, e = d + 1;
                const std::int32_t tri[6] = {a, b, e, a, e, d};
                for (int k = 0; k < 2; ++k, ++f) {
                    c[f] = 3;
                    std::memcpy(idx + 3 * f, tri + 3 * k, 12);
                }
            }
        m->updateBounds();
        m->updateDataFlags();
        return m;
    }();
    return *mesh;
}

std::int64_t encodedBytes() {
    static const std::int64_t n = benchutil::CountBytes([](std::ostream& os) { bigMesh().serialize(os); });
    return n;
}

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, std::size_t(encodedBytes())); }

// One stream reused, as a sender reuses its body buffer: the write itself, not the
// buffer's first growth.
void BM_MeshWrite(benchmark::State& state) {
    const ms::Mesh& m = bigMesh();
    mu::MemoryStream s;
    m.serialize(s);  // grow the buffer once, outside the timing
    for (auto _ : state) {
        s.seekp(0);
        m.serialize(s);
        s.flush();
        benchmark::DoNotOptimize(s.getBuffer().cdata());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

void BM_MeshCount(benchmark::State& state) {
    const ms::Mesh& m = bigMesh();
    for (auto _ : state) {
        mu::CounterStream c;
        m.serialize(c);
        benchmark::DoNotOptimize(c.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

void BM_MeshRead(benchmark::State& state) {
    mu::MemoryStream s;
    bigMesh().serialize(s);
    s.flush();
    std::shared_ptr<ms::Entity> back;
    for (auto _ : state) {
        s.seekg(0);
        back = ms::Entity::create(s);  // the previous round's mesh goes back to the pool
        benchmark::DoNotOptimize(back.get());
    }
    if (back->vertexCount() != bigMesh().vertexCount()) state.SkipWithError("mesh did not read back");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshRead)->Unit(benchmark::kMicrosecond);

const int registered = [] {
    benchutil::AddRatio("1M-point mesh: write into MemoryStream / memcpy (throughput)", "BM_MeshWrite", "BM_Memcpy",
                        benchutil::RatioKind::Throughput);
    benchutil::AddRatio("1M-point mesh: size via CounterStream / write (time)", "BM_MeshCount", "BM_MeshWrite",
                        benchutil::RatioKind::Time);
    benchutil::AddRatio("1M-point mesh: zero-copy read / write (time)", "BM_MeshRead", "BM_MeshWrite",
                        benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
