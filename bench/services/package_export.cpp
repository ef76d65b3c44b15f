#include "bench/services/package_export.h"

#include "converter/conversion/model_queries.h"
#include "converter/services/export_pipeline.h"

namespace benchexport {

bool ExportPackage(orvex_host::Model& model, const std::string& out, int partStrategy, std::string* error) {
    SuCacheSettings settings;
    settings.skip_thumbnail = 1;
    settings.out_file_path = out;
    settings.export_zizodo = true;
    settings.part_strategy = partStrategy;
    // Run as the export of a loaded model file runs: no host main thread here to ask for a
    // thumbnail, the active path or the selection.
    const bool ok = ExportToPackage(GetExportProgress(), settings, SUModelRef{&model}, true);
    if (!ok) *error = "the export failed (see the converter's log)";
    return ok;
}

}  // namespace benchexport
