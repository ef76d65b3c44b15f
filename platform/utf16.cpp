/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and checks UTF-8. Utf8ToUtf16 and
 * IsValidUtf8 share DecodeUtf8: the first puts U+FFFD for each bad sequence, the second stops at
 * the first one. The other way, surrogate pairs are joined and lone surrogates become U+FFFD, so
 * malformed text never makes a conversion fail.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        // U+1F600 becomes 0xF600 here; its upper 10 bits, 0x3D, give D83D and its lower 10, 0x200,
        // give DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// The sequence that starts at s[i]: true with its code point and length, or false with
// the bytes to skip (the lead and what was read of the sequence; the next lead starts
// afresh).
bool DecodeUtf8(std::string_view s, std::size_t i, char32_t& c, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n;
    // The smallest code point that needs this many bytes, kept to refuse overlong forms at the
    // end.
    char32_t min;
    if (lead < 0x80) n = 1, c = lead, min = 0;
    else if ((lead & 0xE0) == 0xC0) n = 2, c = lead & 0x1F, min = 0x80;
    else if ((lead & 0xF0) == 0xE0) n = 3, c = lead & 0x0F, min = 0x800;
    else if ((lead & 0xF8) == 0xF0) n = 4, c = lead & 0x07, min = 0x10000;
    else {
        length = 1;
        return false;
    }
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        // The offending byte is not counted in the length: in E2 82 41 two bytes are skipped and
        // the 41 is still read as "A".
        if ((cont & 0xC0) != 0x80) break;
        c = (c << 6) | (cont & 0x3F);
    }
    length = k;
    // Refuses sequences cut short, overlong ones (C0 80 decodes to 0, below 0x80), values past
    // U+10FFFF and encoded surrogates (ED A0 80 is D800).
    return k == n && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: a unit takes at least one byte, and a surrogate pair comes from four.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t length;
        AppendUtf16(out, DecodeUtf8(s, i, c, length) ? c : kReplacement);
        // The length is at least 1 even for a bad sequence, so the loop always moves on.
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    // Names and paths are mostly plain ASCII: the run of it they begin with is copied unit
    // for unit, without the general encoder's appends.
    std::size_t ascii = 0;
    while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
    std::string out(ascii, '\0');
    for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(s[i]);
    if (ascii == s.size()) return out;
    // Room for the worst case, 3 bytes for each unit after the ASCII run: 10 units with 4 ASCII
    // reserve 10 + 12 = 22, which is 4 + 6 * 3. A pair needs only 4 bytes for its two units.
    out.reserve(s.size() + (s.size() - ascii) * 2);
    for (std::size_t i = ascii; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step of i then passes
            // over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* s) {
    return s ? Utf16ToUtf8(std::u16string_view(s)) : std::string();
}

bool IsValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        std::size_t length;
        if (!DecodeUtf8(s, i, c, length)) return false;
        i += length;
    }
    return true;
}

}  // namespace platform
