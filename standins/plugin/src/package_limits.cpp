// The package limits in force in this process: read by the package reader and the
// writers, replaced by tests that show what lies at each limit with small archives.
#include <mutex>

#include "orvex_plugin/package_limits.h"

namespace orvex_plugin {
namespace {

std::mutex g_mutex;
PackageLimits g_limits;

}  // namespace

PackageLimits CurrentPackageLimits() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_limits;
}

PackageLimits SetPackageLimits(const PackageLimits& limits) {
    std::lock_guard<std::mutex> lock(g_mutex);
    PackageLimits before = g_limits;
    g_limits = limits;
    return before;
}

}  // namespace orvex_plugin
