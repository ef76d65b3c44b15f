// The scene's wire form and content hash, the element factories it reads through, and
// the instance-info and constraint records it carries.
#include <gtest/gtest.h>

#include <cstring>

#include "converter/ms/scene.h"
#include "converter/ms/wire.h"
#include "converter/mu/counter_stream.h"
#include "tests/ms/scene_fixture.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;

namespace {

// Takes the scene by non-const reference because serialize also updates the scene: it recomputes
// the section bits in flags, which tests read after calling this.
Bytes imageOf(ms::Scene& s) {
    return bytesOf([&](std::ostream& os) { s.serialize(os); });
}

// Read through the pool, as a set message does; the stream must be used up. Elements
// may view the stream's buffer, so the stream stays alive alongside the scene.
struct ReadScene {
    // Declared before scene on purpose. Members are destroyed in reverse order, so the scene and
    // any arrays that view the stream's buffer go first, and the stream goes last.
    std::unique_ptr<std::iostream> stream;
    std::shared_ptr<ms::Scene> scene;
    ms::Scene* operator->() const { return scene.get(); }
    ms::Scene& operator*() const { return *scene; }
    explicit operator bool() const { return bool(scene); }
};

// Returns a value, so only the EXPECT macros can be used here; the ASSERT ones expand to a bare
// return. An exception from Scene::create passes through to the caller, which several tests rely
// on.
ReadScene readBack(StreamKind kind, const Bytes& b) {
    ReadScene r;
    r.stream = streamOf(kind, b);
    r.scene = ms::Scene::create(*r.stream);
    EXPECT_EQ(r.stream->peek(), std::char_traits<char>::eof()) << "bytes left unread";
    return r;
}

// Gives the bytes of one record without any scene header or count, so that expected scene images
// can be put together from parts.
template <class T>
Bytes recordImage(const T& r) {
    return bytesOf([&](std::ostream& os) { r.serialize(os); });
}

}  // namespace

// The twenty bytes are an eight-byte hash of 0, the flag word with only the settings bit (1), and
// two settings words. The last of these, 0000803f, is 1.0f in little-endian order, the default
// scale factor.
TEST(SceneGolden, EmptySceneIsTwentyBytes) {
    auto s = ms::Scene::create();
    EXPECT_EQ(toHex(imageOf(*s)), toHex(hex("00000000 00000000 01000000 00000000 0000803f")));
    // A scene can be serialized more than once. The counting stream has to arrive at the same
    // length as the real bytes.
    mu::CounterStream c;
    s->serialize(c);
    EXPECT_EQ(c.size(), 20);
}

TEST(SceneGolden, SecondEntityListIsWrittenBeforePropertyInfos) {
    auto s = ms::Scene::create();
    auto info = ms::PropertyInfo::create();
    info->setString("x", 1);
    auto t = sampleTransform(1);
    s->property_infos.push_back(info);
    s->solo_entities.push_back(t);

    // The flag word 0x61 is 0x01 for the settings plus 0x20 and 0x40 for the two lists filled
    // above. The final 01000000 is the element count of solo_entities, so the transform's bytes
    // must follow directly.
    Bytes expect = hex("00000000 00000000 61000000 00000000 0000803f 01000000");
    const Bytes te = recordImage(*t), ie = recordImage(*info);
    expect.insert(expect.end(), te.begin(), te.end());
    // The second list brings its own count of one, placed between the transform's bytes and the
    // property info's.
    const Bytes one = hex("01000000");
    expect.insert(expect.end(), one.begin(), one.end());
    expect.insert(expect.end(), ie.begin(), ie.end());
    EXPECT_EQ(toHex(imageOf(*s)), toHex(expect));
    // Checked after imageOf, since the section bits are worked out during serialize and not when
    // the lists are filled.
    EXPECT_EQ(s->flags, 0x61u);
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto back = readBack(kind, expect);
        ASSERT_EQ(back->solo_entities.size(), 1u);
        ASSERT_EQ(back->property_infos.size(), 1u);
        EXPECT_TRUE(back->entities.empty());
        EXPECT_EQ(toHex(imageOf(*back)), toHex(expect));
    }
}

