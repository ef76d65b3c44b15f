#pragma once
// Polygon-mesh entity (type 4): a transform plus the geometry of one mesh. Faces are given
// as corner counts and point indices; attribute channels hold one value per point or one
// per corner; refinement settings travel with the mesh so a receiver refines it the same
// way we would.
//
// Arrays are BorrowingArrays: a mesh read from a mu::MemoryStream, a shallow copy and a
// merged mesh view someone else's elements until detach() or a write makes them owned.
// Meshes that arrive from the network may be inconsistent (indices past the points,
// counts that do not add up to the indices, channels of odd lengths): every operation
// here that follows indices or face corners checks first and leaves what does not fit
// alone, so nothing is ever read outside an array.
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "converter/ms/transform.h"
#include "converter/ms/wire.h"
#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"

namespace ms {

// The mesh's flag word bit by bit: change marks and which sections the wire form carries.
// It travels as one uint32; the bits that name nothing are kept as they are read, so a
// word passes through this library unchanged.
struct MeshDataFlags {
    std::uint32_t unchanged : 1 = 0;
    std::uint32_t topology_unchanged : 1 = 0;
    std::uint32_t has_refine_settings : 1 = 0;
    std::uint32_t has_indices : 1 = 0;
    std::uint32_t has_counts : 1 = 0;
    std::uint32_t has_points : 1 = 0;
    std::uint32_t has_normals : 1 = 0;
    std::uint32_t has_tangents : 1 = 0;
    std::uint32_t unused_bits8_9 : 2 = 0;
    std::uint32_t has_colors : 1 = 0;
    std::uint32_t has_velocities : 1 = 0;
    std::uint32_t has_material_ids : 1 = 0;
    std::uint32_t material_ids_packed : 1 = 0;
    std::uint32_t has_root_bone : 1 = 0;
    std::uint32_t has_bones : 1 = 0;
    std::uint32_t has_blend_shapes : 1 = 0;
    std::uint32_t repeat_refine_settings : 1 = 0;
    std::uint32_t has_submeshes : 1 = 0;
    std::uint32_t has_bounds : 1 = 0;
    std::uint32_t unused_bits20_23 : 4 = 0;
    std::uint32_t has_uv0 : 1 = 0;
    std::uint32_t has_uv1 : 1 = 0;
    std::uint32_t has_uv2 : 1 = 0;
    std::uint32_t has_uv3 : 1 = 0;
    std::uint32_t has_uv4 : 1 = 0;
    std::uint32_t has_uv5 : 1 = 0;
    std::uint32_t has_uv6 : 1 = 0;
    std::uint32_t has_uv7 : 1 = 0;

    static constexpr int kFirstUvBit = 24;

    std::uint32_t bits() const { return std::bit_cast<std::uint32_t>(*this); }
    static MeshDataFlags fromBits(std::uint32_t word) { return std::bit_cast<MeshDataFlags>(word); }
    // has_uv0 .. has_uv7 by channel number, for the loops over the eight channels.
    bool hasUv(int channel) const { return (bits() >> (kFirstUvBit + channel)) & 1u; }
    void setHasUv(int channel, bool on) {
        const std::uint32_t bit = 1u << (kFirstUvBit + channel);
        *this = fromBits(on ? bits() | bit : bits() & ~bit);
    }
    bool operator==(const MeshDataFlags&) const = default;
};
static_assert(sizeof(MeshDataFlags) == 4 && std::is_trivially_copyable_v<MeshDataFlags>);

// Refinement options, bit by bit. Travels as one uint32 and is part of the settings' memory
// image, so bits that name nothing are kept as they are read.
struct MeshRefineFlags {
    std::uint32_t refined : 1 = 0;
    std::uint32_t limit_split_vertices : 1 = 0;
    std::uint32_t apply_first_transform : 1 = 0;
    std::uint32_t apply_second_transform : 1 = 0;
    std::uint32_t unused_bits4_5 : 2 = 0;
    std::uint32_t reverse_winding : 1 = 0;
    std::uint32_t invert_u : 1 = 0;
    std::uint32_t invert_v : 1 = 0;
    std::uint32_t smooth_normals : 1 = 0;
    std::uint32_t angle_normals : 1 = 0;
    std::uint32_t invert_normals : 1 = 0;
    std::uint32_t make_tangents : 1 = 0;
    std::uint32_t mirror_across_x : 1 = 0;
    std::uint32_t mirror_across_y : 1 = 0;
    std::uint32_t mirror_across_z : 1 = 0;
    std::uint32_t unused_bits16_18 : 3 = 0;
    std::uint32_t mirror_in_frame : 1 = 0;
    std::uint32_t add_back_faces : 1 = 0;
    std::uint32_t unused_bits21_22 : 2 = 0;
    // Either of these only puts option_value on the wire and into the checksum.
    std::uint32_t option_bit23 : 1 = 0;
    std::uint32_t option_bit24 : 1 = 0;
    std::uint32_t unused_bits25_31 : 7 = 0;

