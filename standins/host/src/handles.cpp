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
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex_host {
namespace {

// Failures, models and the active model.
std::shared_mutex g_mutex;

constexpr size_t kHandleShards = 1024;
constexpr int kShardBits = std::countr_zero(kHandleShards);
static_assert((kHandleShards & (kHandleShards - 1)) == 0, "the shard count is a power of two");

// Threads allocate from arenas of their own whose blocks lie at the same offsets: two
// threads' handles often differ only in their high bits, so every bit takes part in the
// hash (Fibonacci hashing keeps the product's top bits), or all threads would meet in one
// shard. Its top bits choose the shard, the bits below them the place in the shard's table.
uint64_t hashOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull; }

// One shard's live handles: open addressing with linear probing, so that registering and
// releasing a handle (a mesh helper per face, a string per name) allocates nothing.
class HandleTable {
public:
    // The kind of a live handle, or nullptr.
    const HandleKind* find(const void* p) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(p);; i = next(i)) {
            if (slots_[i].p == p) return &slots_[i].kind;
            if (!slots_[i].p) return nullptr;
        }
    }
    // The kind the handle had before, or nullptr when it was not live.
    std::optional<HandleKind> insert(const void* p, HandleKind kind) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        size_t i = home(p);
        for (; slots_[i].p; i = next(i))
            if (slots_[i].p == p) return std::exchange(slots_[i].kind, kind);
        slots_[i] = {p, kind};
        ++used_;
        return std::nullopt;
    }
    void erase(const void* p) {
        if (slots_.empty()) return;
        size_t hole = home(p);
        while (slots_[hole].p != p) {
            if (!slots_[hole].p) return;
            hole = next(hole);
        }
        // Later entries of the run move back into the hole unless that would put them
        // before their home, so that every probe still reaches its entry without a gap.
        for (size_t j = next(hole); slots_[j].p; j = next(j)) {
            const size_t h = home(slots_[j].p);
            const bool between = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (between) continue;
            slots_[hole] = slots_[j];
            hole = j;
        }
        slots_[hole] = {};
        --used_;
    }

private:
    struct Slot {
        const void* p = nullptr;  // null: free
        HandleKind kind = HandleKind::Count;
    };
    size_t home(const void* p) const { return size_t((hashOf(p) << kShardBits) >> (64 - bits_)); }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 8 : slots_.size() * 2));
        bits_ = std::countr_zero(slots_.size());
        for (const Slot& slot : old)
            if (slot.p) {
                size_t i = home(slot.p);
                while (slots_[i].p) i = next(i);
                slots_[i] = slot;
            }
    }

    std::vector<Slot> slots_;  // empty, or a power of two long and at most half full
    int bits_ = 0;
    size_t used_ = 0;
};

// Every getter of a caller-created object looks its handle up, and the parallel model walks
// create and release strings all the time: the registry is split by address so that
// threads working on different handles do not queue behind one lock. A lookup holds the
// lock only for a probe, where a plain mutex costs less than a read-write lock.
struct alignas(64) HandleShard {
    // The handle this shard registered last, with its kind in the low bits, or 0: a caller
    // reads an object it has just created through several getters in a row (a mesh helper:
    // seven per face), which this answers without the lock. Set and cleared only with the
    // lock held, and only while the handle is in the table.
    std::atomic<uintptr_t> recent{0};
    std::mutex mutex;
    HandleTable handles;
    std::array<size_t, size_t(HandleKind::Count)> counts{};
};
// Constant-initialised, so a lookup needs no guard of a function-local static.
constinit std::array<HandleShard, kHandleShards> g_shards{};
std::array<HandleShard, kHandleShards>& shards() { return g_shards; }
HandleShard& shardOf(const void* p) { return g_shards[size_t(hashOf(p) >> (64 - kShardBits))]; }
// The per-kind totals over every shard.
std::array<size_t, size_t(HandleKind::Count)> countHandles() {
    std::array<size_t, size_t(HandleKind::Count)> total{};
    for (HandleShard& shard : shards()) {
        std::lock_guard lock(shard.mutex);
        for (size_t k = 0; k < total.size(); ++k) total[k] += shard.counts[k];
    }
    return total;
}

// A handle and its kind as one word; 0 for null or a pointer whose low bits the kind would take
// (objects from new are aligned far beyond that, so none is expected).
constexpr uintptr_t kKindBits = 7;
static_assert(size_t(HandleKind::Count) <= kKindBits + 1, "a kind fits the low bits of an aligned pointer");
uintptr_t tagged(HandleKind kind, const void* p) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return !v || (v & kKindBits) ? 0 : v | uintptr_t(kind);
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
    if (!p) return;  // nothing to look up later
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    if (const std::optional<HandleKind> before = shard.handles.insert(p, kind)) --shard.counts[size_t(*before)];
    ++shard.counts[size_t(kind)];
    shard.recent.store(tagged(kind, p), std::memory_order_release);
}

bool UnregisterHandle(HandleKind kind, const void* p) {
    if (!p) return false;
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    const HandleKind* live = shard.handles.find(p);
    if (!live || *live != kind) return false;
    shard.handles.erase(p);
    --shard.counts[size_t(kind)];
    if (shard.recent.load(std::memory_order_relaxed) == tagged(kind, p)) shard.recent.store(0, std::memory_order_release);
    return true;
}

bool IsLiveHandle(HandleKind kind, const void* p) {
    if (!p) return false;
    HandleShard& shard = shardOf(p);
    const uintptr_t word = tagged(kind, p);
    if (word && shard.recent.load(std::memory_order_acquire) == word) return true;
    std::lock_guard lock(shard.mutex);
    const HandleKind* live = shard.handles.find(p);
    return live && *live == kind;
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
