// The sharded mapping as a container: built from workers' groups (strings or views of
// texts held elsewhere), copied, moved, cleared and refilled. Large enough that the shards
// are filled and freed on the task runtime.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/ms/merge_mapping.h"

namespace {

constexpr std::size_t kEntries = 20000;

std::string PathOf(std::size_t i) { return "/0/" + std::to_string(100000 + i / 10) + "/" + std::to_string(200000 + i); }
std::string KeyOf(std::size_t i) { return "/0/" + std::to_string(100000 + i / 10); }

// kEntries paths in groups of 1000, each path also given again (with another key) in a later
// group: the first one given must stay.
template <class Text>
std::vector<std::vector<std::pair<Text, Text>>> Groups(const std::vector<std::string>& paths, const std::vector<std::string>& keys,
                                                        const std::string& other) {
    std::vector<std::vector<std::pair<Text, Text>>> groups(kEntries / 1000 + 1);
    for (std::size_t i = 0; i < kEntries; ++i) groups[i / 1000].emplace_back(Text(paths[i]), Text(keys[i]));
    for (std::size_t i = 0; i < kEntries; i += 7) groups.back().emplace_back(Text(paths[i]), Text(other));
    return groups;
}

void ExpectAll(const MergeMapping& m) {
    ASSERT_EQ(m.size(), kEntries);
    for (std::size_t i = 0; i < kEntries; i += 13) {
        auto it = m.find(PathOf(i));
        ASSERT_NE(it, m.end()) << PathOf(i);
        EXPECT_EQ(it->second, KeyOf(i));
    }
    std::size_t walked = 0;
    for (const auto& entry : m) walked += entry.first.size() > 0;
    EXPECT_EQ(walked, kEntries);
}

TEST(MergeMapping, FromGroupsOfStringsAndOfViewsAgree) {
    std::vector<std::string> paths, keys;
    for (std::size_t i = 0; i < kEntries; ++i) {
        paths.push_back(PathOf(i));
        keys.push_back(KeyOf(i));
    }
    const std::string other = "/0/other";
    auto string_groups = Groups<std::string>(paths, keys, other);
    auto view_groups = Groups<std::string_view>(paths, keys, other);
    const MergeMapping from_strings = MergeMapping::FromGroups(string_groups);
    MergeMapping from_views = MergeMapping::FromGroups(view_groups);
    // The views' texts go away; the mapping holds its own.
    paths.assign(paths.size(), std::string(40, 'x'));
    ExpectAll(from_strings);
    ExpectAll(from_views);
    EXPECT_TRUE(from_strings == from_views);
}

TEST(MergeMapping, CopiesMovesAndClearsStandAlone) {
    std::vector<std::string> paths, keys;
    for (std::size_t i = 0; i < kEntries; ++i) {
        paths.push_back(PathOf(i));
        keys.push_back(KeyOf(i));
    }
    auto groups = Groups<std::string_view>(paths, keys, "/0/other");
    auto original = std::make_unique<MergeMapping>(MergeMapping::FromGroups(groups));
    MergeMapping copy(*original);
    MergeMapping assigned;
    assigned = *original;
    MergeMapping moved;
    moved = std::move(*original);
    original.reset();  // the copies own their entries
    ExpectAll(copy);
    ExpectAll(assigned);
    ExpectAll(moved);

    // Edited after a copy: the copy does not change.
    copy.erase(PathOf(0));
    copy["/0/new"] = "/0";
    EXPECT_EQ(copy.size(), kEntries);
    EXPECT_FALSE(copy.contains(PathOf(0)));
    ExpectAll(assigned);

    // Cleared and filled again.
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.find(PathOf(1)), moved.end());
    for (std::size_t i = 0; i < kEntries; ++i) moved.try_emplace(PathOf(i), KeyOf(i));
    ExpectAll(moved);
    EXPECT_TRUE(moved == assigned);
}

// A check of every path, over a small mapping (one thread) and a large one (its shards on
// the workers): one path that fails is found wherever it lies, and an empty mapping passes.
TEST(MergeMapping, AllPathsFindsTheOneThatFails) {
    const auto underRoot = [](const std::string& path) { return path.rfind("/0/", 0) == 0; };
    EXPECT_TRUE(MergeMapping().allPaths(underRoot));
    for (const std::size_t n : {std::size_t(10), kEntries}) {
        MergeMapping m;
        for (std::size_t i = 0; i < n; ++i) m.emplace(PathOf(i), KeyOf(i));
        EXPECT_TRUE(m.allPaths(underRoot)) << n;
        for (const std::size_t bad : {std::size_t(0), n / 2, n - 1}) {
            MergeMapping odd = m;
            odd.erase(PathOf(bad));
            odd.emplace("/1/" + std::to_string(bad), KeyOf(bad));
            EXPECT_FALSE(odd.allPaths(underRoot)) << n << " entries, odd one " << bad;
        }
    }
}

}  // namespace
