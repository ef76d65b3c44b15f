// Round trips of every record through both stream kinds, ownership of user-property
// bytes, property-info behaviour and the entity base's path helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "converter/ms/camera.h"
#include "converter/ms/named_id.h"
#include "converter/ms/property_info.h"
#include "converter/ms/transform.h"
#include "converter/ms/user_property.h"
#include "converter/ms/wire.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;

namespace {

// Yields a property holding one four-byte integer; the byte dump in
// EqualityComparesBytesNotAddresses pins the result as type 2 with a byte count of 4. intOf is its
// inverse.
ms::UserProperty intProperty(const std::string& name, std::int32_t v) {
    ms::UserProperty p;
    p.name = name;
    p.setInt(v);
    return p;
}

// Copies the value out instead of casting the pointer, because a payload viewed inside a stream
// buffer has no guaranteed alignment for an int. The size isn't checked, so the property must hold
// at least four bytes.
std::int32_t intOf(const ms::UserProperty& p) {
    std::int32_t v;
    std::memcpy(&v, p.data.cdata(), 4);
    return v;
}

// A transform with every sent member set, and the in-memory ones too.
void fillTransform(ms::Transform& t) {
    t.id = 4;
    t.hostId = 77;
    t.path = "/0/12/34";
    t.position = {1, 2, 3};
    // A unit quaternion, since 0.6 squared plus 0.8 squared is 1.
    t.rotation = {0, 0.6f, 0, 0.8f};
    t.scale = {2, 2, 2};
    t.visibility = 0xFFFFFFFB;
    t.extra_int1 = 5;
    t.extra_int2 = -6;
    t.reference = "/[Mesh]12";
    // Added in reverse alphabetical order on purpose of the check in TransformWithEveryMember,
    // which expects always_face_camera at index 0 after a round trip.
    t.addUserProperty(intProperty("use_back_uv", 1));
    t.addUserProperty(intProperty("always_face_camera", 0));
    t.updateDataFlags();
    // The extra ints get their flag bits by hand, and after updateDataFlags, so that nothing the
    // update computes can drop them.
    t.transform_flags |= ms::Transform::kHasExtraInt1 | ms::Transform::kHasExtraInt2;
}

void fillCamera(ms::Camera& c) {
    // A camera is also a transform, so the base part is filled by the same helper and carries its
    // own flag word, separate from dataFlags.
    fillTransform(c);
    c.modeFlag = true;
    c.fieldOfView = 60;
    c.nearPlane = 0.1f;
    c.farPlane = 1000;
    c.focalLength = 35;
    c.sensorSize = {36, 24};
    c.lensShift = {0.1f, -0.2f};
    for (int i = 0; i < 16; ++i) {
        c.matrixA[i] = float(i);
        // The negated values make the two matrices differ in every element but the first, so
        // reading them back in swapped order would fail the comparison.
        c.matrixB[i] = float(-i);
    }
    c.maskBits = 0x70;
    c.updateDataFlags();
    // As with the extra ints, this bit is set by hand once updateDataFlags has run.
    c.dataFlags |= ms::Camera::kHasMaskBits;
}

// Floats are compared exactly, even ones like 0.6f that have no exact binary form, because a round
// trip copies their bits and computes nothing. The property lists compare by content, so a list
// viewing a stream buffer can equal one that owns its bytes.
void expectSentFieldsEqual(const ms::Transform& a, const ms::Transform& b) {
    EXPECT_EQ(a.getType(), b.getType());
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.hostId, b.hostId);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.transform_flags, b.transform_flags);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.visibility, b.visibility);
    EXPECT_EQ(a.extra_int1, b.extra_int1);
    EXPECT_EQ(a.extra_int2, b.extra_int2);
    EXPECT_EQ(a.reference, b.reference);
    EXPECT_EQ(a.user_properties, b.user_properties);
}

