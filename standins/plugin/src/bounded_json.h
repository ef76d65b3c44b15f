#pragma once
// JSON from a package, parsed only once its nesting is known to be within the bound (see
// platform/json_nesting.h for why, and why not through the parser's callback).
#include <nlohmann/json.hpp>

#include "platform/json_nesting.h"

namespace orvex_plugin {

// Far deeper than anything the package writer produces (the manifest nests 5 levels) or a
// metadata text plausibly needs, and shallow enough that recursing over a value stays a
// few hundred frames.
constexpr int kMaxJsonDepth = 256;

// Thrown when an array or object would open below kMaxJsonDepth levels.
struct JsonTooDeep {};

// A text that is not JSON throws the parser's exception; one whose nesting passes the bound
// before its first error throws JsonTooDeep.
template <class Json, class It>
Json ParseBoundedJson(It first, It last) {
    if (platform::MeasureJsonNesting<Json>(first, last).deepestContainer >= kMaxJsonDepth) throw JsonTooDeep{};
    return Json::parse(first, last);
}

}  // namespace orvex_plugin
