// Live start, stop and idle tick of the live-sync context, and its status thread.
#include "converter/services/live_lifecycle.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/asset_proxies.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"

namespace {

std::mutex& SeamsMutex() {
    static std::mutex mutex;
    return mutex;
}

StatusThreadSeams& Seams() {
    static StatusThreadSeams seams = [] {
        StatusThreadSeams s;
        // The Ruby suites drive the status thread through the scripts' own calls, which
        // leave no way to shorten its interval but the environment.
        s.interval = StatusIntervalFromText(std::getenv("ORVEX_LIVE_STATUS_INTERVAL_MS"));
        return s;
    }();
    return seams;
}

// Waits for f. On the main thread the queue is served meanwhile: the thread behind f may
// be waiting for it (a host call of an export beside the update, a posted log line is
// never awaited but runs all the same).
template <class Future>
void WaitServingMainThread(const Future& f) {
    if (!MainThreadQueue::Instance().OnMainThread()) {
        f.wait();
        return;
    }
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
}

// Waits until done() or the deadline, serving the main-thread queue meanwhile when on
// the main thread; true when done() held.
bool WaitServingMainThreadUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    const bool main = MainThreadQueue::Instance().OnMainThread();
    for (;;) {
        if (main) DrainMainThreadQueue();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

template <class Future>
bool Finished(const Future& f) {
    return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The asset proxies, on the main thread at its next drain. Posted, never run on the
// thread that asks for them: the model-file identifier they need comes from the main
// thread, which may be joining that very thread.
void PostProxyPair(msSuContext& context) {
    PostToMainThread([&context] { collectAndSendProxyModels(context); });
}

}  // namespace

std::chrono::milliseconds StatusIntervalFromText(const char* text) {
    if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return kStatusInterval;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value == 0) return kStatusInterval;
    // Out of range reads as the largest value, which is clamped like any long interval.
    if (value >= static_cast<unsigned long long>(kStatusInterval.count())) return kStatusInterval;
    // Each poll is a request to the renderer: never more often than the floor.
    return std::max(std::chrono::milliseconds(value), kShortestStatusInterval);
}

StatusThreadSeams GetStatusThreadSeams() {
    std::lock_guard<std::mutex> lock(SeamsMutex());
    return Seams();
}

void SetStatusThreadSeams(StatusThreadSeams seams) {
    std::lock_guard<std::mutex> lock(SeamsMutex());
    Seams() = std::move(seams);
}

void RunStatusThread(msSuContext& context, std::stop_token stop, const StatusThreadSeams& seams) {
    auto enter = [&](StatusPhase phase) {
        if (seams.onPhase) seams.onPhase(phase, stop);
    };
    std::mutex sleepMutex;
    std::condition_variable_any sleeping;
    try {
        while (!context.stopTicker) {
            enter(StatusPhase::Sleeping);
            {
                // Woken at once by a stop: a shutdown does not wait out the interval.
                std::unique_lock<std::mutex> lock(sleepMutex);
                // Bounded here too: a deadline computed from a huge interval overflows into
                // the past, and the thread would poll without pause.
                sleeping.wait_for(lock, stop, std::min(seams.interval, kStatusInterval), [] { return false; });
            }
            if (context.stopTicker) break;
            if (!context.live) {
                context.paused = false;
                continue;
            }
            // No query while an update runs.
            if (context.busy) continue;

            enter(StatusPhase::WaitingForRenderer);
            const std::string state = WaitRenderState(context.sender, 1.0, stop);
            // A wait cut short by the stop says nothing about the renderer.
            if (context.stopTicker) break;
            if (state == kRenderStateRendering) {
                if (!context.paused.exchange(true)) PostShowWaitingLivePause();
            } else if (state == kRenderStateOk) {
                if (context.paused.exchange(false) && context.started) {
                    enter(StatusPhase::Resuming);
                    requestAsyncUpdate(context);
                    const platform::Task<void> update = context.updateFuture();
                    if (!update.valid()) throw std::future_error(std::future_errc::no_state);
                    update.wait();
                    if (context.firstUpdateDone) {
                        enter(StatusPhase::ProxySend);
                        PostProxyPair(context);
                    }
                }
            } else if (state == kRenderStateNull) {
                // No answer yet: ask again next time.
            } else {
                PostStopOnException(state);
                break;
            }
        }
    } catch (const std::exception& e) {
        // Nothing may leave the thread; the loop ends as on an unexpected state.
        platform::DebugOutput(std::string("[OrvexConverter Log] status thread: ") + e.what() + "\n");
    } catch (...) {
        platform::DebugOutput("[OrvexConverter Log] status thread: Unknown exception\n");
    }
    context.paused = false;
    platform::DebugOutput("ticker_exit");
}

void msSuContext::onStartup() {
    // Started already (the status thread possibly ended by an unexpected state): a second
    // start would replace a joinable thread object or leave a second status thread behind.
    if (started) return;
    meshManager->setTextureFolder(getTextureFolder());
    meshManager->onStart();
    requestFullWalk();
    ++editCounter;
    allowWaits();
    try {
        // The counter has just changed and nothing runs: this starts the first update.
        requestAsyncUpdate(*this);
        startProxyWaiter([this] {
            const platform::Task<void> update = updateFuture();
            if (!update.valid()) throw std::future_error(std::future_errc::no_state);
            update.wait();
            if (firstUpdateDone) PostProxyPair(*this);
        });
        stopTicker = false;
        tickerStop = std::stop_source();
        std::promise<void> exited;
        std::shared_future<void> exitedFuture = exited.get_future().share();
        ticker = std::make_unique<platform::Thread>(platform::StartThread(
            [this, token = tickerStop.get_token(), seams = GetStatusThreadSeams(), exited = std::move(exited)]() mutable {
                RunStatusThread(*this, token, seams);
                exited.set_value();
            }));
        tickerExited = std::move(exitedFuture);
    } catch (...) {
        // A thread that could not be started (the process at its thread limit) fails the
        // start whole: what did start stops as on_shutdown stops it, its renderer waits cut
        // short, and the next start begins from nothing.
        stopWaits();
        onShutdown();
        throw;
    }
    started = true;
}

void msSuContext::onShutdown() {
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onShutdown\n");
    stopTicker = true;
    tickerStop.request_stop();
    if (ticker) {
        if (ticker->get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        if (!ticker->joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        // The status thread's current step may wait for the update, which may wait for
        // the main thread: serve it until the thread has left its loop.
        if (tickerExited.valid()) WaitServingMainThread(tickerExited);
        ticker->join();
        ticker.reset();
    }
    // Nothing starts an update any more: the one running is the last, and it finishes
    // its send, so what it converted still reaches the renderer.
    if (const platform::Task<void> update = updateFuture(); update.valid()) WaitServingMainThread(update);
    if (const platform::Task<void> waiter = proxyWaiterFuture(); waiter.valid()) WaitServingMainThread(waiter);
    sender.wait();
    sender.clear();
    while (busy) {
        if (MainThreadQueue::Instance().OnMainThread()) DrainMainThreadQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    meshManager->onShutdown();
    proxyEntityManager.clear();
    clearNodeStates();
    started = false;
    firstUpdateDone = false;
    // What the stopped threads posted (log lines, on_start_done, a proxy pair that now
    // finds live sync stopped) runs now, so that nothing queued still names this session.
    if (MainThreadQueue::Instance().OnMainThread()) DrainMainThreadQueue();
}

bool msSuContext::stopThreadsBy(std::chrono::steady_clock::time_point deadline) {
    stopTicker = true;
    tickerStop.request_stop();
    // The update's renderer waits too: what it would send goes nowhere now.
    stopWaits();
    bool stopped = true;
    if (ticker) {
        if (ticker->get_id() == std::this_thread::get_id()) return false;
        if (WaitServingMainThreadUntil([&] { return Finished(tickerExited); }, deadline)) {
            ticker->join();
            ticker.reset();
        } else {
            platform::DebugOutput("[OrvexConverter Log] msSuContext: the status thread did not stop in time\n");
            stopped = false;
        }
    }
    // The update starts the send and waits for it; the proxy waiter waits for the update.
    const bool settled = WaitServingMainThreadUntil(
        [&] { return Finished(updateFuture()) && Finished(proxyWaiterFuture()) && !sender.isExporting(); }, deadline);
    if (!settled) {
        platform::DebugOutput("[OrvexConverter Log] msSuContext: the update or its send did not stop in time\n");
        stopped = false;
    } else {
        // Ended: these waits join their threads and return at once.
        if (const platform::Task<void> update = updateFuture(); update.valid()) update.wait();
        if (const platform::Task<void> waiter = proxyWaiterFuture(); waiter.valid()) waiter.wait();
        sender.wait();
    }
    // Everything has ended, so the rest of a stop no longer waits; it leaves live sync as
    // on_shutdown does, should the scripts still call in afterwards.
    if (stopped && started) onShutdown();
    return stopped;
}

void msSuContext::onIdleTick() {
    DrainMainThreadQueue();
    if (live && !paused && firstUpdateDone) collectAndSendProxyModels(*this);
}
