#pragma once
// UTF-8 and UTF-16 texts: the Windows code passes wide strings wherever a path or a name
// crosses into the host, the plug-in library or the progress library, and char16_t
// stands for wchar_t here. These conversions never fail: texts come from models, Ruby
// and other libraries, and a malformed unit becomes U+FFFD instead of stopping the work.
#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Up to the terminating zero unit; null gives "".
std::string Utf16ToUtf8(const char16_t* utf16);
// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or value past
// U+10FFFF): only then do the conversions above keep every character.
bool IsValidUtf8(std::string_view utf8);

}  // namespace platform
