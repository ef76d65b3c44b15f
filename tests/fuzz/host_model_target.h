#pragma once
// The fuzz target over the host stand-in's model loader (see host_model_target.cpp).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_targets.h"

namespace msfuzz {

void loadHostModel(const std::uint8_t* data, std::size_t size);
std::vector<Input> hostModelSeeds();

}  // namespace msfuzz
