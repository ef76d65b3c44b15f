/*
 * Wraps the SU API's out-parameter calls so that tests get plain strings, vectors and integers.
 * Name creates a string, lets the getter fill it, reads it through Text and releases it; List asks
 * for the count first and the items second. Result codes are ignored here.
 */
#pragma once
#include <string>
#include <vector>

#include "orvex_host/su_api.h"

namespace hostutil {

inline std::string Text(SUStringRef s) {
    size_t len = 0;
    SUStringGetUTF8Length(s, &len);
    std::string out(len + 1, '\0');
    size_t n = 0;
    SUStringGetUTF8(s, len + 1, out.data(), &n);
    out.resize(n);
    return out;
}

// Runs a getter that fills a created string and returns its text.
template <class Ref, class Fn>
std::string Name(Ref ref, Fn getter) {
    SUStringRef s = SU_INVALID;
    SUStringCreate(&s);
    getter(ref, &s);
    std::string t = Text(s);
    SUStringRelease(&s);
    return t;
}

template <class Ref, class CountFn, class ListFn, class Owner>
std::vector<Ref> List(Owner owner, CountFn count, ListFn list) {
    size_t n = 0;
    count(owner, &n);
    std::vector<Ref> out(n);
    // An empty list skips the second call; the count it writes back trims the vector.
    if (n) list(owner, n, out.data(), &n);
    out.resize(n);
    return out;
}

inline int32_t Id(SUEntityRef e) {
    int32_t id = 0;
    SUEntityGetID(e, &id);
    return id;
}

inline int64_t Pid(SUEntityRef e) {
    int64_t pid = 0;
    SUEntityGetPersistentID(e, &pid);
    return pid;
}

}  // namespace hostutil
