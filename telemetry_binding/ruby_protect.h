// The binding's names for the shared Ruby protection helpers.
#pragma once

#include "platform/ruby_protect.h"

namespace fennimet {
using platform::Protect;
using platform::RubyBoundary;
using platform::RubyError;
}  // namespace fennimet
