#pragma once
// UTF-8 to UTF-16 for the texts handed to the renderer's plug-in library, the
// printf-style debugger output of the utility layer, and numbers as text.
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

// The number as "%f" writes it in the C locale (six decimals; "nan", "inf"), whatever
// locale the host has set: the files and log lines it goes into are read by programs,
// which a decimal comma would break.
std::string FixedText(double v);

}  // namespace mu