    std::uint32_t bits() const { return std::bit_cast<std::uint32_t>(*this); }
    static MeshRefineFlags fromBits(std::uint32_t word) { return std::bit_cast<MeshRefineFlags>(word); }
    bool any() const { return bits() != 0; }
    bool operator==(const MeshRefineFlags&) const = default;
};
static_assert(sizeof(MeshRefineFlags) == 4 && std::is_trivially_copyable_v<MeshRefineFlags>);

// How a receiver turns the polygons into renderable triangles. Compared byte for byte
// by diff and strip, so it holds nothing but its fields.
struct RefineSettings {
    MeshRefineFlags flags;
    std::int32_t split_vertex_limit = -1;
    std::int32_t max_bone_influence = 255;
    float factor = 1.0f;
    float smoothing_angle = 0.0f;
    float option_value = 15.0f;
    mu::Matrix4x4 first_transform;
    mu::Matrix4x4 second_transform;
    mu::Matrix4x4 mirror_frame;

    // Only the fields the flags select are written; the reader fills only those and
    // leaves the others as they were.
    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);

    bool sameBytes(const RefineSettings& other) const;
};
static_assert(sizeof(RefineSettings) == 216, "compared as a memory image");

struct SubmeshData {
    enum Topology : std::int32_t { kPoints = 0, kLines = 1, kTriangles = 2 };
    std::int32_t index_count = 0;
    std::int32_t index_offset = 0;
    std::int32_t topology = kTriangles;
    std::int32_t material_id = 0;
};
static_assert(sizeof(SubmeshData) == 16);

// Skin weights that refinement leaves behind; never on the wire.
struct BoneWeights4 {
    float weight[4] = {};
    std::int32_t bone[4] = {};
};
struct BoneWeight1 {
    float weight = 0;
    std::int32_t bone = 0;
};
static_assert(sizeof(BoneWeights4) == 32 && sizeof(BoneWeight1) == 8);

template <>
struct IsWirePod<SubmeshData> : std::true_type {};
// Both flag words travel as their uint32 image.
template <>
struct IsWirePod<MeshDataFlags> : std::true_type {};
template <>
struct IsWirePod<MeshRefineFlags> : std::true_type {};

struct BoneData {
    static constexpr std::uint64_t kMinWireBytes = 4 + 64 + 4;

    std::string path;
    mu::Matrix4x4 bind_pose;
    mu::BorrowingArray<float> weights;  // one per point

    static std::shared_ptr<BoneData> create();
    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    // What the pool's releaser leaves: the weights' storage (or view) stays.
    void clear();
};

struct BlendShapeFrameData {
    static constexpr std::uint64_t kMinWireBytes = 4 + 3 * 4;

    float weight = 0.0f;
    mu::BorrowingArray<mu::float3> points;    // position deltas per point
    mu::BorrowingArray<mu::float3> normals;   // per point or per corner
    mu::BorrowingArray<mu::float3> tangents;  // per point or per corner, three floats

    static std::shared_ptr<BlendShapeFrameData> create();
    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    void clear();
};

struct BlendShapeData {
    static constexpr std::uint64_t kMinWireBytes = 4 + 4 + 4;

