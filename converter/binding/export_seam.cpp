#include "converter/binding/export_seam.h"

#include <stdexcept>

// The export pipeline is not part of this build yet: say so instead of pretending that a
// package was written.
bool RunOpenModelExport(ExportProgressRecord&, const SuCacheSettings&, SUModelRef) {
    throw std::runtime_error("package export is not available in this build");
}

bool RunModelFileExport(ExportProgressRecord&, const std::string&, const SuCacheSettings&) {
    throw std::runtime_error("package export is not available in this build");
}
