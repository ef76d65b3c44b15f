#include "converter/conversion/ruby_call.h"

#include <ruby/encoding.h>

#include <string>

namespace {

void RequireCallableRuby() {
    if (!RubyIsCallable()) {
        throw std::logic_error("Ruby called on a thread the interpreter does not know");
    }
}

struct FuncallArgs {
    VALUE receiver;
    const char* method;
    int argc;
    const VALUE* argv;
};

VALUE Funcall(VALUE data) {
    auto* call = reinterpret_cast<const FuncallArgs*>(data);
    return rb_funcallv(call->receiver, rb_intern(call->method), call->argc, call->argv);
}

VALUE DefineModule(VALUE name) {
    return rb_define_module(reinterpret_cast<const char*>(name));
}

struct ConstantArgs {
    VALUE scope;
    const char* name;
};

VALUE GetConstant(VALUE data) {
    auto* args = reinterpret_cast<const ConstantArgs*>(data);
    return rb_const_get(args->scope, rb_intern(args->name));
}

VALUE GetGlobal(VALUE name) {
    return rb_gv_get(reinterpret_cast<const char*>(name));
}

struct Bytes {
    const char* data;
    long size;
};

VALUE NewUtf8String(VALUE data) {
    auto* bytes = reinterpret_cast<const Bytes*>(data);
    return rb_utf8_str_new(bytes->data, bytes->size);
}

// The fiber-local variable (Thread#[]) that holds the exception kept for the wrapped method
// running on that thread: the thread it was raised into is the one to raise it again, and
// it is marked and freed with that thread.
ID KeptInterruptionKey() {
    static const ID key = rb_intern("__kestrune_kept_interruption");
    return key;
}

VALUE StoreKept(VALUE error) {
    const VALUE thread = rb_thread_current();
    if (NIL_P(rb_thread_local_aref(thread, KeptInterruptionKey())))
        rb_thread_local_aset(thread, KeptInterruptionKey(), error);
    return Qnil;
}

// The first one is kept: it is what the process was told first.
void KeepInterruption(VALUE error) {
    int state = 0;
    rb_protect(&StoreKept, error, &state);
    if (state != 0) rb_set_errinfo(Qnil);
}

bool IsInterruption(VALUE error) { return !RTEST(rb_obj_is_kind_of(error, rb_eStandardError)); }

bool IsException(VALUE error) {
    return !SPECIAL_CONST_P(error) && BUILTIN_TYPE(error) == T_OBJECT && RTEST(rb_obj_is_kind_of(error, rb_eException));
}

VALUE RunPendingInterrupts(VALUE) {
    rb_thread_check_ints();
    return Qnil;
}

// Runs the interrupts already waiting for this thread, keeping whatever they raise.
void RunPendingInterruptsFirst() {
    if (!rb_thread_interrupted(rb_thread_current())) return;
    int state = 0;
    rb_protect(&RunPendingInterrupts, Qnil, &state);
    if (state == 0) return;
    VALUE error = rb_errinfo();
    rb_set_errinfo(Qnil);
    // A thread being killed leaves no exception to raise again; the kill is lost here as
    // it would be in the call itself.
    if (IsException(error)) KeepInterruption(error);
    RB_GC_GUARD(error);
}

VALUE ToStringValue(VALUE value) {
    VALUE string = value;
    StringValue(string);
    return string;
}

VALUE DescribeError(VALUE error) {
    VALUE message = rb_obj_as_string(rb_funcallv(error, rb_intern("message"), 0, nullptr));
    return rb_sprintf("%" PRIsVALUE ": %" PRIsVALUE, rb_class_name(rb_obj_class(error)), message);
}

}  // namespace

bool RubyIsCallable() {
    return ruby_native_thread_p() != 0;
}

VALUE ProtectedRubyCall(VALUE (*fn)(VALUE), VALUE arg) {
    RequireCallableRuby();
    RunPendingInterruptsFirst();
    int state = 0;
    VALUE result = rb_protect(fn, arg, &state);
    if (state != 0) throw RubyError(TakeRubyErrorText());
    return result;
}

VALUE CallRuby(VALUE receiver, const char* method, std::initializer_list<VALUE> args) {
    const FuncallArgs call{receiver, method, static_cast<int>(args.size()), args.begin()};
    return ProtectedRubyCall(&Funcall, reinterpret_cast<VALUE>(&call));
}

VALUE RubyModule(const char* name) {
    return ProtectedRubyCall(&DefineModule, reinterpret_cast<VALUE>(name));
}

VALUE RubyConstant(VALUE scope, const char* name) {
    const ConstantArgs args{scope, name};
    return ProtectedRubyCall(&GetConstant, reinterpret_cast<VALUE>(&args));
}

VALUE RubyGlobal(const char* name) {
    return ProtectedRubyCall(&GetGlobal, reinterpret_cast<VALUE>(name));
}

VALUE RubyUtf8String(std::string_view text) {
    const Bytes bytes{text.data(), static_cast<long>(text.size())};
    return ProtectedRubyCall(&NewUtf8String, reinterpret_cast<VALUE>(&bytes));
}

std::string StringFromRuby(VALUE value) {
    VALUE string = ProtectedRubyCall(&ToStringValue, value);
    std::string bytes(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
    RB_GC_GUARD(string);
    return bytes;
}

std::string TakeRubyErrorText() {
    VALUE error = rb_errinfo();
    rb_set_errinfo(Qnil);
    // Only a real exception object can describe itself; a non-local exit (break, throw
    // to a tag) leaves an internal record there instead.
    if (!IsException(error)) return "Ruby non-local exit";
    if (IsInterruption(error)) KeepInterruption(error);
    int state = 0;
    VALUE text = rb_protect(&DescribeError, error, &state);
    if (state != 0 || !RB_TYPE_P(text, T_STRING)) {
        rb_set_errinfo(Qnil);
        return "Ruby error (its message could not be read)";
    }
    std::string described(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    RB_GC_GUARD(text);
    RB_GC_GUARD(error);
    return described;
}

VALUE TakeKeptRubyInterruption() {
    if (!RubyIsCallable()) return Qnil;
    const VALUE thread = rb_thread_current();
    const VALUE kept = rb_thread_local_aref(thread, KeptInterruptionKey());
    if (!NIL_P(kept)) rb_thread_local_aset(thread, KeptInterruptionKey(), Qnil);
    return kept;
}

bool RubySignalPending() {
    if (!RubyIsCallable()) return false;
    const VALUE thread = rb_thread_current();
    return !NIL_P(rb_thread_local_aref(thread, KeptInterruptionKey())) || rb_thread_interrupted(thread) != 0;
}
