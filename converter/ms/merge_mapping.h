#pragma once
// Which instance paths are drawn as part of a merged mesh: entity path -> merge-key path.
// P -> A (A != P): the geometry of the instance at P goes into the merged mesh of A;
// A -> A: A is a merge key. Paths that are not in the mapping are not merged.
//
// A model of a hundred thousand placed instances gives a mapping of as many entries, made
// at every conversion start and dropped at its end. One hash table could only be filled
// and torn down one entry after the other; the mapping is split by the paths' hashes into
// shards, each an ordinary hash table, so that a large mapping is filled (FromGroups) and
// freed shard by shard on the task runtime's workers. A lookup goes to one shard. The
// order of iteration is unspecified, as for any hash table.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class MergeMapping {
    // Each shard takes its entries from an arena of its own: the entries of a large mapping
    // are then a few blocks to free rather than one block each, from whichever worker frees
    // the shard. (The path texts themselves are still strings of their own.) An erased
    // entry's room is given back only when the shard is cleared or freed: a mapping is built
    // whole and read, not edited at length.
    struct ShardPool {
        std::unique_ptr<std::pmr::monotonic_buffer_resource> pool = std::make_unique<std::pmr::monotonic_buffer_resource>();
    };
    using Table = std::pmr::unordered_map<std::string, std::string>;

public:
    class Shard : private ShardPool, public Table {
    public:
        Shard() : Table(pool.get()) {}
        Shard(const Shard& other) : Table(other, pool.get()) {}
        Shard(Shard&& other) noexcept : ShardPool{std::move(other.pool)}, Table(std::move(other)) {}
        Shard& operator=(const Shard&) = delete;
        Shard& operator=(Shard&&) = delete;
        // Empty again, the arena's blocks given back.
        void drop() {
            static_cast<Table&>(*this) = Table(pool.get());
            pool->release();
        }
    };
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = Shard::value_type;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    static constexpr std::size_t kShards = 64;
    static_assert(kShards <= 256, "a shard number fits a byte");

    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MergeMapping::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using Owner = std::conditional_t<Const, const MergeMapping, MergeMapping>;
        using Inner = std::conditional_t<Const, Shard::const_iterator, Shard::iterator>;

        Iter() = default;
        Iter(Owner* owner, std::size_t shard, Inner inner) : owner_(owner), shard_(shard), inner_(inner) { skipEmpty(); }
        template <bool C = Const, class = std::enable_if_t<C>>
        Iter(const Iter<false>& other) : owner_(other.owner_), shard_(other.shard_), inner_(other.inner_) {}

        reference operator*() const { return *inner_; }
        pointer operator->() const { return &*inner_; }
        Iter& operator++() {
            ++inner_;
            skipEmpty();
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iter& a, const Iter& b) {
            return a.shard_ == b.shard_ && (a.atEnd() || a.inner_ == b.inner_);
        }
        friend bool operator!=(const Iter& a, const Iter& b) { return !(a == b); }

    private:
        friend class MergeMapping;
        friend class Iter<!Const>;
        bool atEnd() const { return !owner_ || shard_ >= owner_->shards_.size(); }
        void skipEmpty() {
            while (!atEnd() && inner_ == owner_->shards_[shard_].end()) {
                if (++shard_ < owner_->shards_.size()) inner_ = owner_->shards_[shard_].begin();
            }
            if (atEnd()) shard_ = owner_ ? owner_->shards_.size() : 0;
        }
        Owner* owner_ = nullptr;
        std::size_t shard_ = 0;
        Inner inner_{};
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    MergeMapping() = default;
    MergeMapping(std::initializer_list<value_type> entries);
    MergeMapping(const MergeMapping& other);
    MergeMapping(MergeMapping&&) noexcept = default;
    MergeMapping& operator=(const MergeMapping& other);
    MergeMapping& operator=(MergeMapping&& other) noexcept;
    ~MergeMapping();

    // Groups of (path, key) entries as workers made them, moved in; for a key given twice
    // the first (by group, then by place in it) stays.
    static MergeMapping FromGroups(std::vector<std::vector<std::pair<std::string, std::string>>>& groups);
    // The same from texts held elsewhere (they must outlive the call): each shard's worker
    // makes its own strings, so that the shard's memory is that worker's to free.
    static MergeMapping FromGroups(std::vector<std::vector<std::pair<std::string_view, std::string_view>>>& groups);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Whether `holds` is true of every path. A large mapping's shards are looked at on the
    // task runtime's workers: a check of every path would otherwise keep the others waiting.
    bool allPaths(const std::function<bool(const std::string&)>& holds) const;
    void clear();
    // Room for about n entries, spread over the shards.
    void reserve(std::size_t n);
    void swap(MergeMapping& other) noexcept {
        shards_.swap(other.shards_);
        placement_.swap(other.placement_);
    }

    iterator begin() { return shards_.empty() ? end() : iterator(this, 0, shards_[0].begin()); }
    iterator end() { return iterator(this, shards_.size(), {}); }
    const_iterator begin() const { return shards_.empty() ? end() : const_iterator(this, 0, shards_[0].cbegin()); }
    const_iterator end() const { return const_iterator(this, shards_.size(), {}); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    iterator find(const std::string& path);
    const_iterator find(const std::string& path) const;
    std::size_t count(const std::string& path) const { return find(path) == end() ? 0 : 1; }
    bool contains(const std::string& path) const { return count(path) != 0; }
    const std::string& at(const std::string& path) const;
    std::string& operator[](const std::string& path) { return shard(path)[path]; }

    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& path, Args&&... args) {
        const std::size_t s = ShardOf(path);
        Shard& sh = shardAt(s);
        auto [it, inserted] = sh.try_emplace(std::forward<K>(path), std::forward<Args>(args)...);
        return {iterator(this, s, it), inserted};
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& path, V&& key) {
        return try_emplace(std::forward<K>(path), std::forward<V>(key));
    }
    std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
    std::pair<iterator, bool> insert(std::pair<std::string, std::string>&& entry) {
        return try_emplace(std::move(entry.first), std::move(entry.second));
    }
    std::size_t erase(const std::string& path);

    friend bool operator==(const MergeMapping& a, const MergeMapping& b);
    friend bool operator!=(const MergeMapping& a, const MergeMapping& b) { return !(a == b); }

    // Which worker filled which shard, replayed when the shards are freed (defined with them).
    struct Placement;
    struct PlacementDelete {
        void operator()(Placement* p) const;
    };

private:
    template <class Entry>
    static MergeMapping FillFromGroups(std::vector<std::vector<Entry>>& groups);
    static std::size_t ShardOf(std::string_view path);
    Shard& shardAt(std::size_t s) {
        if (shards_.empty()) shards_.resize(kShards);
        return shards_[s];
    }
    Shard& shard(const std::string& path) { return shardAt(ShardOf(path)); }

    // Empty, or kShards tables.
    std::vector<Shard> shards_;
    // Set for a mapping filled on the task runtime; a copy, filled by its own thread, has none.
    std::unique_ptr<Placement, PlacementDelete> placement_;
};
