#pragma once
// The status thread of live sync, and what tests may change about it.
//
// While live sync runs, the status thread asks the renderer for its render state every
// interval (two seconds): it pauses live sync while the renderer renders, resumes it with
// an update once the renderer is ready again, and ends, telling the scripts, on any state
// it does not expect. Nothing it does waits for the main thread, which joins it when live
// sync stops.
#include <chrono>
#include <functional>
#include <stop_token>

class msSuContext;

// Where the status thread is; each phase is announced as the thread enters it.
enum class StatusPhase {
    Sleeping,            // the pause between two polls
    WaitingForRenderer,  // the fences and the render-state query
    Resuming,            // the renderer is ready again: the resume update and the wait for it
    ProxySend,           // the asset proxies after a resume
};

// The pause between two polls, and the longest one the status thread keeps: tests may only
// shorten it.
constexpr std::chrono::milliseconds kStatusInterval{2000};
// The shortest interval ORVEX_LIVE_STATUS_INTERVAL_MS may ask for.
constexpr std::chrono::milliseconds kShortestStatusInterval{20};

// Internal settings of the status thread, read when live sync starts. Tests use them to
// shorten the interval and to hold the thread in one phase; the scripts cannot reach them.
struct StatusThreadSeams {
    // The pause between two polls; a longer one counts as kStatusInterval.
    std::chrono::milliseconds interval{kStatusInterval};
    // Called on the status thread as it enters a phase, with the thread's stop token; the
    // call may block (a test parking the thread), and should return once stop is requested.
    std::function<void(StatusPhase, std::stop_token)> onPhase;
};

// The interval a text of ORVEX_LIVE_STATUS_INTERVAL_MS asks for: a whole number of
// milliseconds from kShortestStatusInterval to kStatusInterval (less or more is clamped to
// them); anything else (no text, zero, a negative number, a fraction, trailing characters)
// leaves the default.
std::chrono::milliseconds StatusIntervalFromText(const char* text);

// The current settings: by default a 2000 ms interval (or, for the Ruby suites, the
// milliseconds in ORVEX_LIVE_STATUS_INTERVAL_MS) and no phase callback.
StatusThreadSeams GetStatusThreadSeams();
void SetStatusThreadSeams(StatusThreadSeams seams);

// The status thread's procedure, until `stop` is requested, stopTicker is set, or the
// renderer answers something unexpected. Never throws.
void RunStatusThread(msSuContext& context, std::stop_token stop, const StatusThreadSeams& seams);
