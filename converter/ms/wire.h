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
// A mu::MemoryStreamBuf is read in place while it holds the bytes.
inline bool isMemoryStreamBuf(const std::streambuf& buf) { return typeid(buf) == typeid(mu::MemoryStreamBuf); }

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

}  // namespace ms
