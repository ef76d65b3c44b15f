/*
 * Wraps each interpreter call in Protect, with results that are not a VALUE leaving the lambda
 * through captured locals. A Ruby raise jumps past C++ destructors, so objects that own memory are
 * built outside the lambdas.
 */
#include "entity_processing/ruby_access.h"

#include <ruby/encoding.h>

#include <vector>

#include "platform/ruby_protect.h"

namespace pellicor {

using platform::Protect;

VALUE Call(VALUE receiver, const char* method, std::initializer_list<VALUE> args) {
    const std::vector<VALUE> argv(args);
    return Protect([&] {
        return rb_funcallv(receiver, rb_intern(method), static_cast<int>(argv.size()), argv.data());
    });
}

// A global never assigned reads as nil, which the checking functions below turn into a TypeError.
VALUE Global(const char* name) {
    return Protect([&] { return rb_gv_get(name); });
}

VALUE TopConstant(const char* name) {
    return Protect([&] { return rb_const_get(rb_cObject, rb_intern(name)); });
}

VALUE HashGet(VALUE hash, VALUE key) {
    return Protect([&] { return rb_hash_aref(hash, key); });
}

void HashSet(VALUE hash, VALUE key, VALUE value) {
    Protect([&] { return rb_hash_aset(hash, key, value); });
}

std::uint64_t ToUnsigned64(VALUE value, const char* what) {
    std::uint64_t result = 0;
    Protect([&] {
        if (!RB_INTEGER_TYPE_P(value)) {
            rb_raise(rb_eTypeError, "%s must be an Integer, not %" PRIsVALUE, what, rb_obj_class(value));
        }
        // Needed before NUM2ULL, which accepts negatives: -1 would come back as
        // 18446744073709551615.
        if (RTEST(rb_funcall(value, rb_intern("negative?"), 0))) {
            rb_raise(rb_eRangeError, "%s must not be negative", what);
        }
        if (RTEST(rb_funcall(value, rb_intern(">"), 1, ULL2NUM(UINT64_MAX)))) {
            rb_raise(rb_eRangeError, "%s is too large for 64 bits", what);
        }
        result = NUM2ULL(value);
        return Qnil;
    });
    return result;
}

VALUE RequireHash(VALUE value, const char* what) {
    Protect([&] {
        // Tests the built-in type, so subclasses of Hash pass but an object that merely offers
        // to_hash does not.
        if (!RB_TYPE_P(value, T_HASH)) {
            rb_raise(rb_eTypeError, "%s must be a Hash, not %" PRIsVALUE, what, rb_obj_class(value));
        }
        return Qnil;
    });
    return value;
}

std::string StringBytes(VALUE value, const char* what) {
    const char* bytes = nullptr;
    long size = 0;
    Protect([&] {
        if (!RB_TYPE_P(value, T_STRING)) {
            rb_raise(rb_eTypeError, "%s must be a String, not %" PRIsVALUE, what, rb_obj_class(value));
        }
        VALUE v = value;
        bytes = StringValueCStr(v);  // ArgumentError on a zero byte
        size = RSTRING_LEN(v);
        return Qnil;
    });
    // Copied at once, since bytes points into the Ruby string's own buffer, and outside Protect,
    // so a failed allocation does not throw through the interpreter's frames.
    return std::string(bytes, static_cast<std::size_t>(size));
}

VALUE Utf8String(const std::string& text) {
    return Protect([&] { return rb_utf8_str_new(text.data(), static_cast<long>(text.size())); });
}

}  // namespace pellicor
