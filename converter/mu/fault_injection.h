#pragma once
// Allocation failures injected on purpose at named places of the parallel stages, so that
// tests can show what a job does when memory runs out on a worker in the middle of it, not
// only before it starts. Nothing is armed outside such tests; a place then costs one
// relaxed atomic load.
#include <atomic>
#include <cstdint>

namespace mu {

enum class FaultSite : int {
    FaceWalk,       // each face converted into a collection's mesh
    PartMapping,    // each placement visited while the parts are mapped
    MergedMesh,     // each chunk of members joined into a merged node's mesh
    CollectData,    // each definition whose placements are collected
    SceneBuild,     // each part whose scene is built
    PartSave,       // each part saved as a package of its own
    PathRecordPool, // each chunk the entity manager's path records take from the allocator
    PartShutdown,   // each entity manager's path records freed on the workers as its part shuts down
    Count
};

// The `nth` pass through `site` from now on (1 is the next one) throws std::bad_alloc,
// once; 0 disarms the site.
void InjectAllocationFailure(FaultSite site, std::uint64_t nth);
void ClearInjectedAllocationFailures();
// How many injected failures have been thrown since the last clear.
std::uint64_t InjectedAllocationFailuresThrown();

namespace detail {
extern std::atomic<int> g_armed_fault_sites;
void PassFaultSite(FaultSite site);
}  // namespace detail

// A place where the work allocates: throws std::bad_alloc when a test armed it for this pass.
inline void FaultPoint(FaultSite site) {
    if (detail::g_armed_fault_sites.load(std::memory_order_relaxed) != 0) detail::PassFaultSite(site);
}

}  // namespace mu
