// The mesh's members, shallow copies and pools, its wire section byte for byte, reading
// from both stream kinds, detaching, and hostile encodings.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>

#include <cstring>
#include <functional>
#include <random>

#include "converter/ms/mesh.h"
#include "converter/mu/matrix.h"
#include "tests/ms/mesh_fixture.h"

using namespace mstest;
using ms::Mesh;

namespace {

const char kFreshMeshHeader[] = "04000000 ffffffff ffffffff 00000000 00000000";

std::shared_ptr<Mesh> readMesh(std::istream& is) {
    auto e = ms::Entity::create(is);
    auto m = std::dynamic_pointer_cast<Mesh>(e);
    if (!m) throw std::logic_error("not a mesh");
    return m;
}

void expectDefaults(const Mesh& m) {
    EXPECT_EQ(m.data_flags.bits(), 0u);
    EXPECT_TRUE(m.refine_settings.sameBytes(ms::RefineSettings{}));
    EXPECT_EQ(m.refine_settings.split_vertex_limit, -1);
    EXPECT_EQ(m.refine_settings.max_bone_influence, 255);
    EXPECT_EQ(m.refine_settings.option_value, 15.0f);
    forEveryArray(m, [](const char* what, const auto& a) { EXPECT_EQ(a.size(), 0u) << what; });
    EXPECT_TRUE(m.root_bone_path.empty());
    EXPECT_TRUE(m.bones.empty());
    EXPECT_TRUE(m.blend_shapes.empty());
    EXPECT_EQ(m.bone_weight_total, 0);
    EXPECT_EQ(m.bounds.center, (mu::float3{0, 0, 0}));
    EXPECT_EQ(m.bounds.extents, (mu::float3{0, 0, 0}));
}

}  // namespace

// ---- data model --------------------------------------------------------------------

TEST(MeshModel, ConstructedAndClearedMeshesHoldTheDefaults) {
    Mesh fresh;
    expectDefaults(fresh);
    EXPECT_EQ(fresh.getType(), ms::Entity::Type::Mesh);
    EXPECT_TRUE(fresh.isGeometry());

    auto m = populated();
    const auto* submeshStorage = m->submeshes.cdata();
    m->clear();
    expectDefaults(*m);
    EXPECT_EQ(m->submeshes.capacity(), 1u) << "submesh storage is kept for reuse";
    EXPECT_EQ(m->submeshes.cdata(), submeshStorage);
}

TEST(MeshModel, CopyAssignmentViewsTheSourceAndSharesRecords) {
    auto src = populated();
    auto dst = Mesh::create();
    // The target owns storage (a reused mesh keeps its submeshes); the copy must free it,
    // which the leak checker of the sanitizer build verifies.
    setArray(dst->points, {mu::float3{5, 5, 5}});
    setArray(dst->submeshes, {ms::SubmeshData{}, ms::SubmeshData{}});
    *dst = *src;
    EXPECT_EQ(dst->points.cdata(), src->points.cdata());
    EXPECT_TRUE(dst->points.isBorrowing());
    EXPECT_EQ(dst->submeshes.cdata(), src->submeshes.cdata());
    EXPECT_EQ(dst->bone_weights.cdata(), src->bone_weights.cdata());
    ASSERT_EQ(dst->bones.size(), 2u);
    EXPECT_EQ(dst->bones[0].get(), src->bones[0].get());
    EXPECT_EQ(dst->path, src->path);
    EXPECT_EQ(wireOf(*dst), wireOf(*src));

    dst->points[0] = {9, 9, 9};  // copy on write
    EXPECT_EQ(src->points.cdata()[0], (mu::float3{0, 0, 0}));
    EXPECT_FALSE(dst->points.isBorrowing());

    *dst = *dst;  // self-assignment keeps what it has
    EXPECT_EQ(dst->points.cdata()[0], (mu::float3{9, 9, 9}));

    // Clearing a mesh whose arrays are views leaves the source alone.
    dst->clear();
    EXPECT_EQ(src->points.size(), 5u);
    EXPECT_EQ(src->normals.cdata()[0], (mu::float3{0, 0, 1}));
}

