#include "text.h"

#include "platform/utf16.h"

namespace orvex_plugin::detail {

// The platform's conversions never fail: a malformed unit becomes U+FFFD, which keeps the
// manifest valid JSON whatever a caller hands over.
std::string ToUtf8(const char16_t* text) { return platform::Utf16ToUtf8(text); }

std::u16string ToUtf16(const std::string& text) { return platform::Utf8ToUtf16(text); }

}  // namespace orvex_plugin::detail
