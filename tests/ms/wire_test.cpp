// Byte images of the wire encodings, their round trips, and how every reader copes with
// input that ends early or claims more than it holds.
#include "converter/ms/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "converter/ms/camera.h"
#include "converter/ms/named_id.h"
#include "converter/ms/property_info.h"
#include "converter/ms/transform.h"
#include "converter/ms/user_property.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;

namespace {

// One row pairs a writer and a reader with the exact bytes between them. The same rows drive three
// tests: the writer must produce the image, the reader must consume all of it, and the reader must
// throw on every shorter piece, so a new record type gets all three checks from one entry.
struct Golden {
    const char* what;
    std::function<void(std::ostream&)> write;
    std::function<void(std::istream&)> read;  // reads one complete record
    const char* image;
};

// Fills the members with values that differ from each other, so two swapped fields change the
// image. word1 has eight distinct bytes, which makes its little-endian order visible, and textB
// shows up ahead of textA.
std::shared_ptr<ms::PropertyInfo> sampleInfo() {
    auto info = ms::PropertyInfo::create();
    info->setString("hello", 5);
    info->auxInt = 9;
    info->textA = "A";
    info->textB = "B";
    info->word1 = 0x0102030405060708ull;
    info->name = "n";
    return info;
}

std::vector<Golden> goldenTable() {
    // The returned writer captures its own copy of the text, because it runs long after str has
    // returned.
    auto str = [](std::string s) { return [s](std::ostream& os) { ms::write(os, s); }; };
    auto readStr = [](std::istream& is) {
        std::string s;
        ms::read(is, s);
    };
    // The text rows straddle the four-byte boundary: 3 bytes get one zero of padding, 4 get none
    // and 5 get three. The count in front is the unpadded length, and no terminator is stored.
    // Numbers are little-endian, so 7 appears as 07000000.
    return {
        {"empty text", str(""), readStr, "00000000"},
        {"3-byte text", str("abc"), readStr, "03000000 61626300"},
        {"4-byte text", str("abcd"), readStr, "04000000 61626364"},
        {"5-byte text", str("abcde"), readStr, "05000000 61626364 65000000"},
        {"boolean true", [](std::ostream& os) { ms::write(os, true); },
         [](std::istream& is) {
             bool b = false;
             ms::read(is, b);
         },
         "01000000"},
        {"named id a/b 7", [](std::ostream& os) { ms::NamedId("a/b", 7).serialize(os); },
         [](std::istream& is) { ms::NamedId().deserialize(is); }, "03000000 612f6200 07000000"},
        {"user property x = 1",
         [](std::ostream& os) {
             // The value comes last, after the padded name and two further words. The same 20
             // bytes turn up again at the end of the full transform row, behind a count of 1.
             ms::UserProperty p;
             p.name = "x";
             p.setInt(1);
             p.serialize(os);
         },
         [](std::istream& is) { ms::UserProperty().deserialize(is); },
         "01000000 78000000 02000000 04000000 01000000"},
        {"property info, 5 data bytes", [](std::ostream& os) { sampleInfo()->serialize(os); },
         [](std::istream& is) { ms::PropertyInfo::create(is); },
         "04000000 09000000 01000000 42000000 01000000 41000000 0807060504030201 0000000000000000"
         " 05000000 68656c6c 6f000000 00000000 01000000 6e000000"},
        {"fresh transform after updateDataFlags",
         [](std::ostream& os) {
             auto t = ms::Transform::create();
             // Without this call the flag word would still be 14, the value of a fresh transform,
             // and the image would not end in a zero word.
             t->updateDataFlags();
             t->serialize(os);
         },
         [](std::istream& is) { ms::Entity::create(is); }, "01000000 ffffffff ffffffff 00000000 00000000"},
        {"transform with a position only",
         [](std::ostream& os) {
             auto t = ms::Transform::create();
             // Flag word 2 announces the position, and its three floats follow directly: 1.0f is
             // 0x3F800000, stored as 0000803f.
             t->position = {1, 2, 3};
             t->updateDataFlags();
             t->serialize(os);
         },
         [](std::istream& is) { ms::Entity::create(is); },
         "01000000 ffffffff ffffffff 00000000 02000000 0000803f 00000040 00004040"},
        // Every field of the section: the fixed-size block, a reference and a property list.
        {"transform with every member",
         [](std::ostream& os) {
             auto t = ms::Transform::create();
             t->id = 5;
             t->hostId = 6;
             t->path = "/a";
             t->position = {1, 2, 3};
             t->rotation = {0, 0, 0, 1};
             t->scale = {1, 1, 1};
             t->visibility = 1;
             t->extra_int1 = 7;
             t->extra_int2 = 8;
             t->reference = "r";
             ms::UserProperty p;
             p.name = "x";
             p.setInt(1);
             t->addUserProperty(std::move(p));
             t->updateDataFlags();
             // Set after updateDataFlags so that all eight member bits, 2 to 256, are on. They add
             // up to 510 = 0x1FE, which appears as fe010000; the members then follow in the order
             // of their bits.
             t->transform_flags |= ms::Transform::kHasExtraInt1 | ms::Transform::kHasExtraInt2;
             t->serialize(os);
         },
         [](std::istream& is) { ms::Entity::create(is); },
         "01000000 05000000 06000000 02000000 2f610000 fe010000 0000803f 00000040 00004040"
         " 00000000 00000000 00000000 0000803f 0000803f 0000803f 0000803f 01000000 07000000 08000000"
         " 01000000 72000000 01000000 01000000 78000000 02000000 04000000 01000000"},
        {"default camera after updateDataFlags",
         [](std::ostream& os) {
             auto c = ms::Camera::create();
             // The image shows that this one call refreshes both flag words: the transform part
             // falls from 14 to 0, while the camera's own word is 2 and brings one further zero
             // word.
             c->updateDataFlags();
             c->serialize(os);
         },
         [](std::istream& is) { ms::Entity::create(is); },
         "02000000 ffffffff ffffffff 00000000 00000000 02000000 00000000"},
    };
}

}  // namespace

