#pragma once
// Helpers shared by the scene-sync record tests: byte images as hex text, and the two
// kinds of input stream every reader must handle (a mu::MemoryStream, whose arrays are
// read as views, and any other stream, whose arrays are copied).
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "converter/mu/memory_stream.h"

namespace mstest {

using Bytes = std::vector<std::uint8_t>;

// "01 00 0a" -> {1, 0, 10}; spaces are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline Bytes bytesOf(const std::function<void(std::ostream&)>& writer) {
    std::ostringstream os;
    writer(os);
    const std::string s = os.str();
    return Bytes(s.begin(), s.end());
}

enum class StreamKind { Memory, Plain };

inline const char* kindName(StreamKind k) { return k == StreamKind::Memory ? "MemoryStream" : "stringstream"; }

// An input stream of the given kind positioned at the start of `bytes`.
inline std::unique_ptr<std::iostream> streamOf(StreamKind kind, const Bytes& bytes) {
    if (kind == StreamKind::Memory) {
        auto s = std::make_unique<mu::MemoryStream>();
        s->write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        s->flush();
        s->seekg(0);
        return s;
    }
    return std::make_unique<std::stringstream>(std::string(bytes.begin(), bytes.end()),
                                               std::ios::in | std::ios::out | std::ios::binary);
}

inline bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Whether p lies inside the bytes a MemoryStream holds.
inline bool inside(const mu::MemoryStream& s, const void* p) {
    const char* b = s.getBuffer().cdata();
    const char* c = static_cast<const char*>(p);
    return c >= b && c < b + s.getBuffer().size();
}

}  // namespace mstest
