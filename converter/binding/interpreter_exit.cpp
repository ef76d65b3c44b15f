#include "converter/binding/interpreter_exit.h"

#include <exception>
#include <future>
#include <string>

#include "converter/conversion/main_thread_queue.h"
#include "converter/ms/task_pool.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/parallel_workers.h"
#include "converter/services/export_settings.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"
// Last: Ruby's headers redefine names the others use.
#include <ruby.h>

namespace {

// Main thread only, like the end proc itself.
bool g_armed = false;
bool g_stopping = false;

void AtInterpreterExit(VALUE) {
    g_armed = false;
    g_stopping = true;
    try {
        StopKestruneThreadsBy(std::chrono::steady_clock::now() + kInterpreterExitBound);
    } catch (const std::exception& e) {
        platform::DebugOutput(std::string("[OrvexConverter Log] interpreter exit: ") + e.what() + "\n");
    } catch (...) {
        platform::DebugOutput("[OrvexConverter Log] interpreter exit: Unknown exception\n");
    }
    g_stopping = false;
}

// The export's host calls go through the main-thread queue, so it is served meanwhile.
bool WaitForAsyncExport(std::chrono::steady_clock::time_point deadline) {
    platform::Task<bool>& running = GetExportProgress().lastAsyncExport;
    if (!running.valid()) return true;
    for (;;) {
        DrainMainThreadQueue();
        if (running.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
            running.wait();  // joins the task's thread
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace

void ArmInterpreterExitStop() {
    // While the end proc runs, what it serves may call in; it covers that itself.
    if (g_armed || g_stopping) return;
    rb_set_end_proc(&AtInterpreterExit, Qnil);
    g_armed = true;
}

bool StopKestruneThreadsBy(std::chrono::steady_clock::time_point deadline) {
    bool stopped = true;
    if (msSuContext* live = msSuContext::ExistingInstance()) stopped = live->stopThreadsBy(deadline);
    // A running export is not waited out (a large one takes minutes): it is asked to stop
    // at its next boundary, where it removes what it wrote as on any failure. Asked once
    // live sync's threads are gone, since their conversions pass the same boundaries.
    mu::RequestExportStop();
    if (!WaitForAsyncExport(deadline)) {
        platform::DebugOutput("[OrvexConverter Log] interpreter exit: the export did not end in time\n");
        stopped = false;
    }
    // The pools last: the threads above hand their work to them.
    ms::TaskPool::stopSharedWorkers();
    if (!stopped) return false;
    if (!mu::StopParallelWorkers(deadline)) {
        platform::DebugOutput("[OrvexConverter Log] interpreter exit: the parallel workers did not stop in time\n");
        return false;
    }
    return true;
}
