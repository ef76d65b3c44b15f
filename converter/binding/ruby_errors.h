#pragma once
// The Ruby exception for a native exception that reached a wrapped method.
#include <ruby.h>

// A RuntimeError carrying `what` ("Unknown exception" when there is none). Called inside
// the C++ handler; the caller raises it after leaving the handler.
VALUE OrvexNativeErrorToRuby(const char* what);

// The signal exception (SIGTERM, SIGINT...) that a protected call into Ruby caught during
// the method, or nil: the method raises it once its C++ frames are gone.
VALUE OrvexTakeDeferredSignal();
