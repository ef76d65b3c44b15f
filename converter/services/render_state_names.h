#pragma once
// Process-wide copies of the renderer's render-state answers, made at load so that the
// Ruby constants and the live threads compare against one set of texts.
#include <string>

namespace RenderStateNames {
extern const std::string Ok;
extern const std::string Cancel;
extern const std::string Rendering;
extern const std::string NotOpen;
extern const std::string Wait;
extern const std::string ModelInvalid;
}  // namespace RenderStateNames
