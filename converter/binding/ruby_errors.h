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
