#pragma once
// The Ruby exception for a native exception that reached a wrapped method.
#include <ruby.h>

// A RuntimeError carrying `what` ("Unknown exception" when there is none). Called inside
// the C++ handler; the caller raises it after leaving the handler.
VALUE OrvexNativeErrorToRuby(const char* what);
