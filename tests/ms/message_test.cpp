// Message headers and bodies: byte images, the protocol-version check, sizes measured by
// the counter stream, set messages carrying scenes, and session ids.
#include "converter/ms/message.h"

#include <gtest/gtest.h>

#include "converter/ms/wire.h"
#include "converter/mu/counter_stream.h"
#include "tests/ms/scene_fixture.h"
#include "tests/ms/stream_fixture.h"

using namespace mstest;

namespace {

// Takes the base type, so one helper serves every message kind; the images compared below include
// each kind's own body, which follows the shared header.
Bytes imageOf(const ms::Message& m) {
    return bytesOf([&](std::ostream& os) { m.serialize(os); });
}

}  // namespace

// Each image starts with a 20-byte little-endian header: version 126 (7e000000), session id,
// message id, then an 8-byte timestamp. A session id left unset is written as -1 (ffffffff).
TEST(MessageGolden, HeaderAndBodyImages) {
    ms::QueryMessage query;
    query.query_type = ms::QueryMessage::kRenderState;
    query.session_id = 7;

    // With nothing added, the body is still three zero words, the first two being the list counts:
    // 20 + 12 = 32 bytes.
    ms::DeleteMessage emptyDelete;

    ms::FenceMessage begin;
    begin.type = ms::FenceMessage::kBegin;
    begin.session_id = 5;
    // A string is its length, then its characters zero-padded to a multiple of four. "ab" takes 4
    // + 4 bytes and the empty session name just its zero length, so this fence is 20 + 4 + 8 + 4 +
    // 4 = 40 bytes.
    begin.client_name = "ab";

    ms::FenceMessage end;
    end.type = ms::FenceMessage::kEnd;

    ms::DeleteMessage del;
    del.message_id = 3;
    // Eight distinct bytes make the byte order visible: the image must hold 0807060504030201.
    del.timestamp = 0x0102030405060708;
    del.entities.emplace_back("/a", 4);
    del.materials.emplace_back("m", -1);

    ms::ResponseMessage response;
    response.text = {"OK", "STATUS_NULL"};

    struct Case {
        const char* what;
        // A reference, so the messages declared above must outlive the table.
        const ms::Message& message;
        std::size_t size;
        const char* image;
    } cases[] = {
        {"query", query, 24, "7e000000 07000000 00000000 0000000000000000 06000000"},
        {"empty delete", emptyDelete, 32, "7e000000 ffffffff 00000000 0000000000000000 00000000 00000000 00000000"},
        {"begin fence", begin, 40,
         "7e000000 05000000 00000000 0000000000000000 01000000 02000000 61620000 00000000 00000000"},
        {"end fence", end, 36, "7e000000 ffffffff 00000000 0000000000000000 02000000 00000000 00000000 00000000"},
        {"delete", del, 56,
         "7e000000 ffffffff 03000000 0807060504030201 01000000 02000000 2f610000 04000000"
         " 01000000 01000000 6d000000 ffffffff 00000000"},
        {"response", response, 48,
         "7e000000 ffffffff 00000000 0000000000000000 02000000 02000000 4f4b0000 0b000000 5354415455535f4e554c4c00"},
    };
    for (const Case& c : cases) {
        const Bytes b = imageOf(c.message);
        EXPECT_EQ(b.size(), c.size) << c.what;
        EXPECT_EQ(toHex(b), toHex(hex(c.image))) << c.what;
        // The counter must arrive at the same size as the real bytes, padding included.
        mu::CounterStream counter;
        c.message.serialize(counter);
        EXPECT_EQ(counter.size(), std::int64_t(b.size())) << c.what;
        mu::MemoryStream memory;
        c.message.serialize(memory);
        memory.flush();
        EXPECT_EQ(memory.remaining(), std::int64_t(b.size())) << c.what;
    }
}

