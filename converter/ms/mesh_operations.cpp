// What can be done with a mesh besides reading, writing and refining it: transforming,
// appending, flag derivation, diff/strip/merge/lerp, bounds, hashes.
#include <cmath>
#include <cstring>
#include <vector>

#include "converter/ms/entity_fields.h"
#include "converter/ms/mesh.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

constexpr float kMeshTolerance = 1e-4f;

template <class T>
std::uint64_t sumWords(const mu::BorrowingArray<T>& a) {
    return mu::SumWordsOfBuffer(a.cdata(), std::size_t(a.sizeInBytes()));
}

// Whether every unit direction surely comes out of the matrix's 3x3 part with a length the
// normalisation can divide by. Its smallest singular value is at least |det| / F^2 (F the
// Frobenius norm); it must stand clear of the float rounding of the products (1e-5 F) and
// of the underflow of its square, and F^2 of the overflow of the squared length.
bool KeepsDirections(const mu::Matrix4x4& m) {
    double a[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[3 * r + c] = double(m[std::size_t(4 * r + c)]);
    double f2 = 0;
    for (const double v : a) f2 += v * v;
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    if (!(f2 > 0) || !(f2 < 1e36)) return false;
    const double lowest = std::fabs(det) / f2;
    return lowest > 1e-18 && lowest > 1e-5 * std::sqrt(f2);
}

// Normals under a matrix that may flatten them (a placement scaled to zero along an axis,
// or close to it): the 3x3 part is taken at unit size, and a normal that still comes out
// without a direction (a face seen edge-on) keeps the one it had, so that no normal is NaN.
void TransformNormalsSafely(const mu::Matrix4x4& m, mu::float3* n, std::size_t count) {
    const std::vector<mu::float3> before(n, n + count);
    double f2 = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) f2 += double(m[std::size_t(4 * r + c)]) * double(m[std::size_t(4 * r + c)]);
    if (!(f2 > 0) || !std::isfinite(f2)) return;  // flattened to a point: every normal stays
    const double unit = 1.0 / std::sqrt(f2);
    mu::Matrix4x4 axes;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) axes[std::size_t(4 * r + c)] = float(double(m[std::size_t(4 * r + c)]) * unit);
    mu::TransformDirections(axes, before.data(), n, count);
    mu::NormalizeFloat3(n, count);
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(n[i].x) || !std::isfinite(n[i].y) || !std::isfinite(n[i].z)) n[i] = before[i];
}

std::uint64_t sumWords(const std::string& s) { return mu::SumWordsOfBuffer(s.data(), s.size()); }

// The last 8 bytes of the array, or 0 when it holds fewer.
template <class T>
std::uint64_t tailWord(const mu::BorrowingArray<T>& a) {
    const std::uint64_t n = a.sizeInBytes();
    if (n < 8) return 0;
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(a.cdata()) + (n - 8), 8);
    return v;
}

// Same length and either the same elements or the same bytes.
template <class T>
bool sameArray(const mu::BorrowingArray<T>& a, const mu::BorrowingArray<T>& b) {
    if (a.size() != b.size()) return false;
    if (a.cdata() == b.cdata() || a.empty()) return true;
    return std::memcmp(a.cdata(), b.cdata(), std::size_t(a.sizeInBytes())) == 0;
}

bool nearlyEqual(const mu::BorrowingArray<mu::float2>& a, const mu::BorrowingArray<mu::float2>& b) {
    return a.size() == b.size() && mu::NearlyEqualFloat2Arrays(a.cdata(), b.cdata(), a.size(), kMeshTolerance);
}
bool nearlyEqual(const mu::BorrowingArray<mu::float3>& a, const mu::BorrowingArray<mu::float3>& b) {
    return a.size() == b.size() && mu::NearlyEqualFloat3Arrays(a.cdata(), b.cdata(), a.size(), kMeshTolerance);
}
bool nearlyEqual(const mu::BorrowingArray<mu::float4>& a, const mu::BorrowingArray<mu::float4>& b) {
    return a.size() == b.size() && mu::NearlyEqualFloat4Arrays(a.cdata(), b.cdata(), a.size(), kMeshTolerance);
}

