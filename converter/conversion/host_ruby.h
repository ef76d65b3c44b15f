#pragma once
// The pieces of the host's Ruby API the converter reads, each call protected: a Ruby error
// comes out as a RubyError exception (ruby_call.h). Main thread only.
#include <ruby.h>

#include <cstdint>

// Sketchup.active_model
VALUE RubyActiveModel();
// Number conversions as Ruby does them (to_int, to_f), range-checked: a value that does
// not convert raises Ruby's TypeError or RangeError.
int32_t RubyToInt32(VALUE value);
long RubyToLong(VALUE value);
double RubyToDouble(VALUE value);
