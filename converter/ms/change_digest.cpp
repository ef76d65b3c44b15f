/*
 * Turns the content of entities and assets into 64-bit values that depend on where each byte
 * stands. The Digest functions find the concrete class by dynamic_cast and feed its fields one
 * after another to a Digest64, whose state carries over from one add to the next. Each add runs
 * hashBytes over the field with a seed made from that state, or, for very large arrays, over
 * blocks in parallel and then over the block results. The order of the add calls is therefore part
 * of the value.
 */
#include "converter/ms/change_digest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "converter/ms/asset.h"
#include "converter/ms/camera.h"
#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/transform.h"
#include "converter/mu/parallel.h"

namespace ms {

namespace {

// The four multipliers are odd, so multiplying by one of them modulo 2^64 can be undone and no two
// inputs fall together in that step.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;

// r must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One word into one lane: the rotation and multiply make the result depend on the
// order in which words arrive.
inline std::uint64_t round(std::uint64_t acc, std::uint64_t w) { return rotl(acc + w * kP2, 31) * kP1; }

// Mixes v before combining it and multiplies afterwards, so folding two lanes in the other order
// generally gives another value.
inline std::uint64_t fold(std::uint64_t h, std::uint64_t v) { return (h ^ round(0, v)) * kP1 + kP4; }

// Spreads high bits down into low ones. Every step is reversible, so different inputs stay
// different.
inline std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

// memcpy allows an address that is not a multiple of 8, as string data and tails can have. The
// word comes in the machine's byte order.
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Four independent lanes over 32-byte blocks keep large arrays (mesh points) fast; the
// lanes are folded in a fixed order, then the tail words and bytes, then the length.
std::uint64_t hashBytes(const void* data, std::size_t n, std::uint64_t seed) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const unsigned char* const end = p + n;
    std::uint64_t h;
    // For 77 bytes, two 32-byte blocks go through the lanes, then one 8-byte word, then five tail
    // bytes. Below 32 bytes the lanes are skipped.
    if (n >= 32) {
        // Different starting values keep equal words in different lanes from giving equal lane
        // results.
        std::uint64_t v0 = seed + kP1 + kP2, v1 = seed + kP2, v2 = seed, v3 = seed - kP1;
        for (; end - p >= 32; p += 32) {
            v0 = round(v0, load64(p));
            v1 = round(v1, load64(p + 8));
            v2 = round(v2, load64(p + 16));
            v3 = round(v3, load64(p + 24));
        }
        h = rotl(v0, 1) + rotl(v1, 7) + rotl(v2, 12) + rotl(v3, 18);
        h = fold(h, v0);
        h = fold(h, v1);
        h = fold(h, v2);
        h = fold(h, v3);
    } else {
        h = seed + kP3;
    }
    // The length separates inputs whose tails look alike: one zero byte and two zero bytes both
    // leave tail at 0.
    h += std::uint64_t(n);
    for (; end - p >= 8; p += 8) h = rotl(h ^ round(0, load64(p)), 27) * kP1 + kP4;
    std::uint64_t tail = 0;
    int shift = 0;
    // At most seven bytes are left here, so the shift stays at 48 or below. Later bytes go to
    // higher positions.
    for (; p < end; ++p, shift += 8) tail |= std::uint64_t(*p) << shift;
    if (shift) h = rotl(h ^ (tail * kP3), 23) * kP2 + kP1;
    return finish(h);
}

void addTransformPart(Digest64& d, const Transform& t) {
    d.addValue(t.position);
    d.addValue(t.rotation);
    d.addValue(t.scale);
    d.addValue(t.extra_int1);
    d.addValue(t.extra_int2);
    d.addValue(t.visibility);
    d.add(t.reference);
}

}  // namespace

void Digest64::add(const void* data, std::size_t byte_size) {
    // A large array (a mesh of millions of points) is digested in blocks on every core,
    // each block seeded with its place, and the blocks' digests in order give the array's.
    // The values differ from the one-pass form, but an array is always digested the same
    // way for its size, and digests are only compared with earlier ones of this process.
    constexpr std::size_t kBlockBytes = std::size_t(1) << 18;
    // The limit is 64 blocks of 256 KiB, or 16 MiB. One byte more makes 65 blocks, the last
    // holding that single byte.
    if (byte_size >= 64 * kBlockBytes) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::vector<std::uint64_t> blocks((byte_size + kBlockBytes - 1) / kBlockBytes);
        mu::IsolatedParallelFor(blocks.size(), [&](std::size_t k) {
            const std::size_t first = k * kBlockBytes;
            // Each task writes its own element, so no lock is needed. The seed depends on the
            // block's place and not on the running state, which enters when the block digests are
            // hashed below.
            blocks[k] = hashBytes(bytes + first, std::min(kBlockBytes, byte_size - first), kP4 + k);
        });
        state_ = hashBytes(blocks.data(), blocks.size() * sizeof(std::uint64_t), (state_ ^ kP3) + byte_size) ^
                 rotl(state_, 17);
        return;
    }
    // The rotated old state is mixed in beside the new hash, so earlier fields act on the result
    // in two ways. Empty data still takes this step.
    state_ = hashBytes(data, byte_size, state_ ^ kP3) ^ rotl(state_, 17);
}