// Visits the same attribute channel of several meshes side by side.
template <class Fn>
void forChannelPairs(Mesh& m, const Mesh& a, Fn&& fn) {
    fn(m.points, a.points);
    fn(m.normals, a.normals);
    fn(m.tangents, a.tangents);
    fn(m.colors, a.colors);
    fn(m.velocities, a.velocities);
    for (int i = 0; i < Mesh::kUvChannels; ++i) fn(m.m_uv[i], a.m_uv[i]);
}

template <class Fn>
void forChannelTriples(Mesh& m, const Mesh& a, const Mesh& b, Fn&& fn) {
    fn(m.points, a.points, b.points);
    fn(m.normals, a.normals, b.normals);
    fn(m.tangents, a.tangents, b.tangents);
    fn(m.colors, a.colors, b.colors);
    fn(m.velocities, a.velocities, b.velocities);
    for (int i = 0; i < Mesh::kUvChannels; ++i) fn(m.m_uv[i], a.m_uv[i], b.m_uv[i]);
}

// Reverses the corners of every face that lies wholly inside `indices`, in `indices`
// and in every channel given per corner, so each value stays on its corner. A face that
// would run past the end (counts and indices disagreeing) ends the walk.
template <class T>
void reverseFaces(const std::int32_t* counts, std::size_t faces, T* data, std::size_t n) {
    std::size_t o = 0;
    for (std::size_t f = 0; f < faces; ++f) {
        const std::int32_t c = counts[f];
        if (c < 0 || std::size_t(c) > n - o) break;
        std::reverse(data + o, data + o + c);
        o += std::size_t(c);
    }
}

}  // namespace

bool NearlyEqualMatrix(const mu::Matrix4x4& a, const mu::Matrix4x4& b, float tolerance) {
    for (int i = 0; i < 16; ++i)
        if (!(std::fabs(a[i] - b[i]) < tolerance)) return false;
    return true;
}

bool NearlyEqualVec4(const float* a, const float* b, float tolerance) {
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(a[i] - b[i]) < tolerance)) return false;
    return true;
}

void TransformMeshGeometry(std::shared_ptr<Mesh> mesh, const mu::Matrix4x4& m) {
    if (!mesh || NearlyEqualMatrix(m, mu::Matrix4x4::identity(), kMeshTolerance)) return;
    Mesh& mesh_ref = *mesh;
    // The homogeneous division: a last element of 0 would turn every point into NaN, so
    // such a matrix is applied as it stands.
    mu::Matrix4x4 mt = m;
    if (m[15] != 0.0f) {
        const float w = m[15];
        for (float& v : mt.m) v /= w;
    }
    if (!mesh_ref.points.empty()) {
        mu::float3* p = mesh_ref.points.data();  // owned from here on
        mu::TransformPositions(mt, p, p, mesh_ref.points.size());
    }
    if (!mesh_ref.normals.empty()) {
        mu::float3* n = mesh_ref.normals.data();
        if (KeepsDirections(mt)) {
            mu::TransformDirections(mt, n, n, mesh_ref.normals.size());
            mu::NormalizeFloat3(n, mesh_ref.normals.size());
        } else {
            TransformNormalsSafely(mt, n, mesh_ref.normals.size());
        }
    }
    if (!mesh_ref.velocities.empty()) {
        mu::float3* v = mesh_ref.velocities.data();
        mu::TransformDirections(mt, v, v, mesh_ref.velocities.size());
    }

    const float d = (mt[1] * mt[6] - mt[2] * mt[5]) * mt[8] + (mt[2] * mt[4] - mt[0] * mt[6]) * mt[9] +
                    (mt[0] * mt[5] - mt[1] * mt[4]) * mt[10];
    if (!(d < 0.0f)) return;
    const std::size_t I = mesh_ref.indices.size();
    if (I == 0 || mesh_ref.counts.empty()) return;
    const std::int32_t* counts = mesh_ref.counts.cdata();
    const std::size_t faces = mesh_ref.counts.size();
    reverseFaces(counts, faces, mesh_ref.indices.data(), I);
    // Only channels given per corner follow their corners; per-point values stay with
    // their points.
    mesh_ref.forEachChannel([&](auto& ch) {
        if (mesh_ref.isPerCorner(ch)) reverseFaces(counts, faces, ch.data(), I);
    });
}

