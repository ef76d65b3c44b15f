#pragma once
#include <cstddef>

// Bounds the model loader and the importer of other tools' files both keep, on what a file
// of a few bytes could otherwise make them build (see examples/models/README.md).
namespace orvex_host::load_limits {

// Deeper nesting than this is refused rather than walked recursively to a stack overflow.
inline constexpr int kMaxNesting = 256;
// Coordinates and transform numbers beyond this are refused: products of a few of them
// (normals, areas, world transforms) must stay finite.
inline constexpr double kMaxCoordinate = 1e12;
// Texture images: the side of one, and the pixels of all images of a file.
inline constexpr int kMaxImageSide = 16384;
inline constexpr std::size_t kMaxTotalImagePixels = std::size_t(4096) * 4096;

}  // namespace orvex_host::load_limits
