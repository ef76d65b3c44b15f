#pragma once
// The instance transform the wire benchmarks send: the i-th of a large model, with a
// reference to one of 500 definitions and one user property.
#include <memory>
#include <string>
#include <utility>

#include "converter/ms/transform.h"

namespace benchutil {

inline std::shared_ptr<ms::Transform> InstanceTransform(int i) {
    auto t = ms::Transform::create();
    t->id = i;
    t->hostId = i;
    t->path = "/0/" + std::to_string(1000 + i % 977) + "/" + std::to_string(i);
    t->position = {float(i), 2.0f, 3.0f};
    t->rotation = {0, 0, 0, 1};
    t->scale = {1, 1, 1};
    t->visibility = ~3u;
    t->reference = "/[Mesh]" + std::to_string(i % 500);
    ms::UserProperty p;
    p.name = "use_back_uv";
    p.setInt(i & 1);
    t->addUserProperty(std::move(p));
    t->updateDataFlags();
    return t;
}

}  // namespace benchutil
