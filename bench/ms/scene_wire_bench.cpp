// One set message carrying a large scene, written into a MemoryStream and read back from
// it, against memcpy of the same number of bytes. The scene holds 10 000 meshes of 100
// points (a 10 x 10 grid of quads with normals and texture coordinates), 100 000
// transforms (each with a reference and one user property) and a few materials.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_util.h"
#include "bench/ms/transform_fixture.h"
#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/message.h"
#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"

namespace {

constexpr int kTransforms = 100000;
constexpr int kMaterials = 64;
constexpr int kMeshes = 10000;
constexpr int kGrid = 10;  // points per side: 100 points, 81 quads

// The geometry every mesh starts from; each copy owns its arrays and is moved a little,
// so no two meshes share bytes.
std::shared_ptr<ms::Mesh> gridMesh() {
    auto m = ms::Mesh::create();
    for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) {
            m->points.push_back({float(x), float(y), 0.0f});
            m->normals.push_back({0.0f, 0.0f, 1.0f});
            m->m_uv[0].push_back({float(x) / (kGrid - 1), float(y) / (kGrid - 1)});
        }
    for (int y = 0; y + 1 < kGrid; ++y)
        for (int x = 0; x + 1 < kGrid; ++x) {
            const int i = y * kGrid + x;
            m->counts.push_back(4);
            for (int k : {i, i + 1, i + 1 + kGrid, i + kGrid}) m->indices.push_back(k);
            m->material_ids.push_back(i % kMaterials);
        }
    return m;
}

void addMeshes(ms::Scene& s) {
    const auto grid = gridMesh();
    s.entities.reserve(s.entities.size() + kMeshes);
    for (int i = 0; i < kMeshes; ++i) {
        auto m = std::static_pointer_cast<ms::Mesh>(grid->clone(true));
        m->id = kTransforms + i;
        m->hostId = i;
        m->path = "/[Mesh]" + std::to_string(i);
        m->rotation = {0, 0, 0, 1};
        m->scale = {1, 1, 1};
        for (auto& p : m->points) p.z = float(i) * 0.001f;
        m->updateBounds();
        m->updateDataFlags();
        s.entities.push_back(std::move(m));
    }
}

ms::SetMessage& message() {
    static ms::SetMessage* const m = [] {
        auto* msg = new ms::SetMessage();
        ms::Scene& s = *msg->scene;
        s.settings = {ms::Handedness::RightZUp, 39.3700787f};
        for (int i = 0; i < kMaterials; ++i) {
            auto mat = ms::Material::create();
            mat->name = "material" + std::to_string(i);
            mat->id = i;
            ms::MaterialParam c("diffuse_color");
            c.setString("#808080", 8);
            mat->addParam(std::move(c));
            s.assets.push_back(std::move(mat));
        }
        addMeshes(s);
        s.entities.reserve(s.entities.size() + kTransforms);
        for (int i = 0; i < kTransforms; ++i) s.entities.push_back(benchutil::InstanceTransform(i));
        return msg;
    }();
    return *m;
}

std::int64_t encodedBytes() {
    static const std::int64_t n = benchutil::CountBytes([](std::ostream& os) { message().serialize(os); });
    return n;
}

void BM_Memcpy(benchmark::State& state) { benchutil::MemcpyBaseline(state, std::size_t(encodedBytes())); }

// As the client sends: once into a counter stream for the length, once into a new stream
// reserved to that length.
void BM_SetMessageWrite(benchmark::State& state) {
    const ms::SetMessage& m = message();
    for (auto _ : state) {
        mu::CounterStream c;
        m.serialize(c);
        mu::MemoryStream s;
        s.reserve(std::uint64_t(c.size()));
        m.serialize(s);
        s.flush();
        benchmark::DoNotOptimize(s.getBuffer().cdata());
        benchmark::DoNotOptimize(c.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

// The length pass alone.
void BM_SetMessageCount(benchmark::State& state) {
    const ms::SetMessage& m = message();
    for (auto _ : state) {
        mu::CounterStream c;
        m.serialize(c);
        benchmark::DoNotOptimize(c.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

// The same bytes into a stream whose buffer has already grown: what is left is the
// serialisation itself, without taking and first touching fresh memory, which the
// message above pays on every send (page faults dominate it on a virtual machine).
void BM_SetMessageWriteReused(benchmark::State& state) {
    const ms::SetMessage& m = message();
    mu::MemoryStream s;
    m.serialize(s);
    for (auto _ : state) {
        s.seekp(0);
        m.serialize(s);
        s.flush();
        benchmark::DoNotOptimize(s.getBuffer().cdata());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

// Reading includes the hash check and returning the previous round's scene to its pool.
void BM_SetMessageRead(benchmark::State& state) {
    mu::MemoryStream s;
    message().serialize(s);
    s.flush();
    ms::SetMessage back;
    for (auto _ : state) {
        s.seekg(0);
        back.deserialize(s);
        benchmark::DoNotOptimize(back.scene.get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * encodedBytes());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMessageWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMessageWriteReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMessageCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMessageRead)->Unit(benchmark::kMillisecond);

const int registered = [] {
    // Figures read across runs on a shared machine: repeated, interleaved, medians.
    benchutil::SetFullRunOptions(5, false);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): count + write / memcpy of the bytes", "BM_SetMessageWrite",
                        "BM_Memcpy", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): read + hash check / memcpy of the bytes", "BM_SetMessageRead",
                        "BM_Memcpy", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): write into a grown stream / memcpy of the bytes",
                        "BM_SetMessageWriteReused", "BM_Memcpy", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): count only / memcpy of the bytes", "BM_SetMessageCount",
                        "BM_Memcpy", benchutil::RatioKind::Throughput);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): read time / write time", "BM_SetMessageRead", "BM_SetMessageWrite",
                        benchutil::RatioKind::Time);
    benchutil::AddRatio("set message (10k meshes, 100k transforms): read time / write time into a grown stream",
                        "BM_SetMessageRead", "BM_SetMessageWriteReused", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
