#pragma once
// Where the export methods of MeshConverter hand over to the export pipeline
// (converter/services/export_pipeline.h). None of these throws: a failed or refused
// export is logged and gives false.
#include <string>

#include "converter/services/export_settings.h"
#include "orvex_host/su_api.h"

// Exports the open model `model` with a copy of the settings; true on success.
bool RunOpenModelExport(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model);
// Loads the model file at `path` and exports it; true on success.
bool RunModelFileExport(ExportProgressRecord& progress, const std::string& path, const SuCacheSettings& settings);
// Main thread: starts the export of the open model in a task of its own and keeps its
// future in the progress record. False, logged, and the running export left alone when an
// export is running (the stored future is then not replaced, which would wait for it).
bool StartOpenModelExport(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model);
