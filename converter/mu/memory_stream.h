#pragma once
// The in-memory stream that carries whole messages and scenes. Writers serialise into
// it and hand the bytes on in one piece; readers of a MemoryStream take views into its
// buffer instead of copying array payloads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>

#include "converter/mu/aligned_array.h"

namespace mu {

class MemoryStreamBuf : public std::streambuf {
public:
    static constexpr std::size_t kInitialSize = 0x20000;

    MemoryStreamBuf();
    // A large block goes on to the next stream that reserves room (see reserve).
    ~MemoryStreamBuf() override;

    AlignedArray<char>& buffer() { return buffer_; }
    const AlignedArray<char>& buffer() const { return buffer_; }

    // Room for `bytes` bytes in all, so that writing up to that many takes no growth.
    void reserve(std::uint64_t bytes);

    // A record is written and read a field at a time; these take a field straight to or
    // from the buffer, without the virtual call, while the block has room (the put area)
    // or holds the bytes (the get area). False: nothing moved, go through the stream.
    bool tryPut(const void* src, std::size_t n) {
        if (std::size_t(epptr() - pptr()) < n || n > kMaxInlineField) return false;
        copyField(pptr(), static_cast<const char*>(src), n);
        pbump(static_cast<int>(n));
        return true;
    }
    bool tryGet(void* dst, std::size_t n) {
        if (std::size_t(egptr() - gptr()) < n || n > kMaxInlineField) return false;
        copyField(static_cast<char*>(dst), gptr(), n);
        gbump(static_cast<int>(n));
        return true;
    }
    // Bytes between the read position and the end of what was written.
    std::int64_t readable();
    // Pointer to the next unread byte, advancing the read position by n; null when fewer
    // than n bytes remain (nothing moves then).
    const char* view(std::uint64_t n);

protected:
    int_type overflow(int_type c) override;
    int_type underflow() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override;
    int sync() override;

private:
    static constexpr std::size_t kMaxInlineField = 0x40000000;
    // Fields are mostly 4 or 8 bytes: copied inline, not through a library call each.
    static void copyField(char* dst, const char* src, std::size_t n) {
        if (n >= 8 && n <= 16) {
            std::memcpy(dst, src, 8);
            std::memcpy(dst + n - 8, src + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(dst, src, 4);
            std::memcpy(dst + n - 4, src + n - 4, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
        } else {
            std::memcpy(dst, src, n);
        }
    }

    std::int64_t writeOffset() const { return pptr() - pbase(); }
    std::int64_t readOffset() const { return gptr() - eback(); }
    void noteWritten();
    void growTo(std::uint64_t needed);
    bool takeKeptBlock(std::size_t size);
    void basePutArea(std::int64_t writeOffset);
    void baseGetArea(std::int64_t readOffset);

    AlignedArray<char> buffer_;
    std::int64_t write_count_ = 0;
    std::int64_t read_count_ = 0;
    // Furthest byte ever written: reading stops there, so bytes that were never written
    // (the uninitialised tail of the block) are never handed to a reader.
    std::int64_t written_ = 0;
};

class MemoryStream : public std::iostream {
public:
    MemoryStream();
    ~MemoryStream() override = default;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    AlignedArray<char>& getBuffer() { return buf_.buffer(); }
    const AlignedArray<char>& getBuffer() const { return buf_.buffer(); }

    // A pointer to the next unread byte; the read position moves n bytes on and nothing is
    // copied. When fewer than n written bytes remain the stream's failbit is set and
    // std::out_of_range is thrown: a view must never reach past the data.
    const char* takeView(std::uint64_t n);
    // Bytes left to read before the end of what was written.
    std::int64_t remaining() { return buf_.readable(); }
    // Where the length is known first (a counting pass), one block of that size replaces
    // the growth by doubling: each doubling copies what was written and touches fresh
    // pages, which on a virtual machine cost far more than the copy itself.
    void reserve(std::uint64_t bytes) { buf_.reserve(bytes); }

private:
    MemoryStreamBuf buf_;
};

}  // namespace mu
