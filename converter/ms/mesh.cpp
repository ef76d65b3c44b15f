// The mesh's members and sub-records: pools, clearing, the shallow copy, the wire section
// and detaching.
#include "converter/ms/mesh.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "converter/mu/parallel.h"

namespace ms {

namespace {

// Bone, blend-shape and frame lists: a count, then each record. The count is held
// against the bytes that remain, and records join the list only as they are read, so a
// count the input cannot back never sizes anything.
template <class R>
void writePooledList(std::ostream& os, const std::vector<std::shared_ptr<R>>& list) {
    // Empty slots are skipped, as the scene writer skips them, rather than dereferenced.
    std::uint64_t live = 0;
    // The reader takes exactly as many records as the count announces, so null slots are left out
    // of both: {A, null, B} goes out as 2, A, B.
    for (const auto& r : list)
        if (r) ++live;
    write(os, wire::countOf(live));
    for (const auto& r : list)
        if (r) r->serialize(os);
}

template <class R>
void readPooledList(std::istream& is, std::vector<std::shared_ptr<R>>& list) {
    const std::uint32_t n = wire::readCount(is);
    // The product is taken in 64 bits; in 32 bits a huge count could wrap to a small requirement
    // and pass the check.
    wire::requireAvailable(is, std::uint64_t(n) * R::kMinWireBytes);
    if (list.size() > n) list.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each record is read into a new object, never into the one already in the slot, because
        // that one may be shared with another mesh through a shallow copy. The slot changes only
        // after the read has succeeded.
        auto r = R::create();
        r->deserialize(is);
        if (i < list.size())
            list[i] = std::move(r);
        else
            list.push_back(std::move(r));
    }
}

// Size 0 and owned storage released; a view stays in place with size 0.
template <class T>
void emptyAndRelease(mu::BorrowingArray<T>& a) {
    a.clear();
    a.shrinkToFit();
}

template <class T>
void viewOf(mu::BorrowingArray<T>& dst, const mu::BorrowingArray<T>& src) {
    // No elements are copied. The view holds only while the source array keeps its storage, so the
    // source must not be resized or freed before the viewer is detached.
    dst.borrow(src.cdata(), src.size());
}

}  // namespace

// ---- refinement settings ---------------------------------------------------------------

void RefineSettings::serialize(std::ostream& os) const {
    // The flags go first because the reader needs them to know which optional fields follow.
    // Either of the two option bits brings in option_value, which is written once even when both
    // are set.
    write(os, flags);
    write(os, max_bone_influence);
    write(os, factor);
    if (flags.limit_split_vertices) write(os, split_vertex_limit);
    if (flags.angle_normals) write(os, smoothing_angle);
    if (flags.apply_first_transform) write(os, first_transform);
    if (flags.apply_second_transform) write(os, second_transform);
    if (flags.mirror_in_frame) write(os, mirror_frame);
    if (flags.option_bit23 || flags.option_bit24) write(os, option_value);
}

void RefineSettings::deserialize(std::istream& is) {
    read(is, flags);
    read(is, max_bone_influence);
    read(is, factor);
    // An optional field whose flag is off is not touched and keeps the value it had before the
    // read.
    if (flags.limit_split_vertices) read(is, split_vertex_limit);
    if (flags.angle_normals) read(is, smoothing_angle);
    if (flags.apply_first_transform) read(is, first_transform);
    if (flags.apply_second_transform) read(is, second_transform);
    if (flags.mirror_in_frame) read(is, mirror_frame);
    if (flags.option_bit23 || flags.option_bit24) read(is, option_value);
}

// Compares bits rather than values: 0.0 and -0.0 count as different, while a NaN matches another
// with the same bits.
bool RefineSettings::sameBytes(const RefineSettings& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }

// ---- sub-records -----------------------------------------------------------------------

std::shared_ptr<BoneData> BoneData::create() { return MakePooled<BoneData>(); }

void BoneData::serialize(std::ostream& os) const {
    write(os, path);
    write(os, bind_pose);
    write(os, weights);
}

void BoneData::deserialize(std::istream& is) {
    read(is, path);
    read(is, bind_pose);
    read(is, weights);
}

void BoneData::clear() {
    path.clear();
    bind_pose = mu::Matrix4x4::identity();
    weights.clear();
}

std::shared_ptr<BlendShapeFrameData> BlendShapeFrameData::create() { return MakePooled<BlendShapeFrameData>(); }

void BlendShapeFrameData::serialize(std::ostream& os) const {
    write(os, weight);
    write(os, points);
    write(os, normals);
    write(os, tangents);
}

void BlendShapeFrameData::deserialize(std::istream& is) {
    read(is, weight);
    read(is, points);
    read(is, normals);
    read(is, tangents);
}

