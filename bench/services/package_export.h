#pragma once
// One package export of an open model, as the benchmark programs run it: the model becomes
// the host's open one for the export's length, the package is written without thumbnail.
#include <string>

#include "orvex_host/model.h"

namespace benchexport {

// True when the package was written to `out`; otherwise false and the reason in `error`.
bool ExportPackage(orvex_host::Model& model, const std::string& out, int partStrategy, std::string* error);

}  // namespace benchexport
