#pragma once
// The host's "count, then fill an array" pair as one call over a collection of entities.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "orvex_host/su_api.h"

template <class Ref, class CountFn, class ListFn>
std::vector<Ref> HostList(SUEntitiesRef entities, CountFn count_fn, ListFn list_fn) {
    size_t count = 0;
    count_fn(entities, &count);
    std::vector<Ref> list(count);
    if (count == 0) return list;
    size_t got = 0;
    list_fn(entities, count, list.data(), &got);
    list.resize(std::min(got, count));
    return list;
}
