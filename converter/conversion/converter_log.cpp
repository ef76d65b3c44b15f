#include "converter/conversion/converter_log.h"

#include <cstring>
#include <exception>
#include <utility>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "platform/debug_output.h"

namespace {
constexpr const char* kLogPrefix = "[OrvexConverter Log] ";
}

void ConverterLog(const char* message) noexcept {
    const char* text = message != nullptr ? message : "";
    try {
        platform::DebugOutput(std::string(kLogPrefix) + text + "\n");
    } catch (...) {
        // No memory for the line: it goes in its pieces, which needs none (unless a capture
        // keeps them).
        try {
            platform::DebugOutput(kLogPrefix);
            platform::DebugOutput(text);
            platform::DebugOutput("\n");
        } catch (...) {
        }
    }
    try {
        PostLogToRuby(text);
    } catch (...) {
        // The scripts miss the line; the debugger output has it.
    }
}

void ConverterLog(const char* message, const char* detail) noexcept {
    try {
        ConverterLog(std::string(message != nullptr ? message : "") + (detail != nullptr ? detail : ""));
    } catch (...) {
        ConverterLog(message);
    }
}

void PostLogToRuby(std::string text) {
    text.resize(std::strlen(text.c_str()));
    PostToMainThread([text = std::move(text)] {
        try {
            CallRuby(RubyModule("OrvexMessage"), "orvex_puts", {RubyUtf8String(text), INT2FIX(0)});
        } catch (const std::exception& e) {
            // Not through ConverterLog: a failing orvex_puts would feed itself a line at
            // every drain.
            platform::DebugOutput(std::string(kLogPrefix) + "OrvexMessage.orvex_puts failed: " + e.what() + "\n");
        }
    });
}