// Both sides are turned into hex text, so a mismatch prints readable bytes and the spacing used in
// the table does not matter.
TEST(WireGolden, EncodingsMatchTheirByteImages) {
    for (const Golden& g : goldenTable()) EXPECT_EQ(toHex(bytesOf(g.write)), toHex(hex(g.image))) << g.what;
}

TEST(WireGolden, EachImageReadsBackCompletelyFromBothStreamKinds) {
    for (const Golden& g : goldenTable()) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, hex(g.image));
            EXPECT_NO_THROW(g.read(*s)) << g.what << " " << kindName(kind);
            // Reading without an exception is not enough: a reader that stops early would leave
            // the next record misplaced, so the stream must be exactly at its end.
            EXPECT_EQ(s->peek(), std::char_traits<char>::eof()) << g.what << " left bytes unread";
        }
    }
}

// A reader given any strict prefix must fail with an exception: no over-read, no view
// past the end, no partially read record reported as success.
TEST(WireGolden, EveryStrictPrefixThrows) {
    // Runs from the empty input up to one byte short of the full record. The padding is part of
    // the record: "abc" cut to 7 bytes has its whole text but lacks the final zero, and must still
    // throw.
    for (const Golden& g : goldenTable()) {
        const Bytes full = hex(g.image);
        for (std::size_t n = 0; n < full.size(); ++n) {
            for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
                auto s = streamOf(kind, Bytes(full.begin(), full.begin() + n));
                EXPECT_THROW(g.read(*s), std::runtime_error) << g.what << ", " << n << " bytes, " << kindName(kind);
            }
        }
    }
}

TEST(WireGolden, TruncationAndUnknownTypesReportTheirFixedTexts) {
    // The type word is complete and names a transform, but the id after it has two of its four
    // bytes, so the failure happens inside the record and not while choosing the type.
    auto s = streamOf(StreamKind::Memory, hex("01000000 ffff"));
    try {
        ms::Entity::create(*s);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ms::kMalformedInputText);
    }
    // The type word is readable here but selects no entity, which gives a different text from
    // truncated input. Values below and above the known types are tried, along with all bits set.
    for (const char* type : {"00000000", "07000000", "ffffffff"}) {
        auto t = streamOf(StreamKind::Plain, hex(type));
        try {
            ms::Entity::create(*t);
            FAIL() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Entity::create() failed");
        }
    }
}

