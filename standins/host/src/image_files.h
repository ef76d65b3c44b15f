#pragma once
// Image writers of the stand-in's own, beside the host's in orvex_host/testing.h.
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_host {

// Writes RGBA pixels as a PNG file made for speed rather than size (rows unfiltered, the
// quickest compression), for the thumbnail, which an export of the open model waits for.
// False (and no file) when it cannot be written.
bool WritePngQuickly(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace orvex_host
