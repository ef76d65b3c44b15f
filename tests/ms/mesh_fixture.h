/*
 * Builds meshes by hand, from a lone triangle to one with all sections filled, and offers ways to
 * look at the result. A mesh starts empty from create(), setArray fills its channels, and
 * populated() then derives the bounds and the presence flags from what was put in. wireOf turns an
 * entity into the bytes it serializes to, while forEveryArray, toVector and bitsOf read arrays and
 * floats back for exact comparison. A test that fills another channel afterwards has to call
 * updateDataFlags again, since arrays are written by flag.
 */
#pragma once
// Small meshes the mesh suites share, and a fully populated one that exercises every
// wire section.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "converter/ms/mesh.h"
#include "tests/ms/stream_fixture.h"

namespace mstest {

template <class T>
void setArray(mu::BorrowingArray<T>& a, std::initializer_list<T> values) {
    // The list's storage ends with the caller's statement, so this depends on assign copying the
    // values and not keeping the pointer.
    a.assign(values.begin(), values.size());
}

template <class T>
std::vector<T> toVector(const mu::BorrowingArray<T>& a) {
    return std::vector<T>(a.cbegin(), a.cend());
}

inline std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    // memcpy reads the bit pattern without breaking the aliasing rules: 1.0f gives 0x3F800000.
    std::memcpy(&u, &f, 4);
    return u;
}

// Three points, counts [3], indices [0, 1, 2].
inline std::shared_ptr<ms::Mesh> triangle() {
    auto m = ms::Mesh::create();
    setArray(m->points, {mu::float3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    setArray(m->counts, {3});
    setArray(m->indices, {0, 1, 2});
    return m;
}

inline std::shared_ptr<ms::BoneData> bone(const std::string& path, std::initializer_list<float> weights) {
    auto b = ms::BoneData::create();
    b->path = path;
    // One element off the identity, so a bind pose that gets lost or reset can be told from this
    // one.
    b->bind_pose[12] = 1.5f;
    setArray(b->weights, weights);
    return b;
}

// Every section present: a quad and a triangle over 5 points, channels per point and per
// corner, bones, blend shapes, submeshes, bounds and refinement settings with every
// optional field. Skin weights are filled too (never on the wire).
inline std::shared_ptr<ms::Mesh> populated() {
    auto m = ms::Mesh::create();
    m->id = 7;
    m->hostId = 11;
    m->path = "/root/mesh";
    m->position = {1, 2, 3};
    // 5 points against 4 + 3 = 7 corners keeps the two layouts apart by length: tangents and uv
    // channel 3 hold 7 values, the other channels 5.
    setArray(m->points, {mu::float3{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 1}});
    setArray(m->counts, {4, 3});
    setArray(m->indices, {0, 1, 2, 3, 1, 4, 2});
    setArray(m->material_ids, {3, 4});
    setArray(m->normals, {mu::float3{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}});
    setArray(m->tangents, {mu::float4{1, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 0, -1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 0, 1},
                           {1, 0, 0, -1}});
    setArray(m->colors, {mu::float4{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 1}});
    setArray(m->velocities, {mu::float3{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}});
    setArray(m->m_uv[0], {mu::float2{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 0.5f}});
    setArray(m->m_uv[3], {mu::float2{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {2, 2}});
    setArray(m->m_uv[7], {mu::float2{9, 9}, {8, 8}, {7, 7}, {6, 6}, {5, 5}});
    m->root_bone_path = "/root/bones";
    // One weight per point; the two bones add up to 1 on each, such as 0.5 + 0.5 on the second
    // point.
    m->bones.push_back(bone("/root/bones/a", {1, 0.5f, 0, 0, 1}));
    m->bones.push_back(bone("/root/bones/ab", {0, 0.5f, 1, 1, 0}));
    auto shape = ms::BlendShapeData::create();
    shape->name = "smile";
    shape->weight = 0.25f;
    for (float w : {0.5f, 1.0f}) {
        auto f = ms::BlendShapeFrameData::create();
        f->weight = w;
        // The first point's z delta equals the frame's weight, which tells the two frames apart.
        setArray(f->points, {mu::float3{0, 0, w}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        setArray(f->normals, {mu::float3{0, 0.1f, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        setArray(f->tangents, {mu::float3{0.1f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        shape->frames.push_back(f);
    }
    m->blend_shapes.push_back(shape);
    setArray(m->submeshes, {ms::SubmeshData{9, 0, 2, 3}});
    auto& rs = m->refine_settings;
    rs.flags = {.limit_split_vertices = 1,
                .apply_first_transform = 1,
                .apply_second_transform = 1,
                .angle_normals = 1,
                .make_tangents = 1,
                .mirror_in_frame = 1,
                .option_bit23 = 1};
    rs.split_vertex_limit = 65000;
    rs.max_bone_influence = 4;
    rs.factor = 2.0f;
    rs.smoothing_angle = 30.0f;
    rs.option_value = 12.0f;
    // A different element and value in each matrix exposes a mix-up between the three.
    rs.first_transform[12] = 1.0f;
    rs.second_transform[13] = 2.0f;
    rs.mirror_frame[14] = 3.0f;
    setArray(m->four_bone_weights, {ms::BoneWeights4{{1, 0, 0, 0}, {0, 1, 0, 0}}});
    // The cast is needed: a plain 2 would deduce T as int and clash with the array's element type.
    setArray(m->bone_influence_counts, {std::uint8_t(2)});
    setArray(m->bone_weight_offsets, {0});
    setArray(m->bone_weights, {ms::BoneWeight1{0.5f, 0}, ms::BoneWeight1{0.5f, 1}});
    m->bone_weight_total = 2;
    // Bounds come first because updateDataFlags sets the bounds bit from their values.
    m->updateBounds();
    m->updateDataFlags();
    return m;
}

inline Bytes wireOf(const ms::Entity& e) {
    return bytesOf([&](std::ostream& os) { e.serialize(os); });
}

// Calls fn(name, array) for every array of the mesh, sub-record arrays and skin weights
// included.
template <class Fn>
void forEveryArray(const ms::Mesh& m, Fn&& fn) {
    fn("points", m.points);
    fn("normals", m.normals);
    fn("tangents", m.tangents);
    fn("colors", m.colors);
    fn("velocities", m.velocities);
    fn("counts", m.counts);
    fn("indices", m.indices);
    fn("material_ids", m.material_ids);
    for (const auto& uv : m.m_uv) fn("uv", uv);
    fn("submeshes", m.submeshes);
    fn("four_bone_weights", m.four_bone_weights);
    fn("bone_influence_counts", m.bone_influence_counts);
    fn("bone_weight_offsets", m.bone_weight_offsets);
    fn("bone_weights", m.bone_weights);
    for (const auto& b : m.bones) fn("bone weights", b->weights);
    for (const auto& s : m.blend_shapes)
        for (const auto& f : s->frames) {
            fn("frame points", f->points);
            fn("frame normals", f->normals);
            fn("frame tangents", f->tangents);
        }
}

}  // namespace mstest
