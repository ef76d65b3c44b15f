/*
 * A stop request stores the current odd run number, so the increment in ExportEnds voids it with
 * no reset: a stop asked of run 5 no longer matches at 6.
 */
#include "converter/mu/export_stop.h"

namespace mu {

namespace detail {
std::atomic<std::uint64_t> g_export_run{0};
std::atomic<std::uint64_t> g_export_stop{0};
}  // namespace detail

void ExportBegins() { detail::g_export_run.fetch_add(1, std::memory_order_acq_rel); }

void ExportEnds() { detail::g_export_run.fetch_add(1, std::memory_order_acq_rel); }

bool RequestExportStop() {
    const std::uint64_t run = detail::g_export_run.load(std::memory_order_acquire);
    if ((run & 1) == 0) return false;
    detail::g_export_stop.store(run, std::memory_order_release);
    return true;
}

}  // namespace mu
