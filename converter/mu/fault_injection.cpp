#include "converter/mu/fault_injection.h"

#include <mutex>
#include <new>

namespace mu {

namespace detail {
std::atomic<int> g_armed_fault_sites{0};
}  // namespace detail

namespace {

constexpr int kSites = int(FaultSite::Count);

// Passes left before each site's failure; 0 when the site is not armed.
std::atomic<std::uint64_t> g_left[kSites] = {};
std::mutex g_arm_mutex;
std::atomic<std::uint64_t> g_thrown{0};

// The number of armed sites, counted again from the sites themselves.
void SyncArmedCount() {
    std::lock_guard<std::mutex> lock(g_arm_mutex);
    int armed = 0;
    for (const auto& left : g_left) armed += left.load(std::memory_order_acquire) != 0;
    detail::g_armed_fault_sites.store(armed, std::memory_order_release);
}

}  // namespace

void detail::PassFaultSite(FaultSite site) {
    std::atomic<std::uint64_t>& left = g_left[int(site)];
    std::uint64_t n = left.load(std::memory_order_acquire);
    // Counted down without a lock: passes on many workers at once each take one step, and
    // only the pass that takes the last step throws.
    while (n != 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    if (n != 1) return;
    SyncArmedCount();
    g_thrown.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
}

void InjectAllocationFailure(FaultSite site, std::uint64_t nth) {
    if (int(site) < 0 || int(site) >= kSites) return;
    g_left[int(site)].store(nth, std::memory_order_release);
    SyncArmedCount();
}

void ClearInjectedAllocationFailures() {
    for (auto& left : g_left) left.store(0, std::memory_order_release);
    SyncArmedCount();
    g_thrown.store(0, std::memory_order_relaxed);
}

std::uint64_t InjectedAllocationFailuresThrown() { return g_thrown.load(std::memory_order_relaxed); }

}  // namespace mu
