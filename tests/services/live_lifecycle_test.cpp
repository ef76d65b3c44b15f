// Start and stop of live sync against the sync-server stand-in, without the interpreter
// (so the ThreadSanitizer build runs it): a stop while the status thread is in each of
// its phases, held there through its internal phase callback, returns and leaves nothing
// running; a stop during an update waits for the update's send; a tick before a start
// only runs the queued tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/live_lifecycle.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"
#include "standins/sync_server/sync_server.h"
#include "tests/conversion/host_fixture.h"
#include "tests/services/link_fixture.h"

using namespace orvex_host;
using syncserver::QueryReply;
using syncserver::RequestKind;

namespace {

// Where the status thread is held: the phase it entered last, and whether it is parked.
class PhaseGate {
public:
    // Parks the thread the first time it enters `target`, until its stop is requested.
    StatusThreadSeams seams(StatusPhase target, std::function<void()> afterStop = {}) {
        StatusThreadSeams s;
        s.interval = std::chrono::milliseconds(1);
        s.onPhase = [this, target, afterStop](StatusPhase phase, std::stop_token stop) {
            if (phase != target) return;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (parked_) return;
                parked_ = true;
                changed_.notify_all();
            }
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, stop, [] { return false; });
            if (afterStop) afterStop();
        };
        return s;
    }

    bool waitParked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return parked_; });
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        parked_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool parked_ = false;
};

// A status thread that polls every millisecond, unwatched.
StatusThreadSeams Quick() {
    StatusThreadSeams s;
    s.interval = std::chrono::milliseconds(1);
    return s;
}

class LiveLifecycleTest : public ::testing::Test, public linktest::RendererStandIn {
protected:
    void SetUp() override {
        server->setDefaultQueryReply(QueryReply{{"OK"}});
        model = std::make_unique<Model>();
        SetActiveModel(model.get());
        SetCurrentModel(convtest::M(model.get()));
        Definition* box = model->addDefinition("Box");
        model->addFace(box->entities, convtest::Square(10));
        for (int i = 0; i < 3; ++i) model->addInstance(model->root, box, Transform::Translation(20.0 * i, 0, 0));
        model->addFace(model->root, convtest::Square(50));

        savedSeams = GetStatusThreadSeams();
        context = std::make_unique<msSuContext>();
        context->model = convtest::M(model.get());
        context->textureFolderFromScripts = false;
        ASSERT_EQ(context->onPreStart(), "");
        context->live = true;
    }

    void TearDown() override {
        context->onShutdown();
        context.reset();
        while (DrainMainThreadQueue() != 0) {
        }
        SetStatusThreadSeams(savedSeams);
        SetCurrentModel(SUModelRef SU_INVALID);
        SetActiveModel(nullptr);
    }

    void expectStopped() {
        EXPECT_FALSE(context->ticker);
        EXPECT_FALSE(context->started);
        EXPECT_FALSE(context->firstUpdateDone);
        EXPECT_FALSE(context->paused);
        EXPECT_FALSE(context->busy);
        EXPECT_EQ(context->nodeCount(), 0u);
    }

    std::unique_ptr<Model> model;
    std::unique_ptr<msSuContext> context;
    StatusThreadSeams savedSeams;
};

// Each phase this many times: the ThreadSanitizer build looks at every round.
constexpr int kRounds = 50;

// A stop in every phase: the status thread sleeping, asking the renderer, resuming with
// an update, and sending the asset proxies after a resume, where it also needs the main
// thread (which is the one stopping it) before it can end.
TEST_F(LiveLifecycleTest, ShutdownInEveryStatusThreadPhaseReturnsWithNothingLeft) {
    struct Case {
        const char* name;
        StatusPhase phase;
        bool resume;  // paused with an edit pending, so that the renderer's "OK" resumes
    };
    for (const Case& c : {Case{"sleeping", StatusPhase::Sleeping, false},
                          Case{"waiting for the renderer", StatusPhase::WaitingForRenderer, false},
                          Case{"resuming", StatusPhase::Resuming, true},
                          Case{"sending proxies", StatusPhase::ProxySend, true}}) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            PhaseGate gate;
            std::atomic<bool> servedByMain{false};
            SetStatusThreadSeams(gate.seams(c.phase, [&] {
                // Something of the parked step that only the main thread can finish.
                RunOnMainThread([&] { servedByMain = true; });
            }));
            if (c.resume) context->paused = true;
            context->onStartup();
            ASSERT_TRUE(context->started);
            if (c.resume) ++context->editCounter;
            ASSERT_TRUE(gate.waitParked()) << "round " << round;
            context->onShutdown();
            EXPECT_TRUE(servedByMain) << "round " << round;
            expectStopped();
            if (HasFailure()) return;
        }
    }
}

// A second start while running changes nothing: no second first update, one status
// thread, which one stop ends.
TEST_F(LiveLifecycleTest, SecondStartIsANoOp) {
    PhaseGate gate;
    SetStatusThreadSeams(gate.seams(StatusPhase::Sleeping));
    platform::ScopedDebugCapture debug;
    context->onStartup();
    ASSERT_TRUE(gate.waitParked());
    std::thread::id first = context->ticker->get_id();
    const int64_t edits = context->editCounter;
    context->onStartup();
    EXPECT_EQ(context->ticker->get_id(), first);
    EXPECT_EQ(context->editCounter, edits);
    context->onShutdown();
    size_t exits = 0;
    for (const std::string& t : debug.texts()) exits += t == "ticker_exit";
    EXPECT_EQ(exits, 1u);
}