TEST(SceneFlags, HighBitsSurviveSerializeAndClearResetsThem) {
    auto s = ms::Scene::create();
    // Both lists behind these two section bits are empty, so serialize must drop the bits, set the
    // settings bit and keep the high ones: 0xA0000000 plus 1 gives 0xA0000001.
    s->flags = 0xA0000000u | ms::Scene::kHasAssets | ms::Scene::kHasConstraints;  // stale section bits
    const Bytes b = imageOf(*s);
    EXPECT_EQ(s->flags, 0xA0000001u) << "section bits follow the lists, the rest is kept";
    EXPECT_EQ(toHex(Bytes(b.begin() + 8, b.begin() + 12)), "01 00 00 a0");
    auto back = readBack(StreamKind::Memory, b);
    EXPECT_EQ(back->flags, 0xA0000001u);
    // Serialize keeps the high bits but clear does not. A scene that is reused must not carry
    // flags over from its former content.
    s->clear();
    EXPECT_EQ(s->flags, 0u);
}

TEST(SceneFlags, AClearBitLeavesItsListAsItWas) {
    auto target = ms::Scene::create();
    target->entities.push_back(sampleTransform(1));
    target->settings.scale_factor = 2;
    // Flag word 0: no settings, no sections; the hash of the content read is 0.
    auto s = streamOf(StreamKind::Plain, hex("00000000 00000000 00000000"));
    // Renamed only now, so the check below shows that the very element survived, not merely a list
    // of the same length.
    target->entities.front()->path = "/kept";
    // Twelve bytes are the whole input: hash and flag word. The transform already in the target
    // must not enter the hash check, which covers only what was read, or the stored 0 would fail
    // to match.
    EXPECT_NO_THROW(target->deserialize(*s));
    ASSERT_EQ(target->entities.size(), 1u);
    EXPECT_EQ(target->entities.front()->path, "/kept");
    EXPECT_EQ(target->settings.scale_factor, 2.0f);
    EXPECT_EQ(target->flags, 0u);
}