void Mesh::appendGeometry(const Mesh& other) {
    const std::size_t P0 = points.size(), F0 = counts.size(), I0 = indices.size();
    const std::size_t P1 = other.points.size(), F1 = other.counts.size(), I1 = other.indices.size();
    // When other is this mesh, its arrays grow while they are read: take what is needed first.
    const Mesh* src = &other;
    std::shared_ptr<Mesh> self_copy;
    if (src == this) {
        self_copy = create();
        *self_copy = *this;
        self_copy->detach();
        src = self_copy.get();
    }
    // Which channels are per corner, on either side, while the lengths still are the
    // meshes' own.
    const std::uint32_t mineCorner = cornerChannelMask(), theirCorner = src->cornerChannelMask();
    std::uint32_t resultCorner = 0;

    points.append(src->points.cdata(), P1);
    counts.append(src->counts.cdata(), F1);
    indices.append(src->indices.cdata(), I1);
    if (I1) {
        std::int32_t* idx = indices.data() + I0;
        // Wrapping add: a hostile index must not make the addition undefined.
        for (std::size_t i = 0; i < I1; ++i) idx[i] = std::int32_t(std::uint32_t(idx[i]) + std::uint32_t(P0));
    }

    const bool mine = !material_ids.empty(), theirs = !src->material_ids.empty();
    if (mine && theirs) {
        material_ids.resize(F0, 0);
        material_ids.append(src->material_ids.cdata(), src->material_ids.size());
    } else if (mine) {
        material_ids.resize(F0 + F1, 0);
    } else if (theirs) {
        material_ids.resize(F0, 0);
        material_ids.append(src->material_ids.cdata(), src->material_ids.size());
    }

    // Per-point to per-corner over a mesh's own corners; false (and nothing done) when an
    // index names no value of the channel.
    auto fitsCorners = [](const std::int32_t* idx, std::size_t n, std::size_t values) {
        for (std::size_t c = 0; c < n; ++c)
            if (idx[c] < 0 || std::size_t(idx[c]) >= values) return false;
        return true;
    };

    auto appendChannel = [&](auto& mineCh, const auto& theirCh) {
        using Arr = std::remove_reference_t<decltype(mineCh)>;
        using V = typename Arr::value_type;
        const std::size_t a = mineCh.size(), b = theirCh.size();
        const V zero{};
        const std::uint32_t bit = cornerBit(&mineCh);
        // The layout of each side as its mesh says it; a length that fits neither is left
        // alone (the channel is not appended to).
        const bool aCorner = (mineCorner & bit) != 0, bCorner = (theirCorner & bit) != 0;
        const bool aPoint = a != 0 && !aCorner && a == P0, bPoint = b != 0 && !bCorner && b == P1;
        if (a == 0 && b == 0) return;
        if ((a != 0 && !aCorner && !aPoint) || (b != 0 && !bCorner && !bPoint)) return;
        if (aCorner || bCorner) {
            if (aPoint) {
                const std::int32_t* idx = indices.cdata();  // this mesh's own I0 corners come first
                if (!fitsCorners(idx, I0, a)) return;
                Arr corners;
                corners.resizeDiscard(I0);
                V* out = corners.data();
                const V* in = mineCh.cdata();
                for (std::size_t c = 0; c < I0; ++c) out[c] = in[idx[c]];
                mineCh = std::move(corners);
            } else if (a == 0) {
                mineCh.resize(I0, zero);
            }
            if (bCorner) {
                mineCh.append(theirCh.cdata(), b);
            } else if (bPoint) {
                const std::int32_t* idx = src->indices.cdata();
                if (!fitsCorners(idx, I1, b)) {
                    mineCh.resize(I0 + I1, zero);
                } else {
                    const std::size_t old = mineCh.size();
                    mineCh.resize(old + I1);
                    V* out = mineCh.data() + old;
                    const V* in = theirCh.cdata();
                    for (std::size_t c = 0; c < I1; ++c) out[c] = in[idx[c]];
                }
            } else {
                mineCh.resize(I0 + I1, zero);
            }
            resultCorner |= bit;
            return;
        }
        // Both per point, or one side without the channel.
        if (a == 0) mineCh.resize(P0, zero);
        if (b == 0)
            mineCh.resize(P0 + P1, zero);
        else
            mineCh.append(theirCh.cdata(), b);
    };
    appendChannel(normals, src->normals);
    appendChannel(tangents, src->tangents);
    for (int i = 0; i < kUvChannels; ++i) appendChannel(m_uv[i], src->m_uv[i]);
    appendChannel(colors, src->colors);
    appendChannel(velocities, src->velocities);
    corner_channels = resultCorner;

    root_bone_path.clear();
    bones.clear();
    blend_shapes.clear();
    four_bone_weights.clear();
    bone_influence_counts.clear();
    bone_weight_offsets.clear();
    bone_weights.clear();
}

