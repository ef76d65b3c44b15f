// The converter's log: every line goes to the debugger output at once and to the Ruby
// scripts (OrvexMessage.orvex_puts) at the next drain of the main-thread queue.
#pragma once

#include <string>

// Writes "[OrvexConverter Log] <message>\n" to the debugger output, then forwards the
// bare message to the scripts with PostLogToRuby. A null message counts as empty. Never
// fails: it also reports that memory ran out, with whatever memory is left.
void ConverterLog(const char* message) noexcept;
inline void ConverterLog(const std::string& message) noexcept {
    ConverterLog(message.c_str());
}
// The message followed by the detail (an exception's text), for the handlers of failures:
// when there is no memory to join them, the message alone.
void ConverterLog(const char* message, const char* detail) noexcept;

// Posts OrvexMessage.orvex_puts(text, 0) to the main thread: text cut at its first NUL,
// as a UTF-8 String. The call is protected: if the scripts raise, the error is written
// to the debugger output and the drain goes on.
void PostLogToRuby(std::string text);
