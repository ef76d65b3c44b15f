#include "converter/ms/merge_mapping.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "converter/mu/parallel.h"

// The allocator serves each thread from its own pool, and a block freed by another thread
// goes back under that pool's lock: a large mapping freed by workers other than the ones
// that filled it would have them all wait on each other's pools. The shards are therefore
// filled and freed through one affinity record, which gives each shard back to the worker
// that filled it where it can.
struct MergeMapping::Placement {
    mu::SameThreads threads;
};

void MergeMapping::PlacementDelete::operator()(Placement* p) const { delete p; }

namespace {

// Below this many entries a mapping is freed (and looked through) by the thread that has it.
constexpr std::size_t kParallelFree = 4096;

template <class Fn>
void ForEachShard(MergeMapping::Placement* placement, Fn&& fn) {
    if (placement) placement->threads.For(MergeMapping::kShards, fn);
    else mu::ParallelFor(MergeMapping::kShards, fn);
}

void FreeShards(std::vector<MergeMapping::Shard>& shards, MergeMapping::Placement* placement) {
    std::size_t n = 0;
    for (const auto& s : shards) n += s.size();
    if (n >= kParallelFree) ForEachShard(placement, [&](std::size_t i) { shards[i].drop(); });
    shards.clear();
}

}  // namespace

MergeMapping::MergeMapping(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert(e);
}

MergeMapping::MergeMapping(const MergeMapping& other) : shards_(other.shards_) {}

MergeMapping& MergeMapping::operator=(const MergeMapping& other) {
    if (this != &other) {
        MergeMapping copy(other);
        swap(copy);
    }
    return *this;
}

MergeMapping& MergeMapping::operator=(MergeMapping&& other) noexcept {
    if (this != &other) {
        // Freeing runs on the task runtime; should it fail, the shards are freed here.
        try {
            FreeShards(shards_, placement_.get());
        } catch (...) {
        }
        shards_ = std::move(other.shards_);
        other.shards_.clear();
        placement_ = std::move(other.placement_);
    }
    return *this;
}

MergeMapping::~MergeMapping() {
    try {
        FreeShards(shards_, placement_.get());
    } catch (...) {
    }
}

std::size_t MergeMapping::ShardOf(std::string_view path) {
    // The top bits: each shard's table picks its buckets from the low ones.
    return std::size_t(std::hash<std::string_view>{}(path) >> 58) % kShards;
}

MergeMapping MergeMapping::FromGroups(std::vector<std::vector<std::pair<std::string, std::string>>>& groups) {
    return FillFromGroups(groups);
}

MergeMapping MergeMapping::FromGroups(std::vector<std::vector<std::pair<std::string_view, std::string_view>>>& groups) {
    return FillFromGroups(groups);
}

template <class Entry>
MergeMapping MergeMapping::FillFromGroups(std::vector<std::vector<Entry>>& groups) {
    // Each group's worker sorts its entries by shard (keeping their order within a shard);
    // then every shard takes its entries from all groups in group order, so the first of
    // equal keys stays.
    const std::size_t G = groups.size();
    std::vector<std::size_t> starts(G * (kShards + 1), 0);
    mu::ParallelFor(G, [&](std::size_t g) {
        auto& group = groups[g];
        std::vector<std::uint8_t> of(group.size());
        std::size_t* start = &starts[g * (kShards + 1)];
        for (std::size_t i = 0; i < group.size(); ++i) {
            of[i] = std::uint8_t(ShardOf(group[i].first));
            ++start[of[i] + 1];
        }
        for (std::size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
        // The entries themselves are put in shard order while they are in this worker's
        // cache: each shard then reads its runs from memory in sequence.
        std::vector<std::size_t> next(start, start + kShards);
        std::vector<Entry> sorted(group.size());
        for (std::size_t i = 0; i < group.size(); ++i) sorted[next[of[i]]++] = std::move(group[i]);
        groups[g].swap(sorted);
    });
    MergeMapping mapping;
    mapping.shards_.resize(kShards);
    mapping.placement_.reset(new Placement);
    ForEachShard(mapping.placement_.get(), [&](std::size_t s) {
        Shard& shard = mapping.shards_[s];
        std::size_t n = 0;
        for (std::size_t g = 0; g < G; ++g) n += starts[g * (kShards + 1) + s + 1] - starts[g * (kShards + 1) + s];
        shard.reserve(n);
        for (std::size_t g = 0; g < G; ++g) {
            auto& group = groups[g];
            const std::size_t* start = &starts[g * (kShards + 1)];
            for (std::size_t k = start[s]; k < start[s + 1]; ++k) {
                if constexpr (std::is_same_v<Entry, std::pair<std::string, std::string>>)
                    shard.try_emplace(std::move(group[k].first), std::move(group[k].second));
                else
                    shard.try_emplace(std::string(group[k].first), group[k].second);
            }
        }
    });
    return mapping;
}

std::size_t MergeMapping::size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.size();
    return n;
}

bool MergeMapping::allPaths(const std::function<bool(const std::string&)>& holds) const {
    const auto shardHolds = [&](const Shard& shard) {
        for (const auto& entry : shard)
            if (!holds(entry.first)) return false;
        return true;
    };
    if (size() < kParallelFree) {
        for (const Shard& shard : shards_)
            if (!shardHolds(shard)) return false;
        return true;
    }
    std::atomic<bool> all{true};
    mu::IsolatedParallelFor(shards_.size(), [&](std::size_t s) {
        if (all.load(std::memory_order_relaxed) && !shardHolds(shards_[s])) all.store(false, std::memory_order_relaxed);
    });
    return all.load();
}

void MergeMapping::clear() {
    FreeShards(shards_, placement_.get());
    placement_.reset();
}

void MergeMapping::reserve(std::size_t n) {
    if (n == 0) return;
    shardAt(0);
    // Hashes spread evenly; a little slack keeps the fuller shards from growing again.
    const std::size_t each = n / kShards + n / (4 * kShards) + 8;
    for (Shard& s : shards_) s.reserve(each);
}

MergeMapping::iterator MergeMapping::find(const std::string& path) {
    if (shards_.empty()) return end();
    const std::size_t s = ShardOf(path);
    auto it = shards_[s].find(path);
    return it == shards_[s].end() ? end() : iterator(this, s, it);
}

MergeMapping::const_iterator MergeMapping::find(const std::string& path) const {
    if (shards_.empty()) return end();
    const std::size_t s = ShardOf(path);
    auto it = shards_[s].find(path);
    return it == shards_[s].end() ? end() : const_iterator(this, s, it);
}

const std::string& MergeMapping::at(const std::string& path) const {
    auto it = find(path);
    if (it == end()) throw std::out_of_range("MergeMapping::at: " + path);
    return it->second;
}

std::size_t MergeMapping::erase(const std::string& path) {
    if (shards_.empty()) return 0;
    return shards_[ShardOf(path)].erase(path);
}

bool operator==(const MergeMapping& a, const MergeMapping& b) {
    if (a.size() != b.size()) return false;
    for (const auto& entry : a) {
        auto it = b.find(entry.first);
        if (it == b.end() || it->second != entry.second) return false;
    }
    return true;
}
