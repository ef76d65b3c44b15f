#pragma once
// Fetching memory ahead of a serial pass over objects made on other cores. Such a pass
// (linking nodes that workers made into one map) otherwise waits on memory for most of its
// time: each object comes from another core's cache, several lines of it, one after the
// other.
#include <cstddef>
#include <cstdint>

namespace mu {

// How many objects ahead of the one being worked to fetch: far enough for a line to arrive
// from another core meanwhile, near enough that it is still there when its turn comes.
inline constexpr std::size_t kFetchAhead = 16;

// Asks for every cache line of [p - before, p + after) to be brought in, to be written.
inline void PrefetchForWrite(const void* p, std::size_t before, std::size_t after) {
    constexpr std::uintptr_t kLine = 64;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    for (std::uintptr_t line = (at - before) & ~(kLine - 1); line < at + after; line += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
}

// The node that a map's or a set's node handle holds (nothing for an empty handle): the
// links before its element, the element, and what a node keeps after it.
template <class Node>
void PrefetchMapNode(const Node& node) {
    if (!node.empty())
        PrefetchForWrite(&node.key(), 32, sizeof(typename Node::key_type) + sizeof(typename Node::mapped_type) + 16);
}
template <class Node>
void PrefetchSetNode(const Node& node) {
    if (!node.empty()) PrefetchForWrite(&node.value(), 32, sizeof(typename Node::value_type) + 16);
}

}  // namespace mu
