#pragma once
// UTF-16 texts of the C interface to the UTF-8 texts the library keeps, and back.
#include <string>

namespace orvex_plugin::detail {

// A zero-terminated UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD so that the
// result is always valid UTF-8 (the manifest is JSON). Null gives the empty text.
std::string ToUtf8(const char16_t* text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string ToUtf16(const std::string& text);

}  // namespace orvex_plugin::detail
