// A test-only extension that reads the plug-in library stand-in in-process, so the Ruby
// suites can see that an export leaves no session open and broke none of the library's
// call contracts.
#include <ruby.h>

#include <string>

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

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init_export_probe(void) {
    VALUE m = rb_define_module("ExportProbe");
    rb_define_module_function(m, "live_sessions", RUBY_METHOD_FUNC(probe_live_sessions), 0);
    rb_define_module_function(m, "violations", RUBY_METHOD_FUNC(probe_violations), 0);
}
