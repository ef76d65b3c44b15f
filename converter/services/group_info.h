#pragma once
// "groupinfo.json" of a multi-part package: which parts are models, how they group along
// the instance hierarchy and where each model is placed. Assembled by concatenation,
// since its exact characters, whitespace and number format are what the renderer reads.
#include <memory>
#include <string>

#include "converter/ms/scene.h"

class PartManager;

// The document, UTF-8. Models and groups are written in file-name order, so the same
// parts give the same bytes however they were made.
std::string writeGroupInfoJson(const PartManager& manager);
// Whether the scene holds a mesh with points, directly or through a transform's reference.
bool SceneHasGeometry(const ms::Scene& scene);
// The text as a JSON string's contents: quotes, backslashes and control characters
// escaped, every other byte as it is.
std::string EscapeJsonText(const std::string& text);
