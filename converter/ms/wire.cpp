/*
 * Throws the two wire-format refusals: runtime_error for malformed input, length_error for
 * oversized containers.
 */
#include "converter/ms/wire.h"

namespace ms {

void ThrowMalformedInput() { throw std::runtime_error(kMalformedInputText); }

void ThrowTooLargeForWire() { throw std::length_error(kTooLargeText); }

}  // namespace ms
