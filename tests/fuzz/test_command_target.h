#pragma once
// Fuzz target of Pellicor's test-port command parser: any received text either queues
// exactly the command it names, or nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace msfuzz {

void runTestCommand(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> testCommandSeeds();

}  // namespace msfuzz