// The base comparison comes first and covers the type and the transform section; the rest covers
// what the camera adds, including its own flag word.
void expectCameraEqual(const ms::Camera& a, const ms::Camera& b) {
    expectSentFieldsEqual(a, b);
    EXPECT_EQ(a.dataFlags, b.dataFlags);
    EXPECT_EQ(a.modeFlag, b.modeFlag);
    EXPECT_EQ(a.fieldOfView, b.fieldOfView);
    EXPECT_EQ(a.nearPlane, b.nearPlane);
    EXPECT_EQ(a.farPlane, b.farPlane);
    EXPECT_EQ(a.focalLength, b.focalLength);
    EXPECT_EQ(a.sensorSize, b.sensorSize);
    EXPECT_EQ(a.lensShift, b.lensShift);
    EXPECT_EQ(a.matrixA, b.matrixA);
    EXPECT_EQ(a.matrixB, b.matrixB);
    EXPECT_EQ(a.maskBits, b.maskBits);
}

// User-property bytes read from a MemoryStream are views of its buffer; from any other
// stream they are owned, 64-byte aligned.
void expectPropertyStorage(StreamKind kind, std::istream& s, const ms::UserProperty& p) {
    // The cast below is unchecked, so kind must be the one the stream was made with. The stream
    // must also still be alive, as the view is tested against its buffer.
    if (kind == StreamKind::Memory) {
        EXPECT_TRUE(p.data.isBorrowing());
        EXPECT_TRUE(inside(static_cast<mu::MemoryStream&>(s), p.data.cdata()));
    } else {
        EXPECT_FALSE(p.data.isBorrowing());
        EXPECT_TRUE(aligned64(p.data.cdata()));
    }
}

}  // namespace

TEST(RecordRoundTrip, NamedIdsAndUserProperties) {
    const ms::NamedId id("/0/12", 99);
    const ms::UserProperty prop = intProperty("always_face_camera", 7);
    // Both records go back to back into one image. The property reads correctly only if the id
    // before it consumed exactly its own bytes, including the padding after the five characters of
    // its path.
    const Bytes image = bytesOf([&](std::ostream& os) {
        id.serialize(os);
        prop.serialize(os);
    });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        // Reading moves the stream position, so each kind gets a fresh stream over the same image.
        auto s = streamOf(kind, image);
        ms::NamedId id2;
        ms::UserProperty prop2;
        id2.deserialize(*s);
        prop2.deserialize(*s);
        EXPECT_EQ(id2, id);
        EXPECT_EQ(prop2, prop);
        EXPECT_EQ(intOf(prop2), 7);
        expectPropertyStorage(kind, *s, prop2);
    }
}

TEST(RecordRoundTrip, PropertyInfoKeepsTextAAndTextBInTheirPlaces) {
    auto info = ms::PropertyInfo::create();
    info->textA = "first";
    info->textB = "second";
    info->textC = "third";
    info->name = "DCC_CONFIG";
    info->auxInt = -3;
    info->word1 = 11;
    // Both halves of the word are non-zero, so a value cut to 32 bits would come back as 1 and
    // fail.
    info->word2 = 0xFFFFFFFF00000001ull;
    const std::string json = R"({"dccDataVer": 701})";
    info->setString(json.data(), json.size());
    const Bytes image = bytesOf([&](std::ostream& os) { info->serialize(os); });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        auto back = ms::PropertyInfo::create(*s);
        EXPECT_EQ(back->textA, "first");
        EXPECT_EQ(back->textB, "second");
        EXPECT_EQ(back->textC, "third");
        EXPECT_EQ(back->name, "DCC_CONFIG");
        EXPECT_EQ(back->type, ms::PropertyInfo::kTypeString);
        EXPECT_EQ(back->auxInt, -3);
        EXPECT_EQ(back->word1, 11u);
        EXPECT_EQ(back->word2, 0xFFFFFFFF00000001ull);
        // This has to stop the test on a mismatch: the buffer below is sized from json, and
        // copyData writes as many bytes as the record holds plus a terminator.
        ASSERT_EQ(back->getArrayLength(), json.size());
        // One byte longer than the text and filled with 'x', so the final zero can only come from
        // copyData itself.
        std::string text(json.size() + 1, 'x');
        back->copyData(text.data());
        EXPECT_EQ(text, json + '\0');
        if (kind == StreamKind::Memory)
            EXPECT_TRUE(back->data.isBorrowing() && inside(static_cast<mu::MemoryStream&>(*s), back->data.cdata()));
        else
            EXPECT_TRUE(!back->data.isBorrowing() && aligned64(back->data.cdata()));
    }
}

