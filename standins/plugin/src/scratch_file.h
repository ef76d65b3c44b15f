#pragma once
#include <filesystem>

namespace orvex_plugin::detail {

// A nameless file in `folder` where the system allows it; otherwise named and unlinked at
// once, so the file never outlives the process however it ends. -1 when none can be made.
int OpenScratchFile(const std::filesystem::path& folder);

}  // namespace orvex_plugin::detail