TEST(MeshModel, SubRecordsComeBackFromTheirPoolsCleared) {
    ms::BoneData* raw;
    {
        auto b = bone("/x", {1, 2});
        raw = b.get();
    }
    auto again = ms::BoneData::create();
    ASSERT_EQ(again.get(), raw);
    EXPECT_TRUE(again->path.empty());
    EXPECT_EQ(again->bind_pose, mu::Matrix4x4::identity());
    EXPECT_EQ(again->weights.size(), 0u);

    const auto shapesInUse = ms::BlendShapeDataPool().inUse();
    const auto framesInUse = ms::BlendShapeFrameDataPool().inUse();
    const auto meshesInUse = ms::MeshPool().inUse();
    {
        std::shared_ptr<ms::Entity> e = populated();
        EXPECT_EQ(ms::MeshPool().inUse(), meshesInUse + 1);
        EXPECT_EQ(ms::BlendShapeFrameDataPool().inUse(), framesInUse + 2);
    }
    EXPECT_EQ(ms::MeshPool().inUse(), meshesInUse);
    EXPECT_EQ(ms::BlendShapeDataPool().inUse(), shapesInUse);
    EXPECT_EQ(ms::BlendShapeFrameDataPool().inUse(), framesInUse);
}

// ---- wire images --------------------------------------------------------------------

// Each named bit sits where peers expect it in the flag word; a misplaced field would
// change every message that carries it.
TEST(MeshWire, NamedFlagBitsSitAtTheirWirePositions) {
    using D = ms::MeshDataFlags;
    const std::pair<std::function<void(D&)>, std::uint32_t> data[] = {
        {[](D& f) { f.unchanged = 1; }, 0x1},
        {[](D& f) { f.topology_unchanged = 1; }, 0x2},
        {[](D& f) { f.has_refine_settings = 1; }, 0x4},
        {[](D& f) { f.has_indices = 1; }, 0x8},
        {[](D& f) { f.has_counts = 1; }, 0x10},
        {[](D& f) { f.has_points = 1; }, 0x20},
        {[](D& f) { f.has_normals = 1; }, 0x40},
        {[](D& f) { f.has_tangents = 1; }, 0x80},
        {[](D& f) { f.has_colors = 1; }, 0x400},
        {[](D& f) { f.has_velocities = 1; }, 0x800},
        {[](D& f) { f.has_material_ids = 1; }, 0x1000},
        {[](D& f) { f.material_ids_packed = 1; }, 0x2000},
        {[](D& f) { f.has_root_bone = 1; }, 0x4000},
        {[](D& f) { f.has_bones = 1; }, 0x8000},
        {[](D& f) { f.has_blend_shapes = 1; }, 0x10000},
        {[](D& f) { f.repeat_refine_settings = 1; }, 0x20000},
        {[](D& f) { f.has_submeshes = 1; }, 0x40000},
        {[](D& f) { f.has_bounds = 1; }, 0x80000},
        {[](D& f) { f.has_uv0 = 1; }, 0x1000000},
        {[](D& f) { f.has_uv7 = 1; }, 0x80000000},
        {[](D& f) { f.setHasUv(3, true); }, 0x8000000},
    };
    for (const auto& [set, bit] : data) {
        D f;
        set(f);
        EXPECT_EQ(f.bits(), bit) << std::hex << bit;
        EXPECT_EQ(D::fromBits(bit), f);
    }
    using R = ms::MeshRefineFlags;
    const std::pair<std::function<void(R&)>, std::uint32_t> refine[] = {
        {[](R& f) { f.refined = 1; }, 0x1},
        {[](R& f) { f.limit_split_vertices = 1; }, 0x2},
        {[](R& f) { f.apply_first_transform = 1; }, 0x4},
        {[](R& f) { f.apply_second_transform = 1; }, 0x8},
        {[](R& f) { f.reverse_winding = 1; }, 0x40},
        {[](R& f) { f.invert_u = 1; }, 0x80},
        {[](R& f) { f.invert_v = 1; }, 0x100},
        {[](R& f) { f.smooth_normals = 1; }, 0x200},
        {[](R& f) { f.angle_normals = 1; }, 0x400},
        {[](R& f) { f.invert_normals = 1; }, 0x800},
        {[](R& f) { f.make_tangents = 1; }, 0x1000},
        {[](R& f) { f.mirror_across_x = 1; }, 0x2000},
        {[](R& f) { f.mirror_across_y = 1; }, 0x4000},
        {[](R& f) { f.mirror_across_z = 1; }, 0x8000},
        {[](R& f) { f.mirror_in_frame = 1; }, 0x80000},
        {[](R& f) { f.add_back_faces = 1; }, 0x100000},
        {[](R& f) { f.option_bit23 = 1; }, 0x800000},
        {[](R& f) { f.option_bit24 = 1; }, 0x1000000},
    };
    for (const auto& [set, bit] : refine) {
        R f;
        set(f);
        EXPECT_EQ(f.bits(), bit) << std::hex << bit;
    }
    // Bits that name nothing survive a pass through the records.
    EXPECT_EQ(D::fromBits(0x00F00300u).bits(), 0x00F00300u);
    EXPECT_EQ(R::fromBits(0xFE670030u).bits(), 0xFE670030u);
}