void Mesh::updateDataFlags() {
    Transform::updateDataFlags();
    MeshDataFlags& f = data_flags;
    f.has_points = !points.empty();
    f.has_normals = !normals.empty();
    f.has_tangents = !tangents.empty();
    f.has_colors = !colors.empty();
    f.has_velocities = !velocities.empty();
    f.has_counts = !counts.empty();
    f.has_indices = !indices.empty();
    f.has_material_ids = !material_ids.empty();
    for (int i = 0; i < kUvChannels; ++i) f.setHasUv(i, !m_uv[i].empty());
    if (material_ids.empty()) f.material_ids_packed = false;
    f.has_root_bone = !root_bone_path.empty();
    f.has_bones = !bones.empty();
    f.has_blend_shapes = !blend_shapes.empty() && blend_shapes.front() && !blend_shapes.front()->frames.empty();
    f.repeat_refine_settings = !blend_shapes.empty();
    f.has_submeshes = !submeshes.empty();
    const float* b = &bounds.center.x;
    bool anyBound = false;
    for (int i = 0; i < 3; ++i) anyBound = anyBound || b[i] < 0 || b[i] > 0 || (&bounds.extents.x)[i] < 0 || (&bounds.extents.x)[i] > 0;
    f.has_bounds = anyBound;
    const bool factorSet = refine_settings.factor < 1.0f || refine_settings.factor > 1.0f;
    f.has_refine_settings = refine_settings.flags.any() || factorSet;
}

bool Mesh::diff(const Entity& a_, const Entity& b_) {
    if (!Transform::diff(a_, b_)) return false;
    const auto* a = dynamic_cast<const Mesh*>(&a_);
    const auto* b = dynamic_cast<const Mesh*>(&b_);
    if (!a || !b) return false;
    bool topology = sameArray(a->counts, b->counts) && sameArray(a->indices, b->indices);
    if (!sameArray(a->material_ids, b->material_ids)) topology = false;
    data_flags.topology_unchanged = topology;
    bool same = topology && a->refine_settings.sameBytes(b->refine_settings);
    same = same && nearlyEqual(a->points, b->points) && nearlyEqual(a->normals, b->normals) &&
           nearlyEqual(a->tangents, b->tangents) && nearlyEqual(a->colors, b->colors) &&
           nearlyEqual(a->velocities, b->velocities);
    for (int i = 0; i < kUvChannels && same; ++i) same = nearlyEqual(a->m_uv[i], b->m_uv[i]);
    data_flags.unchanged = same;
    return true;
}

