#pragma once
// Small helpers for building host models in the conversion tests and handing their
// objects to the converter as host handles.
#include <array>
#include <memory>
#include <mutex>

#include "converter/conversion/model_queries.h"
#include "orvex_host/model.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

namespace convtest {

using namespace orvex_host;

inline SUEntityRef E(Object* o) { return SUEntityRef{o}; }
inline SUDrawingElementRef D(Object* o) { return SUDrawingElementRef{o}; }
inline SUComponentDefinitionRef Def(Definition* d) { return SUComponentDefinitionRef{d}; }
inline SUComponentInstanceRef Inst(Instance* i) { return SUComponentInstanceRef{i}; }
inline SUModelRef M(Model* m) { return SUModelRef{m}; }

// Makes the model the converter's current one for the scope of a test.
class CurrentModelScope {
public:
    explicit CurrentModelScope(Model* m) { SetCurrentModel(M(m)); }
    ~CurrentModelScope() { SetCurrentModel(SUModelRef SU_INVALID); }
    CurrentModelScope(const CurrentModelScope&) = delete;
    CurrentModelScope& operator=(const CurrentModelScope&) = delete;
};

// Places an instance under ids of the test's choosing (negative ones included, which the
// model file format does not allow).
inline Instance* PlaceWithIds(Model& m, Entities* where, Definition* def, int32_t id, int64_t pid, const Transform& t = {}) {
    std::unique_lock lock(m.mutex);
    Instance* inst = m.makeInstance(def->type == DefinitionType::Group ? Kind::Group : Kind::ComponentInstance, id, pid);
    inst->definition = def;
    inst->transform = t;
    inst->layer = m.layers[0];
    m.placeLocked(where, inst);
    return inst;
}

// The oracle's own matrix product, in double precision: row vectors, so Mul(x, y) applies
// x first, then y.
using Mat = std::array<double, 16>;
constexpr Mat kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
inline Mat Mul(const Mat& x, const Mat& y) {
    Mat r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r[size_t(4 * i + j)] += x[size_t(4 * i + k)] * y[size_t(4 * k + j)];
    return r;
}

inline FaceSpec Square(double size = 1, Material* front = nullptr, Layer* layer = nullptr) {
    FaceSpec f;
    f.outer = {{0, 0, 0}, {size, 0, 0}, {size, size, 0}, {0, size, 0}};
    f.front = front;
    f.layer = layer;
    return f;
}

}  // namespace convtest
