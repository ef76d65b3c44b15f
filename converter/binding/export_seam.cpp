#include "converter/binding/export_seam.h"

#include <system_error>

#include "converter/conversion/converter_log.h"
#include "converter/services/export_pipeline.h"

bool RunOpenModelExport(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model) {
    return ExportToPackage(progress, settings, model, false);
}

bool RunModelFileExport(ExportProgressRecord& progress, const std::string& path, const SuCacheSettings& settings) {
    return LoadModelAndExport(progress, path, settings);
}

bool StartOpenModelExport(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model) {
    // Claimed here, on the caller's thread, so that a second start is refused at once
    // rather than when its task gets to run.
    ExportClaim claim = ExportClaim::TryClaim();
    if (!claim) {
        ConverterLog("Export: refused, another export is running.");
        return false;
    }
    // A path that cannot be written is refused at once too, not by a task whose start
    // already read as success.
    if (!UsableExportTarget(settings) || !UsableWorkRoot()) return false;
    try {
        // The previous export has ended (it held the claim until then), so releasing its
        // future does not wait.
        progress.lastAsyncExport =
            platform::StartTask([&progress, copy = settings, model, claim = std::move(claim)]() mutable {
                // The future keeps this task until the next export replaces it: the claim
                // must end with the export, not with the task, or every later export is
                // refused.
                const ExportClaim held = std::move(claim);
                return ExportToPackage(held, progress, std::move(copy), model, false);
            });
    } catch (const std::system_error& e) {
        ConverterLog(std::string("Export: the export task could not be started: ") + e.what());
        return false;
    }
    return true;
}