bool Mesh::strip(const Entity& base_) {
    if (!Transform::strip(base_)) return false;
    const auto* base = dynamic_cast<const Mesh*>(&base_);
    if (!base) return false;
    bool allEmptied = true;
    const bool sameCounts = sameArray(counts, base->counts);
    const bool sameIndices = sameArray(indices, base->indices);
    const bool sameIds = sameArray(material_ids, base->material_ids);
    if (sameCounts) counts.clear();
    if (sameIndices) indices.clear();
    if (sameIds) material_ids.clear();
    allEmptied = sameCounts && sameIndices && sameIds;
    data_flags.topology_unchanged = sameIds && sameCounts && sameIndices;
    forChannelPairs(*this, *base, [&](auto& mine, const auto& theirs) {
        if (nearlyEqual(mine, theirs))
            mine.clear();
        else
            allEmptied = false;
    });
    data_flags.unchanged = allEmptied && refine_settings.sameBytes(base->refine_settings);
    return true;
}

bool Mesh::merge(const Entity& base_) {
    if (!Transform::merge(base_)) return false;
    const auto* base = dynamic_cast<const Mesh*>(&base_);
    if (!base) return false;
    // Merging a mesh with itself changes nothing; viewing its own arrays would free them.
    if (base == this) return true;
    auto viewOf = [](auto& dst, const auto& src) { dst.borrow(src.cdata(), src.size()); };
    if (data_flags.unchanged) {
        refine_settings = base->refine_settings;
        forChannelPairs(*this, *base, viewOf);
        viewOf(counts, base->counts);
        viewOf(indices, base->indices);
        viewOf(material_ids, base->material_ids);
        viewOf(submeshes, base->submeshes);
        root_bone_path = base->root_bone_path;
        bones = base->bones;
        blend_shapes = base->blend_shapes;
        bounds = base->bounds;
    } else {
        auto fillEmpty = [&](auto& dst, const auto& src) {
            if (dst.empty()) viewOf(dst, src);
        };
        forChannelPairs(*this, *base, fillEmpty);
        fillEmpty(counts, base->counts);
        fillEmpty(indices, base->indices);
        fillEmpty(material_ids, base->material_ids);
    }
    // Merging is the receiving side's: the wire form's reading holds for the filled mesh.
    cornerChannelsFromLengths();
    return true;
}

bool Mesh::lerp(const Entity& a_, const Entity& b_, float t) {
    if (!Transform::lerp(a_, b_, t)) return false;
    const auto* a = dynamic_cast<const Mesh*>(&a_);
    const auto* b = dynamic_cast<const Mesh*>(&b_);
    if (!a || !b) return false;
    if (a->points.size() != b->points.size() || a->indices.size() != b->indices.size()) return false;
    // Blended into fresh storage and swapped in: a or b may be this mesh. A b channel of
    // another length than a's cannot be blended with it and is left as it is here.
    auto blendInto = [&](auto& dst, const auto& av, const auto& bv, auto&& kernel) {
        if (av.size() != bv.size()) return;
        std::remove_reference_t<decltype(dst)> out;
        out.resizeDiscard(av.size());
        if (!av.empty()) kernel(out.data(), av.cdata(), bv.cdata(), av.size(), t);
        dst = std::move(out);
    };
    blendInto(points, a->points, b->points, mu::BlendFloat3Arrays);
    for (int i = 0; i < kUvChannels; ++i) blendInto(m_uv[i], a->m_uv[i], b->m_uv[i], mu::BlendFloat2Arrays);
    blendInto(colors, a->colors, b->colors, mu::BlendFloat4Arrays);
    blendInto(velocities, a->velocities, b->velocities, mu::BlendFloat3Arrays);
    blendInto(normals, a->normals, b->normals, mu::BlendNormals);
    blendInto(tangents, a->tangents, b->tangents, mu::BlendTangents);
    updateBounds();
    return true;
}