std::uint64_t DigestTransform(const Entity& e) {
    const auto* t = dynamic_cast<const Transform*>(&e);
    if (!t) return 0;
    Digest64 d;
    addTransformPart(d, *t);
    // A camera is also a Transform, so its lens fields follow the transform part in the same
    // digest.
    if (const auto* c = dynamic_cast<const Camera*>(&e)) {
        d.addValue(c->fieldOfView);
        d.addValue(c->nearPlane);
        d.addValue(c->farPlane);
        d.addValue(c->focalLength);
        d.addValue(c->modeFlag);
        d.addValue(c->sensorSize);
        d.addValue(c->lensShift);
        d.addValue(c->matrixA);
        d.addValue(c->matrixB);
        d.addValue(c->maskBits);
    }
    return d.value();
}

std::uint64_t DigestGeometry(const Entity& e) {
    const auto* m = dynamic_cast<const Mesh*>(&e);
    if (!m) return 0;
    Digest64 d;
    const RefineSettings& rs = m->refine_settings;
    d.addValue(rs.flags);
    // Settings that depend on a flag count only while that flag is on, so editing an inactive one
    // does not mark the geometry as changed. The flags themselves are digested above, so switching
    // one on or off does show.
    if (rs.flags.limit_split_vertices) d.addValue(rs.split_vertex_limit);
    d.addValue(rs.factor);
    d.addValue(rs.max_bone_influence);
    if (rs.flags.angle_normals) d.addValue(rs.smoothing_angle);
    if (rs.flags.option_bit23 || rs.flags.option_bit24) d.addValue(rs.option_value);
    if (rs.flags.apply_first_transform) d.addValue(rs.first_transform);
    if (rs.flags.apply_second_transform) d.addValue(rs.second_transform);
    if (rs.flags.mirror_in_frame) d.addValue(rs.mirror_frame);
    d.add(m->points);
    d.add(m->normals);
    d.add(m->tangents);
    d.add(m->colors);
    d.add(m->velocities);
    for (const auto& uv : m->m_uv) d.add(uv);
    d.add(m->counts);
    d.add(m->indices);
    d.add(m->material_ids);
    d.add(m->root_bone_path);
    for (const auto& bone : m->bones) {
        // A null entry adds nothing, so inserting or removing one leaves the digest as it was; the
        // same holds for null shapes and frames below.
        if (!bone) continue;
        d.add(bone->path);
        d.addValue(bone->bind_pose);
        d.add(bone->weights);
    }
    for (const auto& shape : m->blend_shapes) {
        if (!shape) continue;
        d.add(shape->name);
        d.addValue(shape->weight);
        for (const auto& frame : shape->frames) {
            if (!frame) continue;
            d.addValue(frame->weight);
            d.add(frame->points);
            d.add(frame->normals);
            d.add(frame->tangents);
        }
    }
    return d.value();
}

// Names and ids of the assets are not digested here. For materials, a parameter adds its data and
// a toggle its value, in list order, so swapping two different values changes the result.
std::uint64_t DigestAsset(const Asset& a) {
    Digest64 d;
    if (const auto* m = dynamic_cast<const Material*>(&a)) {
        d.addValue(m->index);
        d.add(m->label);
        for (const MaterialParam& p : m->params) d.add(p.data);
        for (const MaterialToggle& t : m->toggles) d.addValue(t.value);
    } else if (const auto* f = dynamic_cast<const FileAsset*>(&a)) {
        d.add(f->data);
    } else if (const auto* t = dynamic_cast<const Texture*>(&a)) {
        d.addValue(t->info0);
        d.addValue(t->info1);
        d.addValue(t->info2);
        d.addValue(t->info3);
        d.add(t->data);
    } else if (const auto* s = dynamic_cast<const Audio*>(&a)) {
        d.addValue(s->info0);
        d.addValue(s->info1);
        d.addValue(s->info2);
        d.add(s->data);
    } else {
        // 0 equals the initial digest of an AssetRecord, so for such a class AssetRegistry::add
        // decides by the checksum.
        return 0;
    }
    return d.value();
}

}  // namespace ms