    std::string name;
    float weight = 0.0f;
    std::vector<std::shared_ptr<BlendShapeFrameData>> frames;

    static std::shared_ptr<BlendShapeData> create();
    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    void clear();
};

class Mesh : public Transform {
public:
    static constexpr int kUvChannels = 8;

    struct Bounds {
        mu::float3 center{0, 0, 0};
        mu::float3 extents{0, 0, 0};
    };

    MeshDataFlags data_flags;
    RefineSettings refine_settings;
    mu::BorrowingArray<mu::float3> points;
    mu::BorrowingArray<mu::float3> normals;
    mu::BorrowingArray<mu::float4> tangents;
    mu::BorrowingArray<mu::float4> colors;
    mu::BorrowingArray<mu::float3> velocities;
    mu::BorrowingArray<std::int32_t> counts;
    mu::BorrowingArray<std::int32_t> indices;
    mu::BorrowingArray<std::int32_t> material_ids;
    mu::BorrowingArray<mu::float2> m_uv[kUvChannels];
    std::string root_bone_path;
    std::vector<std::shared_ptr<BoneData>> bones;
    std::vector<std::shared_ptr<BlendShapeData>> blend_shapes;
    mu::BorrowingArray<SubmeshData> submeshes;
    Bounds bounds;
    mu::BorrowingArray<BoneWeights4> four_bone_weights;
    mu::BorrowingArray<std::uint8_t> bone_influence_counts;
    mu::BorrowingArray<std::int32_t> bone_weight_offsets;
    mu::BorrowingArray<BoneWeight1> bone_weights;
    std::int32_t bone_weight_total = 0;
    // Which attribute channels hold one value per corner rather than one per point, a bit
    // per channel (cornerBit). A mesh of separate triangles has as many points as corners,
    // so there the lengths cannot tell: whoever fills or reshapes a channel says it here.
    // Kept in memory only; a mesh read from the wire takes its channels as the lengths say
    // (cornerChannelsFromLengths), and a sender makes its channels fit that reading.
    std::uint32_t corner_channels = 0;

    Mesh() = default;
    // A copy would silently view the source; copies go through operator= (clone) only.
    Mesh(const Mesh&) = delete;
    // Shallow copy: every array becomes a view of the source's elements (storage the
    // target owned is released first), bone and blend-shape records are shared.
    Mesh& operator=(const Mesh& src);

    static std::shared_ptr<Mesh> create();

    Type getType() const override;
    bool isGeometry() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    // Every view becomes owned storage, the skin weights included, so the mesh stands on
    // its own once the stream buffer or the copied mesh is gone.
    void detach() override;
    void updateDataFlags() override;
    bool isUnchanged() const override;
    bool isTopologyUnchanged() const override;
    bool strip(const Entity& base) override;
    bool merge(const Entity& base) override;
    bool diff(const Entity& a, const Entity& b) override;
    bool lerp(const Entity& a, const Entity& b, float t) override;
    void updateBounds() override;
    void clear() override;
    // The mesh's part of the scene hash: a quick change indicator from the last 8 bytes of
    // each array, not a checksum.
    std::uint64_t hash() const override;
    std::uint64_t checksumGeometry() const override;
    std::uint64_t vertexCount() const override;
    std::shared_ptr<Entity> clone(bool detach = false) override;

    // Appends the other mesh's points, faces and channels; indices are offset by this
    // mesh's point count and channels are brought to a common layout.
    void appendGeometry(const Mesh& other);

    // Geometry edits run by refinement.
    void applyTransform(const mu::Matrix4x4& m);
    void mirror(const mu::float3& plane_normal, float plane_distance);
    void addBackFaces();

    // Refinement (see mesh_refine.cpp): brings the mesh into the form a renderer takes as its
    // refine_settings select, then resets them with only refined set. Problems are
    // reported on the debugger output, one "RizuVizo warning: Mesh::refine(): " line each;
    // nothing is thrown for bad data.
    void refine();
    // Skin weights from the bones' per-point weights: up to four per point, or every
    // influence (at most 255) as counts, offsets and records.
    void buildFourInfluenceWeights();
    void buildVariableInfluenceWeights();
    // Tangents over indices read as one triangle list, when make_tangents is set and
    // normals and m_uv[0] hold one value per point; otherwise nothing.
    void generateTangents();

