#pragma once
// Stopping a running export before its end. The process may be told to end (an interpreter
// exit, SIGTERM or SIGINT) while an export runs on threads of its own; waiting for it to
// finish could take minutes, and leaving it running past the process's teardown leaves its
// files behind and has it read a model that is being freed. So the export looks at a stop
// flag at its part, stage and chunk boundaries and, once asked, throws ExportStopped there:
// the unwinding removes what it wrote, as any failure does.
//
// A stop is asked of the export running at that moment only: it ends with that export, so
// that neither a later export nor other work sharing the stop points (live sync's face
// conversion) sees it. A check is one relaxed atomic load while no stop is asked.
#include <atomic>
#include <cstdint>
#include <exception>

namespace mu {

// What a stop point throws once a stop was asked of the running export.
class ExportStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the export was asked to stop"; }
};

// The export's claim calls these when an export begins and when it has ended.
void ExportBegins();
void ExportEnds();

// Asks the running export to stop at its next boundary; false (nothing asked) when no
// export runs. Any thread.
bool RequestExportStop();

namespace detail {
// Odd while an export runs: incremented as one begins and as it ends.
extern std::atomic<std::uint64_t> g_export_run;
// The run a stop was asked of; 0 for none.
extern std::atomic<std::uint64_t> g_export_stop;
}  // namespace detail

// Whether a stop was asked of the export running now.
inline bool ExportStopRequested() {
    const std::uint64_t stop = detail::g_export_stop.load(std::memory_order_relaxed);
    return stop != 0 && stop == detail::g_export_run.load(std::memory_order_relaxed);
}

// A boundary of the export's work: throws ExportStopped once a stop was asked.
inline void ExportStopPoint() {
    if (ExportStopRequested()) throw ExportStopped();
}

}  // namespace mu
