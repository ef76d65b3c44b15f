#pragma once
// Field encodings of the scene-sync wire format, and the one checked reading layer that
// every record reader of the library goes through.
//
// Encodings (little-endian memory images, no framing): scalars and packed vectors raw;
// booleans as one byte and three zero bytes; strings and byte blocks as a uint32 length,
// the bytes and zero bytes up to a multiple of 4; plain arrays as a uint32 element count
// and the raw elements; record lists as a uint32 count and the records.
//
// The bytes we read come from a network peer, so no reader trusts them: every read is
// checked, a count or length is held against the bytes that remain before anything is
// sized from it, and sizes are worked out in 64 bits. Input that ends early or does not
// add up throws std::runtime_error(kMalformedInputText), never reads or views past the
// end and never allocates much more than the input holds. On a stream whose length we
// cannot know up front, storage grows only as the bytes actually arrive.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "converter/mu/aligned_array.h"
#include "converter/mu/memory_stream.h"
#include "converter/mu/vector_types.h"

namespace ms {

inline constexpr const char kMalformedInputText[] = "scene-sync data is truncated or malformed";
inline constexpr const char kTooLargeText[] = "scene-sync container too large for a 32-bit count";

[[noreturn]] void ThrowMalformedInput();
[[noreturn]] void ThrowTooLargeForWire();

// Values written as their raw memory image: 4- and 8-byte numbers and float vectors,
// quaternions and matrices. Anything else has an encoding of its own below.
template <class T>
struct IsWirePod
    : std::bool_constant<(std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool> &&
                         (sizeof(T) == 4 || sizeof(T) == 8)> {};
template <class T>
struct IsWirePod<mu::tvec2<T>> : std::bool_constant<sizeof(T) == 4 && std::is_floating_point_v<T>> {};
template <class T>
struct IsWirePod<mu::tvec3<T>> : std::bool_constant<sizeof(T) == 4 && std::is_floating_point_v<T>> {};
template <class T>
struct IsWirePod<mu::tvec4<T>> : std::bool_constant<sizeof(T) == 4 && std::is_floating_point_v<T>> {};
template <>
struct IsWirePod<mu::Quaternion> : std::true_type {};
template <>
struct IsWirePod<mu::Matrix4x4> : std::true_type {};

template <class T>
concept WirePod = IsWirePod<T>::value;

// A record that writes and reads itself and knows the fewest bytes it can take on the
// wire, so a list count can be checked before the list grows.
template <class R>
concept WireRecord = requires(R r, const R cr, std::ostream& os, std::istream& is) {
    cr.serialize(os);
    r.deserialize(is);
    { R::kMinWireBytes } -> std::convertible_to<std::uint64_t>;
};

namespace wire {

// Storage for a payload of unknown provenance grows in steps of at most this much beyond
// what has already arrived.
inline constexpr std::uint64_t kGrowthStep = 64 * 1024;

inline std::uint32_t padOf(std::uint64_t n) { return std::uint32_t((4 - n % 4) % 4); }

// Only a stream of exactly this class hands out views of its buffer; a derived class may
// change how bytes arrive, so it is read like any other stream.
inline bool isMemoryStream(const std::istream& is) { return typeid(is) == typeid(mu::MemoryStream); }

// Throws when the stream is known to hold fewer than `bytes` unread bytes. Streams of
// unknown length are bounded as their bytes are read instead.
inline void requireAvailable(std::istream& is, std::uint64_t bytes) {
    if (!is) ThrowMalformedInput();
    if (isMemoryStream(is)) {
        std::int64_t left = static_cast<mu::MemoryStream&>(is).remaining();
        if (left < 0 || std::uint64_t(left) < bytes) ThrowMalformedInput();
    }
}

// Straight to the stream buffer: a record is hundreds of small fields, and a sentry per
// field costs more than the copy. The stream's state still records a short read.
// A mu::MemoryStreamBuf is written and read in place while it has room or holds the
// bytes. Compared by address, not by name: every other buffer (the counting pass, a
// socket) is asked on every field, and a name comparison would cost it more than the
// fast path saves. A buffer whose type description lives in another module merely takes
// the ordinary path.
inline bool isMemoryStreamBuf(const std::streambuf& buf) { return &typeid(buf) == &typeid(mu::MemoryStreamBuf); }

inline void readRaw(std::istream& is, void* dst, std::uint64_t n) {
    std::streambuf* buf = is.rdbuf();
    if (!is || !buf) ThrowMalformedInput();
    if (n == 0) return;
    if (isMemoryStreamBuf(*buf) && static_cast<mu::MemoryStreamBuf*>(buf)->tryGet(dst, std::size_t(n))) return;
    if (n > std::uint64_t(std::numeric_limits<std::streamsize>::max())) ThrowMalformedInput();
    if (buf->sgetn(static_cast<char*>(dst), std::streamsize(n)) != std::streamsize(n)) {
        is.setstate(std::ios_base::eofbit | std::ios_base::failbit);
        ThrowMalformedInput();
    }
}

inline void skipPad(std::istream& is, std::uint64_t n) {
    char pad[4];
    readRaw(is, pad, padOf(n));
}

// As readRaw: no sentry per field; a stream already failed, or a buffer that takes fewer
// bytes than given, leaves the stream's error state set as std::ostream::write would.
inline void writeRaw(std::ostream& os, const void* src, std::uint64_t n) {
    if (n == 0) return;
    std::streambuf* buf = os.rdbuf();
    if (!os.good() || !buf) {
        os.setstate(std::ios_base::failbit);
        return;
    }
    if (isMemoryStreamBuf(*buf) && static_cast<mu::MemoryStreamBuf*>(buf)->tryPut(src, std::size_t(n))) return;
    if (buf->sputn(static_cast<const char*>(src), std::streamsize(n)) != std::streamsize(n)) os.setstate(std::ios_base::badbit);
}

inline void writePad(std::ostream& os, std::uint64_t n) {
    static const char zeros[4] = {};
    writeRaw(os, zeros, padOf(n));
}

// The 32-bit count of a container, or a refusal: a cut-down count would desynchronise
// every reader after it.
inline std::uint32_t countOf(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) ThrowTooLargeForWire();
    return std::uint32_t(n);
}

inline std::uint32_t readCount(std::istream& is) {
    std::uint32_t n;
    readRaw(is, &n, sizeof n);
    return n;
}

// Reads `count` elements into `a`: a view of the buffer when the stream is a
// mu::MemoryStream (the bytes stay the stream's), owned 64-byte aligned storage otherwise.
// The count may also be worked out by a caller from several wire fields, so its byte size
// is checked rather than assumed to fit.
template <class T>
void readElements(std::istream& is, mu::BorrowingArray<T>& a, std::uint64_t count) {
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) ThrowMalformedInput();
    const std::uint64_t bytes = count * sizeof(T);
    if (isMemoryStream(is)) {
        requireAvailable(is, bytes);
        const char* p = static_cast<mu::MemoryStream&>(is).takeView(bytes);
        if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) {
            a.borrow(reinterpret_cast<const T*>(p), std::size_t(count));
        } else {
            // A view must be a properly aligned T array; reading from an odd offset copies.
            a.resizeDiscard(std::size_t(count));
            if (bytes) std::memcpy(static_cast<void*>(a.data()), p, bytes);
        }
        return;
    }
    const std::uint64_t step = std::max<std::uint64_t>(1, kGrowthStep / sizeof(T));
    std::uint64_t done = std::min(count, step);
    a.resizeDiscard(std::size_t(done));
    readRaw(is, a.data(), done * sizeof(T));
    while (done < count) {
        std::uint64_t n = std::min(count - done, std::max(step, done));
        a.resize(std::size_t(done + n));
        readRaw(is, a.data() + done, n * sizeof(T));
        done += n;
    }
}

