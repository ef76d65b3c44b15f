#pragma once
// The Ruby calls of a push. Each runs under protection: a Ruby error (from the scripts,
// from a global that cannot be converted, from a frozen Hash) comes back as
// platform::RubyError, so the C++ frames of the walk unwind normally and the push's
// cleanup runs before the error is raised again at the Ruby boundary.
#include <ruby.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace pellicor {

// recv.method(args...).
VALUE Call(VALUE receiver, const char* method, std::initializer_list<VALUE> args = {});
// The value of a global variable such as "$orvexConverter_faceNumber".
VALUE Global(const char* name);
// A constant of Object, such as the host's module "Sketchup" (NameError when absent).
VALUE TopConstant(const char* name);

// hash[key], default values and procs included; hash[key] = value.
VALUE HashGet(VALUE hash, VALUE key);
void HashSet(VALUE hash, VALUE key, VALUE value);

// A value that must be an Integer in 0 to 2**64 - 1: TypeError for anything else (Floats
// included: a fraction must not be cut silently), RangeError outside the range. `what`
// names it in the message.
std::uint64_t ToUnsigned64(VALUE value, const char* what);
// A value that must be a Hash: TypeError naming `what` otherwise.
VALUE RequireHash(VALUE value, const char* what);
// The bytes of a value that must be a String: TypeError otherwise, ArgumentError when it
// holds a zero byte (it names a file).
std::string StringBytes(VALUE value, const char* what);

// A String tagged UTF-8 (allocation only; never raises in practice, but runs protected).
VALUE Utf8String(const std::string& text);

}  // namespace pellicor