TEST(SceneRoundTrip, EveryElementKindFromBothStreamKinds) {
    auto scene = fullScene();
    const Bytes image = imageOf(*scene);
    // A hash of 0 would make the comparisons below nearly empty, so the fixture has to yield a
    // real one.
    ASSERT_NE(scene->hash(), 0u);
    std::uint64_t stored;
    // The hash leads the image, so its first eight bytes must equal what the scene itself reports.
    std::memcpy(&stored, image.data(), 8);
    EXPECT_EQ(stored, scene->hash());

    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        auto back = readBack(kind, image);
        EXPECT_EQ(back->hash(), scene->hash());
        EXPECT_EQ(back->settings.handedness, ms::Handedness::RightZUp);
        // An exact comparison is right here, because the float travels as its four bytes and is
        // never converted.
        EXPECT_EQ(back->settings.scale_factor, 39.3700787f);
        // Every asset kind in the order written, each read into its own class.
        const ms::Asset::Type assetTypes[] = {ms::Asset::Type::Material, ms::Asset::Type::File,
                                              ms::Asset::Type::Texture, ms::Asset::Type::Audio,
                                              ms::Asset::Type::Animation};
        // ASSERT rather than EXPECT, because the loop and the index 4 below would run past the end
        // of a shorter list.
        ASSERT_EQ(back->assets.size(), std::size(assetTypes));
        for (std::size_t i = 0; i < std::size(assetTypes); ++i)
            EXPECT_EQ(back->assets[i]->getAssetType(), assetTypes[i]) << i;
        auto clip = std::dynamic_pointer_cast<ms::AnimationClip>(back->assets[4]);
        ASSERT_TRUE(clip);
        ASSERT_EQ(clip->animations.size(), 2u);
        EXPECT_EQ(clip->animations[1]->path, "/sun");
        EXPECT_EQ(clip->hash(), scene->assets[4]->hash());
        // Every entity kind, the transforms first.
        const ms::Entity::Type entityTypes[] = {ms::Entity::Type::Transform, ms::Entity::Type::Transform,
                                                ms::Entity::Type::Transform, ms::Entity::Type::Camera,
                                                ms::Entity::Type::Light,     ms::Entity::Type::Mesh,
                                                ms::Entity::Type::Points,    ms::Entity::Type::Curve};
        ASSERT_EQ(back->entities.size(), std::size(entityTypes));
        for (std::size_t i = 0; i < std::size(entityTypes); ++i)
            EXPECT_EQ(back->entities[i]->getType(), entityTypes[i]) << i;
        auto mesh = std::dynamic_pointer_cast<ms::Mesh>(back->entities[5]);
        ASSERT_TRUE(mesh);
        EXPECT_EQ(mesh->points.size(), 5u);
        EXPECT_EQ(mesh->bones.size(), 2u);
        // Only the memory stream lets the mesh view its buffer; from the plain stream the points
        // must be the mesh's own copy. Both must give the same content.
        EXPECT_EQ(mesh->points.isBorrowing(), kind == StreamKind::Memory);
        EXPECT_NE(mesh->hash(), 0u);
        EXPECT_EQ(std::static_pointer_cast<ms::Light>(back->entities[4])->intensity, 2.0f);
        EXPECT_EQ(std::static_pointer_cast<ms::Points>(back->entities[6])->ids.size(), 3u);
        EXPECT_EQ(std::static_pointer_cast<ms::Curve>(back->entities[7])->splines.size(), 2u);
        ASSERT_EQ(back->constraints.size(), 5u);
        auto parent = std::dynamic_pointer_cast<ms::ParentConstraint>(back->constraints[0]);
        ASSERT_TRUE(parent);
        EXPECT_EQ(parent->source_paths, (std::vector<std::string>{"/0/0", "/0/2"}));
        ASSERT_EQ(parent->source_offsets.size(), 2u);
        // Byte 27 is the last of a 28-byte record, so a wrong record size or a shifted start would
        // show up here.
        EXPECT_EQ(parent->source_offsets[1].bytes[27], 2);
        const ms::Constraint::Type constraintTypes[] = {ms::Constraint::Type::Parent, ms::Constraint::Type::Aim,
                                                        ms::Constraint::Type::Position, ms::Constraint::Type::Rotation,
                                                        ms::Constraint::Type::Scale};
        for (std::size_t i = 0; i < std::size(constraintTypes); ++i)
            EXPECT_EQ(back->constraints[i]->getType(), constraintTypes[i]) << i;
        ASSERT_EQ(back->instance_infos.size(), 1u);
        // The last float of the second matrix, at position 16 + 15 = 31 of the run, so a short or
        // shifted read is caught.
        EXPECT_EQ(back->instance_infos[0]->matrices[1][15], 31.0f);
        ASSERT_EQ(back->property_infos.size(), 1u);
        EXPECT_EQ(back->property_infos[0]->name, "DCC_CONFIG");
        ASSERT_EQ(back->solo_entities.size(), 1u);
        // Everything else: the scene read writes the very bytes it was read from.
        EXPECT_EQ(toHex(imageOf(*back)), toHex(image));
    }
}