TEST(MeshWire, TriangleByteImage) {
    auto m = triangle();
    m->updateDataFlags();
    EXPECT_EQ(m->data_flags.bits(), 0x38u);
    const std::string image = std::string(kFreshMeshHeader) +
                              " 38000000"
                              " 03000000 00000000 01000000 02000000"
                              " 01000000 03000000"
                              " 03000000 00000000 00000000 00000000 0000803f 00000000 00000000 00000000 0000803f 00000000";
    EXPECT_EQ(toHex(wireOf(*m)), toHex(hex(image)));
}

TEST(MeshWire, UnchangedMeshWritesItsFlagWordOnly) {
    auto m = populated();
    m->transform_flags = 0;
    m->data_flags.unchanged = true;
    const Bytes bytes = wireOf(*m);
    // Entity header with the 10-byte path padded to 12, the transform's flag word, then
    // the mesh's flag word and nothing more.
    ASSERT_EQ(bytes.size(), 4 + 4 + 4 + (4 + 12) + 4 + 4u);
    std::uint32_t flags;
    std::memcpy(&flags, bytes.data() + bytes.size() - 4, 4);
    EXPECT_EQ(flags, m->data_flags.bits());
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, bytes);
        auto back = readMesh(*s);
        EXPECT_EQ(s->peek(), std::char_traits<char>::eof());
        EXPECT_EQ(back->path, "/root/mesh");
        back->data_flags = {};
        expectDefaults(*back);
    }
}

// The refinement-settings record carries each optional field only under its flag.
TEST(MeshWire, RefineSettingsRecordsFollowTheirFlags) {
    struct Case {
        std::uint32_t flags;
        const char* image;  // after flags, max influence and factor
    };
    const std::string ident = "0000803f 00000000 00000000 00000000 00000000 0000803f 00000000 00000000"
                              " 00000000 00000000 0000803f 00000000 00000000 00000000 00000000 0000803f";
    const std::string shifted = "0000803f 00000000 00000000 00000000 00000000 0000803f 00000000 00000000"
                                " 00000000 00000000 0000803f 00000000 00000000 00000000 0000a040 0000803f";
    const Case cases[] = {
        {0x0, ""},
        {0x1, ""},
        {0x2, "64000000"},
        {0x400, "0000f041"},
        {0x4, ident.c_str()},
        {0x8, ident.c_str()},
        {0x80000, shifted.c_str()},
        {0x800000, "00007041"},
        {0x1000000, "00007041"},
        {0x40 | 0x1000 | 0x100000, ""},
    };
    for (const Case& c : cases) {
        ms::RefineSettings rs;
        rs.flags = ms::MeshRefineFlags::fromBits(c.flags);
        rs.split_vertex_limit = 100;
        rs.smoothing_angle = 30.0f;
        rs.mirror_frame[14] = 5.0f;
        char head[64];
        std::snprintf(head, sizeof head, "%02x%02x%02x%02x ff000000 0000803f ", c.flags & 0xff, (c.flags >> 8) & 0xff,
                      (c.flags >> 16) & 0xff, c.flags >> 24);
        EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { rs.serialize(os); })), toHex(hex(std::string(head) + c.image)))
            << std::hex << c.flags;
        // Fields the record does not carry keep what the reader's record held.
        ms::RefineSettings back;
        back.split_vertex_limit = 7;
        auto s = streamOf(StreamKind::Plain, bytesOf([&](std::ostream& os) { rs.serialize(os); }));
        back.deserialize(*s);
        EXPECT_EQ(back.flags.bits(), c.flags);
        EXPECT_EQ(back.split_vertex_limit, (c.flags & 0x2) ? 100 : 7);
        EXPECT_EQ(back.smoothing_angle, (c.flags & 0x400) ? 30.0f : 0.0f);
        EXPECT_EQ(back.mirror_frame[14], (c.flags & 0x80000) ? 5.0f : 0.0f);
    }
    ms::RefineSettings all;
    all.flags = ms::MeshRefineFlags::fromBits(0x2 | 0x4 | 0x8 | 0x400 | 0x80000 | 0x1000000);
    EXPECT_EQ(bytesOf([&](std::ostream& os) { all.serialize(os); }).size(), 216u);
}

