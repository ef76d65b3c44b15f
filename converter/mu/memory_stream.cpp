#include "converter/mu/memory_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace mu {

namespace {

// One large block given up by a stream, kept for the next stream that reserves room: a
// fresh block costs a page fault per 4 KB on first touch, far more than the writes into
// it, and messages are written one after another. Blocks from 1 MB to 128 MB are kept,
// one at a time (the larger wins); anything else goes back to the heap.
constexpr std::size_t kSmallestKeptBlock = std::size_t(1) << 20;
constexpr std::size_t kLargestKeptBlock = std::size_t(128) << 20;

struct KeptBlock {
    std::mutex mutex;
    AlignedArray<char> block;
};

// Never destroyed: a stream held by a static object may close late in process exit.
KeptBlock& keptBlock() {
    static KeptBlock* const kept = new KeptBlock();
    return *kept;
}

bool keepable(std::size_t capacity) { return capacity >= kSmallestKeptBlock && capacity <= kLargestKeptBlock; }

}  // namespace

MemoryStreamBuf::~MemoryStreamBuf() {
    if (!keepable(buffer_.capacity())) return;
    AlignedArray<char> smaller;  // freed outside the lock
    KeptBlock& kept = keptBlock();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.block.capacity() >= buffer_.capacity()) return;
    smaller = std::move(kept.block);
    kept.block = std::move(buffer_);
}

MemoryStreamBuf::MemoryStreamBuf() {
    buffer_.resize(kInitialSize);
    basePutArea(0);
    baseGetArea(0);
}

void MemoryStreamBuf::noteWritten() {
    if (pbase()) written_ = std::max<std::int64_t>(written_, writeOffset());
}

void MemoryStreamBuf::basePutArea(std::int64_t offset) {
    char* b = buffer_.data();
    setp(b, b + buffer_.size());
    pbump(0);
    // pbump takes an int; offsets past 2 GiB are applied in steps.
    while (offset > 0) {
        int step = static_cast<int>(std::min<std::int64_t>(offset, 0x40000000));
        pbump(step);
        offset -= step;
    }
}

void MemoryStreamBuf::baseGetArea(std::int64_t offset) {
    char* b = buffer_.data();
    std::int64_t end = std::min<std::int64_t>(written_, static_cast<std::int64_t>(buffer_.size()));
    setg(b, b + std::min(offset, end), b + end);
}

void MemoryStreamBuf::growTo(std::uint64_t needed) {
    // Doubling from the current size; after a sync has lowered the size the doubled value
    // may still fall short of the write position, so keep doubling until it covers it.
    std::uint64_t size = buffer_.size() ? 2ull * buffer_.size() : kInitialSize;
    while (size < needed) size = size > UINT64_MAX / 2 ? needed : 2 * size;
    if (size > SIZE_MAX) throw std::bad_alloc();
    if (buffer_.capacity() < size && takeKeptBlock(static_cast<std::size_t>(size))) return;
    buffer_.resize(static_cast<std::size_t>(size));
}

// The kept block in place of the buffer when it holds `size` bytes: what was written so
// far moves along; the rest of the block holds old bytes, which reading never reaches (it
// stops at the furthest written byte). Callers rebase both areas afterwards.
bool MemoryStreamBuf::takeKeptBlock(std::size_t size) {
    if (!keepable(size)) return false;
    AlignedArray<char> taken;
    {
        KeptBlock& kept = keptBlock();
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.block.capacity() < size) return false;
        taken = std::move(kept.block);
    }
    const std::size_t used = static_cast<std::size_t>(std::min<std::int64_t>(written_, std::int64_t(buffer_.size())));
    taken.resizeDiscard(size);
    if (used) std::memcpy(taken.data(), buffer_.data(), used);
    buffer_ = std::move(taken);
    return true;
}

void MemoryStreamBuf::reserve(std::uint64_t bytes) {
    if (bytes <= buffer_.size()) return;
    if (bytes > SIZE_MAX) throw std::bad_alloc();
    noteWritten();
    const std::int64_t w = writeOffset(), r = readOffset();
    const std::size_t n = static_cast<std::size_t>(bytes);
    if (!takeKeptBlock(n)) buffer_.resize(n);
    basePutArea(w);
    baseGetArea(r);
}