TEST(RecordRoundTrip, TransformWithEveryMember) {
    auto t = ms::Transform::create();
    fillTransform(*t);
    const Bytes image = bytesOf([&](std::ostream& os) { t->serialize(os); });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        // The factory reads the leading type id and picks the class from it. The cast that follows
        // gives null if it picked something that is not a transform.
        auto e = ms::Entity::create(*s);
        auto back = std::dynamic_pointer_cast<ms::Transform>(e);
        ASSERT_TRUE(back);
        expectSentFieldsEqual(*back, *t);
        // The list is read in wire order, which is the sorted order it was written in.
        EXPECT_EQ(back->user_properties[0].name, "always_face_camera");
        for (const auto& p : back->user_properties) expectPropertyStorage(kind, *s, p);
    }
}

TEST(RecordRoundTrip, CameraWithEveryMember) {
    auto c = ms::Camera::create();
    fillCamera(*c);
    const Bytes image = bytesOf([&](std::ostream& os) { c->serialize(os); });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        auto back = std::dynamic_pointer_cast<ms::Camera>(ms::Entity::create(*s));
        ASSERT_TRUE(back);
        expectCameraEqual(*back, *c);
    }
}

TEST(RecordRoundTrip, UnchangedSectionsCarryOnlyTheirFlagWords) {
    auto c = ms::Camera::create();
    fillCamera(*c);
    // Both flag words are overwritten after filling, so the members still hold values in memory
    // while the flags say that neither section is to be sent.
    c->transform_flags = ms::Transform::kUnchanged;
    c->dataFlags = ms::Camera::kCameraUnchanged;
    const Bytes image = bytesOf([&](std::ostream& os) { c->serialize(os); });
    // The first 12 bytes are type id, id and hostId; the next 12 are the path length and its eight
    // characters, which need no padding. With the flag words that makes 32, so any member written
    // in spite of the flags changes the size.
    EXPECT_EQ(image.size(), 12u + 12 + 4 + 4);  // header with "/0/12/34", two flag words
    auto s = streamOf(StreamKind::Plain, image);
    auto into = ms::Camera::create();
    // These values differ from the 60 and {1, 2, 3} set by fillCamera, so finding them intact
    // afterwards shows that the read left members of an unchanged section alone.
    into->fieldOfView = 42;
    into->position = {7, 7, 7};
    s->ignore(4);  // type id, read by the factory
    into->deserialize(*s);
    EXPECT_EQ(into->fieldOfView, 42);
    EXPECT_EQ(into->position, (mu::float3{7, 7, 7}));
    EXPECT_TRUE(into->isUnchanged());
}

TEST(UserPropertyOwnership, ACopyOutlivesItsSource) {
    auto source = std::make_unique<ms::UserProperty>(intProperty("x", 123));
    ms::UserProperty copy(*source);
    // Starts with a name and payload of its own, so the assignment has to replace existing
    // contents, unlike the copy constructor above.
    ms::UserProperty assigned = intProperty("y", 5);
    assigned = *source;
    EXPECT_EQ(copy, *source);
    source->setInt(9);  // changing the source leaves the copies alone
    EXPECT_EQ(intOf(copy), 123);
    // With the source destroyed, a copy that shared its bytes would now be reading freed memory.
    source.reset();
    EXPECT_EQ(intOf(copy), 123);
    EXPECT_EQ(intOf(assigned), 123);
}