// A count of 0xFFFFFFFF followed by a few bytes must be refused before anything is sized
// from it; the capacity left behind shows what was allocated.
TEST(WireHostileCounts, HugeCountsAllocateNothingLarge) {
    // After the count only 8 bytes remain. Each block below reads this into another container
    // type, because each has its own way of sizing storage. For 64-byte matrices the count would
    // mean close to 256 GiB.
    const Bytes huge = hex("ffffffff 01020304 05060708");
    constexpr std::size_t kSmall = 1 << 20;
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        {
            std::string text;
            auto s = streamOf(kind, huge);
            EXPECT_THROW(ms::read(*s, text), std::runtime_error);
            EXPECT_LT(text.capacity(), kSmall);
        }
        {
            mu::BorrowingArray<char> block;
            auto s = streamOf(kind, huge);
            EXPECT_THROW(ms::read(*s, block), std::runtime_error);
            EXPECT_LT(block.capacity(), kSmall);
        }
        {
            mu::BorrowingArray<mu::Matrix4x4> matrices;
            auto s = streamOf(kind, huge);
            EXPECT_THROW(ms::read(*s, matrices), std::runtime_error);
            EXPECT_LT(matrices.capacity() * sizeof(mu::Matrix4x4), kSmall);
        }
        {
            // If records were created ahead of reading, the capacity would follow the count. The
            // first record already fails: its text length is read as 0x04030201, far more than the
            // bytes that are left.
            std::vector<ms::NamedId> ids;
            auto s = streamOf(kind, huge);
            EXPECT_THROW(ms::read(*s, ids), std::runtime_error);
            EXPECT_LT(ids.capacity(), 16u);
        }
        {
            // A transform whose user-property count is huge.
            auto t = ms::Transform::create();
            // deserialize is called directly, so the input starts at the id without a type word.
            // The flag word 00010000 is 0x100, the user-property bit alone, which places the huge
            // count right behind it.
            auto s = streamOf(kind, hex("ffffffff ffffffff 00000000 00010000 ffffffff 00000000"));
            EXPECT_THROW(t->deserialize(*s), std::runtime_error);
            EXPECT_LT(t->user_properties.capacity(), 16u);
        }
        {
            // A property info whose data size is huge.
            auto s = streamOf(kind, hex("04000000 00000000 00000000 00000000 0000000000000000 0000000000000000 ffffffff 61"));
            EXPECT_THROW(ms::PropertyInfo::create(*s), std::runtime_error);
        }
    }
}

// A plain stream is read in pieces here, since the claim cannot be relied on until the bytes have
// arrived.
TEST(WireHostileCounts, LongPayloadOnAPlainStreamGrowsOnlyAsBytesArrive) {
    // 1 MiB claimed, 300 KiB present: storage stays near what actually arrived.
    Bytes b = hex("00001000");
    // The first four bytes are the count, 0x00100000 in little-endian order; resize appends the
    // payload behind them.
    b.resize(4 + 300 * 1024, 0x5a);
    std::string text;
    auto s = streamOf(StreamKind::Plain, b);
    EXPECT_THROW(ms::read(*s, text), std::runtime_error);
    // The limit allows for storage that doubles as it grows, plus 64 KiB. That is 679,936 bytes,
    // below the claimed 1,048,576, so reserving the full claim up front would fail the test.
    EXPECT_LE(text.capacity(), 2u * 300 * 1024 + 64 * 1024);
}

// 0xFFFFFFFF is the largest count that fits the field. One more would be cut to 0, so countOf
// throws instead of narrowing.
TEST(WireWriters, RefuseCountsBeyond32Bits) {
    EXPECT_EQ(ms::wire::countOf(0xFFFFFFFFull), 0xFFFFFFFFu);
    EXPECT_THROW(ms::wire::countOf(0x100000000ull), std::length_error);
    // The refusal comes before any byte: a cut count would misplace everything after it.
    std::ostringstream os;
    // The claimed size is far larger than the literal, so the call is only valid because it throws
    // before touching the data.
    EXPECT_THROW(ms::writeBlock(os, "", 0x100000000ull), std::length_error);
    EXPECT_TRUE(os.str().empty());
}