// What is written must always read back with its hash verified, however the content
// was built. Meshes are the hard part: the writer follows the flag word, which may not
// match the arrays a mesh holds, and the reader drops bones without a path.
TEST(SceneRoundTrip, WrittenScenesAlwaysVerify) {
    // Each case fills a fresh scene. The flag defaults to true, so only a case whose content
    // shrinks on reading has to name it.
    struct Case {
        const char* what;
        std::function<void(ms::Scene&)> fill;
        // Bones without a path are written but not kept, so the scene read writes fewer bytes.
        bool rereadWritesTheSameBytes = true;
    };
    const Case cases[] = {
        {"constraints and property infos only (hash 0)",
         [](ms::Scene& s) {
             s.constraints.push_back(ms::AimConstraint::create());
             s.property_infos.push_back(ms::PropertyInfo::create());
         }},
        {"materials whose values wrap the sum",
         [](ms::Scene& s) {
             // The 0xff bytes and the index of -1 give values near the top of the unsigned range.
             // Writer and reader must wrap in the same way to reach the same hash.
             for (int i = 0; i < 3; ++i) {
                 auto m = sampleMaterial(i, "\xff\xff\xff\xff\xff\xff\xff");
                 m->index = -1;
                 s.assets.push_back(m);
             }
         }},
        {"payloads shorter than, equal to and longer than 8 bytes",
         [](ms::Scene& s) {
             // The sizes sit around an eight-byte step: 7 falls one short, 8 fits exactly and 9
             // leaves one byte over. 0 is the empty payload and 4096 a long run of whole steps.
             for (std::size_t n : {0u, 7u, 8u, 9u, 4096u}) {
                 auto f = ms::FileAsset::create();
                 fillPayload(*f, n, char(n));
                 s.assets.push_back(f);
             }
         }},
        {"a transform marked unchanged", [](ms::Scene& s) {
             // One object goes into both entity lists, so it is serialized once for each of them.
             auto t = sampleTransform(3);
             t->transform_flags |= ms::Transform::kUnchanged;
             s.entities.push_back(t);
             s.solo_entities.push_back(t);
         }},
        {"null elements are skipped", [](ms::Scene& s) {
             // The count written must leave the nulls out too, or the reader would look for
             // elements that are not there. A list of nothing but nulls has to be written like an
             // empty one, since the scene read back must produce the same bytes.
             s.constraints.push_back(nullptr);
             s.assets.push_back(nullptr);
             s.assets.push_back(sampleMaterial(1));
             s.entities.push_back(nullptr);
         }},
        {"a mesh marked unchanged that still holds its arrays", [](ms::Scene& s) {
             // The flag is set by hand after the arrays are filled, and updateDataFlags is not
             // called again. The hash must therefore follow what is written, not what the mesh
             // still holds.
             auto m = populated();
             m->data_flags.unchanged = true;
             s.entities.push_back(m);
         }},
        {"a mesh whose flag word misses arrays it holds", [](ms::Scene& s) {
             // Three bits are switched off while the points, bones and uv7 data stay in place, so
             // the flag word claims less than the mesh has.
             auto m = populated();
             m->data_flags.has_points = m->data_flags.has_bones = m->data_flags.has_uv7 = false;
             s.entities.push_back(m);
             s.entities.push_back(triangle());  // flag word never computed
         }},
        {"bones with empty paths", [](ms::Scene& s) {
             // Pathless bones at the front and the back, plus a null one, surround the valid
             // bones. The hash must agree although the reader drops some of what was written; only
             // the byte comparison is waived, by the false at the end of this case.
             auto m = populated();
             m->bones.insert(m->bones.begin(), bone("", {9, 9, 9, 9, 9}));
             m->bones.push_back(bone("", {0, 0, 0, 0, 7}));
             m->bones.push_back(nullptr);
             m->updateDataFlags();
             s.entities.push_back(m);
         }, false},
        {"blend shapes without frames", [](ms::Scene& s) {
             // The empty shape comes first in one mesh and last in the other. In the second,
             // updateDataFlags meets a filled shape first, so an empty shape has to pass through
             // the wire form as well.
             auto first = populated();
             for (const auto& f : first->blend_shapes[0]->frames) f->points[4] = {1, 2, 3};
             first->blend_shapes.insert(first->blend_shapes.begin(), ms::BlendShapeData::create());
             first->updateDataFlags();  // an empty first shape clears the blend-shape bit
             s.entities.push_back(first);
             auto last = populated();
             last->blend_shapes.push_back(ms::BlendShapeData::create());
             last->updateDataFlags();
             s.solo_entities.push_back(last);
         }},
        {"everything", [](ms::Scene& s) {
             // The assignment copies the lists of shared pointers, so the elements live on in s
             // after full is released at the end of the lambda.
             auto full = fullScene();
             s = *full;
         }},
    };
    for (const Case& c : cases) {
        auto s = ms::Scene::create();
        c.fill(*s);
        const Bytes b = imageOf(*s);
        // The scene is serialized a second time here, so this also shows that the first pass left
        // it able to write the same number of bytes.
        mu::CounterStream counter;
        s->serialize(counter);
        EXPECT_EQ(counter.size(), std::int64_t(b.size())) << c.what;
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            // Declared empty outside the macro so that a throwing read leaves it empty; the loop
            // then records the failure and moves on instead of using a null scene.
            ReadScene back;
            EXPECT_NO_THROW(back = readBack(kind, b)) << c.what << " " << kindName(kind);
            if (!back) continue;
            EXPECT_EQ(back->hash(), s->hash()) << c.what;
            const Bytes again = imageOf(*back);
            if (c.rereadWritesTheSameBytes) { EXPECT_EQ(toHex(again), toHex(b)) << c.what; }
            // For the case with dropped bones this is the real test of the second image: it may be
            // shorter than the first, but its own hash must still verify.
            EXPECT_NO_THROW(readBack(kind, again)) << c.what << ", written a second time";
        }
    }
}

