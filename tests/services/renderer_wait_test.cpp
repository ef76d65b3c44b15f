// The waiting operations of the renderer link against a renderer that never gets a state
// (it answers "STATUS_NULL", or "WAIT", for ever): each gives up at its limit with the
// last answer it saw, sleeps between attempts instead of spinning, and ends as soon as it
// is told to stop.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <future>
#include <string_view>
#include <thread>

#include "converter/ms/wire.h"
#include "converter/services/su_context.h"
#include "link_fixture.h"
#include "platform/debug_output.h"

using namespace linktest;
using namespace std::chrono_literals;

namespace {

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

using Wait = std::function<std::string(ms::AsyncSceneSender&, std::stop_token)>;

struct WaitCase {
    const char* name;
    Wait wait;
    // Bounded by the after-send limit, and traces each answer.
    bool afterSend;
};

const WaitCase kWaits[] = {
    {"WaitRenderState", [](ms::AsyncSceneSender& s, std::stop_token t) { return WaitRenderState(s, 1.5, t); }, false},
    {"WaitRenderStateAfterSend", [](ms::AsyncSceneSender& s, std::stop_token t) { return WaitRenderStateAfterSend(s, t); },
     true},
    {"PollRenderStateAfterSend",
     [](ms::AsyncSceneSender& s, std::stop_token t) {
         return std::string(PollRenderStateAfterSend(s, t) ? "true" : "false");
     },
     true},
};

class RendererWaitTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        Attach(sender);
        // The default pause, a short after-send limit so the test ends soon.
        RendererLinkSettings settings;
        settings.afterSendLimit = 1500ms;
        SetRendererLinkSettings(settings);
        server->setDefaultQueryReply({});  // no text: "STATUS_NULL"
    }
};

// Sanitizer builds multiply the processor time of every request; the share is measured
// in the plain build, where it means what it says.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureCpu = false;
#else
constexpr bool kMeasureCpu = true;
#endif

TEST_F(RendererWaitTest, StatusNullForeverEndsAtTheLimitQuietly) {
    for (const WaitCase& c : kWaits) {
        SCOPED_TRACE(c.name);
        server->clearLog();
        platform::ScopedDebugCapture capture;
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const std::string result = c.wait(sender, {});
        const double wall = Since(t0);
        const double cpu = ProcessCpuSeconds() - cpu0;

        EXPECT_EQ(result, &c == &kWaits[2] ? "false" : kRenderStateNull);
        EXPECT_GE(wall, 1.5);
        EXPECT_LT(wall, 6.0) << "the limit bounds the wait";
        // One attempt per pause: the renderer is asked a handful of times, not thousands.
        const std::uint64_t queries = server->count(syncserver::RequestKind::Query);
        EXPECT_GE(queries, 3u);
        EXPECT_LE(queries, 1.5 / 0.1 + 3);
        // A wait that spins takes a whole core; one that sleeps between its attempts takes
        // a few per cent, more on a busy machine where each request costs more (the
        // in-process renderer's threads count too), so the bound lies well between the two.
        if (kMeasureCpu) {
            EXPECT_LT(cpu / wall, 0.25) << cpu << " s of processor time in " << wall << " s";
        }
        std::printf("%s: %.4f s of processor time in %.3f s (%.2f %% of one core)\n", c.name, cpu, wall,
                    100 * cpu / wall);
        if (c.afterSend) {
            const std::string last = "[OrvexConverter Log] State after send: STATUS_NULL\n";
            const std::string log = capture.joined();
            ASSERT_GE(log.size(), last.size());
            EXPECT_EQ(log.substr(log.size() - last.size()), last);
        }
    }
}

TEST_F(RendererWaitTest, WaitForeverEndsTheAfterSendWaitWithWait) {
    server->setDefaultQueryReply({.texts = {kRenderStateWait}});
    EXPECT_EQ(WaitRenderStateAfterSend(sender), kRenderStateWait);
    // The plain wait and the poll do not wait on "WAIT".
    server->clearLog();
    EXPECT_EQ(WaitRenderState(sender, 30.0), kRenderStateWait);
    EXPECT_FALSE(PollRenderStateAfterSend(sender));
    EXPECT_EQ(server->count(syncserver::RequestKind::Query), 2u);
}

