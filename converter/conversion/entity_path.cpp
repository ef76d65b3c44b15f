#include "converter/conversion/entity_path.h"

#include <charconv>

#include "converter/conversion/model_queries.h"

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
    t->setLocalMatrix(m);
    return t;
}