// A count worked out by a caller (not read as 32 bits) whose byte size overflows 64 bits
// is refused before anything is sized or viewed.
TEST(WireHostileCounts, ElementCountsWhoseByteSizeOverflowAreRefused) {
    // The input holds no count of its own, because readElements gets it as an argument.
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        mu::BorrowingArray<mu::Matrix4x4> a;
        auto s = streamOf(kind, hex("01020304 05060708"));
        // 2^58 matrices are 2^64 bytes, which wraps to 0 and must not pass as "nothing to read".
        EXPECT_THROW(ms::wire::readElements(*s, a, std::uint64_t(1) << 58), std::runtime_error) << kindName(kind);
        // The size is checked as well as the capacity: an array left with 2^58 elements and no
        // storage behind them would be read out of bounds later.
        EXPECT_LT(a.size(), std::size_t(1) << 20);
        EXPECT_LT(a.capacity() * sizeof(mu::Matrix4x4), std::size_t(1) << 20);
    }
}

// An empty array is just its count. Two float3 take 24 bytes with no gap between the elements,
// after the 4-byte count.
TEST(WireArrays, PlainArraysEncodeAsCountAndRawElements) {
    mu::BorrowingArray<mu::float3> empty, two;
    two.push_back({1, 2, 3});
    two.push_back({4, 5, 6});
    EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { ms::write(os, empty); })), "00 00 00 00");
    EXPECT_EQ(bytesOf([&](std::ostream& os) { ms::write(os, two); }).size(), 4u + 24u);
}

// Both arrays come from a single image, so the second also proves that the first read stopped at
// the right byte. The same calls must give equal contents from either stream; only the ownership
// of the elements differs.
TEST(WireArrays, MemoryStreamGivesViewsOtherStreamsGiveAlignedOwnedCopies) {
    mu::BorrowingArray<mu::float3> src;
    for (int i = 0; i < 5; ++i) src.push_back({float(i), float(i + 1), float(i + 2)});
    mu::BorrowingArray<char> block(reinterpret_cast<const char*>("bytes"), 5);
    const Bytes image = bytesOf([&](std::ostream& os) {
        ms::write(os, src);
        ms::write(os, block);
    });
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        // Declared ahead of the arrays, so it is destroyed after them: a view points into the
        // stream's buffer and must not outlive it.
        auto s = streamOf(kind, image);
        mu::BorrowingArray<mu::float3> a;
        mu::BorrowingArray<char> b;
        a.push_back({9, 9, 9});  // earlier contents are replaced
        ms::read(*s, a);
        ms::read(*s, b);
        ASSERT_EQ(a.size(), 5u);
        EXPECT_EQ(std::memcmp(a.cdata(), src.cdata(), 5 * sizeof(mu::float3)), 0);
        ASSERT_EQ(b.size(), 5u);
        EXPECT_EQ(std::memcmp(b.cdata(), "bytes", 5), 0);
        if (kind == StreamKind::Memory) {
            auto& m = static_cast<mu::MemoryStream&>(*s);
            // Borrowing alone would not prove much, so the pointer is also checked to lie within
            // this stream's buffer.
            EXPECT_TRUE(a.isBorrowing() && inside(m, a.cdata()));
            EXPECT_TRUE(b.isBorrowing() && inside(m, b.cdata()));
        } else {
            EXPECT_FALSE(a.isBorrowing());
            EXPECT_FALSE(b.isBorrowing());
            // Owned copies land on 64-byte boundaries whatever their offset was in the input.
            EXPECT_TRUE(aligned64(a.cdata()) && aligned64(b.cdata()));
        }
    }
}

// With the stray byte the count sits at offset 1 and the float at offset 5, which is no multiple
// of 4. A float must not be accessed there, so read falls back to an owned copy even on a memory
// stream.
TEST(WireArrays, AViewIsNeverTakenAtAMisalignedOffset) {
    mu::MemoryStream s;
    s.put('x');  // one stray byte ahead of the array
    mu::BorrowingArray<float> src;
    src.push_back(1.5f);
    ms::write(s, src);
    s.flush();
    // Skips the stray byte so that reading starts at the count.
    s.seekg(1);
    mu::BorrowingArray<float> a;
    ms::read(s, a);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a.isBorrowing());
    EXPECT_EQ(a[0], 1.5f);
}