// Flips the lowest bit of the stored hash and leaves the content intact, so the comparison at the
// end of the read is the only thing that can fail.
TEST(SceneHash, CorruptedHashThrowsAfterReadingAllAndTheSceneGoesBackCleared) {
    auto scene = fullScene();
    Bytes b = imageOf(*scene);
    b[0] ^= 1;
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        // The counts are taken while the source scene is alive, so its elements are in both the
        // before and the after figures. Equal numbers mean that the failed read gave back whatever
        // it took.
        const auto scenes = ms::ScenePool().inUse(), mats = ms::MaterialPool().inUse();
        const auto transforms = ms::TransformPool().inUse(), meshes = ms::MeshPool().inUse();
        auto s = streamOf(kind, b);
        try {
            ms::Scene::create(*s);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[RizuVizo] scene hash doesn't match");
        }
        EXPECT_EQ(s->peek(), std::char_traits<char>::eof()) << "thrown only after the whole scene was read";
        EXPECT_EQ(ms::ScenePool().inUse(), scenes);
        EXPECT_EQ(ms::MaterialPool().inUse(), mats);
        EXPECT_EQ(ms::TransformPool().inUse(), transforms);
        EXPECT_EQ(ms::MeshPool().inUse(), meshes);
        // The failed read had already filled this scene with lists, flags and settings, so the
        // defaults checked below prove that it was cleared on its way through the pool.
        auto reused = ms::Scene::create();  // the one just returned
        EXPECT_EQ(reused->flags, 0u);
        EXPECT_TRUE(reused->assets.empty());
        EXPECT_TRUE(reused->entities.empty());
        EXPECT_TRUE(reused->constraints.empty());
        EXPECT_EQ(reused->settings.scale_factor, 1.0f);
    }
    // Direct deserialize keeps what it read.
    auto direct = ms::Scene::create();
    auto s = streamOf(StreamKind::Memory, b);
    EXPECT_THROW(direct->deserialize(*s), std::runtime_error);
    EXPECT_EQ(direct->assets.size(), scene->assets.size());
}

TEST(SceneFactories, UnknownTypesThrowAfterFourBytesAndTakeNothing) {
    // A scene with one element in one section: its count, then a type id nothing knows,
    // then bytes that a wrong reader would go on with.
    struct Case {
        // The type is given as little-endian hex, so "07000000" is 7. The values lie just outside
        // the known ranges, and text is the exact message: entities and assets have their own,
        // while constraints use the general one for malformed input.
        const char* what;
        std::uint32_t flag;
        const char* type;
        const char* text;
    } cases[] = {
        {"entity type 0", ms::Scene::kHasEntities, "00000000", "Entity::create() failed"},
        {"entity type 7", ms::Scene::kHasEntities, "07000000", "Entity::create() failed"},
        {"solo entity type 7", ms::Scene::kHasSoloEntities, "07000000", "Entity::create() failed"},
        {"asset type 0", ms::Scene::kHasAssets, "00000000", "Asset::create() failed"},
        {"asset type 6", ms::Scene::kHasAssets, "06000000", "Asset::create() failed"},
        {"constraint type 0", ms::Scene::kHasConstraints, "00000000", ms::kMalformedInputText},
        {"constraint type 6", ms::Scene::kHasConstraints, "06000000", ms::kMalformedInputText},
    };
    for (const Case& c : cases) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            Bytes b = hex("00000000 00000000");
            // The settings bit is left out, so the count follows the flag word directly and no
            // settings bytes come between them.
            const std::uint32_t f = c.flag;
            b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&f), reinterpret_cast<const std::uint8_t*>(&f) + 4);
            const Bytes rest = hex(std::string("01000000 ") + c.type + " 01000000 61000000 00000000 00000000 00000000");
            b.insert(b.end(), rest.begin(), rest.end());
            // The sum covers the scene's pool and those of several element classes, so an element
            // taken by mistake for an unknown type and never returned would raise it.
            const auto before = ms::ScenePool().inUse() + ms::TransformPool().inUse() + ms::CameraPool().inUse() +
                                ms::MaterialPool().inUse() + ms::FileAssetPool().inUse() + ms::AimConstraintPool().inUse() +
                                ms::ParentConstraintPool().inUse();
            auto s = streamOf(kind, b);
            try {
                ms::Scene::create(*s);
                FAIL() << c.what;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.text) << c.what;
            }
            // Eight bytes of hash, four of flags, four of count and four of type id make 20. A
            // stream in a failed state would report -1 instead.
            EXPECT_EQ(s->tellg(), 20) << c.what << ": exactly the type id is consumed";
            EXPECT_EQ(ms::ScenePool().inUse() + ms::TransformPool().inUse() + ms::CameraPool().inUse() +
                          ms::MaterialPool().inUse() + ms::FileAssetPool().inUse() + ms::AimConstraintPool().inUse() +
                          ms::ParentConstraintPool().inUse(),
                      before)
                << c.what;
        }
    }
}

