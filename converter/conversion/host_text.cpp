#include "converter/conversion/host_text.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/utf16.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += char16_t(cp);
    } else {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    }
}

// The well-formed ranges of the second byte of a UTF-8 sequence depend on its first byte
// (this is what excludes overlong forms, surrogates and values past U+10FFFF); later bytes
// are plain continuation bytes.
bool SecondByteFits(unsigned char lead, unsigned char b) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    return b >= 0x80 && b <= 0xBF;
}

}  // namespace

// Encoding cannot fail; a surrogate without its partner becomes U+FFFD, as in the platform's
// conversion that every other caller uses.
std::string WideStringToUtf8(std::u16string text) { return platform::Utf16ToUtf8(text); }

std::u16string Utf8StringToWide(std::string text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out += char16_t(lead);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        if (lead >= 0xC2 && lead <= 0xDF) extra = 1, cp = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) extra = 2, cp = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, cp = lead & 0x07;
        else {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        // A broken sequence is replaced by one U+FFFD for its longest well-formed start,
        // and decoding goes on at the byte that broke it.
        size_t used = 1;
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + size_t(k) >= n) { ok = false; break; }
            const unsigned char b = p[i + size_t(k)];
            if (k == 1 ? !SecondByteFits(lead, b) : (b & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (b & 0x3F);
            ++used;
        }
        AppendUtf16(out, ok ? cp : kReplacement);
        i += used;
    }
    return out;
}

std::u16string WideFromSUString(SUStringRef string) {
    size_t length = 0;
    if (SUStringGetUTF16Length(string, &length) != SU_ERROR_NONE) return {};
    std::vector<char16_t> buffer(length + 1, u'\0');
    size_t copied = 0;
    if (SUStringGetUTF16(string, buffer.size(), buffer.data(), &copied) != SU_ERROR_NONE) return {};
    return std::u16string(buffer.data());
}

std::string Utf8FromSUString(SUStringRef string) {
    size_t length = 0;
    if (SUStringGetUTF8Length(string, &length) != SU_ERROR_NONE) return {};
    // Names and GUIDs, read for every instance of a walk, fit on the stack: only longer
    // texts take a buffer from the heap.
    char small[256];
    std::vector<char> large;
    char* buffer = small;
    if (length + 1 > sizeof small) {
        large.resize(length + 1);
        buffer = large.data();
    }
    std::memset(buffer, 0, length + 1);
    size_t copied = 0;
    if (SUStringGetUTF8(string, length + 1, buffer, &copied) != SU_ERROR_NONE) return {};
    return std::string(buffer, ::strnlen(buffer, length));
}