TEST(MeshWire, BlendShapesRepeatTheSettingsRecordAfterThem) {
    struct Case {
        const char* what;
        bool frame;
        std::uint32_t refineFlags;
        std::uint32_t expectFlags;
        std::string sections;
    };
    const std::string shape = "01000000 01000000 73000000 0000003f 01000000 0000803f 01000000 00000000 00000000 0000803f"
                              " 00000000 00000000";
    const Case cases[] = {
        {"one frame, default settings", true, 0, 0x30000, shape + " 00000000 ff000000 0000803f"},
        {"no frames", false, 0, 0x20000, "00000000 ff000000 0000803f"},
        {"one frame, tangents made", true, 0x1000, 0x30004,
         "00100000 ff000000 0000803f " + shape + " 00100000 ff000000 0000803f"},
    };
    for (const Case& c : cases) {
        auto m = Mesh::create();
        auto s = ms::BlendShapeData::create();
        s->name = "s";
        s->weight = 0.5f;
        if (c.frame) {
            auto f = ms::BlendShapeFrameData::create();
            f->weight = 1.0f;
            setArray(f->points, {mu::float3{0, 0, 1}});
            s->frames.push_back(f);
        }
        m->blend_shapes.push_back(s);
        m->refine_settings.flags = ms::MeshRefineFlags::fromBits(c.refineFlags);
        m->updateDataFlags();
        EXPECT_EQ(m->data_flags.bits(), c.expectFlags) << c.what;
        char flags[16];
        std::snprintf(flags, sizeof flags, " %02x%02x%02x%02x ", c.expectFlags & 0xff, (c.expectFlags >> 8) & 0xff,
                      (c.expectFlags >> 16) & 0xff, c.expectFlags >> 24);
        EXPECT_EQ(toHex(wireOf(*m)), toHex(hex(kFreshMeshHeader + std::string(flags) + c.sections))) << c.what;
    }
}

TEST(MeshWire, BonesWithoutAPathAreDroppedAfterReading) {
    auto m = triangle();
    m->bones = {bone("a", {1, 1, 1}), bone("", {2, 2, 2}), bone("b", {3, 3, 3})};
    m->updateDataFlags();
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, wireOf(*m));
        auto back = readMesh(*s);
        ASSERT_EQ(back->bones.size(), 2u) << kindName(kind);
        EXPECT_EQ(back->bones[0]->path, "a");
        EXPECT_EQ(back->bones[1]->path, "b");
        EXPECT_EQ(back->bones[1]->weights.cdata()[2], 3.0f);
        EXPECT_EQ(back->bones[0]->bind_pose[12], 1.5f);
    }
}

// ---- round trips, views and detaching --------------------------------------------------

TEST(MeshWire, PopulatedMeshRoundTripsFromBothStreamKinds) {
    auto m = populated();
    const Bytes bytes = wireOf(*m);
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        auto s = streamOf(kind, bytes);
        auto back = readMesh(*s);
        EXPECT_EQ(s->peek(), std::char_traits<char>::eof());
        EXPECT_EQ(toHex(wireOf(*back)), toHex(bytes));
        EXPECT_EQ(back->checksumGeometry(), m->checksumGeometry());
        EXPECT_EQ(back->bounds.extents, m->bounds.extents);
        EXPECT_TRUE(back->refine_settings.sameBytes(m->refine_settings));
        ASSERT_EQ(back->blend_shapes.size(), 1u);
        ASSERT_EQ(back->blend_shapes[0]->frames.size(), 2u);
        EXPECT_EQ(back->blend_shapes[0]->frames[1]->weight, 1.0f);
        // Skin weights never travel.
        EXPECT_EQ(back->four_bone_weights.size(), 0u);
        if (kind == StreamKind::Memory) {
            const auto& ms_ = static_cast<const mu::MemoryStream&>(*s);
            EXPECT_TRUE(inside(ms_, back->points.cdata()));
            EXPECT_TRUE(inside(ms_, back->m_uv[7].cdata()));
            EXPECT_TRUE(inside(ms_, back->bones[1]->weights.cdata()));
            EXPECT_TRUE(inside(ms_, back->blend_shapes[0]->frames[0]->tangents.cdata()));
            EXPECT_TRUE(inside(ms_, back->submeshes.cdata()));
        } else {
            // (An empty array of a reused mesh may still hold a stale view of size 0.)
            forEveryArray(*back, [](const char* what, const auto& a) {
                if (a.empty()) return;
                EXPECT_FALSE(a.isBorrowing()) << what;
                EXPECT_TRUE(aligned64(a.cdata())) << what;
            });
        }
    }
}