void BlendShapeFrameData::clear() {
    weight = 0.0f;
    points.clear();
    normals.clear();
    tangents.clear();
}

std::shared_ptr<BlendShapeData> BlendShapeData::create() { return MakePooled<BlendShapeData>(); }

void BlendShapeData::serialize(std::ostream& os) const {
    write(os, name);
    write(os, weight);
    writePooledList(os, frames);
}

void BlendShapeData::deserialize(std::istream& is) {
    read(is, name);
    read(is, weight);
    readPooledList(is, frames);
}

void BlendShapeData::clear() {
    name.clear();
    weight = 0.0f;
    frames.clear();
}

// ---- the mesh --------------------------------------------------------------------------

// Arrays of a copy view nothing; arrays of a record held alone are made to own their data
// by the writes themselves.
BoneData& MutableRecord(std::shared_ptr<BoneData>& b) {
    // Copy on write: copying a mesh shares its records by pointer, so an edit made directly would
    // show in both meshes. At a count of 2 the caller's pointer is redirected to a private copy
    // and the other holder keeps the old record. The pointer must not be null, and the count is
    // dependable only while no other thread copies or drops references to the record.
    if (b.use_count() > 1) {
        auto copy = BoneData::create();
        copy->path = b->path;
        copy->bind_pose = b->bind_pose;
        copy->weights.assign(b->weights.cdata(), b->weights.size());
        b = std::move(copy);
    }
    return *b;
}

BlendShapeData& MutableRecord(std::shared_ptr<BlendShapeData>& shape) {
    if (shape.use_count() > 1) {
        auto copy = BlendShapeData::create();
        copy->name = shape->name;
        copy->weight = shape->weight;
        // Only the frame pointers are copied, so both shapes now hold the same frames. To edit a
        // frame, make the shape mutable first and then the frame: the shape's copy raises the
        // frame's count to 2, which makes the second call copy it. In the other order, a frame
        // held once by a shared shape would be edited for both meshes.
        copy->frames = shape->frames;
        shape = std::move(copy);
    }
    return *shape;
}

BlendShapeFrameData& MutableRecord(std::shared_ptr<BlendShapeFrameData>& f) {
    if (f.use_count() > 1) {
        auto copy = BlendShapeFrameData::create();
        copy->weight = f->weight;
        copy->points.assign(f->points.cdata(), f->points.size());
        copy->normals.assign(f->normals.cdata(), f->normals.size());
        copy->tangents.assign(f->tangents.cdata(), f->tangents.size());
        f = std::move(copy);
    }
    return *f;
}

std::shared_ptr<Mesh> Mesh::create() { return MakePooled<Mesh>(); }

Entity::Type Mesh::getType() const { return Type::Mesh; }
bool Mesh::isGeometry() const { return true; }
std::uint64_t Mesh::vertexCount() const { return points.size(); }

// A shallow copy: the arrays become views of src's arrays, while flags, settings and paths are
// copied by value. The source must keep its storage until detach has run on this mesh.
Mesh& Mesh::operator=(const Mesh& src) {
    // A mesh viewing its own arrays would let go of them and then point at freed storage.
    if (this == &src) return *this;
    Transform::operator=(src);
    data_flags = src.data_flags;
    refine_settings = src.refine_settings;
    viewOf(points, src.points);
    viewOf(normals, src.normals);
    viewOf(tangents, src.tangents);
    viewOf(colors, src.colors);
    viewOf(velocities, src.velocities);
    viewOf(counts, src.counts);
    viewOf(indices, src.indices);
    viewOf(material_ids, src.material_ids);
    for (int i = 0; i < kUvChannels; ++i) viewOf(m_uv[i], src.m_uv[i]);
    viewOf(submeshes, src.submeshes);
    viewOf(four_bone_weights, src.four_bone_weights);
    viewOf(bone_influence_counts, src.bone_influence_counts);
    viewOf(bone_weight_offsets, src.bone_weight_offsets);
    viewOf(bone_weights, src.bone_weights);
    root_bone_path = src.root_bone_path;
    // Bones and blend shapes are shared records, not views; MutableRecord separates one when it is
    // about to be edited.
    bones = src.bones;
    blend_shapes = src.blend_shapes;
    bounds = src.bounds;
    bone_weight_total = src.bone_weight_total;
    corner_channels = src.corner_channels;
    return *this;
}

// Identifies a channel by its address within this mesh, so a channel of another mesh, or a copy of
// one, yields 0. Slots 0 to 3 are the fixed channels and UV channels start at 4: m_uv[2] has slot
// 6 and therefore bit 64.
std::uint32_t Mesh::cornerBit(const void* channel) const {
    int slot = -1;
    if (channel == &normals)
        slot = 0;
    else if (channel == &tangents)
        slot = 1;
    else if (channel == &colors)
        slot = 2;
    else if (channel == &velocities)
        slot = 3;
    for (int i = 0; i < kUvChannels && slot < 0; ++i)
        if (channel == &m_uv[i]) slot = 4 + i;
    return slot < 0 ? 0u : 1u << slot;
}

