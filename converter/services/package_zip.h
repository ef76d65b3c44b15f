#pragma once
// The container of a multi-part package: the package folder (group index, thumbnail and
// one folder per part) zipped into the single file the user asked for.
//
// The container is written beside its final path under a temporary name and renamed only
// once it is complete, so the user's path holds either the whole container or nothing
// new (a previous file there is replaced only by a complete one).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One file or folder below the package folder, as it will be stored.
struct ZipSourceEntry {
    std::string name;        // relative to the package folder, '/'-separated; folders end in '/'
    bool directory = false;
    std::uint64_t size = 0;  // files: their size when listed
};

// Every file and folder below `folder`, sorted by name, so the container's entry order
// depends on nothing but the names. Throws std::filesystem::filesystem_error when the
// folder cannot be walked and std::runtime_error for an entry that is neither a plain
// file nor a folder (a link could pull in files from outside the package).
std::vector<ZipSourceEntry> ListZipEntries(const std::filesystem::path& folder);

// Writes the listed entries of `folder` as a zip (Deflate at level 9, no password) to
// `target`. False, with nothing left at `target` or beside it, when the target cannot be
// written, a listed file is gone, unreadable or changed in size since it was listed, or
// the entries hold more than the renderer's reader takes (orvex_plugin/package_limits.h).
// Zip64 records are written wherever sizes, offsets or the number of entries need them.
// Never throws.
bool WriteZipContainer(const std::filesystem::path& folder, const std::vector<ZipSourceEntry>& entries,
                       const std::filesystem::path& target);

// Lists `folder` and writes it to `target` (UTF-8 path): the container of a multi-part
// package. False on any failure, with nothing left at `target`. Never throws.
bool ZipPackageFolder(const std::filesystem::path& folder, const std::string& target_utf8);