// After detach the mesh no longer needs the buffer: the sanitizer build would report any
// array still reading the freed stream.
TEST(MeshWire, DetachedMeshOutlivesItsStream) {
    auto m = populated();
    const Bytes bytes = wireOf(*m);
    std::shared_ptr<Mesh> back;
    {
        auto s = streamOf(StreamKind::Memory, bytes);
        back = readMesh(*s);
        back->detach();
        forEveryArray(*back, [&](const char* what, const auto& a) {
            EXPECT_FALSE(a.isBorrowing()) << what;
            if (!a.empty()) { EXPECT_FALSE(inside(static_cast<const mu::MemoryStream&>(*s), a.cdata())) << what; }
        });
    }
    EXPECT_EQ(toHex(wireOf(*back)), toHex(bytes));
    EXPECT_EQ(back->checksumGeometry(), m->checksumGeometry());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes handed out and not yet freed (GCC ships no
// header of the runtime's allocator calls).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the program has taken from the heap and not given back. The sanitizers' allocators
// count exactly that; glibc's figure also counts small blocks it keeps for reuse, and large
// blocks it maps apart from its heap.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

// A reused mesh keeps the storage of its submeshes; reading a view over it must free it.
// Each round takes the same pooled mesh, reads into it and gives it back with a block of
// its own again: were the block not freed, the heap in use would grow by one block a
// round. The block is large (a megabyte), so that a block kept a round stands far above
// whatever else moves the heap's figure, in every build.
TEST(MeshWire, ReadingIntoAReusedMeshReleasesKeptStorage) {
    const Bytes bytes = wireOf(*populated());
    constexpr std::size_t kKept = std::size_t(1) << 16;
    constexpr std::size_t kBlock = kKept * sizeof(ms::SubmeshData);
    std::array<std::size_t, 10> inUse{};  // read after the rounds: a failed check allocates
    for (std::size_t& figure : inUse) {
        {
            auto s = streamOf(StreamKind::Memory, bytes);
            auto back = readMesh(*s);
            back->submeshes.resize(kKept);  // owned storage that clear keeps when the mesh goes back
        }
        figure = heapInUse();
    }
    ASSERT_GT(inUse[1], kBlock) << "the heap's figure counts the kept block";
    // After the first round, less than half a block over all the others; a block kept a
    // round would put one there for each.
    EXPECT_LT(inUse.back(), inUse[1] + kBlock / 2) << inUse[1] << " bytes in use, then " << inUse.back();
}

TEST(MeshClone, WithoutDetachViewsWithDetachOwnsEveryArray) {
    auto src = populated();
    auto shallow = std::dynamic_pointer_cast<Mesh>(src->clone(false));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->points.cdata(), src->points.cdata());
    EXPECT_EQ(shallow->four_bone_weights.cdata(), src->four_bone_weights.cdata());
    EXPECT_EQ(shallow->bones[0].get(), src->bones[0].get());

    auto deep = std::dynamic_pointer_cast<Mesh>(src->clone(true));
    ASSERT_TRUE(deep);
    // The mesh's own arrays are copies; bone and blend-shape records stay shared (their
    // arrays owned), as a copy shares them by design.
    std::vector<const void*> srcData;
    forEveryArray(*src, [&](const char*, const auto& a) { srcData.push_back(a.cdata()); });
    const std::size_t meshArrays = 8 + 8 + 1 + 4;  // channels and faces, uv, submeshes, skin weights
    std::size_t i = 0;
    forEveryArray(*deep, [&](const char* what, const auto& a) {
        EXPECT_FALSE(a.isBorrowing()) << what;
        if (i < meshArrays && !a.empty()) { EXPECT_NE(static_cast<const void*>(a.cdata()), srcData[i]) << what; }
        ++i;
    });
    EXPECT_EQ(deep->bones[0].get(), src->bones[0].get());
    EXPECT_EQ(toHex(wireOf(*deep)), toHex(wireOf(*src)));
    EXPECT_EQ(deep->bone_weights.size(), 2u);
    EXPECT_EQ(deep->bone_weight_total, 2);
    const auto weights = toVector(deep->bone_weights);
    src.reset();  // the detached clone's skin weights no longer depend on the source
    EXPECT_EQ(weights[1].bone, 1);
    EXPECT_EQ(deep->bone_weights.cdata()[1].weight, 0.5f);
}

// ---- hostile input -----------------------------------------------------------------

namespace {

// Everything a receiver might do with a mesh it read: none of it may read out of range,
// whatever the counts, indices and channel lengths say.
void exercise(const std::shared_ptr<ms::Entity>& e) {
    auto m = std::dynamic_pointer_cast<Mesh>(e);
    if (!m) return;
    m->updateBounds();
    (void)m->checksumGeometry();
    (void)m->hash();
    auto c = std::dynamic_pointer_cast<Mesh>(m->clone(true));
    mu::Matrix4x4 flip;
    flip[0] = -1.0f;
    ms::TransformMeshGeometry(c, flip);
    c->mirror({0, 1, 0}, 0.0f);
    c->addBackFaces();
    c->appendGeometry(*m);
    c->updateDataFlags();
    auto d = std::dynamic_pointer_cast<Mesh>(m->clone(false));
    d->appendGeometry(*d);
    d->lerp(*m, *c, 0.5f);
    d->diff(*m, *c);
    d->strip(*m);
    d->merge(*c);
    (void)wireOf(*c);
}

}  // namespace

TEST(MeshHostileInput, EveryStrictPrefixThrows) {
    const Bytes full = wireOf(*populated());
    for (std::size_t n = 0; n < full.size(); ++n) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, Bytes(full.begin(), full.begin() + std::ptrdiff_t(n)));
            EXPECT_THROW(ms::Entity::create(*s), std::runtime_error) << n << " bytes, " << kindName(kind);
        }
    }
}