TEST_F(RendererWaitTest, StopEndsEveryWaitAtOnce) {
    RendererLinkSettings settings;
    settings.afterSendLimit = 60s;
    SetRendererLinkSettings(settings);
    const WaitCase cases[] = {
        {"WaitRenderState", [](ms::AsyncSceneSender& s, std::stop_token t) { return WaitRenderState(s, 60.0, t); }, false},
        kWaits[1], kWaits[2]};
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        auto done = std::async(std::launch::async, [&] { return c.wait(sender, stop.get_token()); });
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
        const auto t0 = std::chrono::steady_clock::now();
        stop.request_stop();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the stop did not end the wait";
        EXPECT_LT(Since(t0), 10.0);
        const std::string result = done.get();
        EXPECT_TRUE(result == kRenderStateNull || result == "false") << result;
    }
}

// The renderer never answers the probe before the fences: the stop ends the fence
// retries too, with the text of a wait that ran out.
TEST_F(RendererWaitTest, StopEndsTheFenceRetries) {
    for (std::uint64_t n = 0; n < 64; ++n)
        server->injectFault(syncserver::RequestKind::Version, n, syncserver::Fault::of(syncserver::Fault::Action::NoAnswer));
    std::stop_source stop;
    platform::ScopedDebugCapture capture;
    auto done = std::async(std::launch::async, [&] { return WaitRenderState(sender, 60.0, stop.get_token()); });
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), kRenderStateServerNotAvailable);
    const std::string log = capture.joined();
    EXPECT_EQ(log.substr(log.size() - 2), ".\n");
}

// The context's stop reaches the waits that hold its token, and a start gives new waits
// a live token again.
TEST_F(RendererWaitTest, ContextStopsItsWaits) {
    msSuContext context;
    Attach(context.sender);
    auto done = std::async(std::launch::async, [&] { return WaitRenderState(context.sender, 60.0, context.waitStopToken()); });
    std::this_thread::sleep_for(300ms);
    context.stopWaits();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), kRenderStateNull);
    EXPECT_TRUE(context.waitStopToken().stop_requested());
    context.allowWaits();
    EXPECT_FALSE(context.waitStopToken().stop_requested());
}

}  // namespace

namespace {

using syncserver::Fault;
using syncserver::QueryReply;
using syncserver::RequestKind;

// Answers that are no render state end every wait at their first query, with the
// client's text; the waits' own limit is never reached.
TEST_F(RendererWaitTest, FailedAnswersEndEveryWaitAtOnce) {
    RendererLinkSettings settings;
    settings.afterSendLimit = 60s;
    SetRendererLinkSettings(settings);
    const struct {
        const char* name;
        QueryReply reply;
        std::optional<Fault> fault;
        std::string text;  // empty: the network library's own
    } faults[] = {
        {"HTTP 500", {.texts = {"OK"}, .status = 500}, {}, ms::kServerStoppedText},
        {"truncated", {.texts = {"OK"}, .body = QueryReply::Body::Truncated}, {}, ms::kMalformedInputText},
        {"garbage", {.texts = {"OK"}, .body = QueryReply::Body::Garbage}, {}, ms::kProtocolVersionText},
        {"empty body", {}, Fault::withStatus(200), ms::kMalformedInputText},
        {"closed", {}, Fault::of(Fault::Action::CloseAtOnce), ""},
    };
    for (const auto& f : faults) {
        for (const WaitCase& c : kWaits) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.name);
            server->clearLog();
            server->clearFaults();
            server->setDefaultQueryReply(f.reply);
            if (f.fault)
                for (std::uint64_t n = 0; n < 8; ++n) server->injectFault(RequestKind::Query, n, *f.fault);
            platform::ScopedDebugCapture capture;
            const auto t0 = std::chrono::steady_clock::now();
            const std::string result = c.wait(sender, {});
            EXPECT_LT(Since(t0), 30.0) << "hang guard";
            EXPECT_EQ(server->count(RequestKind::Query), 1u);
            if (&c != &kWaits[2]) {
                if (f.text.empty()) {
                    EXPECT_TRUE(result != kRenderStateNull && result != kRenderStateOk && !result.empty()) << result;
                } else {
                    EXPECT_EQ(result, f.text);
                }
            }
            // The poll returns no state: its trace alone tells the failure.
            const std::string failure = !f.text.empty() ? f.text : &c == &kWaits[2] ? "" : result;
            EXPECT_NE(capture.joined().find("Request render state: " + failure), std::string::npos)
                << capture.joined();
        }
    }
}

