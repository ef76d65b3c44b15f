// Pellicor: the Ruby module through which the extension's scripts push the open model
// straight into the renderer's plug-in library, and open the UDP test port that drives
// automated timing tests.

#include <ruby.h>

#include "converter/mu/parallel_workers.h"
#include "entity_processing/model_push.h"
#include "entity_processing/test_runner.h"
#include "platform/process_marker.h"
#include "platform/ruby_protect.h"

#include <chrono>

namespace pellicor {
namespace {

VALUE g_module = Qnil;

// No thread started here may outlive the interpreter, so an end proc stops them: the test
// port's server thread and drain task, and the helper threads of the parallel loops, which
// the renderer's plug-in library starts during a push. The end proc is
// registered at load and again by the methods that start threads once it has run, for a
// script that calls in from an end proc of its own (a test runner runs its tests in one).
bool g_exit_stop_armed = false;

void AtInterpreterExit(VALUE) {
    g_exit_stop_armed = false;
    try {
        StopTestPort();
        // They end once their task does; nothing of ours gives them one now.
        mu::StopParallelWorkers(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    } catch (...) {
        // Nothing may cross into the interpreter; the process is ending anyway.
    }
}

void ArmExitStop() {
    if (g_exit_stop_armed) return;
    rb_set_end_proc(&AtInterpreterExit, Qnil);
    g_exit_stop_armed = true;
}

VALUE VersionMethod(VALUE) { return rb_ivar_get(g_module, rb_intern("@version")); }

VALUE ProcessEntitiesMethod(VALUE) {
    ArmExitStop();
    return platform::RubyBoundary([] { return ProcessEntities(); });
}

VALUE EnableTestPortMethod(int argc, VALUE* argv, VALUE) {
    ArmExitStop();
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
    ArmExitStop();
}
