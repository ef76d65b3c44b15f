#pragma once
// Where the export methods of MeshConverter hand over to the export pipeline. The
// pipeline fills these in; until then an export reports that it is not available.
#include <string>

#include "converter/services/export_settings.h"
#include "orvex_host/su_api.h"

// Exports the open model `model` with a copy of the settings; true on success.
bool RunOpenModelExport(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model);
// Loads the model file at `path` and exports it; true on success.
bool RunModelFileExport(ExportProgressRecord& progress, const std::string& path, const SuCacheSettings& settings);