// A renderer that answers too late, or not at all: no request of a wait may run past the
// wait's limit, whatever the client's own timeout (90 s for the renderer).
TEST_F(RendererWaitTest, SilentRendererCostsTheLimitOnly) {
    sender.clientSettings.timeoutMs = 90000;
    const struct {
        const char* name;
        std::function<void()> inject;
    } silences[] = {
        {"late answer", [&] { server->setDefaultQueryReply({.texts = {"OK"}, .delayMs = 30000}); }},
        {"no answer",
         [&] {
             for (std::uint64_t n = 0; n < 64; ++n) server->injectFault(RequestKind::Query, n, Fault::of(Fault::Action::NoAnswer));
         }},
        {"silent probe",
         [&] {
             for (std::uint64_t n = 0; n < 64; ++n)
                 server->injectFault(RequestKind::Version, n, Fault::of(Fault::Action::NoAnswer));
         }},
    };
    for (const auto& silence : silences) {
        for (const WaitCase& c : kWaits) {
            SCOPED_TRACE(std::string(silence.name) + ", " + c.name);
            server->clearFaults();
            silence.inject();
            const auto t0 = std::chrono::steady_clock::now();
            c.wait(sender, {});
            const double took = Since(t0);
            std::printf("%s, %s: %.3f s for a limit of 1.5 s\n", silence.name, c.name, took);
            EXPECT_LT(took, 2 * 1.5) << "hang guard: twice the limit";
        }
    }
    server->clearFaults();
}

// The renderer answers, then its probes go unanswered until the limit (a busy machine, or
// the last probe of a wait cut to what the limit leaves): each wait ends with the last
// answer it saw, not the probe's timeout.
TEST_F(RendererWaitTest, AnUnansweredProbeKeepsTheLastAnswer) {
    const struct {
        WaitCase wait;
        const char* answer;
        std::uint64_t answeredProbes;  // the fence pair's and the first query's
    } cases[] = {
        {kWaits[0], kRenderStateNull, 2},
        {kWaits[1], kRenderStateWait, 2},
        {kWaits[1], kRenderStateNull, 2},
        {kWaits[2], kRenderStateNull, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wait.name) + ", " + c.answer);
        server->clearFaults();
        server->setDefaultQueryReply(std::string_view(c.answer) == kRenderStateNull ? QueryReply{} : QueryReply{.texts = {c.answer}});
        for (std::uint64_t n = c.answeredProbes; n < 64; ++n)
            server->injectFault(RequestKind::Version, n, Fault::of(Fault::Action::NoAnswer));
        platform::ScopedDebugCapture capture;
        const std::string result = c.wait.wait(sender, {});
        const bool poll = std::string_view(c.wait.name) == "PollRenderStateAfterSend";
        EXPECT_EQ(result, poll ? "false" : c.answer);
        if (c.wait.afterSend) {
            const std::string last = std::string("[OrvexConverter Log] State after send: ") + c.answer + "\n";
            const std::string log = capture.joined();
            ASSERT_GE(log.size(), last.size());
            EXPECT_EQ(log.substr(log.size() - last.size()), last);
        }
    }
}

}  // namespace
