#pragma once
// Decodes image files in tests, as a reader of them would: PNG, JPEG and TIFF through the
// system's decoders, BMP and TGA (32-bit, uncompressed) by their headers. The result is
// RGBA, top row first; nothing when the file is not a complete image of its format.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hosttest {

struct DecodedImage {
    std::string format;  // "png", "jpeg", "tiff", "bmp", "tga"
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

std::optional<DecodedImage> DecodeImage(const std::string& path);

}  // namespace hosttest
