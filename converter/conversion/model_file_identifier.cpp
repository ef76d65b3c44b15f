/*
 * Asks the Ruby side for the open model's file identifier and falls back to a fixed text on nil or
 * any caught exception. ReadIdentifier does the Ruby work, and GetModelFileIdentifier chooses
 * whether it runs on the calling thread or through the main thread queue.
 */
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/ruby_call.h"

namespace {

constexpr const char* kDefaultFileName = "Default file name";

std::string ReadIdentifier() {
    try {
        VALUE protocol = RubyConstant(RubyConstant(rb_cObject, "OrvexConv"), "SYNC_PROTOCOL");
        VALUE identifier = CallRuby(protocol, "model_file_identifier");
        if (NIL_P(identifier)) return kDefaultFileName;
        return StringFromRuby(identifier);
    } catch (const std::exception& e) {
        ConverterLog(std::string("GetModelFileIdentifier: ") + e.what());
        return kDefaultFileName;
    }
}

}  // namespace

std::string GetModelFileIdentifier(bool through_main_thread) {
    if (!through_main_thread) return ReadIdentifier();
    std::string identifier = kDefaultFileName;
    // The lambda writes to a local by reference, so this relies on RunOnMainThread returning only
    // after the lambda has run or been dropped.
    RunOnMainThread([&] { identifier = ReadIdentifier(); });
    return identifier;
}
