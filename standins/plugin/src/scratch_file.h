#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvex_plugin::detail {

// A nameless file in `folder` where the system allows it; otherwise named and unlinked at
// once, so the file never outlives the process however it ends. -1 when none can be made.
int OpenScratchFile(const std::filesystem::path& folder);

// Reads all `n` bytes at `offset` of `fd`, through short reads and interruptions; false when
// the file ends first or a read fails.
bool ReadFully(int fd, void* out, size_t n, uint64_t offset);

}  // namespace orvex_plugin::detail
