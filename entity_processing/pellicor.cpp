// Pellicor: the Ruby module through which the extension's scripts push the open model
// straight into the renderer's plug-in library, and open the UDP test port that drives
// automated timing tests.
#include <ruby.h>

#include "entity_processing/model_push.h"
#include "entity_processing/test_runner.h"
#include "platform/process_marker.h"
#include "platform/ruby_protect.h"

namespace pellicor {
namespace {

VALUE g_module = Qnil;

VALUE VersionMethod(VALUE) { return rb_ivar_get(g_module, rb_intern("@version")); }

VALUE ProcessEntitiesMethod(VALUE) {
    return platform::RubyBoundary([] { return ProcessEntities(); });
}

VALUE EnableTestPortMethod(int argc, VALUE* argv, VALUE) {
    return platform::RubyBoundary([&] { return EnableTestPort(argc, argv); });
}

VALUE RunTestMethod(VALUE) {
    return platform::RubyBoundary([] { return RunTest(); });
}

}  // namespace
}  // namespace pellicor

extern "C" __attribute__((visibility("default"))) void Init_Pellicor(void) {
    using namespace pellicor;
    // Tells other processes that this one has loaded the extension; held until it ends.
    platform::CreateProcessMarker("Orvex Converter for SketchUp");

    g_module = rb_define_module("Pellicor");
    rb_gc_register_address(&g_module);
    rb_ivar_set(g_module, rb_intern("@version"), rb_utf8_str_new_cstr("1.7.0.0001"));
    rb_define_module_function(g_module, "version", RUBY_METHOD_FUNC(VersionMethod), 0);
    rb_define_module_function(g_module, "processEntitiesC", RUBY_METHOD_FUNC(ProcessEntitiesMethod), 0);
    rb_define_module_function(g_module, "enable_test_port", RUBY_METHOD_FUNC(EnableTestPortMethod), -1);
    rb_define_module_function(g_module, "run_test", RUBY_METHOD_FUNC(RunTestMethod), 0);

    ScriptModules& modules = Modules();
    modules.cHelper = rb_define_module("CHelper");
    rb_gc_register_address(&modules.cHelper);
    modules.infoTrans = rb_define_module("OrvexInfoTrans");
    rb_gc_register_address(&modules.infoTrans);

    BindProgressLibrary();
}
