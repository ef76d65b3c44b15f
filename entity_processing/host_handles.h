#pragma once
// Host objects a push creates and must release however it ends, and the visibility
// queries the walk and the face push share.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "orvex_host/su_api.h"

namespace pellicor {

// A host string, released at scope end.
class HostString {
public:
    HostString() { SUStringCreate(&ref_); }
    explicit HostString(const std::u16string& text) { SUStringCreateFromUTF16(&ref_, text.c_str()); }
    ~HostString() {
        if (SUIsValid(ref_)) SUStringRelease(&ref_);
    }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;
    SUStringRef* out() { return &ref_; }
    // The text as UTF-8; "" when the string is invalid.
    std::string utf8() const;

private:
    SUStringRef ref_ = SU_INVALID;
};

// An image rep, released at scope end.
class HostImageRep {
public:
    HostImageRep() { SUImageRepCreate(&ref_); }
    ~HostImageRep() {
        if (SUIsValid(ref_)) SUImageRepRelease(&ref_);
    }
    HostImageRep(const HostImageRep&) = delete;
    HostImageRep& operator=(const HostImageRep&) = delete;
    SUImageRepRef get() const { return ref_; }

private:
    SUImageRepRef ref_ = SU_INVALID;
};

// The items of one of the host's lists (faces, groups, materials, ...): the count, then
// the items, kept to what the host actually gave.
template <class Ref, class Owner, class CountFn, class ListFn>
std::vector<Ref> HostList(Owner owner, CountFn count_fn, ListFn list_fn) {
    std::size_t count = 0;
    count_fn(owner, &count);
    std::vector<Ref> items(count);
    if (count == 0) return items;
    std::size_t got = 0;
    list_fn(owner, count, items.data(), &got);
    items.resize(std::min(got, count));
    return items;
}

inline bool Hidden(SUDrawingElementRef element) {
    bool hidden = false;
    SUDrawingElementGetHidden(element, &hidden);
    return hidden;
}

// An element without a layer counts as on a visible one.
inline bool OnVisibleLayer(SUDrawingElementRef element) {
    SULayerRef layer = SU_INVALID;
    if (SUDrawingElementGetLayer(element, &layer) != SU_ERROR_NONE || SUIsInvalid(layer)) return true;
    bool visible = true;
    SULayerGetVisibility(layer, &visible);
    return visible;
}

}  // namespace pellicor
