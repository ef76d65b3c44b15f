/*
 * Decodes UTF-8 strictly into UTF-16, formats debugger output in a fixed stack buffer and writes
 * doubles with six decimals independently of the locale.
 */
#include "converter/mu/text.h"

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/debug_output.h"

std::u16string Utf8ToWide(const char* utf8) {
    std::u16string out;
    if (!utf8) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    auto fail = [] { throw std::range_error("bad conversion"); };
    while (*p) {
        std::uint32_t c = *p++;
        int extra;
        // The smallest value that needs this sequence length; anything lower is an overlong form.
        // C0 80 decodes to 0, below 0x80, and fails.
        std::uint32_t min;
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c &= 0x07;
        } else {
            // Stray continuation bytes and lead bytes from F8 up end here. The throw means extra
            // and min are set whenever the loop below runs.
            fail();
        }
        for (int i = 0; i < extra; ++i) {
            // A zero byte here ends the input mid-sequence and fails this test too.
            if ((*p & 0xC0) != 0x80) fail();
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) fail();
        if (c >= 0x10000) {
            // Twenty bits remain, split over a surrogate pair: U+1F600 leaves 0xF600, giving D83D
            // and DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::u16string Utf8ToWide(const std::string& utf8) { return Utf8ToWide(utf8.c_str()); }

namespace mu {

void DebugPrintf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is a formatting error, so the buffer is not to be relied on.
    if (n < 0) return;
    platform::DebugOutput(buffer);
}

std::string FixedText(double v) {
    // Room for the largest double written out in full: 309 digits, sign, point, decimals.
    char text[330];
    // to_chars writes no terminating zero, so the string's end comes from res.ptr.
    const auto res = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
    return std::string(text, res.ptr);
}

}  // namespace mu
