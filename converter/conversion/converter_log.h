// The converter's log: every line goes to the debugger output at once and to the Ruby
// scripts (OrvexMessage.orvex_puts) at the next drain of the main-thread queue.
#pragma once

#include <string>

// Writes "[OrvexConverter Log] <message>\n" to the debugger output, then forwards the
// bare message to the scripts with PostLogToRuby. A null message counts as empty.
void ConverterLog(const char* message);
inline void ConverterLog(const std::string& message) {
    ConverterLog(message.c_str());
}

// Posts OrvexMessage.orvex_puts(text, 0) to the main thread: text cut at its first NUL,
// as a UTF-8 String. The call is protected: if the scripts raise, the error is written
// to the debugger output and the drain goes on.
void PostLogToRuby(std::string text);
