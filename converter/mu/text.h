#pragma once
// UTF-8 to UTF-16 for the texts handed to the renderer's plug-in library, and the
// printf-style debugger output of the utility layer.
#include <string>

// Converts up to the first zero byte. Decoding is strict: overlong forms, surrogate code
// points, values past U+10FFFF and truncated sequences throw std::range_error
// "bad conversion".
std::u16string Utf8ToWide(const std::string& utf8);
std::u16string Utf8ToWide(const char* utf8);

namespace mu {

// Formats into a 1024-byte buffer (longer output is cut to 1023 characters) and writes it
// to the debugger output as it is: callers end their formats with "\n".
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mu
