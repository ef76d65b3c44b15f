/*
 * Builds Ruby exception objects and type-error text and leaves raising them to the caller. The
 * container mapping falls back on the plain RuntimeError builder, while the formatter keeps its
 * latest text in one global shared between calls.
 */
#include "converter/binding/ruby_errors.h"

#include <new>
#include <stdexcept>

namespace {

VALUE Inspect(VALUE input) { return rb_inspect(input); }

// The last text given out, kept from the collector until the next one replaces it.
VALUE g_type_error_text = Qnil;

}  // namespace

VALUE OrvexNativeErrorToRuby(const char* what) {
    return rb_exc_new_cstr(rb_eRuntimeError, what && *what ? what : "Unknown exception");
}

VALUE OrvexContainerErrorToRuby() {
    try {
        // Rethrows the exception in flight to sort it by type; the specific handlers must precede
        // std::exception, which would otherwise catch them.
        throw;
    } catch (const std::bad_alloc&) {
        return rb_exc_new_cstr(rb_eNoMemError, "failed to allocate memory");
    } catch (const std::length_error& e) {
        return rb_exc_new_cstr(rb_eRangeError, e.what());
    } catch (const std::out_of_range& e) {
        return rb_exc_new_cstr(rb_eIndexError, e.what());
    } catch (const std::invalid_argument& e) {
        return rb_exc_new_cstr(rb_eArgError, e.what());
    } catch (const std::exception& e) {
        return OrvexNativeErrorToRuby(e.what());
    } catch (...) {
        return OrvexNativeErrorToRuby(nullptr);
    }
}

const char* OrvexFormatTypeError(const char* msg, const char* type, const char* name, int argn, VALUE input) {
    int state = 0;
    VALUE shown = rb_protect(&Inspect, input, &state);
    if (state != 0) {
        const VALUE error = rb_errinfo();
        // The first two tests keep the class check away from values that are not ordinary objects,
        // such as a throw's internal data.
        if (SPECIAL_CONST_P(error) || BUILTIN_TYPE(error) != T_OBJECT || !RTEST(rb_obj_is_kind_of(error, rb_eStandardError)))
            rb_jump_tag(state);
        rb_set_errinfo(Qnil);
        shown = rb_any_to_s(input);
    }
    VALUE text = rb_str_new_cstr(msg ? msg : "");
    // The count drops the receiver: argn 2 is reported as argument 1.
    rb_str_catf(text, "Expected argument %d of type %s, but got %s ", argn - 1, type, rb_obj_classname(input));
    // Counted in bytes: 30 are shown whole, 31 are cut to 30 plus "...".
    if (RSTRING_LEN(shown) > 30) {
        rb_str_cat(text, RSTRING_PTR(shown), 30);
        rb_str_cat_cstr(text, "...");
    } else {
        rb_str_append(text, shown);
    }
    if (name) rb_str_catf(text, "\n\tin SWIG method '%s'", name);
    // Registers the variable's address once; later texts only replace its value.
    if (NIL_P(g_type_error_text)) rb_gc_register_address(&g_type_error_text);
    g_type_error_text = text;
    RB_GC_GUARD(shown);
    return RSTRING_PTR(g_type_error_text);
}
