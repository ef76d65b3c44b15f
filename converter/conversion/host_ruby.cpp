#include "converter/conversion/host_ruby.h"

#include "converter/conversion/ruby_call.h"

// Each conversion runs once under protection and hands back a plain Integer or Float,
// which the unprotected side reads without any chance of raising.

VALUE RubyActiveModel() { return CallRuby(RubyConstant(rb_cObject, "Sketchup"), "active_model"); }

int32_t RubyToInt32(VALUE value) {
    return FIX2INT(ProtectedRubyCall([](VALUE x) -> VALUE { return INT2FIX(NUM2INT(x)); }, value));
}

long RubyToLong(VALUE value) {
    return NUM2LONG(ProtectedRubyCall([](VALUE x) -> VALUE { return LONG2NUM(NUM2LONG(x)); }, value));
}

double RubyToDouble(VALUE value) {
    return RFLOAT_VALUE(ProtectedRubyCall([](VALUE x) -> VALUE { return rb_float_new(NUM2DBL(x)); }, value));
}
