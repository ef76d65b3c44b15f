// A test-only extension that reads the plug-in library stand-in in-process, so the Ruby
// suites can see that an export leaves no session open and broke none of the library's
// call contracts, and that arms the host stand-in's injected signals.
#include <ruby.h>

#include <string>

#include "orvex_host/testing.h"
#include "orvex_plugin/testing.h"

namespace {

VALUE probe_live_sessions(VALUE) { return ULONG2NUM(orvex_plugin::LiveSessionCount()); }

VALUE probe_violations(VALUE) {
    VALUE out = rb_ary_new();
    for (const auto& v : orvex_plugin::Violations()) {
        const std::string text = std::string(orvex_plugin::ViolationKindName(v.kind)) + " in " + v.function + ": " + v.detail;
        rb_ary_push(out, rb_utf8_str_new(text.data(), static_cast<long>(text.size())));
    }
    return out;
}

// The next call of the host's model-list function `function` sends the signal numbered
// `signal` to this process, from inside the caller's native work.
VALUE probe_signal_at(VALUE, VALUE function, VALUE signal) {
    orvex_host::InjectSignal(StringValueCStr(function), NUM2INT(signal));
    return Qnil;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init_export_probe(void) {
    VALUE m = rb_define_module("ExportProbe");
    rb_define_module_function(m, "live_sessions", RUBY_METHOD_FUNC(probe_live_sessions), 0);
    rb_define_module_function(m, "violations", RUBY_METHOD_FUNC(probe_violations), 0);
    rb_define_module_function(m, "signal_at", RUBY_METHOD_FUNC(probe_signal_at), 2);
}