std::uint32_t Mesh::cornerChannelMask() const {
    std::uint32_t mask = 0;
    forEachChannel([&](const auto& ch) {
        if (isPerCorner(ch)) mask |= cornerBit(&ch);
    });
    return mask;
}

// Judges by length alone, so indices must be in place first. With 8 points and 24 indices, 24
// normals are marked per corner and 8 are not. Where points and indices are equal in number, as in
// a single quad with 4 of each, a full channel is marked per corner.
void Mesh::cornerChannelsFromLengths() {
    corner_channels = 0;
    forEachChannel([&](const auto& ch) {
        if (!ch.empty() && ch.size() == indices.size()) corner_channels |= cornerBit(&ch);
    });
}

void Mesh::clear() {
    Transform::clear();
    data_flags = {};
    corner_channels = 0;
    refine_settings = RefineSettings{};
    emptyAndRelease(points);
    emptyAndRelease(normals);
    emptyAndRelease(tangents);
    emptyAndRelease(colors);
    emptyAndRelease(velocities);
    for (auto& uv : m_uv) emptyAndRelease(uv);
    emptyAndRelease(counts);
    emptyAndRelease(indices);
    emptyAndRelease(material_ids);
    emptyAndRelease(four_bone_weights);
    emptyAndRelease(bone_influence_counts);
    emptyAndRelease(bone_weight_offsets);
    emptyAndRelease(bone_weights);
    root_bone_path.clear();
    // Drops only this mesh's references; a record another mesh still holds lives on there.
    bones.clear();
    blend_shapes.clear();
    submeshes.clear();  // its storage stays for the next refinement
    bone_weight_total = 0;
    bounds = Bounds{};
}

// The flags decide which sections follow, and nothing here checks them against the arrays, so they
// must be up to date before the call. Sections carry no tags: their order is the format, and
// deserialize has to match it step by step.
void Mesh::serialize(std::ostream& os) const {
    Transform::serialize(os);
    write(os, data_flags);
    if (data_flags.unchanged) return;
    if (data_flags.has_refine_settings) refine_settings.serialize(os);
    if (data_flags.has_indices) write(os, indices);
    if (data_flags.has_counts) write(os, counts);
    if (data_flags.has_points) write(os, points);
    if (data_flags.has_normals) write(os, normals);
    if (data_flags.has_tangents) write(os, tangents);
    if (data_flags.has_colors) write(os, colors);
    if (data_flags.has_velocities) write(os, velocities);
    if (data_flags.has_material_ids) write(os, material_ids);
    if (data_flags.has_root_bone) write(os, root_bone_path);
    if (data_flags.has_bones) writePooledList(os, bones);
    if (data_flags.has_blend_shapes) writePooledList(os, blend_shapes);
    // With this flag the settings go out a second time. The reader must consume the repeat too, or
    // every later section would be read from the wrong position.
    if (data_flags.repeat_refine_settings) refine_settings.serialize(os);
    if (data_flags.has_submeshes) write(os, submeshes);
    if (data_flags.has_bounds) {
        write(os, bounds.center);
        write(os, bounds.extents);
    }
    for (int i = 0; i < kUvChannels; ++i)
        if (data_flags.hasUv(i)) write(os, m_uv[i]);
}

void Mesh::deserialize(std::istream& is) {
    Transform::deserialize(is);
    read(is, data_flags);
    // An unchanged mesh ends here, with its arrays and corner_channels left as they were.
    // Likewise, a section whose flag is off below keeps its earlier contents, so a reused mesh
    // needs clear() first if those must not remain.
    if (data_flags.unchanged) return;
    if (data_flags.has_refine_settings) refine_settings.deserialize(is);
    if (data_flags.has_indices) read(is, indices);
    if (data_flags.has_counts) read(is, counts);
    if (data_flags.has_points) read(is, points);
    if (data_flags.has_normals) read(is, normals);
    if (data_flags.has_tangents) read(is, tangents);
    if (data_flags.has_colors) read(is, colors);
    if (data_flags.has_velocities) read(is, velocities);
    if (data_flags.has_material_ids) read(is, material_ids);
    if (data_flags.has_root_bone) read(is, root_bone_path);
    // Bones without a path are still read in full, which keeps the stream in step; they are
    // removed at the end.
    if (data_flags.has_bones) readPooledList(is, bones);
    if (data_flags.has_blend_shapes) readPooledList(is, blend_shapes);
    if (data_flags.repeat_refine_settings) refine_settings.deserialize(is);
    if (data_flags.has_submeshes) read(is, submeshes);
    if (data_flags.has_bounds) {
        read(is, bounds.center);
        read(is, bounds.extents);
    }
    for (int i = 0; i < kUvChannels; ++i)
        if (data_flags.hasUv(i)) read(is, m_uv[i]);
    // The per-corner marks are not part of the mesh's wire section, so they are derived again
    // here. This has to follow the UV loop, since it compares every channel's length with that of
    // indices.
    cornerChannelsFromLengths();
    // A bone without a path cannot be bound to anything on the receiving side.
    std::erase_if(bones, [](const std::shared_ptr<BoneData>& b) { return !b || b->path.empty(); });
}