// ---- record readers ---------------------------------------------------------------------
//
// A record reads its fields through one of two readers with the same members, so its field
// order is written once (readRecord below picks the reader):
//   read(v)           one field of any wire encoding, checked;
//   require(n)        at least n unread bytes, or the refusal;
//   readCovered(v)    a fixed-size field whose bytes an earlier require(n) covered;
//   readList(list)    a record list, each record read through this same reader.

// Reads from any stream: every field goes through the checked readers further down.
class StreamReader {
public:
    explicit StreamReader(std::istream& is) : is_(is) {}
    template <class T>
    void read(T& v);
    void require(std::uint64_t bytes) { requireAvailable(is_, bytes); }
    template <class T>
    void readCovered(T& v) {
        read(v);
    }
    template <class R>
    void readList(std::vector<R>& list);

private:
    std::istream& is_;
};

// Reads the unread bytes of a mu::MemoryStream as one span. A record is a few dozen
// small fields, and a stream read per field (state test, buffer type test, get-area
// test) cost more than the fields themselves; here a field costs one comparison with the
// end of the span, and a fixed-size block of fields one comparison in all. Counts and
// lengths are held against the span before anything is sized from them, as everywhere.
// The stream's read position moves on when the record is done; a refusal moves it to
// where reading stopped and sets its failbit, as a short read of the stream would.
class MemoryReader {
public:
    explicit MemoryReader(mu::MemoryStream& s) : stream_(s) {
        const std::int64_t left = s.remaining();
        begin_ = p_ = s.takeView(0);
        end_ = p_ + (left > 0 ? left : 0);
    }
    MemoryReader(const MemoryReader&) = delete;
    MemoryReader& operator=(const MemoryReader&) = delete;

