#include "converter/conversion/entity_path.h"

#include <cfloat>
#include <charconv>
#include <cmath>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/matrix.h"

std::string EntityPathText(const std::vector<SUEntityRef>& path, bool use_persistent_ids) {
    std::string text = "/0";
    text.reserve(2 + path.size() * 12);
    char buf[24];
    for (SUEntityRef e : path) {
        const auto res = use_persistent_ids ? std::to_chars(buf, buf + sizeof buf, EntityPersistentId(e))
                                            : std::to_chars(buf, buf + sizeof buf, EntityId(e));
        text += '/';
        text.append(buf, res.ptr);
    }
    return text;
}

bool PlacementFits(const SUTransformation& t) {
    // The renderer's transform takes the axis lengths from sums of four squares in float:
    // an element past half the square root of the largest float would make them infinite.
    static const double kLargest = std::sqrt(double(FLT_MAX)) / 2;
    const double w = t.values[15];
    if (!std::isfinite(w) || w == 0.0) return false;
    for (const double v : t.values)
        if (!(std::fabs(v / w) <= kLargest)) return false;  // NaN fails too
    return true;
}

void LogPlacementLeftOut(const InstancePathInfo& record) {
    std::string line = "Instance " + EntityPathText(record.path, false);
    if (!record.path.empty())
        if (const std::string name = GetEntityName(record.path.back()); !name.empty()) line += " (\"" + name + "\")";
    if (NestedTooDeep(record))
        ConverterLog(line + " left out with all it holds: it is nested more than " + std::to_string(kMaxInstanceNesting) +
                     " levels deep.");
    else
        ConverterLog(line + " left out: its placement is not finite or does not fit a float.");
}

std::shared_ptr<ms::Transform> CreateInstanceTransform(const InstancePathInfo& record, bool use_persistent_ids) {
    auto t = ms::Transform::create();
    t->setIdentity();
    constexpr std::uint32_t kVisibleBit = 4;
    if (record.visible) t->visibility |= kVisibleBit;
    else t->visibility &= ~kVisibleBit;
    t->path = EntityPathText(record.path, use_persistent_ids);
    // Host matrices are homogeneous; the renderer's are not. A zero scale would turn every
    // element into an infinity, so such a (degenerate) matrix is taken as it stands.
    const double* v = record.transformation.values;
    const double w = v[15] != 0.0 ? v[15] : 1.0;
    mu::Matrix4x4 m;
    for (int i = 0; i < 16; ++i) m[size_t(i)] = float(v[i] / w);
    t->local_matrix = m;
    t->global_matrix = m;
    SetFinitePlacement(*t, m);
    return t;
}

void SetFinitePlacement(ms::Transform& t, const mu::Matrix4x4& m) {
    t.setLocalMatrix(m);
    const mu::Quaternion& q = t.rotation;
    if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)) return;
    // An axis of no length has no direction to take the rotation from. The lost axes are
    // put back at right angles to the kept ones; their scale stays 0, so position,
    // rotation and scale still make the same placement.
    double axis[3][3];
    bool kept[3];
    int keptCount = 0;
    for (int r = 0; r < 3; ++r) {
        double length = 0;
        for (int c = 0; c < 3; ++c) {
            axis[r][c] = double(m[size_t(4 * r + c)]);
            length += axis[r][c] * axis[r][c];
        }
        length = std::sqrt(length);
        kept[r] = length > 1e-30 && std::isfinite(length);
        if (kept[r]) {
            for (double& v : axis[r]) v /= length;
            ++keptCount;
        }
    }
    auto cross = [](const double* a, const double* b, double* out) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
        const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        for (int c = 0; c < 3; ++c) out[c] /= length;
    };
    if (keptCount == 1) {
        const int k = kept[0] ? 0 : kept[1] ? 1 : 2;
        // Any direction across the kept axis: the unit axis it leans on least.
        int least = 0;
        for (int c = 1; c < 3; ++c)
            if (std::fabs(axis[k][c]) < std::fabs(axis[k][least])) least = c;
        double e[3] = {0, 0, 0};
        e[least] = 1;
        cross(axis[k], e, axis[(k + 1) % 3]);
        cross(axis[k], axis[(k + 1) % 3], axis[(k + 2) % 3]);
    } else if (keptCount == 2) {
        const int r = !kept[0] ? 0 : !kept[1] ? 1 : 2;
        cross(axis[(r + 1) % 3], axis[(r + 2) % 3], axis[r]);
    }
    mu::Matrix4x4 whole;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) whole[size_t(4 * r + c)] = float(axis[r][c]);
    const mu::Quaternion r = keptCount == 0 ? mu::Quaternion{} : RotationToQuaternion(whole);
    // Kept axes that lie along one line leave no rotation to find: none is written.
    const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w);
    t.rotation = finite ? r : mu::Quaternion{};
}
