#pragma once
// The Ruby exception for a native exception that reached a wrapped method.
#include <ruby.h>

// A RuntimeError carrying `what` ("Unknown exception" when there is none). Called inside
// the C++ handler; the caller raises it after leaving the handler.
VALUE OrvexNativeErrorToRuby(const char* what);

// The Ruby exception for the native exception being handled, as a Ruby array method would
// raise it: NoMemoryError for an allocation that failed, RangeError for a length beyond
// the container's limit, IndexError for a position outside it, ArgumentError for an
// invalid argument, else as OrvexNativeErrorToRuby. Called inside a catch handler only;
// the caller raises it after leaving the handler.
VALUE OrvexContainerErrorToRuby();

// The text of SWIG's TypeError for an argument of the wrong type, as SWIG words it, with
// the argument's inspect run under rb_protect. An argument whose inspect raises (a
// BasicObject has none) is shown as Kernel#to_s shows any object, so that the TypeError
// is what the caller gets, and no raise from deep inside the interpreter jumps over the
// wrapper's frames, whose stack the address sanitizer would still take for poisoned.
// A signal, exit or throw from that inspect goes on. The text lives until the next call.
const char* OrvexFormatTypeError(const char* msg, const char* type, const char* name, int argn, VALUE input);
