// How the host reports geometry while a group or component is open for editing.
//
// Opening an instance bakes the world transform it had at that moment (its edit transform)
// into the content of its definition: the content is then reported in that frame, and the
// open instance reports the transform that takes its definition's frame to its parent's
// (identity until it is moved). The true local transforms stay what the model stores; these
// helpers derive the reported view from them, so the C API and the Ruby API agree.
#include "orvex_host/model.h"

#include <cmath>
#include <utility>

namespace orvex_host {

Transform Transform::Inverse(const Transform& t) {
    // Gauss-Jordan with partial pivoting; a singular matrix gives the identity, which the
    // frames below never are (each is a product of placed instance transforms).
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c) a[r][c] = c < 4 ? t.m[size_t(r * 4 + c)] : (c - 4 == r ? 1.0 : 0.0);
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        if (std::fabs(a[pivot][c]) < 1e-300) return Transform{};
        if (pivot != c)
            for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
        const double d = a[c][c];
        for (int k = 0; k < 8; ++k) a[c][k] /= d;
        for (int r = 0; r < 4; ++r) {
            if (r == c || a[r][c] == 0) continue;
            const double f = a[r][c];
            for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
        }
    }
    Transform inv;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) inv.m[size_t(r * 4 + c)] = a[r][c + 4];
    return inv;
}

Transform Model::reportedEditTransform() const { return edit_transforms.empty() ? Transform{} : edit_transforms.back(); }

Transform Model::contextFrame(const Definition* def) const {
    if (!def) return {};
    for (size_t i = 0; i < active_path.size() && i < edit_transforms.size(); ++i)
        if (active_path[i]->definition == def) return edit_transforms[i];
    return {};
}

Transform Model::reportedTransform(const Instance* inst) const {
    // Nothing open: both frames are the identity, and the products below only turn a
    // negative zero into a positive one (0 + -0 is +0). Every update's walk asks this of
    // every placement, so it skips the inverse and the two products; a matrix with a
    // value that is not finite takes the general path, whose products spread the NaN.
    if (active_path.empty()) {
        Transform t = inst->transform;
        bool finite = true;
        for (double& v : t.m) {
            finite = finite && std::isfinite(v);
            v += 0.0;
        }
        if (finite) return t;
    }
    const Transform parent = contextFrame(inst->parent ? inst->parent->owner : nullptr);
    const Transform own = contextFrame(inst->definition);
    return Transform::Then(Transform::Then(Transform::Inverse(own), inst->transform), parent);
}

Transform Model::localFromReported(const Entities* where, const Definition* def, const Transform& reported) const {
    const Transform parent = contextFrame(where ? where->owner : nullptr);
    return Transform::Then(Transform::Then(contextFrame(def), reported), Transform::Inverse(parent));
}

}  // namespace orvex_host