    // Whether the channel (one of this mesh's attribute channels) holds one value per
    // corner: as long as the corners, and either marked so or not as long as the points.
    template <class A>
    bool isPerCorner(const A& channel) const {
        const std::size_t n = channel.size();
        if (n == 0 || n != indices.size()) return false;
        return n != points.size() || (corner_channels & cornerBit(&channel)) != 0;
    }
    // Whether the channel is marked per corner, whatever its length.
    template <class A>
    bool markedPerCorner(const A& channel) const {
        return (corner_channels & cornerBit(&channel)) != 0;
    }
    // Marks the channel as holding one value per corner (or not).
    template <class A>
    void setPerCorner(const A& channel, bool on) {
        const std::uint32_t bit = cornerBit(&channel);
        corner_channels = on ? corner_channels | bit : corner_channels & ~bit;
    }
    // isPerCorner of every channel, as a corner_channels word: taken before an edit that
    // changes the points or the corners, whose lengths then no longer tell.
    std::uint32_t cornerChannelMask() const;
    // The reading of a mesh that came over the wire: a channel as long as the corners is
    // per corner, as every receiver refines it.
    void cornerChannelsFromLengths();

    // Whether counts and indices describe whole faces over existing points: every count
    // non-negative, the counts adding up to the indices, every index naming a point.
    bool hasConsistentFaces() const;

    // Every attribute channel, in the order the operations visit them.
    template <class Fn>
    void forEachChannel(Fn&& fn) {
        fn(normals);
        fn(tangents);
        for (auto& uv : m_uv) fn(uv);
        fn(colors);
        fn(velocities);
    }
    template <class Fn>
    void forEachChannel(Fn&& fn) const {
        fn(normals);
        fn(tangents);
        for (const auto& uv : m_uv) fn(uv);
        fn(colors);
        fn(velocities);
    }

private:
    // The split pass of refine() and the gathering of every channel to the new vertices.
    void splitAndGather();
    // The bit of corner_channels for one of the channel members; 0 for anything else.
    std::uint32_t cornerBit(const void* channel) const;
};

// Bone, blend-shape and frame records are shared between a mesh and its clones: a record
// held by anyone else is replaced by a copy of its own before it changes. A copied blend
// shape still shares its frames; each frame is copied as it changes.
BoneData& MutableRecord(std::shared_ptr<BoneData>& bone);
BlendShapeData& MutableRecord(std::shared_ptr<BlendShapeData>& shape);
BlendShapeFrameData& MutableRecord(std::shared_ptr<BlendShapeFrameData>& frame);

// Applies m to points, normals and velocities, divided through by m[15] when that is
// not 0; a mirroring matrix also reverses each face's corners together with the channels
// given per corner, so every value stays on its corner.
void TransformMeshGeometry(std::shared_ptr<Mesh> mesh, const mu::Matrix4x4& m);

// |a - b| < tolerance for all 16 (or 4) elements; a NaN difference counts as unequal.
bool NearlyEqualMatrix(const mu::Matrix4x4& a, const mu::Matrix4x4& b, float tolerance);
bool NearlyEqualVec4(const float* a, const float* b, float tolerance);

inline ObjectPool<Mesh>& MeshPool() { return ObjectPool<Mesh>::instance(); }
inline ObjectPool<BoneData>& BoneDataPool() { return ObjectPool<BoneData>::instance(); }
inline ObjectPool<BlendShapeData>& BlendShapeDataPool() { return ObjectPool<BlendShapeData>::instance(); }
inline ObjectPool<BlendShapeFrameData>& BlendShapeFrameDataPool() { return ObjectPool<BlendShapeFrameData>::instance(); }

}  // namespace ms

namespace mu {
// Multiplies every weight by 1/s, s the sum of the weights, when s is not 0; returns s.
float NormalizeBoneWeights(ms::BoneWeight1* records, std::size_t count);
}  // namespace mu