TEST(WireLists, ReadingResizesTheListAndOverwritesRecordsInPlace) {
    const std::vector<ms::NamedId> two{{"/0/1", 3}, {"", -1}};
    const Bytes image = bytesOf([&](std::ostream& os) { ms::write(os, two); });
    // Starting from 0 and from 5 records makes the list grow once and shrink once. The second
    // record is an empty text with -1, so leftovers of "old" and 42 would show up if a field were
    // not overwritten.
    for (std::size_t before : {0u, 5u}) {
        std::vector<ms::NamedId> list(before, ms::NamedId("old", 42));
        auto s = streamOf(StreamKind::Plain, image);
        ms::read(*s, list);
        EXPECT_EQ(list, two) << before;
    }
}

TEST(WireScalars, RoundTripThroughBothStreamKinds) {
    const mu::Matrix4x4 m{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    const Bytes image = bytesOf([&](std::ostream& os) {
        ms::write(os, std::int32_t(-5));
        ms::write(os, std::uint64_t(0x1122334455667788ull));
        ms::write(os, mu::float2{1, 2});
        ms::write(os, mu::float4{1, 2, 3, 4});
        ms::write(os, mu::Quaternion{0.5f, 0.5f, 0.5f, 0.5f});
        ms::write(os, m);
        ms::write(os, false);
        ms::write(os, std::string("abcde"));
    });
    // There is no alignment gap between values, so the 64-bit number starts at offset 4. The
    // boolean takes 4 bytes and "abcde" takes 4 + 5 + 3 = 12, for a total of 132.
    EXPECT_EQ(image.size(), 4u + 8 + 8 + 16 + 16 + 64 + 4 + 12);
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        auto s = streamOf(kind, image);
        std::int32_t i;
        std::uint64_t u;
        mu::float2 f2;
        mu::float4 f4;
        mu::Quaternion q;
        mu::Matrix4x4 mm;
        // Starts as true because false is what was written; otherwise a read that did nothing
        // would pass.
        bool b = true;
        std::string text;
        // The reads must follow the order of the writes. Nothing in the stream marks the types, so
        // one wrong width would shift every value after it.
        ms::read(*s, i);
        ms::read(*s, u);
        ms::read(*s, f2);
        ms::read(*s, f4);
        ms::read(*s, q);
        ms::read(*s, mm);
        ms::read(*s, b);
        ms::read(*s, text);
        EXPECT_EQ(i, -5);
        EXPECT_EQ(u, 0x1122334455667788ull);
        EXPECT_EQ(f2, (mu::float2{1, 2}));
        EXPECT_EQ(f4, (mu::float4{1, 2, 3, 4}));
        EXPECT_EQ(q, (mu::Quaternion{0.5f, 0.5f, 0.5f, 0.5f}));
        EXPECT_EQ(mm, m);
        EXPECT_FALSE(b);
        EXPECT_EQ(text, "abcde");
    }
}

namespace {
// Which overload a call picks decides the bytes: texts given as pointers must be texts.
template <class T>
concept Writable = requires(std::ostream& os, T v) { ms::write(os, v); };
}  // namespace

TEST(WireWriters, OnlyARealBoolIsWrittenAsABoolean) {
    // Both types convert to bool implicitly, so a plain bool overload would accept them and
    // silently write a four-byte boolean. The check happens at compile time.
    static_assert(!Writable<std::uint8_t> && !Writable<char>);
    static_assert(Writable<bool> && Writable<std::string> && Writable<float>);
    // A pointer converts to bool by a built-in conversion, which C++ prefers over building a
    // std::string. Without special care this call would write 01 00 00 00 instead of the length
    // and the text.
    const char* text = "ab";
    EXPECT_EQ(toHex(bytesOf([&](std::ostream& os) { ms::write(os, text); })), "02 00 00 00 61 62 00 00");
}
