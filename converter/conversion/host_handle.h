#pragma once
// Owners of the host objects the converter creates through the C API and must release:
// whatever way a function leaves (an early return, an exception), the handle goes back.
#include "orvex_host/su_api.h"

template <class Ref, SUResult (*Release)(Ref*)>
class HostHandle {
public:
    HostHandle() = default;
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;
    ~HostHandle() {
        if (SUIsValid(ref_)) Release(&ref_);
    }

    Ref get() const { return ref_; }
    // For the host's create and fill functions, which expect an invalid reference.
    Ref* out() { return &ref_; }
    bool valid() const { return SUIsValid(ref_); }

private:
    Ref ref_ = SU_INVALID;
};

using InstancePathHandle = HostHandle<SUInstancePathRef, SUInstancePathRelease>;
using EntityListHandle = HostHandle<SUEntityListRef, SUEntityListRelease>;
using EntityListIteratorHandle = HostHandle<SUEntityListIteratorRef, SUEntityListIteratorRelease>;