// Placement paths and positions the renderer holds.
std::map<std::string, std::array<float, 3>> Placements(const syncserver::SceneSnapshot& scene) {
    std::map<std::string, std::array<float, 3>> out;
    for (const auto& [path, e] : scene.entities)
        if (e.type == ms::Entity::Type::Transform) out[path] = e.position.value_or(std::array<float, 3>{});
    return out;
}

// A stop while the first update's send is held by the renderer waits for it: the
// renderer ends up with the whole scene, and a later start sends it all again.
TEST_F(LiveLifecycleTest, ShutdownDuringAnUpdateWaitsForItsSend) {
    SetStatusThreadSeams(Quick());
    std::shared_ptr<syncserver::Hold> hold = server->holdReply(RequestKind::Set);
    context->onStartup();
    hold->waitUntilHeld();
    std::thread releaser([&] {
        // Let the stop begin first; it must wait for the send whenever the reply comes.
        while (!context->stopTicker) std::this_thread::yield();
        hold->release();
    });
    context->onShutdown();
    releaser.join();
    expectStopped();
    const syncserver::SceneSnapshot first = server->scene();
    // The root mesh, the box's mesh and three placements at least.
    EXPECT_GE(first.entities.size(), 5u);
    const uint64_t sets = server->count(RequestKind::Set);

    context->onStartup();
    context->onSync();
    EXPECT_GT(server->count(RequestKind::Set), sets);
    EXPECT_EQ(Placements(server->scene()), Placements(first));
}

// ORVEX_LIVE_STATUS_INTERVAL_MS may only shorten the interval, and not below 20 ms: each
// poll is a request to the renderer. 9.3e12 ms and more once overflowed the thread's
// deadline.
TEST(StatusInterval, TextIsAWholeNumberOfMillisecondsFromTheFloorUpToTheDefault) {
    using std::chrono::milliseconds;
    const struct {
        const char* text;
        milliseconds interval;
    } cases[] = {
        {"20", milliseconds(20)},      {"1", milliseconds(20)},        {"19", milliseconds(20)},
        {"21", milliseconds(21)},      {"1999", milliseconds(1999)},
        {"2000", milliseconds(2000)},  {"2001", milliseconds(2000)},   {"9300000000000", milliseconds(2000)},
        {"99999999999999999999999", milliseconds(2000)},               {nullptr, milliseconds(2000)},
        {"", milliseconds(2000)},      {"0", milliseconds(2000)},      {"-5", milliseconds(2000)},
        {"abc", milliseconds(2000)},   {"20ms", milliseconds(2000)},   {"9.3e12", milliseconds(2000)},
        {" 20", milliseconds(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        EXPECT_EQ(StatusIntervalFromText(c.text), c.interval);
    }
}

// An interval too long for a deadline waits the default, it does not poll without pause:
// the first poll comes a whole default interval after the thread began its pause. Both
// moments are read on the clock the pause is measured on, so a slow machine only makes
// the pause longer.
TEST_F(LiveLifecycleTest, HugeIntervalDoesNotPollInALoop) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable polled;
    Clock::time_point pauseBegan{};
    std::optional<Clock::duration> pause;  // before the first poll
    StatusThreadSeams s;
    s.interval = std::chrono::milliseconds(9300000000000);
    s.onPhase = [&](StatusPhase phase, std::stop_token) {
        std::lock_guard<std::mutex> lock(mutex);
        if (phase == StatusPhase::Sleeping) {
            pauseBegan = Clock::now();
        } else if (phase == StatusPhase::WaitingForRenderer && !pause) {
            pause = Clock::now() - pauseBegan;
            polled.notify_all();
        }
    };
    SetStatusThreadSeams(s);
    context->onStartup();
    bool seen;
    {
        std::unique_lock<std::mutex> lock(mutex);
        seen = polled.wait_for(lock, std::chrono::seconds(60), [&] { return pause.has_value(); });
    }
    // Stopped before anything is checked: the callback refers to this frame.
    context->onShutdown();
    ASSERT_TRUE(seen) << "the status thread never polled";
    EXPECT_GE(*pause, kStatusInterval) << std::chrono::duration<double>(*pause).count() << " s";
}

// Before a start the tick only runs what was queued for the main thread.
TEST_F(LiveLifecycleTest, TickBeforeStartRunsQueuedTasksOnly) {
    server->clearLog();
    int ran = 0;
    PostToMainThread([&] { ++ran; });
    context->onIdleTick();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(server->log().empty());
    EXPECT_FALSE(context->started);
}

// The main thread and the status thread both request updates: one runs at a time, and
// every edit is covered by an update that started after it.
TEST_F(LiveLifecycleTest, UpdateRequestsFromTwoThreadsTakeTurns) {
    SetStatusThreadSeams(Quick());
    context->onStartup();
    context->onSync();
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) requestAsyncUpdate(*context);
    });
    for (int i = 0; i < 20; ++i) {
        ++context->editCounter;
        requestAsyncUpdate(*context);
        if (auto f = context->updateFuture(); f.valid()) f.wait();
    }
    stop = true;
    other.join();
    context->onSync();
    EXPECT_FALSE(liveUpdateWanted(*context));
}

}  // namespace
