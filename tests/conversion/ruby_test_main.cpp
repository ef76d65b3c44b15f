#include "tests/conversion/ruby_test_env.h"

#include <cstdio>

namespace ruby_test {
namespace {

// Runs inside rb_protect because both calls can raise: StringValueCStr does so for code with a NUL
// byte in it.
VALUE EvalString(VALUE code) {
    return rb_eval_string(StringValueCStr(code));
}

// Runs code under rb_protect; on a Ruby error, gives its description in *error.
VALUE ProtectedEval(const std::string& code, std::string* error) {
    int state = 0;
    VALUE source = rb_str_new(code.data(), static_cast<long>(code.size()));
    VALUE result = rb_protect(&EvalString, source, &state);
    if (state == 0) return result;
    VALUE exception = rb_errinfo();
    rb_set_errinfo(Qnil);
    // Asking for the message runs Ruby code that can itself raise, so it needs its own rb_protect.
    VALUE text = rb_protect(
        [](VALUE e) -> VALUE {
            return rb_sprintf("%" PRIsVALUE ": %" PRIsVALUE, rb_class_name(rb_obj_class(e)),
                              rb_funcall(e, rb_intern("message"), 0));
        },
        exception, &state);
    if (state != 0) {
        rb_set_errinfo(Qnil);
        *error = "Ruby error (no message)";
    } else {
        *error = std::string(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    }
    return Qnil;
}

}  // namespace

VALUE Eval(const std::string& code) {
    std::string error;
    VALUE result = ProtectedEval(code, &error);
    if (!error.empty()) ADD_FAILURE() << "Ruby error from `" << code << "`: " << error;
    return result;
}

std::string ErrorOf(const std::string& code) {
    std::string error;
    ProtectedEval(code, &error);
    return error;
}

std::string Inspect(VALUE value) {
    // The global keeps the value reachable for the garbage collector and names it for the
    // evaluated code; nil afterwards releases it.
    rb_gv_set("$ruby_test_value", value);
    VALUE text = Eval("$ruby_test_value.inspect");
    rb_gv_set("$ruby_test_value", Qnil);
    return RB_TYPE_P(text, T_STRING) ? std::string(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text))) : "";
}

std::vector<std::string> ScriptLog() {
    std::vector<std::string> lines;
    VALUE list = Eval("OrvexScripts.log_lines");
    // A failed Eval gives nil, which has no array length to read.
    if (!RB_TYPE_P(list, T_ARRAY)) return lines;
    for (long i = 0; i < RARRAY_LEN(list); ++i) {
        VALUE line = rb_ary_entry(list, i);
        lines.emplace_back(RSTRING_PTR(line), static_cast<size_t>(RSTRING_LEN(line)));
    }
    return lines;
}

void RubyTest::SetUp() {
    Eval("OrvexScripts.reset!");
}

}  // namespace ruby_test

// The interpreter does not free all of its heap at exit; in the AddressSanitizer build
// those blocks are its business, not leaks of the code under test.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libruby\n";
}

int main(int argc, char** argv) {
    // Must come before ruby_init and in main's own frame: the collector scans the stack from here
    // for live values.
    RUBY_INIT_STACK;
    ruby_init();
    ruby_init_loadpath();
    ruby_script("ruby_gtest");
    std::string error;
    ruby_test::ProtectedEval(
        "$LOAD_PATH.unshift('" ORVEX_RUBY_EXT_DIR "', '" ORVEX_SCRIPTS_DIR "')\n"
        "require 'sketchup'\n"
        "require 'orvex_scripts'\n",
        &error);
    if (!error.empty()) {
        std::fprintf(stderr, "could not load the host's Ruby API and the scripts stand-in: %s\n", error.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    ruby_cleanup(0);
    return result;
}
