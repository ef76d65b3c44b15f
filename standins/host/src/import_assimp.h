#pragma once
// Models that other tools write (OBJ, glTF/GLB, Collada, 3DS, PLY, STL, IFC), read through
// libassimp and built into a host model.
#include <memory>
#include <string>

#include "orvex_host/model.h"

namespace orvex_host {

// Whether the file's extension names one of the formats ImportModelFile reads.
bool IsImportedFormat(const std::string& path);

// Reads the file into a fresh model, or gives nullptr, one line on the debugger output and
// the same text in `error`.
std::unique_ptr<Model> ImportModelFile(const std::string& path, std::string* error = nullptr);

}  // namespace orvex_host
