// The live update against the sync-server stand-in: the update after moving one instance
// against the first full update of the same model (time and bytes), on a grid of 5 000
// instances and on the 150 x 150 grid (merged), and the fixed cost of the round trips to
// the renderer (fence pair, render-state queries) that every update pays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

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

std::string Key(const char* what, const benchmark::State& state) {
    return std::string(what) + "/" + std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
}

void BM_FirstFullUpdate(benchmark::State& state) {
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        Live live(int(state.range(0)), int(state.range(1)));
        ++live.context->editCounter;
        double seconds = 0;
        bytes = live.update(&seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["bytes"] = double(bytes);
    Bytes()[Key("first", state)] = double(bytes);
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
    for (auto _ : state) {
        m.moveInstance(moved, orvex_host::Transform::Translation(double(++step % 7) * 3.0, -50.0, 0.0));
        live.context->onNodeModified(EntityId(SUEntityRef{moved}));
        bytes = live.update(&seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["bytes"] = double(bytes);
    Bytes()[Key("move", state)] = double(bytes);
}

// What every update pays however little changed: the fence pair and render-state queries
// before the send and the poll after it.
void BM_RoundTrips(benchmark::State& state) {
    Live live(1, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(WaitRenderState(live.context->sender, 10.0));
        PollRenderStateAfterSend(live.context->sender);
    }
}

BENCHMARK(BM_FirstFullUpdate)->Args({50, 100})->Args({150, 150})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOneUpdate)->Args({50, 100})->Args({150, 150})->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrips)->Unit(benchmark::kMillisecond);

const int registered = [] {
    benchutil::AddRatio("5 000 instances: update after moving one / first full update (time; goal <= 0.02)",
                        "BM_MoveOneUpdate/50/100/iterations:10/manual_time",
                        "BM_FirstFullUpdate/50/100/iterations:3/manual_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("150 x 150 grid, merged: update after moving one / first full update (time)",
                        "BM_MoveOneUpdate/150/150/iterations:10/manual_time",
                        "BM_FirstFullUpdate/150/150/iterations:3/manual_time", benchutil::RatioKind::Time);
    benchutil::AddRatio("round trips of one update (fence pair, queries) / first full update of 5 000 (time)",
                        "BM_RoundTrips", "BM_FirstFullUpdate/50/100/iterations:3/manual_time",
                        benchutil::RatioKind::Time);
    // Bytes are counted, not timed: printed once every benchmark has run.
    std::atexit([] {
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
