// Conversion of the Ruby arguments of OrvexCommonUtils into the values the telemetry
// library takes. Every function here may raise a Ruby error, reported as
// fennimet::RubyError once the Ruby side has unwound (see ruby_protect.h).
#pragma once

#include <ruby.h>

#include <string>

#include "standins/telemetry/hallbeck.h"

namespace fennimet {

// Ruby's conversion to a C long (a Float truncated, another kind a TypeError, an
// Integer beyond a long a RangeError), keeping the low 32 bits.
int ToTrackingId(VALUE id);

// Ruby's conversion to a C string: a non-String raises TypeError, a String holding a NUL
// raises ArgumentError.
std::string ToTrackingText(VALUE text);

// A Hash becomes the property map; any other value gives an empty map. Iteration stops at
// the first key that is not a String; values of kinds the library has no room for are
// left out; a key seen twice keeps its first value.
DataTrackingProperties ToTrackingProperties(VALUE properties);

}  // namespace fennimet
