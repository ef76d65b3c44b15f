/*
 * Exercises MemoryStream as a growing byte buffer that is written, flushed and read back through
 * the std::iostream interface. The buffer's size may exceed what was written until flush lowers it
 * to the write position, while reads must stop at the last written byte in either state. The tests
 * follow growth, reserve, seeking and views that point straight into the buffer.
 */
#include "converter/mu/memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using mu::MemoryStream;

namespace {
// Since 131 is odd, the bytes repeat only after 256 positions, so a block copied to a slightly
// wrong offset fails the comparison. Different seeds tell two blocks apart.
std::vector<char> pattern(std::size_t n, int seed = 0) {
    std::vector<char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = char((i * 131 + seed) & 0xFF);
    return v;
}
}  // namespace

TEST(MemoryStream, FillsInitialBufferThenDoublesKeepingContents) {
    MemoryStream s;
    EXPECT_EQ(s.getBuffer().size(), 0x20000u);
    auto bytes = pattern(0x20000);
    s.write(bytes.data(), bytes.size());
    const char* block = s.getBuffer().cdata();
    EXPECT_EQ(s.getBuffer().size(), 0x20000u);
    EXPECT_EQ(s.getBuffer().cdata(), block);  // no growth yet
    // The buffer is exactly full, so this single byte forces the growth.
    s.put('x');
    EXPECT_EQ(s.getBuffer().size(), 0x40000u);
    EXPECT_EQ(std::memcmp(s.getBuffer().cdata(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(s.getBuffer()[0x20000], 'x');
    s.flush();
    EXPECT_EQ(s.getBuffer().size(), 0x20001u);
}

TEST(MemoryStream, ReadBackExactlyWhatWasWrittenThenEndOfData) {
    for (std::size_t n : {0u, 1u, 100u, 0x20000u, 0x50003u}) {
        MemoryStream s;
        auto bytes = pattern(n, 3);
        s.write(bytes.data(), bytes.size());
        s.flush();
        EXPECT_EQ(s.getBuffer().size(), n);
        s.seekg(0, std::ios::beg);
        // Ten bytes more than were written, so that the read has to run into the end of the data,
        // even for n = 0.
        std::vector<char> back(n + 10);
        s.read(back.data(), back.size());
        EXPECT_EQ(std::size_t(s.gcount()), n);
        EXPECT_TRUE(s.eof());
        if (n) {
            EXPECT_EQ(std::memcmp(back.data(), bytes.data(), n), 0);
        }
    }
}

TEST(MemoryStream, UnflushedAndFreshStreamsNeverReadUnwrittenBytes) {
    MemoryStream fresh;
    char c;
    // The buffer already has 0x20000 bytes here, but none has been written, so there is nothing to
    // read.
    EXPECT_FALSE(fresh.read(&c, 1));

    MemoryStream s;
    s.write("abc", 3);
    std::string got(8, '\0');
    // No flush came before this read, so the readable end has to follow the write position.
    s.read(got.data(), 8);
    EXPECT_EQ(s.gcount(), 3);
    EXPECT_EQ(got.substr(0, 3), "abc");
}

TEST(MemoryStream, WritingAfterFlushGrowsToCoverTheWritePosition) {
    MemoryStream s;
    auto first = pattern(0x1F000, 1);
    s.write(first.data(), first.size());
    s.flush();  // size drops to 0x1F000; the write position stays there
    auto second = pattern(0x30000, 2);
    // Together the blocks need 0x4F000 bytes, which is more than the initial 0x20000, so the
    // buffer grows after its size was lowered.
    s.write(second.data(), second.size());
    s.flush();
    ASSERT_EQ(s.getBuffer().size(), first.size() + second.size());
    EXPECT_EQ(std::memcmp(s.getBuffer().cdata(), first.data(), first.size()), 0);
    EXPECT_EQ(std::memcmp(s.getBuffer().cdata() + first.size(), second.data(), second.size()), 0);

    // Byte-wise writes past a lowered size take the overflow path.
    MemoryStream t;
    t.write("0123456789", 10);
    t.flush();
    for (int i = 0; i < 0x30000; ++i) t.put(char(i));
    t.flush();
    EXPECT_EQ(t.getBuffer().size(), 10u + 0x30000u);
    EXPECT_EQ(t.getBuffer()[9], '9');
    EXPECT_EQ(t.getBuffer()[10 + 0x2FFFF], char(0x2FFFF));
}

TEST(MemoryStream, TakeViewPointsIntoTheBufferAndRefusesOverlongViews) {
    MemoryStream s;
    s.write("headpayload", 11);
    s.flush();
    s.seekg(0);
    char head[4];
    s.read(head, 4);
    // An empty view does not move the read position, so the next view starts at the same address.
    const char* zero = s.takeView(0);
    const char* view = s.takeView(7);
    EXPECT_EQ(zero, view);
    EXPECT_EQ(view, s.getBuffer().cdata() + 4);
    EXPECT_EQ(std::string(view, 7), "payload");
    EXPECT_EQ(s.remaining(), 0);

    s.seekg(4);
    EXPECT_THROW(s.takeView(8), std::out_of_range);
    EXPECT_TRUE(s.fail());
    s.clear();
    EXPECT_EQ(s.remaining(), 7);  // a refused view moves nothing
    // Added to read position 4, this length would wrap round to 3, so a limit check has to compare
    // it with the bytes remaining.
    EXPECT_THROW(s.takeView(UINT64_MAX), std::out_of_range);
}

TEST(MemoryStream, SeeksOutsideTheDataFail) {
    MemoryStream s;
    s.write("abcd", 4);
    s.flush();
    EXPECT_EQ(s.tellp(), 4);
    // Position 4 is the end and still valid; 5 is one past it.
    s.seekg(5);
    EXPECT_TRUE(s.fail());
    s.clear();
    // This can fail only if the refused seek above left the read position at 0.
    s.seekg(-1, std::ios::cur);
    EXPECT_TRUE(s.fail());
    s.clear();
    s.seekg(-2, std::ios::end);
    char c;
    s.get(c);
    EXPECT_EQ(c, 'c');
}

// Reserving keeps what was written and takes no growth up to the reserved size. A large
// block given up by one stream serves the next stream's reserve, whose reader still sees
// only its own bytes, never the old ones left in the block.
TEST(MemoryStream, ReserveKeepsContentsAndReusesAGivenUpBlockWithoutItsOldBytes) {
    const std::size_t big = std::size_t(3) << 20;
    const char* block = nullptr;
    {
        MemoryStream first;
        first.reserve(big);
        auto bytes = pattern(big, 5);
        first.write(bytes.data(), std::streamsize(bytes.size()));
        // Kept only to compare addresses later; the block must not be read through it once first
        // is gone.
        block = first.getBuffer().cdata();
        EXPECT_EQ(first.getBuffer().size(), big);  // written without growing
    }
    MemoryStream next;
    next.write("head", 4);
    // Slightly less than the block just given up, so that block is large enough, and the four
    // bytes already written must move into it.
    next.reserve(big - 100);
    EXPECT_EQ(next.getBuffer().cdata(), block);
    EXPECT_GE(next.getBuffer().size(), big - 100);
    // The readable amount follows the bytes written, not the reserved size.
    EXPECT_EQ(next.remaining(), 4);
    next.write("tail", 4);
    std::string got(16, '\0');
    next.read(got.data(), std::streamsize(got.size()));
    EXPECT_EQ(next.gcount(), 8);
    EXPECT_EQ(got.substr(0, 8), "headtail");
    next.clear();
    // The end is that of the written data, 8, although the buffer is about 3 MB long.
    next.seekg(0, std::ios::end);
    EXPECT_EQ(std::int64_t(next.tellg()), 8);

    // A reserve below the current size changes nothing.
    const char* before = next.getBuffer().cdata();
    next.reserve(16);
    EXPECT_EQ(next.getBuffer().cdata(), before);
}
