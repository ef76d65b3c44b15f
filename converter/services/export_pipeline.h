#pragma once
// The package export: the one routine behind every export of the converter (the open
// model, a model file, synchronous or in a task of its own). It runs its stages in a fixed
// order, reports them in the process-wide progress record, and either leaves a complete
// package at the settings' output path and returns true, or leaves nothing new there and
// returns false. A side JSON the settings ask for goes with the package: written whole
// before the package is put in place and renamed right after it, so the two are replaced
// together, and a side JSON that cannot be written fails the export with neither replaced.
//
// Whatever way an export ends, it leaves the process as it found it: the work folder is
// removed, the stage text is "", the open model has its active path and selection back,
// the selection scope of the face conversion is reset, and no plug-in session it made is
// alive. That holds for an export asked to stop (converter/mu/export_stop.h) as well: it
// ends at its next boundary as a failed one does. The work folder is marked as this
// process's while the export runs (platform/owned_folder.h), and each export first removes
// the work folders of processes that were killed before they could.
#include <filesystem>
#include <string>

#include "converter/services/export_settings.h"
#include "orvex_host/su_api.h"

// One export at a time: two would share the progress record, the selection scope of the
// face conversion and the host's active path. A claim is held for the whole of an export;
// an export that cannot take it is refused.
class ExportClaim {
public:
    // Empty when another export holds the claim. When the progress stage already reads ""
    // (the holder is finishing), waits up to 100 ms for the holder to let go.
    static ExportClaim TryClaim();
    ExportClaim() = default;
    ExportClaim(ExportClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
    ExportClaim& operator=(ExportClaim&& other) noexcept;
    ExportClaim(const ExportClaim&) = delete;
    ExportClaim& operator=(const ExportClaim&) = delete;
    ~ExportClaim();
    explicit operator bool() const { return held_; }

private:
    static void Release();
    bool held_ = false;
};

// Whether an export holds the claim now.
bool ExportRunning();

// The folder below the system's temporary directory that holds every export's work folder.
std::filesystem::path ExportWorkRoot();

// Exports `model` (the open model, or with `fromFile` a loaded model file) with the
// settings. Takes the claim itself; refused (false, logged) while another export runs.
// Never throws: a failure anywhere is logged and gives false.
bool ExportToPackage(ExportProgressRecord& progress, SuCacheSettings settings, SUModelRef model, bool fromFile);
// The same under a claim the caller took (an asynchronous export takes it on the thread
// that starts it, so that a second start is refused at once).
bool ExportToPackage(const ExportClaim& claim, ExportProgressRecord& progress, SuCacheSettings settings,
                     SUModelRef model, bool fromFile);

// Loads the model file (UTF-8 path) and exports it; false when it cannot be loaded. The
// loaded model is the converter's current model for the export and the previous one is
// current again afterwards. Never throws.
bool LoadModelAndExport(ExportProgressRecord& progress, const std::string& path, const SuCacheSettings& settings);

// Whether the settings' package path can be written as given: no zero byte (the system
// would cut the name there and write another file) and valid UTF-8 (the plug-in library
// takes paths as UTF-16, so a name that does not convert would be written under another
// name). Logs the reason when not. An empty path is left to the export, which reports it.
bool UsableExportTarget(const SuCacheSettings& settings);

// Whether the export's work folder can be named below the temporary directory: the
// folder's paths go to the plug-in library as UTF-16, so a TMPDIR whose bytes are not
// UTF-8 could only be written under another name. Logs the reason when not; never throws.
bool UsableWorkRoot();

// The side JSON beside the package (scene pages, sun, view), when the settings ask for it:
// true when not asked for or written.
bool WriteAdditionalJson(SUModelRef model, const SuCacheSettings& settings);
// The side JSON's path: ".json" in place of a final ".zizodo" (with a name before it),
// else appended.
std::string AdditionalJsonPath(const std::string& outFilePath);
