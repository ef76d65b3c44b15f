// A test-only extension over the conversion library, until the converter's own module
// exists: lets the Ruby suites log, post and drain as the converter does, and read the
// debugger output. It is loaded on Ruby's main thread, which makes that thread the
// converter's main thread.
#include <ruby.h>

#include <memory>
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/main_thread_queue.h"
#include "platform/debug_output.h"

namespace {

std::unique_ptr<platform::ScopedDebugCapture> g_capture;

std::string Bytes(VALUE text) {
    StringValue(text);
    return std::string(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
}

// ConversionProbe.converter_log(text): the text's bytes as a NUL-terminated message.
VALUE probe_converter_log(VALUE, VALUE text) {
    ConverterLog(Bytes(text).c_str());
    return Qnil;
}

// ConversionProbe.post_log_to_ruby(text): every byte of the text, NULs included.
VALUE probe_post_log_to_ruby(VALUE, VALUE text) {
    PostLogToRuby(Bytes(text));
    return Qnil;
}

VALUE probe_drain(VALUE) {
    return SIZET2NUM(DrainMainThreadQueue());
}

VALUE probe_pending(VALUE) {
    return SIZET2NUM(MainThreadQueue::Instance().PendingCount());
}

// ConversionProbe.capture_debug_output: from now on, keep what goes to the debugger.
VALUE probe_capture_debug_output(VALUE) {
    g_capture.reset();
    g_capture = std::make_unique<platform::ScopedDebugCapture>();
    return Qnil;
}

// ConversionProbe.debug_output: everything kept since capture_debug_output.
VALUE probe_debug_output(VALUE) {
    const std::string text = g_capture ? g_capture->joined() : std::string();
    return rb_utf8_str_new(text.data(), static_cast<long>(text.size()));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init_conversion_probe() {
    VALUE probe = rb_define_module("ConversionProbe");
    rb_define_module_function(probe, "converter_log", RUBY_METHOD_FUNC(probe_converter_log), 1);
    rb_define_module_function(probe, "post_log_to_ruby", RUBY_METHOD_FUNC(probe_post_log_to_ruby), 1);
    rb_define_module_function(probe, "drain", RUBY_METHOD_FUNC(probe_drain), 0);
    rb_define_module_function(probe, "pending", RUBY_METHOD_FUNC(probe_pending), 0);
    rb_define_module_function(probe, "capture_debug_output", RUBY_METHOD_FUNC(probe_capture_debug_output), 0);
    rb_define_module_function(probe, "debug_output", RUBY_METHOD_FUNC(probe_debug_output), 0);
}