TEST(SceneHostileInput, HugeCountsAndEveryPrefixFailCleanly) {
    // Every value is the settings bit plus one section bit, from 0x2 to 0x40, so each section's
    // count is tried on its own.
    for (std::uint32_t flag : {0x3u, 0x5u, 0x9u, 0x11u, 0x21u, 0x41u}) {
        Bytes b = hex("00000000 00000000");
        b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&flag), reinterpret_cast<const std::uint8_t*>(&flag) + 4);
        // After the two settings words comes a count of 0xffffffff with just four bytes behind it.
        // The reader must throw a std::runtime_error; a std::bad_alloc or std::length_error from
        // trying to reserve that much would not pass, as neither derives from it.
        const Bytes rest = hex("00000000 0000803f ffffffff 01000000");
        b.insert(b.end(), rest.begin(), rest.end());
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, b);
            EXPECT_THROW(ms::Scene::create(*s), std::runtime_error) << flag;
        }
    }
    const Bytes full = imageOf(*fullScene());
    // A step of 3 tries every third length, which still cuts at each offset within a four-byte
    // word. As 3 is odd, n alternates between even and odd, so the two stream kinds take turns.
    // The full length is never reached, so each read must fail.
    for (std::size_t n = 0; n < full.size(); n += 3) {
        auto s = streamOf(n % 2 ? StreamKind::Memory : StreamKind::Plain, Bytes(full.begin(), full.begin() + n));
        EXPECT_THROW(ms::Scene::create(*s), std::runtime_error) << n;
    }
}

TEST(InstanceInfoAndConstraints, ByteImages) {
    auto info = ms::InstanceInfo::create();
    info->path = "/a";
    // The path is its length, 2, then its bytes padded with zeros to four. Two zero words close
    // the record. The path alone leaves the hash at 0.
    EXPECT_EQ(toHex(recordImage(*info)), toHex(hex("02000000 2f610000 00000000 00000000")));
    EXPECT_EQ(info->hash(), 0u);

    auto aim = ms::AimConstraint::create();
    aim->path = "/p";
    // A constraint starts with its type id, here 1, followed by the path and the count of source
    // paths.
    EXPECT_EQ(toHex(recordImage(*aim)), toHex(hex("01000000 02000000 2f700000 00000000")));
    auto parent = ms::ParentConstraint::create();
    // The words are type 2, an empty path, no source paths and no offsets. The last word is there
    // even when the offset list is empty.
    EXPECT_EQ(toHex(recordImage(*parent)), toHex(hex("02000000 00000000 00000000 00000000")));
    parent->source_offsets.resizeDiscard(3);
    // Gives the three records known content before they are written: 3 × 28 = 84 bytes. There are
    // no source paths, so the two counts are independent on the wire.
    std::memset(parent->source_offsets.data(), 0x11, 84);
    const Bytes b = recordImage(*parent);
    EXPECT_EQ(b.size(), 16u + 84u);
    EXPECT_EQ(toHex(Bytes(b.begin() + 12, b.begin() + 16)), "03 00 00 00");
}

