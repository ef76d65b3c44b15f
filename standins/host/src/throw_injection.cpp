// Exceptions injected into the host's C API functions, so that callers can show what they
// do when the host fails in the middle of their work.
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

}  // namespace

void InjectThrow(const std::string& function, int times) {
    std::lock_guard lock(g_throw_mutex);
    if (times <= 0) Armed().erase(function);
    else Armed()[function] = times;
}

void ClearInjectedThrows() {
    std::lock_guard lock(g_throw_mutex);
    Armed().clear();
}

void ThrowIfInjected(const char* function) {
    {
        std::lock_guard lock(g_throw_mutex);
        auto it = Armed().find(function);
        if (it == Armed().end()) return;
        if (--it->second <= 0) Armed().erase(it);
    }
    throw std::runtime_error(std::string("host stand-in: injected failure in ") + function);
}

}  // namespace orvex_host