TEST(UserPropertyOwnership, ACopyOfAStreamViewOutlivesTheStream) {
    ms::UserProperty copy;
    {
        auto s = streamOf(StreamKind::Memory, bytesOf([](std::ostream& os) { intProperty("z", 31).serialize(os); }));
        ms::UserProperty viewed;
        viewed.deserialize(*s);
        ASSERT_TRUE(viewed.data.isBorrowing());
        // Assigned while the stream still lives. The bytes must be duplicated here, because the
        // buffer behind the view goes away at the end of this block.
        copy = viewed;
    }
    EXPECT_FALSE(copy.data.isBorrowing());
    EXPECT_EQ(intOf(copy), 31);
}

TEST(UserPropertyOwnership, AMovedFromPropertyIsEmpty) {
    ms::UserProperty a = intProperty("a", 1);
    ms::UserProperty b(std::move(a));
    EXPECT_TRUE(a.name.empty() && a.type == 0 && a.data.empty());
    ms::UserProperty c = intProperty("c", 3);
    // The value 1 travels from a through b to c, whose own name and 3 are replaced; b is left as
    // empty as a was.
    c = std::move(b);
    EXPECT_TRUE(b.name.empty() && b.type == 0 && b.data.empty());
    EXPECT_EQ(c.name, "a");
    EXPECT_EQ(intOf(c), 1);
}

TEST(UserPropertyOwnership, EqualityComparesBytesNotAddresses) {
    ms::UserProperty one = intProperty("k", 1), two = intProperty("k", 2), otherOne = intProperty("k", 1);
    EXPECT_NE(one, two);
    EXPECT_EQ(one, otherOne);
    // Separate buffers with equal content, which is what makes the equality above a comparison of
    // bytes.
    EXPECT_NE(one.data.cdata(), otherOne.data.cdata());
    EXPECT_NE(one, intProperty("K", 1));
    // In wire order: name length 2, "ab" padded with zeros to four bytes, type 2, byte count 4,
    // then the value 7, with integers little-endian. That is 20 bytes in all.
    EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { intProperty("ab", 7).serialize(os); })),
              "02 00 00 00 61 62 00 00 02 00 00 00 04 00 00 00 07 00 00 00");
}

TEST(UserPropertyOwnership, DetachAndCloneLeaveNothingBorrowedFromAStream) {
    std::shared_ptr<ms::Transform> read, cloned;
    {
        auto t = ms::Transform::create();
        t->addUserProperty(intProperty("use_back_uv", 1));
        t->updateDataFlags();
        auto s = streamOf(StreamKind::Memory, bytesOf([&](std::ostream& os) { t->serialize(os); }));
        read = std::static_pointer_cast<ms::Transform>(ms::Entity::create(*s));
        ASSERT_TRUE(read->user_properties[0].data.isBorrowing());
        // The clone and the detach below both need the stream's buffer, one to copy from and one
        // to take over its bytes, so they have to run before this block ends.
        cloned = std::static_pointer_cast<ms::Transform>(read->clone(false));
        read->detach();
    }
    // The stream's buffer is gone; both must still hold the value (ASan checks the reads).
    EXPECT_FALSE(read->user_properties[0].data.isBorrowing());
    EXPECT_FALSE(cloned->user_properties[0].data.isBorrowing());
    EXPECT_EQ(intOf(read->user_properties[0]), 1);
    EXPECT_EQ(intOf(cloned->user_properties[0]), 1);
}

