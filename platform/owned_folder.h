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
#include <system_error>

namespace platform {

// The marker's name inside an owned folder. It holds the owner's process id, for people;
// the lock is what counts.
inline constexpr const char* kFolderOwnerMarker = ".owner";

// The lock (flock) on an open file, taken without waiting: false when another open file
// holds it (errno EWOULDBLOCK) or the file system keeps no such locks.
bool TryLockExclusive(int fd);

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

    // Lets the marker go now, closing its descriptor: the folder is abandoned from then on,
    // for the next process that looks (this one too) to remove.
    void release();

private:
    int fd_ = -1;
};

// Removes every folder right below `root` whose marker nobody holds; returns how many.
// Folders held by a live process, folders without a marker, links and files are kept.
std::size_t RemoveAbandonedFolders(const std::filesystem::path& root);

// Removes `path` and everything below it, as std::filesystem::remove_all does, but holding
// one descriptor at a time (a folder's names are read whole before anything below it is
// opened), so that it works where the process is all but out of descriptors; a link is
// removed, never followed. False with `ec` set at the first failure; what is gone stays gone.
bool RemoveTree(const std::filesystem::path& path, std::error_code& ec);

}  // namespace platform
