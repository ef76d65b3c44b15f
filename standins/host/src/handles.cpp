#include "handles.h"

#include <array>
#include <bit>
#include <cstdint>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace orvex_host {
namespace {

// Failures, models and the active model.
std::shared_mutex g_mutex;

// Every getter of a caller-created object looks its handle up, and the parallel model walks
// create and release strings all the time: the registry is split by address so that
// threads working on different handles do not queue behind one lock. A lookup holds the
// lock only for a hash probe, where a plain mutex costs less than a read-write lock.
struct alignas(64) HandleShard {
    std::mutex mutex;
    std::unordered_map<const void*, HandleKind> handles;
    std::array<size_t, size_t(HandleKind::Count)> counts{};
    // Counts the entries removed or changed in this shard, so that a thread's memory of a
    // live handle (below) goes stale with any of them.
    std::atomic<uint64_t> changes{0};
};
constexpr size_t kHandleShards = 1024;
std::array<HandleShard, kHandleShards>& shards() {
    static std::array<HandleShard, kHandleShards> s;
    return s;
}
// Threads allocate from arenas of their own whose blocks lie at the same offsets: two
// threads' handles often differ only in their high bits, so every bit takes part in the
// choice (Fibonacci hashing keeps the product's top bits), or all threads would meet in
// one shard.
HandleShard& shardOf(const void* p) {
    static_assert((kHandleShards & (kHandleShards - 1)) == 0, "the shard count is a power of two");
    constexpr int kShardBits = std::countr_zero(kHandleShards);
    const auto v = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    return shards()[size_t((v * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits))];
}
// The per-kind totals over every shard.
std::array<size_t, size_t(HandleKind::Count)> countHandles() {
    std::array<size_t, size_t(HandleKind::Count)> total{};
    for (HandleShard& shard : shards()) {
        std::lock_guard lock(shard.mutex);
        for (size_t k = 0; k < total.size(); ++k) total[k] += shard.counts[k];
    }
    return total;
}

// The handle this thread last registered or found live. A caller reads an object it just
// created through several getters in a row (a mesh helper: seven per face), and each would
// otherwise take its shard's lock. The memory holds only while its shard has removed or
// changed no entry since, which a release of this very handle would have done.
struct RecentHandle {
    const void* p = nullptr;
    HandleKind kind = HandleKind::Count;
    const HandleShard* shard = nullptr;
    uint64_t changes = 0;
};
thread_local RecentHandle t_recent;

// Call with the shard's lock held.
void remember(HandleKind kind, const void* p, const HandleShard& shard) {
    t_recent = {p, kind, &shard, shard.changes.load(std::memory_order_relaxed)};
}

std::array<int, size_t(FailPoint::Count)> g_failures{};
std::unordered_set<const void*>& models() {
    static std::unordered_set<const void*> m;
    return m;
}
Model* g_active = nullptr;

}  // namespace

const char* HandleKindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::String: return "string";
        case HandleKind::TypedValue: return "typed value";
        case HandleKind::MeshHelper: return "mesh helper";
        case HandleKind::ImageRep: return "image rep";
        case HandleKind::InstancePath: return "instance path";
        case HandleKind::EntityList: return "entity list";
        case HandleKind::EntityListIterator: return "entity list iterator";
        case HandleKind::Model: return "model";
        default: return "?";
    }
}

void RegisterHandle(HandleKind kind, const void* p) {
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    auto [it, added] = shard.handles.try_emplace(p, kind);
    if (!added) {
        --shard.counts[size_t(it->second)];
        shard.changes.fetch_add(1, std::memory_order_release);
    }
    it->second = kind;
    ++shard.counts[size_t(kind)];
    remember(kind, p, shard);
}

bool UnregisterHandle(HandleKind kind, const void* p) {
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    auto it = shard.handles.find(p);
    if (it == shard.handles.end() || it->second != kind) return false;
    shard.handles.erase(it);
    --shard.counts[size_t(kind)];
    shard.changes.fetch_add(1, std::memory_order_release);
    if (t_recent.p == p) t_recent = {};
    return true;
}

bool IsLiveHandle(HandleKind kind, const void* p) {
    const RecentHandle& recent = t_recent;
    if (p && recent.p == p && recent.kind == kind && recent.shard->changes.load(std::memory_order_acquire) == recent.changes)
        return true;
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    auto it = shard.handles.find(p);
    if (it == shard.handles.end() || it->second != kind) return false;
    remember(kind, p, shard);
    return true;
}

size_t LiveHandleCount(HandleKind kind) { return countHandles()[size_t(kind)]; }

size_t TotalLiveHandles() {
    size_t n = 0;
    for (size_t c : countHandles()) n += c;
    return n;
}

std::string LiveHandleReport() {
    const auto counts = countHandles();
    std::string out;
    for (size_t k = 0; k < counts.size(); ++k)
        if (counts[k]) out += std::string(HandleKindName(HandleKind(k))) + ": " + std::to_string(counts[k]) + "\n";
    return out;
}

void InjectFailure(FailPoint point, int times) {
    std::lock_guard lock(g_mutex);
    g_failures[size_t(point)] = times;
}

void ClearFailures() {
    std::lock_guard lock(g_mutex);
    g_failures.fill(0);
}

bool ShouldFail(FailPoint point) {
    std::lock_guard lock(g_mutex);
    int& n = g_failures[size_t(point)];
    if (n <= 0) return false;
    --n;
    return true;
}

void RegisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().insert(m);
}

void UnregisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().erase(m);
    if (g_active == m) g_active = nullptr;
}

bool IsLiveModel(const void* m) {
    std::lock_guard lock(g_mutex);
    return models().count(m) != 0;
}

void SetActiveModel(Model* model) {
    std::lock_guard lock(g_mutex);
    g_active = model;
}

Model* ActiveModel() {
    std::lock_guard lock(g_mutex);
    return g_active;
}

}  // namespace orvex_host