// A parent constraint carries its offsets as opaque 28-byte records right after their
// count, with no padding; read from a MemoryStream they view the buffer.
TEST(InstanceInfoAndConstraints, ParentConstraintWithOffsetsGoldenImage) {
    auto parent = ms::ParentConstraint::create();
    parent->path = "/c";
    parent->source_paths = {"/a", "/bb"};
    parent->source_offsets.resizeDiscard(2);
    // Byte i holds the value i, so a misplaced byte is visible at once. The last byte of the
    // second record is 28 + 27 = 55, or 0x37, which the check after reading looks for.
    for (int i = 0; i < 56; ++i) reinterpret_cast<std::uint8_t*>(parent->source_offsets.data())[i] = std::uint8_t(i);
    const Bytes golden = hex(
        "02000000 02000000 2f630000"                     // type 2, path "/c"
        " 02000000 02000000 2f610000 03000000 2f626200"  // two source paths
        " 02000000"                                      // two offsets of 28 bytes
        " 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627 28292a2b 2c2d2e2f 30313233 34353637");
    EXPECT_EQ(toHex(recordImage(*parent)), toHex(golden));
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, golden);
        // The factory reads the type id itself and returns the base class, so the cast also proves
        // that id 2 led to the right class.
        auto back = std::dynamic_pointer_cast<ms::ParentConstraint>(ms::Constraint::create(*s));
        ASSERT_TRUE(back) << kindName(kind);
        EXPECT_EQ(s->peek(), std::char_traits<char>::eof());
        EXPECT_EQ(back->path, "/c");
        EXPECT_EQ(back->source_paths, (std::vector<std::string>{"/a", "/bb"}));
        ASSERT_EQ(back->source_offsets.size(), 2u);
        // Read through cdata(), which leaves a borrowed array borrowed; the next check depends on
        // that.
        EXPECT_EQ(back->source_offsets.cdata()[1].bytes[27], 55);
        EXPECT_EQ(back->source_offsets.isBorrowing(), kind == StreamKind::Memory);
        EXPECT_EQ(toHex(recordImage(*back)), toHex(golden));
    }
}

TEST(InstanceInfoAndConstraints, MatricesViewAMemoryStreamUntilWritten) {
    auto info = ms::InstanceInfo::create();
    info->matrices.resizeDiscard(2);
    info->matrices[1][3] = 5;
    mu::MemoryStream s;
    info->serialize(s);
    s.flush();
    // Back to the start, since the record is read from the same stream it was just written to.
    s.seekg(0);
    auto back = ms::InstanceInfo::create(s);
    ASSERT_TRUE(back->matrices.isBorrowing());
    EXPECT_TRUE(inside(s, back->matrices.cdata()));
    // Writing through the non-const access makes the array take its own copy first, so the
    // stream's buffer is not altered.
    back->matrices[1][3] = 6;
    EXPECT_FALSE(back->matrices.isBorrowing());
    EXPECT_EQ(back->matrices.cdata()[1][3], 6.0f);
    // With an empty path the first matrix starts after three words, at byte 12, and the second one
    // 64 bytes later. The old value 5 must still be there, while the record's own copy holds 6.
    EXPECT_EQ(reinterpret_cast<const float*>(s.getBuffer().cdata() + 12 + 64)[3], 5.0f);
}

TEST(InstanceInfoAndConstraints, PooledRecordsComeBackEmpty) {
    {
        // The inner block ends the life of both records, so they return to their pools filled and
        // the create calls after it can be handed the same objects.
        auto p = ms::ParentConstraint::create();
        p->path = "/x";
        p->source_paths = {"/a"};
        p->source_offsets.resizeDiscard(4);
        auto i = ms::InstanceInfo::create();
        i->path = "/y";
        i->matrices.resizeDiscard(3);
    }
    auto p = ms::ParentConstraint::create();
    EXPECT_TRUE(p->path.empty());
    EXPECT_TRUE(p->source_paths.empty());
    // A leftover count here would be written out with the next constraint, along with offsets that
    // belong to the previous one.
    EXPECT_EQ(p->source_offsets.size(), 0u);
    auto i = ms::InstanceInfo::create();
    EXPECT_TRUE(i->path.empty());
    EXPECT_EQ(i->matrices.size(), 0u);
}
