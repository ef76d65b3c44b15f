#pragma once
// JSON from a package, parsed with its nesting bounded before any value is built. The
// parser itself keeps its own stack, but copying a value and writing it out again recurse
// once a level: a few kilobytes of "[[[[..." a million deep would overflow the stack there.
#include <nlohmann/json.hpp>

namespace orvex_plugin {

// Far deeper than anything the package writer produces (the manifest nests 5 levels) or a
// metadata text plausibly needs, and shallow enough that recursing over a value stays a
// few hundred frames.
constexpr int kMaxJsonDepth = 256;

// Thrown when an array or object would open below kMaxJsonDepth levels.
struct JsonTooDeep {};

template <class Json, class It>
Json ParseBoundedJson(It first, It last) {
    return Json::parse(first, last, [](int depth, typename Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw JsonTooDeep{};
        return true;
    });
}

}  // namespace orvex_plugin
