#pragma once
// Work folders that processes make side by side under one root (the export's, below the
// system's temporary directory). A process that is killed outright (SIGKILL, a crash)
// cannot remove its own, and nothing else would: so each folder carries a marker file that
// its owner keeps locked (flock) for as long as it uses the folder. The kernel lets the
// lock go with the process, however it ends; a folder whose marker nobody holds is
// abandoned, and the next process to make a folder there removes it. A folder without a
// marker (one being made, or one this scheme did not make) is left alone.
#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

// The marker's name inside an owned folder. It holds the owner's process id, for people;
// the lock is what counts.
inline constexpr const char* kFolderOwnerMarker = ".owner";

class FolderOwnership {
public:
    FolderOwnership() = default;
    // Lets the marker go. Remove the folder before: once let go, another process may.
    ~FolderOwnership();
    FolderOwnership(const FolderOwnership&) = delete;
    FolderOwnership& operator=(const FolderOwnership&) = delete;

    // Makes `folder` (mode 0700; it must not exist yet) with its marker locked. False, and
    // `why` set, when either cannot be made; a folder made before the marker failed is
    // removed again.
    bool take(const std::filesystem::path& folder, std::string* why = nullptr);

private:
    int fd_ = -1;
};

// Removes every folder right below `root` whose marker nobody holds; returns how many.
// Folders held by a live process, folders without a marker, links and files are kept.
std::size_t RemoveAbandonedFolders(const std::filesystem::path& root);

}  // namespace platform
