#include "bench/services/package_export.h"

#include <exception>

#include "converter/binding/export_seam.h"
#include "converter/conversion/model_queries.h"
#include "orvex_host/testing.h"

namespace benchexport {

bool ExportPackage(orvex_host::Model& model, const std::string& out, int partStrategy, std::string* error) {
    SuCacheSettings settings;
    settings.skip_thumbnail = 1;
    settings.out_file_path = out;
    settings.export_zizodo = true;
    settings.part_strategy = partStrategy;
    const SUModelRef ref{&model};
    orvex_host::SetActiveModel(&model);
    SetCurrentModel(ref);
    bool ok = false;
    try {
        ok = RunOpenModelExport(GetExportProgress(), settings, ref);
        if (!ok) *error = "the export reported failure";
    } catch (const std::exception& e) {
        *error = e.what();
    }
    SetCurrentModel(SUModelRef SU_INVALID);
    orvex_host::SetActiveModel(nullptr);
    return ok;
}

}  // namespace benchexport
