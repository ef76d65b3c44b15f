// The live-sync pass through the entity manager: 2 000 meshes of 10 000 points and
// 100 000 instance transforms added to a fresh manager (first pass: every path new), then
// the same entities added again unchanged (the common live case: an edit elsewhere in the
// model), each pass collected as the sender does. Printed: the unchanged pass against the
// first, and both against a memcpy of the geometry bytes the checksums read.
// --short uses 200 meshes of 2 000 points and 10 000 transforms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "converter/ms/entity_manager.h"
#include "converter/ms/mesh.h"

namespace {

struct Workload {
    std::vector<std::shared_ptr<ms::Entity>> entities;
    std::size_t meshes = 0, points = 0, transforms = 0;
    std::size_t geometry_bytes = 0;
};

const Workload& workload() {
    static const Workload w = [] {
        Workload w;
        const bool small = benchutil::ShortRun();
        w.meshes = small ? 200 : 2000;
        w.points = small ? 2000 : 10000;
        w.transforms = small ? 10000 : 100000;
        for (std::size_t i = 0; i < w.meshes; ++i) {
            auto m = ms::Mesh::create();
            m->path = "/model/def" + std::to_string(i) + "/mesh";
            m->setIdentity();
            m->points.resizeDiscard(w.points);
            for (std::size_t p = 0; p < w.points; ++p)
                m->points.data()[p] = {float(p % 100), float(p / 100), float(i) * 0.5f};
            const std::size_t tris = w.points / 3;
            m->counts.resizeDiscard(tris);
            m->indices.resizeDiscard(3 * tris);
            for (std::size_t t = 0; t < tris; ++t) {
                m->counts.data()[t] = 3;
                for (int k = 0; k < 3; ++k) m->indices.data()[3 * t + k] = std::int32_t(3 * t + k);
            }
            w.geometry_bytes += std::size_t(m->points.sizeInBytes() + m->counts.sizeInBytes() + m->indices.sizeInBytes());
            w.entities.push_back(m);
        }
        for (std::size_t i = 0; i < w.transforms; ++i) {
            auto t = ms::Transform::create();
            t->path = "/model/g" + std::to_string(i / 100) + "/i" + std::to_string(i);
            t->setIdentity();
            t->position = {float(i), 0, 1};
            t->reference = "/model/def" + std::to_string(i % w.meshes) + "/mesh";
            w.entities.push_back(t);
        }
        return w;
    }();
    return w;
}

// One pass as the live sender runs it: add everything, collect, then clear after "send".
std::size_t runPass(ms::EntityManager& em, const Workload& w) {
    for (const auto& e : w.entities) em.add(e);
    const std::size_t dirty = em.getDirtyTransforms().size();
    em.eraseStaleRecords();
    em.clearDirtyFlags();
    return dirty;
}

// Compared by time only: the passes report no byte count.
void BM_GeometryMemcpy(benchmark::State& state) { benchutil::MemcpyLoop(state, workload().geometry_bytes); }

void BM_FirstPass(benchmark::State& state) {
    const Workload& w = workload();
    for (auto _ : state) {
        state.PauseTiming();
        auto em = std::make_unique<ms::EntityManager>();
        state.ResumeTiming();
        const std::size_t dirty = runPass(*em, w);
        state.PauseTiming();
        if (dirty != w.transforms) state.SkipWithError("first pass: every transform should be dirty");
        em.reset();
        state.ResumeTiming();
    }
    state.counters["entities"] = double(w.entities.size());
}

void BM_UnchangedPass(benchmark::State& state) {
    const Workload& w = workload();
    ms::EntityManager em;
    runPass(em, w);
    for (auto _ : state) {
        const std::size_t dirty = runPass(em, w);
        if (dirty != 0) state.SkipWithError("unchanged pass marked something dirty");
    }
    state.counters["entities"] = double(w.entities.size());
}

BENCHMARK(BM_GeometryMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->UseRealTime();

const int registered = [] {
    benchutil::AddRatio("entity manager: unchanged pass / first pass (time)", "BM_UnchangedPass/real_time",
                        "BM_FirstPass/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("entity manager: first pass / memcpy of the geometry (time)", "BM_FirstPass/real_time",
                        "BM_GeometryMemcpy/real_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("entity manager: unchanged pass / memcpy of the geometry (time)",
                        "BM_UnchangedPass/real_time", "BM_GeometryMemcpy/real_time", benchutil::RatioKind::Time);
    return 0;
}();

}  // namespace
