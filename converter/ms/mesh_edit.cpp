// Geometry edits that refinement runs before it splits a mesh: applying a settings
// matrix, adding a mirrored copy across a plane, adding back faces.
//
// Mirror and back faces walk the faces and follow indices, so on a mesh whose counts,
// indices and points do not agree they do nothing at all; channels whose length fits
// neither the points nor the corners are left as they are.
#include <cmath>
#include <limits>
#include <vector>

#include "converter/ms/mesh.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/matrix.h"

namespace ms {

namespace {

constexpr float kOnPlaneTolerance = 1e-4f;

inline float dotN(const mu::float3& v, const mu::float3& n) { return (v.y * n.y + v.x * n.x) + v.z * n.z; }

inline void reflectDirection(mu::float3& v, const mu::float3& n) {
    const float k = 2.0f * dotN(v, n);
    v = {v.x - k * n.x, v.y - k * n.y, v.z - k * n.z};
}

inline void reflectDirection(mu::float4& v, const mu::float3& n) {
    mu::float3 xyz{v.x, v.y, v.z};
    reflectDirection(xyz, n);
    v = {xyz.x, xyz.y, xyz.z, v.w};
}

struct NoChange {
    template <class T>
    void operator()(T&) const {}
};

// The face layout a mirror or back-face pass works on, taken before anything grows.
struct Faces {
    std::vector<std::int32_t> counts;
    std::size_t P = 0, I = 0;
};

// How a channel's values belong to the mesh: per point only (velocities, bone weights),
// as the mesh says (its own channels, decided before the edit), or by length for the
// blend-shape frames, which no producer of ours fills.
enum class Layout { kPoint, kCorner, kByLength };

// Appends to a channel the values of the new points (per point: the values of `sources`)
// or of the new corners (per corner: each face's corners in reverse order), then applies
// `edit` to every appended value. Any other length is left alone.
template <class T, class Edit>
void extendChannel(mu::BorrowingArray<T>& ch, const Faces& faces, const std::vector<std::size_t>& sources, Layout layout,
                   Edit edit) {
    if (ch.empty()) return;
    const bool perCorner = layout != Layout::kPoint;
    if (layout != Layout::kCorner && ch.size() == faces.P) {
        const std::size_t n = sources.size();
        ch.resize(faces.P + n);
        T* d = ch.data();
        for (std::size_t k = 0; k < n; ++k) {
            d[faces.P + k] = d[sources[k]];
            edit(d[faces.P + k]);
        }
    } else if (perCorner && ch.size() == faces.I) {
        ch.resize(2 * faces.I);
        T* d = ch.data();
        std::size_t o = 0, w = faces.I;
        for (std::int32_t c : faces.counts) {
            for (std::size_t j = std::size_t(c); j-- > 0;) {
                d[w] = d[o + j];
                edit(d[w]);
                ++w;
            }
            o += std::size_t(c);
        }
    }
}

// As extendChannel for a back-face pass: the corners of the faces that get a back face,
// reversed. `count` is the number of corners appended.
template <class T, class Edit>
void appendBackCorners(mu::BorrowingArray<T>& ch, const Faces& faces, std::size_t count, Edit edit) {
    if (ch.empty() || ch.size() != faces.I) return;
    ch.resize(faces.I + count);
    T* d = ch.data();
    std::size_t o = 0, w = faces.I;
    for (std::int32_t c : faces.counts) {
        if (c >= 3) {
            for (std::size_t j = std::size_t(c); j-- > 0;) {
                d[w] = d[o + j];
                edit(d[w]);
                ++w;
            }
        }
        o += std::size_t(c);
    }
}

// One value per corner from one value per point.
template <class T>
void expandToCorners(mu::BorrowingArray<T>& ch, const mu::BorrowingArray<std::int32_t>& indices) {
    mu::BorrowingArray<T> corners;
    corners.resizeDiscard(indices.size());
    T* out = corners.data();
    const T* in = ch.cdata();
    const std::int32_t* idx = indices.cdata();
    for (std::size_t c = 0; c < indices.size(); ++c) out[c] = in[idx[c]];
    ch = std::move(corners);
}

}  // namespace

void Mesh::applyTransform(const mu::Matrix4x4& m) {
    if (NearlyEqualMatrix(m, mu::Matrix4x4::identity(), 1e-4f)) return;
    if (!points.empty()) {
        mu::float3* p = points.data();
        mu::TransformPositions(m, p, p, points.size());
    }
    if (!normals.empty()) {
        mu::float3* n = normals.data();
        mu::TransformDirections(m, n, n, normals.size());
        mu::NormalizeFloat3(n, normals.size());
    }
    if (!velocities.empty()) {
        mu::float3* v = velocities.data();
        mu::TransformDirections(m, v, v, velocities.size());
    }
}

void Mesh::mirror(const mu::float3& n, float d) {
    if (!hasConsistentFaces()) return;
    Faces faces;
    faces.P = points.size();
    faces.I = indices.size();
    faces.counts.assign(counts.cbegin(), counts.cend());
    const std::size_t P = faces.P, I = faces.I;
    const std::uint32_t corner = cornerChannelMask();
    auto layoutOf = [&](const auto& ch) { return (corner & cornerBit(&ch)) ? Layout::kCorner : Layout::kPoint; };

    // Points on the plane are shared by both halves; every other point gets a copy.
    std::vector<std::int32_t> map(P);
    std::vector<std::size_t> offPlane;
    const mu::float3* pts = points.cdata();
    for (std::size_t i = 0; i < P; ++i) {
        if (std::fabs(dotN(pts[i], n) - d) < kOnPlaneTolerance) {
            map[i] = std::int32_t(i);
        } else {
            map[i] = std::int32_t(P + offPlane.size());
            offPlane.push_back(i);
        }
    }
    const std::size_t K = offPlane.size();
    // Indices are int32: a result with more points could not be indexed.
    if (P + K > std::size_t(std::numeric_limits<std::int32_t>::max())) return;

    const bool inFrame = refine_settings.flags.mirror_in_frame;
    if (inFrame && P) {
        mu::float3* p = points.data();
        mu::TransformPositions(refine_settings.mirror_frame, p, p, P);
    }
    points.resize(P + K);
    {
        mu::float3* p = points.data();
        for (std::size_t k = 0; k < K; ++k) {
            mu::float3 v = p[offPlane[k]];
            const float s = 2.0f * (dotN(v, n) - d);
            p[P + k] = {v.x - s * n.x, v.y - s * n.y, v.z - s * n.z};
        }
        if (inFrame && P + K) {
            const mu::Matrix4x4 back = mu::InvertAffineMatrix(refine_settings.mirror_frame);
            mu::TransformPositions(back, p, p, P + K);
        }
    }

    counts.append(faces.counts.data(), faces.counts.size());
    indices.resize(2 * I);
    {
        std::int32_t* idx = indices.data();
        std::size_t o = 0, w = I;
        for (std::int32_t c : faces.counts) {
            for (std::size_t j = std::size_t(c); j-- > 0;) idx[w++] = map[std::size_t(idx[o + j])];
            o += std::size_t(c);
        }
    }

    auto reflect = [&n](auto& v) { reflectDirection(v, n); };
    extendChannel(normals, faces, offPlane, layoutOf(normals), reflect);
    extendChannel(tangents, faces, offPlane, layoutOf(tangents), reflect);
    for (auto& uv : m_uv) extendChannel(uv, faces, offPlane, layoutOf(uv), NoChange{});
    extendChannel(colors, faces, offPlane, layoutOf(colors), NoChange{});
    extendChannel(velocities, faces, offPlane, Layout::kPoint, reflect);
    // Every channel keeps its layout: the corners and the points both grew.
    corner_channels = corner;
    if (!material_ids.empty()) {
        const std::size_t F = material_ids.size();
        material_ids.resize(2 * F);
        std::int32_t* ids = material_ids.data();
        std::copy(ids, ids + F, ids + F);
    }
    for (auto& bone : bones)
        if (bone) extendChannel(bone->weights, faces, offPlane, Layout::kPoint, NoChange{});
    for (auto& shape : blend_shapes) {
        if (!shape) continue;
        for (auto& frame : shape->frames) {
            if (!frame) continue;
            extendChannel(frame->points, faces, offPlane, Layout::kPoint, reflect);
            extendChannel(frame->normals, faces, offPlane, Layout::kByLength, reflect);
            extendChannel(frame->tangents, faces, offPlane, Layout::kByLength, reflect);
        }
    }
}

void Mesh::addBackFaces() {
    if (!hasConsistentFaces()) return;
    Faces faces;
    faces.P = points.size();
    faces.I = indices.size();
    faces.counts.assign(counts.cbegin(), counts.cend());
    const std::size_t F = faces.counts.size(), I = faces.I;
    const std::uint32_t corner = cornerChannelMask();
    auto cornerWise = [&](const auto& ch) { return (corner & cornerBit(&ch)) != 0; };

    std::size_t B = 0, backFaces = 0;
    for (std::int32_t c : faces.counts)
        if (c >= 3) {
            B += std::size_t(c);
            ++backFaces;
        }

    if (backFaces) {
        counts.reserve(F + backFaces);
        for (std::int32_t c : faces.counts)
            if (c >= 3) counts.push_back(c);
        indices.resize(I + B);
        std::int32_t* idx = indices.data();
        std::size_t o = 0, w = I;
        for (std::int32_t c : faces.counts) {
            if (c >= 3)
                for (std::size_t j = std::size_t(c); j-- > 0;) idx[w++] = idx[o + j];
            o += std::size_t(c);
        }
        if (material_ids.size() == F) {
            std::vector<std::int32_t> extra;
            extra.reserve(backFaces);
            const std::int32_t* ids = material_ids.cdata();
            for (std::size_t f = 0; f < F; ++f)
                if (faces.counts[f] >= 3) extra.push_back(ids[f]);
            material_ids.append(extra.data(), extra.size());
        }
    }

    // Normals and tangents point the other way on a back face, so they cannot stay
    // shared with the front: per-point values become per corner first.
    {
        // indices now holds the back faces too; only the first I corners are the front's.
        mu::BorrowingArray<std::int32_t> front;
        front.borrow(indices.cdata(), I);
        if (!cornerWise(normals) && !normals.empty() && normals.size() == faces.P) expandToCorners(normals, front);
        if (!cornerWise(tangents) && !tangents.empty() && tangents.size() == faces.P) expandToCorners(tangents, front);
    }
    std::uint32_t after = corner;
    const auto backOf = [&](auto& ch, auto edit) {
        appendBackCorners(ch, faces, B, edit);
        if (!ch.empty() && ch.size() == I + B) after |= cornerBit(&ch);
    };
    backOf(normals, [](mu::float3& v) { v = {-v.x, -v.y, -v.z}; });
    backOf(tangents, [](mu::float4& v) { v = {-v.x, -v.y, -v.z, v.w}; });
    // Texture coordinates and colours match on both sides: per-point values stay shared.
    for (auto& uv : m_uv)
        if (cornerWise(uv)) appendBackCorners(uv, faces, B, NoChange{});
    if (cornerWise(colors)) appendBackCorners(colors, faces, B, NoChange{});
    corner_channels = after;
}

}  // namespace ms