    // Moves the stream's read position past what was read.
    void commit() {
        stream_.takeView(std::uint64_t(p_ - begin_));
        begin_ = p_;
    }

    void require(std::uint64_t bytes) {
        if (std::uint64_t(end_ - p_) < bytes) fail();
    }

    template <WirePod T>
    void readCovered(T& v) {
        __builtin_memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
    }

    template <WirePod T>
    void read(T& v) {
        require(sizeof v);
        readCovered(v);
    }

    void read(bool& v) {
        require(4);
        v = p_[0] != 0;
        p_ += 4;
    }

    void read(std::string& s) {
        const std::uint64_t n = count(), padded = n + padOf(n);
        require(padded);
        s.assign(p_, std::size_t(n));  // no zero fill before the copy
        p_ += padded;
    }

    void read(mu::BorrowingArray<char>& bytes) {
        const std::uint64_t n = count(), padded = n + padOf(n);
        require(padded);
        bytes.borrow(p_, std::size_t(n));
        p_ += padded;
    }

    template <WirePod T>
    void read(mu::BorrowingArray<T>& a) {
        const std::uint64_t n = count(), bytes = n * sizeof(T);  // n < 2^32: no overflow
        require(bytes);
        if (reinterpret_cast<std::uintptr_t>(p_) % alignof(T) == 0) {
            a.borrow(reinterpret_cast<const T*>(p_), std::size_t(n));
        } else {
            // A view must be a properly aligned T array; reading from an odd offset copies.
            a.resizeDiscard(std::size_t(n));
            if (bytes) std::memcpy(static_cast<void*>(a.data()), p_, bytes);
        }
        p_ += bytes;
    }

    // Records already in the list are overwritten in place, as ms::read does for lists.
    template <class R>
    void readList(std::vector<R>& list) {
        const std::uint64_t n = count();
        require(n * std::uint64_t(R::kMinWireBytes));
        if (list.size() > n) list.erase(list.begin() + std::ptrdiff_t(n), list.end());
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i == list.size()) list.emplace_back();
            list[i].readFields(*this);
        }
    }

private:
    std::uint32_t count() {
        std::uint32_t n;
        read(n);
        return n;
    }
    [[noreturn]] void fail() {
        commit();
        stream_.setstate(std::ios_base::failbit);
        ThrowMalformedInput();
    }

    mu::MemoryStream& stream_;
    const char* begin_;
    const char* p_;
    const char* end_;
};

// Calls fields(reader) with the reader that suits the stream.
template <class F>
void readRecord(std::istream& is, F&& fields) {
    if (!is) ThrowMalformedInput();
    if (isMemoryStream(is)) {
        MemoryReader reader(static_cast<mu::MemoryStream&>(is));
        fields(reader);
        reader.commit();
    } else {
        StreamReader reader(is);
        fields(reader);
    }
}

}  // namespace wire

// ---- writers ---------------------------------------------------------------------------

template <WirePod T>
std::ostream& write(std::ostream& os, const T& v) {
    wire::writeRaw(os, &v, sizeof v);
    return os;
}

// Exactly bool: a pointer or a small integer must not turn into a boolean on the wire.
template <class B>
    requires std::same_as<B, bool>
std::ostream& write(std::ostream& os, B v) {
    const char bytes[4] = {char(v ? 1 : 0), 0, 0, 0};
    wire::writeRaw(os, bytes, 4);
    return os;
}

