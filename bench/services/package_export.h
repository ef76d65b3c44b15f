#pragma once
// One package export of a model in memory, as the benchmark programs run it: as the export
// of a loaded model file, without thumbnail.
#include <string>

#include "orvex_host/model.h"

namespace benchexport {

// True when the package was written to `out`; otherwise false and the reason in `error`.
bool ExportPackage(orvex_host::Model& model, const std::string& out, int partStrategy, std::string* error);

}  // namespace benchexport