void Mesh::updateBounds() {
    mu::float3 lo{0, 0, 0}, hi{0, 0, 0};
    mu::ArrayBoundsFloat3(points.cdata(), points.size(), lo, hi);
    for (int i = 0; i < 3; ++i) {
        bounds.center[i] = (lo[i] + hi[i]) * 0.5f;
        bounds.extents[i] = std::fabs(hi[i] - lo[i]) * 0.5f;
    }
}

// Counts only what serialize puts on the wire, as the receiver can only hash what it
// read: nothing of an unchanged mesh, no array whose bit is clear, and no bone without a
// path (readers drop those). For a mesh whose flag word was derived from its arrays this
// is the plain sum over every array.
std::uint64_t Mesh::hash() const {
    std::uint64_t h = Transform::hash();
    if (data_flags.unchanged) return h;
    auto add = [&](bool present, const auto& array) {
        if (present) h += tailWord(array);
    };
    add(data_flags.has_points, points);
    add(data_flags.has_normals, normals);
    add(data_flags.has_tangents, tangents);
    add(data_flags.has_colors, colors);
    add(data_flags.has_velocities, velocities);
    for (int i = 0; i < kUvChannels; ++i) add(data_flags.hasUv(i), m_uv[i]);
    add(data_flags.has_counts, counts);
    add(data_flags.has_indices, indices);
    add(data_flags.has_material_ids, material_ids);
    if (data_flags.has_bones)
        for (const auto& bone : bones)
            if (bone && !bone->path.empty()) h += tailWord(bone->weights);
    if (data_flags.has_blend_shapes)
        for (const auto& shape : blend_shapes) {
            if (!shape) continue;
            for (const auto& frame : shape->frames) {
                if (!frame) continue;
                h += tailWord(frame->points);
                h += tailWord(frame->normals);
                h += tailWord(frame->tangents);
            }
        }
    return h;
}

std::uint64_t Mesh::checksumGeometry() const {
    const RefineSettings& rs = refine_settings;
    std::uint64_t sum = rs.flags.bits();
    if (rs.flags.limit_split_vertices) sum += std::uint32_t(rs.split_vertex_limit);
    sum += FloatBits(rs.factor);
    sum += std::uint32_t(rs.max_bone_influence);
    if (rs.flags.angle_normals) sum += FloatBits(rs.smoothing_angle);
    if (rs.flags.option_bit23 || rs.flags.option_bit24) sum += FloatBits(rs.option_value);
    if (rs.flags.apply_first_transform) sum += mu::SumWordsOfBuffer(&rs.first_transform, 64);
    if (rs.flags.apply_second_transform) sum += mu::SumWordsOfBuffer(&rs.second_transform, 64);
    if (rs.flags.mirror_in_frame) sum += mu::SumWordsOfBuffer(&rs.mirror_frame, 64);
    sum += sumWords(points);
    sum += sumWords(normals);
    sum += sumWords(tangents);
    sum += sumWords(colors);
    sum += sumWords(velocities);
    for (const auto& uv : m_uv) sum += sumWords(uv);
    sum += sumWords(counts);
    sum += sumWords(indices);
    sum += sumWords(material_ids);
    sum += sumWords(root_bone_path);
    for (const auto& bone : bones) {
        if (!bone) continue;
        sum += sumWords(bone->path);
        sum += mu::SumWordsOfBuffer(&bone->bind_pose, 64);
        sum += sumWords(bone->weights);
    }
    for (const auto& shape : blend_shapes) {
        if (!shape) continue;
        sum += sumWords(shape->name);
        sum += FloatBits(shape->weight);
        for (const auto& frame : shape->frames) {
            if (!frame) continue;
            sum += FloatBits(frame->weight);
            sum += sumWords(frame->points);
            sum += sumWords(frame->normals);
            sum += sumWords(frame->tangents);
        }
    }
    return sum;
}

}  // namespace ms