// Turns the views left by a shallow copy into owned storage. It must run while the source's arrays
// still exist, since the elements are copied from them.
void Mesh::detach() {
    Transform::detach();
    // The per-point and per-corner arrays of a large mesh are copied on every core, in
    // pieces: one thread copying (and first touching) a million-face mesh's arrays is a
    // pause every export of such a mesh waits for, and one task per array would leave the
    // per-corner normals, the largest, to one thread. A small mesh copies them in turn.
    auto each = [&](auto&& fn) {
        fn(points);
        fn(normals);
        fn(tangents);
        fn(colors);
        fn(velocities);
        for (auto& uv : m_uv) fn(uv);
        fn(counts);
        fn(indices);
        fn(material_ids);
    };
    std::size_t borrowedBytes = 0;
    each([&](auto& a) {
        if (a.isBorrowing()) borrowedBytes += a.sizeInBytes();
    });
    // 8,388,608 bytes, held against the sum of the borrowed arrays: views of 5 MiB and 3 MiB reach
    // it together though neither does alone. Arrays that already own their data add nothing.
    constexpr std::size_t kParallelBytes = std::size_t(8) << 20;
    if (borrowedBytes >= kParallelBytes) {
        std::vector<mu::CopySpan> spans;
        each([&](auto& a) {
            if (!a.isBorrowing()) return;
            // The viewed elements belong to the mesh this one was copied from and stay
            // where they are; the array takes a block of its own, filled below.
            const void* from = a.borrowedData();
            // Address and size are taken before resizeDiscard, because that call ends the view
            // they describe.
            const std::size_t bytes = a.sizeInBytes();
            a.resizeDiscard(a.size());
            spans.push_back({a.data(), from, bytes});
        });
        // Until this returns, the new blocks hold no meaningful elements. The spans point straight
        // into them, so no array may be resized between collecting the spans and copying.
        mu::CopyInPieces(spans);
    } else {
        each([](auto& a) { a.makeUnique(); });
    }
    // Only the arrays inside the records become owned. The bone, shape and frame objects stay
    // shared with the source mesh, so later edits still have to go through MutableRecord.
    for (auto& bone : bones)
        if (bone) bone->weights.makeUnique();
    for (auto& shape : blend_shapes) {
        if (!shape) continue;
        for (auto& frame : shape->frames) {
            if (!frame) continue;
            frame->points.makeUnique();
            frame->normals.makeUnique();
            frame->tangents.makeUnique();
        }
    }
    submeshes.makeUnique();
    // A clone's skin weights view its source's just like every other array.
    four_bone_weights.makeUnique();
    // Submeshes and the skin arrays are not among those `each` visits: they do not count towards
    // the threshold and are copied on the calling thread.
    bone_influence_counts.makeUnique();
    bone_weight_offsets.makeUnique();
    bone_weights.makeUnique();
}

// Without detach the clone's arrays still view this mesh's, so it is usable only while this mesh
// keeps them in place.
std::shared_ptr<Entity> Mesh::clone(bool detach) {
    auto copy = PooledCopy(*this);
    if (detach) copy->detach();
    return copy;
}

// Both halves must agree: a mesh that only moved may have its data marked unchanged, but its
// transform lacks kUnchanged, so the result is false.
bool Mesh::isUnchanged() const { return (transform_flags & Transform::kUnchanged) && data_flags.unchanged; }
bool Mesh::isTopologyUnchanged() const { return data_flags.topology_unchanged; }

// Checks that the face sizes add up to the index count and that each index names an existing
// point. Counts {3, 4} need exactly 7 indices, and with 5 points each must lie in 0 to 4. A mesh
// with no faces and no indices passes, and so does a face of size 0.
bool Mesh::hasConsistentFaces() const {
    const std::size_t P = points.size();
    std::uint64_t sum = 0;
    for (std::int32_t c : counts) {
        // Tested before the cast, which would turn -1 into a huge unsigned value; the 64-bit sum
        // then has room for large counts.
        if (c < 0) return false;
        sum += std::uint64_t(c);
    }
    if (sum != indices.size()) return false;
    for (std::int32_t i : indices)
        if (i < 0 || std::size_t(i) >= P) return false;
    return true;
}

}  // namespace ms
