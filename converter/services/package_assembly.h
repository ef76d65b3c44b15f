#pragma once
// Turns the parts of an export into the file the user asked for: with part strategy 0 the
// single part saved by the plug-in library as the package itself; with strategies 1 and 2
// every part saved and unpacked into a folder of its own beside the group index and the
// thumbnail, and the whole package folder zipped.
//
// The file at the output path is written beside it under a temporary name and renamed
// once complete: the path holds the whole package or nothing new.
#include <filesystem>
#include <functional>
#include <string>

#include "converter/services/export_settings.h"

class PartManager;
class PartContext;

// `packageFolder` is the empty "zizodo" folder of the export's work folder. False when a
// part could not be saved, the package could not be written, or the package could not be
// put at the output path; nothing new is at the output path then. Throws only what the
// part folders' file-system work throws; every plug-in session it made is destroyed
// however it ends.
//
//
// With strategies 1 and 2 the parts are taken a few at a time: each is saved and then let
// go of (its scene and mesh cache) before the next ones are taken. With `makeScene`, each
// part is filled and its scene built only in its turn; otherwise the parts come with their
// scenes built.
using PartSceneMaker = std::function<void(PartContext&)>;
bool BuildPackageFile(PartManager& manager, bool fromFile, const std::filesystem::path& packageFolder,
                      const SuCacheSettings& settings, ExportProgressRecord& progress,
                      const PartSceneMaker& makeScene = {});

// Saves one part of a multi-part package into packageFolder / its file name, unpacked.
// False when the save or the unpacking failed.
bool SavePartPackage(const std::filesystem::path& packageFolder, ExportProgressRecord& progress, PartContext& part);

// Main thread: the host writes the open model's thumbnail at the path (UTF-8). Whether it
// did is not examined: a missing thumbnail is left out of the package.
void SaveThumbnail(const std::string& path);