// Random byte flips either read as some mesh, which every operation then handles
// without leaving its arrays, or end in std::runtime_error; nothing else.
TEST(MeshHostileInput, RandomByteFlipsEndOnlyInExceptions) {
    const Bytes full = wireOf(*populated());
    std::mt19937 rng(20240611);
    int read = 0, refused = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes b = full;
        const int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, b);
            std::shared_ptr<ms::Entity> e;
            try {
                e = ms::Entity::create(*s);
            } catch (const std::runtime_error&) {
                ++refused;
                continue;
            }
            ++read;
            exercise(e);
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

// Inconsistent meshes built on purpose: indices past the points, counts not adding up,
// channels of odd lengths. The sanitizer build turns any over-read into a failure.
TEST(MeshHostileInput, InconsistentMeshesStayInsideTheirArrays) {
    struct Case {
        const char* what;
        std::function<void(Mesh&)> spoil;
    };
    const Case cases[] = {
        {"index past the points", [](Mesh& m) { m.indices[2] = 1000; }},
        {"negative index", [](Mesh& m) { m.indices[0] = -5; }},
        {"counts over the indices", [](Mesh& m) { m.counts[1] = 40; }},
        {"negative count", [](Mesh& m) { m.counts[0] = -4; }},
        {"counts short of the indices", [](Mesh& m) { m.counts.resize(1); }},
        {"odd channel lengths", [](Mesh& m) {
             m.normals.resize(2);
             m.m_uv[0].resize(6);
             m.bones[0]->weights.resize(1);
             m.blend_shapes[0]->frames[0]->points.resize(3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = populated();
        c.spoil(*m);
        const std::vector<std::int32_t> indicesBefore = toVector(m->indices);
        auto copy = std::dynamic_pointer_cast<Mesh>(m->clone(true));
        copy->mirror({1, 0, 0}, 0.0f);
        copy->addBackFaces();
        if (!m->hasConsistentFaces()) {
            EXPECT_EQ(toVector(copy->indices), indicesBefore) << "no face edit on a malformed mesh";
        }
        exercise(m);
    }
}