TEST(MessageRead, BodiesReadBackFromBothStreamKinds) {
    for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
        SCOPED_TRACE(kindName(kind));
        // The response stops after its last text; what follows is not read.
        auto s = streamOf(kind, hex("7e000000 09000000 02000000 0000000000000000 02000000 02000000 4f4b0000"
                                    " 0b000000 5354415455535f4e554c4c00 deadbeef"));
        ms::ResponseMessage r;
        r.deserialize(*s);
        EXPECT_EQ(r.session_id, 9);
        EXPECT_EQ(r.message_id, 2);
        EXPECT_EQ(r.text, (std::vector<std::string>{"OK", "STATUS_NULL"}));
        // 20 for the header, 4 for the count, 8 for "OK" and 16 for "STATUS_NULL" (4 + 11 padded
        // to 12) make 48, which leaves the last four bytes unread.
        EXPECT_EQ(s->tellg(), 48);

        auto f = streamOf(kind, hex("7e000000 05000000 00000000 0000000000000000 01000000 02000000 61620000 01000000 73000000"
                                    " 01000000"));
        ms::FenceMessage fence;
        fence.deserialize(*f);
        EXPECT_EQ(fence.type, 1);
        EXPECT_EQ(fence.client_name, "ab");
        EXPECT_EQ(fence.session_name, "s");
        EXPECT_TRUE(fence.fence_flag);

        ms::DeleteMessage del;
        // The image has an entity count of zero, so this entry is gone afterwards only if reading
        // replaces the list instead of appending to it.
        del.entities.emplace_back("/stale", 1);
        auto d = streamOf(kind, hex("7e000000 ffffffff 00000000 0000000000000000 00000000 01000000 01000000 6d000000"
                                    " ffffffff 00000000"));
        del.deserialize(*d);
        EXPECT_TRUE(del.entities.empty());
        ASSERT_EQ(del.materials.size(), 1u);
        EXPECT_EQ(del.materials[0], ms::NamedId("m", -1));
    }
}

TEST(MessageRead, WrongProtocolVersionThrowsAndReadsNothingMore) {
    // One below the expected 126, one above it, and zero.
    for (const char* version : {"7d000000", "7f000000", "00000000"}) {
        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, hex(std::string(version) + " 05000000 00000000 0000000000000000 00000000"));
            ms::ResponseMessage r;
            try {
                r.deserialize(*s);
                // Reached only if nothing was thrown; it fails the test and returns from it.
                FAIL() << version;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Protocol version doesn't match");
            }
            // Only the version word has been consumed, so the session id 5 in the stream never
            // reaches the message, which keeps its -1.
            EXPECT_EQ(s->tellg(), 4);
            EXPECT_NE(r.protocol_version, 126);
            EXPECT_EQ(r.session_id, -1);
        }
    }
    // A set message whose version is wrong takes no scene from the pool.
    ms::SetMessage set;
    // Counted after the message is built, because constructing it already takes one scene from the
    // pool.
    const auto scenes = ms::ScenePool().inUse();
    auto s = streamOf(StreamKind::Memory, hex("7d000000 00000000 00000000 0000000000000000 00000000 00000000 01000000"));
    EXPECT_THROW(set.deserialize(*s), std::runtime_error);
    EXPECT_EQ(ms::ScenePool().inUse(), scenes);
}

TEST(SetMessage, CarriesAWholeSceneAndKeepsItsOwnOnAFailedRead) {
    // The baseline is taken before any message exists; the inner block ends their lifetimes so
    // that the last check can expect the same number.
    const auto scenes = ms::ScenePool().inUse();
    {
        ms::SetMessage set;
        EXPECT_EQ(ms::ScenePool().inUse(), scenes + 1);
        ASSERT_TRUE(set.scene);
        EXPECT_TRUE(set.scene->entities.empty());
        *set.scene = *fullScene();
        set.session_id = 11;
        set.message_id = 4;
        set.timestamp = 123456789;
        const Bytes b = imageOf(set);
        mu::CounterStream counter;
        set.serialize(counter);
        EXPECT_EQ(counter.size(), std::int64_t(b.size()));

        for (StreamKind kind : {StreamKind::Memory, StreamKind::Plain}) {
            auto s = streamOf(kind, b);
            ms::SetMessage back;
            back.deserialize(*s);
            EXPECT_EQ(back.session_id, 11);
            EXPECT_EQ(back.timestamp, 123456789);
            // Serializing the copy again compares the whole scene at once, without listing its
            // fields.
            EXPECT_EQ(toHex(imageOf(back)), toHex(b));

            // A corrupted hash: the reader's previous scene stays, the new one goes back.
            Bytes bad = b;
            // Offset 20 is the first byte after the header. The version stays valid, so the read
            // gets past that check and fails in the body.
            bad[20] ^= 0x40;
            auto t = streamOf(kind, bad);
            const auto kept = back.scene;
            // Taken while the reader still holds its earlier scene, so an equal count afterwards
            // means the failed read kept no extra one.
            const auto inUse = ms::ScenePool().inUse();
            EXPECT_THROW(back.deserialize(*t), std::runtime_error);
            EXPECT_EQ(back.scene, kept);
            EXPECT_EQ(ms::ScenePool().inUse(), inUse);
        }
    }
    EXPECT_EQ(ms::ScenePool().inUse(), scenes);
}

TEST(SessionIds, StayInRange) {
    // The ids are random, so this samples the range and does not prove it. The upper bound,
    // 0x70000000, is inclusive, and no id may be negative, which keeps them apart from the unset
    // -1.
    for (int i = 0; i < 200; ++i) {
        const std::int32_t id = ms::RandomSessionId();
        EXPECT_GE(id, 0);
        EXPECT_LE(id, 1879048192);
    }
}
