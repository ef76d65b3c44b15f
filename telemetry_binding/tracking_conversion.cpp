#include "telemetry_binding/tracking_conversion.h"

#include <ruby/version.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include "telemetry_binding/ruby_protect.h"

namespace fennimet {
namespace {

// The low 32 bits, as the library's int (a modular conversion since C++20).
int Low32(long value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

// The library keeps texts as C strings, so a Ruby String counts up to its first NUL. The
// search stops at the String's length instead of trusting a terminator after its bytes,
// which the C API does not promise.
std::string TextUpToNul(const char* bytes, long length) {
  const auto size = static_cast<std::size_t>(length);
  const void* nul = std::memchr(bytes, '\0', size);
  return std::string(bytes, nul ? static_cast<const char*>(nul) - bytes : size);
}

// A double beyond the range of float has no defined conversion in C++; give it the value
// round-to-nearest narrowing gives in hardware: the largest float up to half a unit in the
// last place beyond it, infinity from there on.
float NarrowToFloat(double value) {
  if (!std::isfinite(value) || std::fabs(value) <= FLT_MAX) return static_cast<float>(value);
  const double to_infinity = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  const float magnitude = std::fabs(value) < to_infinity ? FLT_MAX : HUGE_VALF;
  return std::signbit(value) ? -magnitude : magnitude;
}

struct HashConversion {
  DataTrackingProperties properties;
  std::exception_ptr error;
};

enum class ValueKind { kText, kInt, kFloat, kBool };

// Called by rb_hash_foreach for each pair, in the Hash's order. The only call here that
// can raise is the Integer conversion, and it runs before this frame creates anything
// with a destructor; C++ exceptions stay inside this frame and end the iteration.
int AddTrackingProperty(VALUE key, VALUE value, VALUE arg) {
  auto* conversion = reinterpret_cast<HashConversion*>(arg);
  if (!RB_TYPE_P(key, T_STRING)) return ST_STOP;

  ValueKind kind;
  const char* text = "";
  long text_length = 0;
  long integer = 0;
  double real = 0.0;
  bool flag = false;
  if (NIL_P(value)) {
    kind = ValueKind::kText;
  } else if (value == Qtrue || value == Qfalse) {
    kind = ValueKind::kBool;
    flag = value == Qtrue;
  } else if (RB_FLOAT_TYPE_P(value)) {
    kind = ValueKind::kFloat;
    real = RFLOAT_VALUE(value);
  } else if (RB_INTEGER_TYPE_P(value)) {
    kind = ValueKind::kInt;
    integer = NUM2LONG(value);  // RangeError beyond a long
  } else if (RB_TYPE_P(value, T_STRING)) {
    kind = ValueKind::kText;
    text = RSTRING_PTR(value);
    text_length = RSTRING_LEN(value);
  } else {
    return ST_CONTINUE;  // no alternative for this kind: leave the pair out
  }

  try {
    std::string name = TextUpToNul(RSTRING_PTR(key), RSTRING_LEN(key));
    if (conversion->properties.contains(name)) return ST_CONTINUE;  // the first value stays
    DataTrackingPropertyValue converted;
    switch (kind) {
      case ValueKind::kText: converted = TextUpToNul(text, text_length); break;
      case ValueKind::kInt: converted = Low32(integer); break;
      case ValueKind::kFloat: converted = NarrowToFloat(real); break;
      case ValueKind::kBool: converted = flag; break;
    }
    conversion->properties.emplace(std::move(name), std::move(converted));
  } catch (...) {
    conversion->error = std::current_exception();
    return ST_STOP;
  }
  return ST_CONTINUE;
}

}  // namespace

int ToTrackingId(VALUE id) {
  if (RB_FIXNUM_P(id)) return Low32(FIX2LONG(id));
  long value = 0;
  Protect([&] {
    value = rb_num2long(id);
    return Qnil;
  });
  return Low32(value);
}

std::string ToTrackingText(VALUE text) {
  VALUE string = Protect([text] {
    VALUE converted = text;
    StringValueCStr(converted);
    return converted;
  });
  std::string result(RSTRING_PTR(string), static_cast<std::size_t>(RSTRING_LEN(string)));
  RB_GC_GUARD(string);
  return result;
}

DataTrackingProperties ToTrackingProperties(VALUE properties) {
  if (!RB_TYPE_P(properties, T_HASH)) return {};
  HashConversion conversion;
  Protect([&] {
#if RUBY_API_VERSION_CODE < 20700
    // Before 2.7 the C++ declaration takes an untyped callback.
    rb_hash_foreach(properties, reinterpret_cast<int (*)(ANYARGS)>(AddTrackingProperty),
                    reinterpret_cast<VALUE>(&conversion));
#else
    rb_hash_foreach(properties, AddTrackingProperty, reinterpret_cast<VALUE>(&conversion));
#endif
    return Qnil;
  });
  if (conversion.error) std::rethrow_exception(conversion.error);
  return std::move(conversion.properties);
}

}  // namespace fennimet
