// Exceptions and signals injected into the host's C API functions, so that callers can show
// what they do when the host fails, or the process is told to stop, in the middle of their
// work.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "handles.h"
#include "orvex_host/testing.h"

namespace orvex_host {
namespace {

std::mutex g_throw_mutex;
std::map<std::string, int>& Armed() {
    static std::map<std::string, int> armed;
    return armed;
}
// Function name -> signal to send at its next call.
std::map<std::string, int>& Signals() {
    static std::map<std::string, int> signals;
    return signals;
}
// How many functions are armed, kept with the maps under the mutex. Every API call checks
// for an injected failure, and the parallel model walks make millions of them with nothing
// armed: they read this count instead of all queueing on the mutex.
std::atomic<size_t> g_armed_count{0};

void SyncCount() { g_armed_count.store(Armed().size() + Signals().size(), std::memory_order_release); }

}  // namespace

void InjectThrow(const std::string& function, int times) {
    std::lock_guard lock(g_throw_mutex);
    if (times <= 0) Armed().erase(function);
    else Armed()[function] = times;
    SyncCount();
}

void ClearInjectedThrows() {
    std::lock_guard lock(g_throw_mutex);
    Armed().clear();
    Signals().clear();
    SyncCount();
}

void InjectSignal(const std::string& function, int signal) {
    std::lock_guard lock(g_throw_mutex);
    if (signal <= 0) Signals().erase(function);
    else Signals()[function] = signal;
    SyncCount();
}

void ThrowIfInjected(const char* function) {
    if (g_armed_count.load(std::memory_order_acquire) == 0) return;
    int signal = 0;
    {
        std::lock_guard lock(g_throw_mutex);
        if (auto sent = Signals().find(function); sent != Signals().end()) {
            signal = sent->second;
            Signals().erase(sent);
            SyncCount();
        }
    }
    // Sent to the process, as one from outside is; a thread that does not block it (none of
    // the host's do) has it delivered before kill returns.
    if (signal != 0) kill(getpid(), signal);
    {
        std::lock_guard lock(g_throw_mutex);
        auto it = Armed().find(function);
        if (it == Armed().end()) return;
        if (--it->second <= 0) Armed().erase(it);
        SyncCount();
    }
    throw std::runtime_error(std::string("host stand-in: injected failure in ") + function);
}

}  // namespace orvex_host