TEST(PropertyInfo, EmptyTextAndPaddingOfTheData) {
    auto info = ms::PropertyInfo::create();
    info->setString("", 0);
    EXPECT_EQ(info->type, 4);
    EXPECT_EQ(info->getArrayLength(), 0u);
    char nul = 'x';
    // Even an empty text writes its terminator, so the destination needs room for one byte more
    // than getArrayLength reports.
    info->copyData(&nul);
    EXPECT_EQ(nul, '\0');

    struct Case {
        std::int32_t type;
        std::size_t bytes;
        std::uint64_t length, wireSize;
    };
    // Fixed part: type, aux, two empty texts, two words, count, then textC and name.
    const std::uint64_t fixed = 4 + 4 + 4 + 4 + 8 + 8 + 4 + 4 + 4;
    // Types 2 and 3 count four-byte elements, so 8 bytes give 2 and 12 give 3, while type 4 counts
    // single bytes. Its 5 bytes are padded to 8 on the wire. Type 7 reports a length of 0, yet its
    // 8 bytes are still written. The fixed part is 44 bytes, so the expected sizes are 52, 56, 52
    // and 52.
    for (Case c : {Case{2, 8, 2, fixed + 8}, Case{3, 12, 3, fixed + 12}, Case{4, 5, 5, fixed + 8}, Case{7, 8, 0, fixed + 8}}) {
        auto p = ms::PropertyInfo::create();
        p->type = c.type;
        p->data.resize(c.bytes, 'q');
        EXPECT_EQ(p->getArrayLength(), c.length) << c.type;
        EXPECT_EQ(bytesOf([&](std::ostream& os) { p->serialize(os); }).size(), c.wireSize) << c.type;
    }
}

TEST(EntityBase, PathHelpers) {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
        bool root;
    };
    // The path splits at its last slash: "/0/12/34" gives "/0/12" and "34". "/0" has nothing
    // before the slash, so its parent is empty and it is a root. "plain" also has an empty parent
    // but no slash, and is not a root, so an empty parent alone doesn't identify one.
    for (Case c : {Case{"/0/12/34", "/0/12", "34", false}, Case{"/0", "", "0", true}, Case{"/0/12", "/0", "12", false},
                   Case{"plain", "", "plain", false}, Case{"", "", "", false}}) {
        auto e = ms::Entity::create();
        e->path = c.path;
        e->hostId = 8;
        EXPECT_EQ(e->getParentPath(), c.parent) << c.path;
        EXPECT_EQ(e->getName(), c.name) << c.path;
        EXPECT_EQ(e->isRoot(), c.root) << c.path;
        // The identifier pairs the full path with hostId, not with id.
        EXPECT_EQ(e->getIdentifier(), ms::NamedId(c.path, 8));
    }
}

TEST(EntityBase, PlainEntityDefaultsAndClone) {
    auto e = ms::Entity::create();
    EXPECT_EQ(e->getType(), ms::Entity::Type::Entity);
    EXPECT_FALSE(e->isGeometry() || e->isUnchanged() || e->isTopologyUnchanged());
    EXPECT_EQ(e->hash() + e->checksumTransform() + e->checksumGeometry() + e->vertexCount(), 0u);
    e->id = 3;
    e->hostId = 4;
    e->path = "/0/1";
    auto c = e->clone();
    EXPECT_EQ(c->getType(), ms::Entity::Type::Entity);
    EXPECT_EQ(c->id, 3);
    EXPECT_EQ(c->hostId, 4);
    EXPECT_EQ(c->path, "/0/1");
    const Bytes image = bytesOf([&](std::ostream& os) { e->serialize(os); });
    // Four little-endian words, namely type 0, id 3, hostId 4 and path length 4, followed by the
    // characters of "/0/1", which fill four bytes and need no padding.
    EXPECT_EQ(toHex(image), "00 00 00 00 03 00 00 00 04 00 00 00 04 00 00 00 2f 30 2f 31");
    // Type 0 names no class the factory makes; the header itself reads back directly.
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        // Skips the type id, because deserialize begins at the id that follows it.
        s->ignore(4);
        auto back = ms::Entity::create();
        back->deserialize(*s);
        EXPECT_EQ(back->id, 3);
        EXPECT_EQ(back->hostId, 4);
        EXPECT_EQ(back->path, "/0/1");
    }
}