// A padded byte block (also the encoding of a string).
inline std::ostream& writeBlock(std::ostream& os, const void* bytes, std::uint64_t n) {
    const std::uint32_t count = wire::countOf(n);
    wire::writeRaw(os, &count, 4);
    wire::writeRaw(os, bytes, n);
    wire::writePad(os, n);
    return os;
}

inline std::ostream& write(std::ostream& os, const std::string& s) { return writeBlock(os, s.data(), s.size()); }

inline std::ostream& write(std::ostream& os, const mu::BorrowingArray<char>& bytes) {
    return writeBlock(os, bytes.cdata(), bytes.size());
}

// A plain array: count, then the elements in one write.
template <WirePod T>
std::ostream& write(std::ostream& os, const mu::BorrowingArray<T>& a) {
    const std::uint32_t count = wire::countOf(a.size());
    wire::writeRaw(os, &count, 4);
    wire::writeRaw(os, a.cdata(), std::uint64_t(a.size()) * sizeof(T));
    return os;
}

template <WireRecord R>
std::ostream& write(std::ostream& os, const std::vector<R>& list) {
    const std::uint32_t count = wire::countOf(list.size());
    wire::writeRaw(os, &count, 4);
    for (const R& r : list) r.serialize(os);
    return os;
}

// A list of texts: count, then each text.
inline std::ostream& write(std::ostream& os, const std::vector<std::string>& texts) {
    const std::uint32_t count = wire::countOf(texts.size());
    wire::writeRaw(os, &count, 4);
    for (const std::string& t : texts) write(os, t);
    return os;
}

// ---- readers ---------------------------------------------------------------------------

template <WirePod T>
std::istream& read(std::istream& is, T& v) {
    wire::readRaw(is, &v, sizeof v);
    return is;
}

inline std::istream& read(std::istream& is, bool& v) {
    unsigned char bytes[4];
    wire::readRaw(is, bytes, 4);
    v = bytes[0] != 0;
    return is;
}

inline std::istream& read(std::istream& is, std::string& s) {
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) + wire::padOf(n));
    if (wire::isMemoryStream(is)) {
        // Straight from the buffer: no zero fill before the copy.
        s.assign(static_cast<mu::MemoryStream&>(is).takeView(n), n);
    } else {
        s.clear();
        std::uint64_t done = 0;
        while (done < n) {
            std::uint64_t step = std::min<std::uint64_t>(n - done, std::max<std::uint64_t>(wire::kGrowthStep, done));
            s.resize(std::size_t(done + step));
            wire::readRaw(is, s.data() + done, step);
            done += step;
        }
    }
    wire::skipPad(is, n);
    return is;
}

// A padded byte block; viewed in place on a mu::MemoryStream.
inline std::istream& read(std::istream& is, mu::BorrowingArray<char>& bytes) {
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) + wire::padOf(n));
    wire::readElements(is, bytes, n);
    wire::skipPad(is, n);
    return is;
}

template <WirePod T>
std::istream& read(std::istream& is, mu::BorrowingArray<T>& a) {
    const std::uint32_t n = wire::readCount(is);
    wire::readElements(is, a, n);
    return is;
}

// Records already in the list are overwritten in place, surplus ones dropped from the
// end; new ones are appended only as they are read, so a count the input cannot back
// never sizes the list.
template <WireRecord R>
std::istream& read(std::istream& is, std::vector<R>& list) {
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) * std::uint64_t(R::kMinWireBytes));
    if (list.size() > n) list.erase(list.begin() + n, list.end());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i == list.size()) list.emplace_back();
        list[i].deserialize(is);
    }
    return is;
}

// Texts already in the list are overwritten in place, as for record lists; each takes at
// least its 4-byte length, which bounds the count before the list grows.
inline std::istream& read(std::istream& is, std::vector<std::string>& texts) {
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) * 4);
    if (texts.size() > n) texts.erase(texts.begin() + n, texts.end());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i == texts.size()) texts.emplace_back();
        read(is, texts[i]);
    }
    return is;
}

// The stream reader's members go through the readers above.
template <class T>
void wire::StreamReader::read(T& v) {
    ms::read(is_, v);
}

template <class R>
void wire::StreamReader::readList(std::vector<R>& list) {
    ms::read(is_, list);
}

}  // namespace ms
