// The live update against the sync-server stand-in: the update after moving one instance
// against the first full update of the same model (time and bytes), on a grid of 5 000
// instances and on the 150 x 150 grid (merged), and the fixed cost of the round trips to
// the renderer (render-state queries, the send's fence pair and one set message) that
// every update pays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_host/testing.h"
#include "standins/sync_server/sync_server.h"

namespace {

using Clock = std::chrono::steady_clock;

syncserver::SyncServer& Server() {
    static syncserver::SyncServer* server = [] {
        syncserver::ServerOptions options;
        options.discardBodies = true;
        options.control = false;
        auto* s = new syncserver::SyncServer(options);
        s->setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
        setenv("ORVEX_RIZUVIZO_PORT", std::to_string(s->port()).c_str(), 1);
        return s;
    }();
    return *server;
}

struct Live {
    std::unique_ptr<orvex_host::Model> model;
    std::unique_ptr<msSuContext> context;

    Live(int rows, int cols) {
        model = orvex_host::MakeInstanceGrid(rows, cols);
        SetCurrentModel(SUModelRef{model.get()});
        Server();
        context = std::make_unique<msSuContext>();
        context->model = SUModelRef{model.get()};
        context->textureFolderFromScripts = false;
        const std::string folder = (std::filesystem::temp_directory_path() / "orvex_live_bench" / "").string();
        std::filesystem::create_directories(folder);
        context->meshManager->setTextureFolder(folder);
        context->sender.clientSettings = ClientSettingsForRenderer();
        // As a connect leaves it: the renderer's session is the one the sender knows.
        context->sender.serverSessionId = Server().sessionId();
        context->meshManager->onStart();
        context->allowWaits();
        context->started = true;
    }
    ~Live() {
        context->sender.wait();
        context.reset();
        SetCurrentModel(SUModelRef SU_INVALID);
    }

    // One update, timed; the bytes it sent.
    std::uint64_t update(double* seconds) {
        const std::uint64_t before = Server().bytesReceived();
        const auto t0 = Clock::now();
        requestAsyncUpdate(*context);
        context->updateFuture().wait();
        *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return Server().bytesReceived() - before;
    }
};

// Read at exit, after function-local statics are gone: never destroyed.
std::map<std::string, double>& Bytes() {
    static auto* b = new std::map<std::string, double>();
    return *b;
}

// Seconds per iteration of every repetition, by key; the medians are printed at exit.
std::map<std::string, std::vector<double>>& Times() {
    static auto* t = new std::map<std::string, std::vector<double>>();
    return *t;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Key(const char* what, const benchmark::State& state) {
    return std::string(what) + "/" + std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
}

void BM_FirstFullUpdate(benchmark::State& state) {
    std::uint64_t bytes = 0;
    double total = 0;
    for (auto _ : state) {
        Live live(int(state.range(0)), int(state.range(1)));
        ++live.context->editCounter;
        double seconds = 0;
        bytes = live.update(&seconds);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["bytes"] = double(bytes);
    Bytes()[Key("first", state)] = double(bytes);
    Times()[Key("first", state)].push_back(total / double(state.iterations()));
}

void BM_MoveOneUpdate(benchmark::State& state) {
    Live live(int(state.range(0)), int(state.range(1)));
    ++live.context->editCounter;
    double seconds = 0;
    live.update(&seconds);
    orvex_host::Model& m = *live.model;
    orvex_host::Instance* moved = m.root->instances[m.root->instances.size() / 2];
    std::uint64_t bytes = 0;
    int step = 0;
    double total = 0;
    for (auto _ : state) {
        m.moveInstance(moved, orvex_host::Transform::Translation(double(++step % 7) * 3.0, -50.0, 0.0));
        live.context->onNodeModified(EntityId(SUEntityRef{moved}));
        bytes = live.update(&seconds);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["bytes"] = double(bytes);
    Bytes()[Key("move", state)] = double(bytes);
    Times()[Key("move", state)].push_back(total / double(state.iterations()));
}

// What every update that sends anything pays however little changed: the render-state
// queries before the send, the send's fence pair around one small set message on a task
// of its own, and the poll after it.
void BM_RoundTrips(benchmark::State& state) {
    Live live(1, 1);
    ms::AsyncSceneSender& sender = live.context->sender;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(WaitRenderState(sender, 10.0));
        auto t = ms::Transform::create();
        t->path = "/0/1/Instance";
        t->updateDataFlags();
        sender.transforms.push_back(std::move(t));
        sender.kick();
        sender.wait();
        PollRenderStateAfterSend(sender);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    Times()["round trips"].push_back(total / double(state.iterations()));
}

BENCHMARK(BM_FirstFullUpdate)->Args({50, 100})->Args({150, 150})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOneUpdate)->Args({50, 100})->Args({150, 150})->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrips)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

const int registered = [] {
    // The figures swing with the machine's load: medians of several interleaved runs.
    benchutil::SetFullRunOptions(5, false);
    benchutil::AddRatio("5 000 instances: update after moving one / first full update (time; goal <= 0.02)",
                        "BM_MoveOneUpdate/50/100/iterations:20/manual_time",
                        "BM_FirstFullUpdate/50/100/iterations:3/manual_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("150 x 150 grid, merged: update after moving one / first full update (time)",
                        "BM_MoveOneUpdate/150/150/iterations:20/manual_time",
                        "BM_FirstFullUpdate/150/150/iterations:3/manual_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("round trips of one update (queries, fence pair, one set) / first full update of 5 000 (time)",
                        "BM_RoundTrips/iterations:50/manual_time", "BM_FirstFullUpdate/50/100/iterations:3/manual_time",
                        benchutil::RatioKind::Time);
    // Bytes are counted, not timed: printed once every benchmark has run, with the update's
    // own work (its time less the fixed round trips) against the first full update.
    std::atexit([] {
        auto& t = Times();
        const double trips = Median(t["round trips"]);
        for (const char* grid : {"50x100", "150x150"}) {
            const double first = Median(t[std::string("first/") + grid]), move = Median(t[std::string("move/") + grid]);
            if (first > 0 && trips > 0)
                std::printf("  %-60s %8.3f  (%.2f ms - %.2f ms round trips, of %.1f ms)\n",
                            (std::string("time less round trips, move one / first full update, ") + grid).c_str(),
                            std::max(0.0, move - trips) / first, move * 1e3, trips * 1e3, first * 1e3);
        }
        auto& b = Bytes();
        for (const char* grid : {"50x100", "150x150"}) {
            const double first = b[std::string("first/") + grid], move = b[std::string("move/") + grid];
            if (first > 0)
                std::printf("  %-60s %8.2e  (%.0f of %.0f bytes)\n",
                            (std::string("bytes, move one / first full update, ") + grid + (std::string(grid) == "50x100" ? " (goal <= 0.001)" : "")).c_str(),
                            move / first, move, first);
        }
    });
    return 0;
}();

}  // namespace