MemoryStreamBuf::int_type MemoryStreamBuf::overflow(int_type c) {
    noteWritten();
    std::int64_t offset = writeOffset();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    growTo(std::uint64_t(offset) + 1);
    basePutArea(offset);
    baseGetArea(0);  // growing moves the block: the read position starts over
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    noteWritten();
    return c;
}

std::streamsize MemoryStreamBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    // The common case: room left in the block. The furthest written byte is worked out
    // lazily (noteWritten) by whatever reads it, so a write only moves the put pointer.
    if (tryPut(s, static_cast<std::size_t>(n))) return n;
    std::int64_t offset = writeOffset();
    if (epptr() - pptr() < n) {
        noteWritten();
        growTo(std::uint64_t(offset) + std::uint64_t(n));
        basePutArea(offset);
        baseGetArea(0);
    }
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    basePutArea(offset + n);
    noteWritten();
    return n;
}

std::streamsize MemoryStreamBuf::xsgetn(char* s, std::streamsize n) {
    if (n <= 0) return 0;
    // Fields are read one at a time: straight out of the get area while it holds them.
    if (tryGet(s, static_cast<std::size_t>(n))) return n;
    return std::streambuf::xsgetn(s, n);
}

MemoryStreamBuf::int_type MemoryStreamBuf::underflow() {
    // Bytes written since the get area was last based become readable.
    noteWritten();
    std::int64_t offset = readOffset();
    baseGetArea(offset);
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    return traits_type::eof();
}

std::int64_t MemoryStreamBuf::readable() {
    noteWritten();
    // The get area already reaches the furthest written byte unless writes came since.
    if (egptr() - eback() != std::min<std::int64_t>(written_, std::int64_t(buffer_.size()))) baseGetArea(readOffset());
    return egptr() - gptr();
}

const char* MemoryStreamBuf::view(std::uint64_t n) {
    if (std::uint64_t(readable()) < n) return nullptr;
    const char* p = gptr();
    baseGetArea(readOffset() + static_cast<std::int64_t>(n));
    return p;
}

MemoryStreamBuf::pos_type MemoryStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode mode) {
    noteWritten();
    const bool moveWrite = (mode & std::ios_base::out) && !(mode & std::ios_base::in);
    std::int64_t base;
    if (dir == std::ios_base::beg)
        base = 0;
    else if (dir == std::ios_base::cur)
        base = moveWrite ? writeOffset() : readOffset();
    else if (dir == std::ios_base::end)
        base = written_;
    else
        return pos_type(off_type(-1));
    std::int64_t target = base + off;
    if (moveWrite) return seekpos(pos_type(target), std::ios_base::out);
    if (target < 0 || target > written_) return pos_type(off_type(-1));
    baseGetArea(target);
    return pos_type(target);
}

MemoryStreamBuf::pos_type MemoryStreamBuf::seekpos(pos_type pos, std::ios_base::openmode mode) {
    noteWritten();
    std::int64_t target = static_cast<std::int64_t>(pos);
    if (target < 0) return pos_type(off_type(-1));
    if (mode == std::ios_base::in) {
        if (target > written_) return pos_type(off_type(-1));
        baseGetArea(target);
        return pos_type(target);
    }
    // Moving the write position past the end grows the buffer; the gap reads as zeros.
    if (std::uint64_t(target) > buffer_.size()) {
        std::int64_t r = readOffset();
        growTo(std::uint64_t(target));
        baseGetArea(r);
    }
    if (target > written_) {
        std::memset(buffer_.data() + written_, 0, static_cast<std::size_t>(target - written_));
    }
    basePutArea(target);
    return pos_type(target);
}

int MemoryStreamBuf::sync() {
    noteWritten();
    write_count_ = writeOffset();
    read_count_ = readOffset();
    // The size drops to the used extent; the block stays, and so do both positions.
    std::int64_t used = std::max(write_count_, read_count_);
    used = std::max(used, written_);
    std::int64_t w = write_count_, r = read_count_;
    buffer_.resize(static_cast<std::size_t>(used));
    written_ = used;
    basePutArea(w);
    baseGetArea(r);
    return 0;
}

MemoryStream::MemoryStream() : std::iostream(nullptr) { rdbuf(&buf_); }

const char* MemoryStream::takeView(std::uint64_t n) {
    const char* p = buf_.view(n);
    if (!p) {
        setstate(std::ios_base::failbit);
        throw std::out_of_range("MemoryStream::takeView: fewer bytes left than asked for");
    }
    return p;
}

}  // namespace mu
