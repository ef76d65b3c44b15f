#include "platform/owned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
bool TryLockExclusive(int fd) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

FolderOwnership::~FolderOwnership() { release(); }

void FolderOwnership::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool FolderOwnership::take(const fs::path& folder, std::string* why) {
    auto refuse = [&](const std::string& what, int error) {
        if (why) *why = what + ": " + std::strerror(error);
        return false;
    };
    if (fd_ >= 0) return refuse(folder.string(), EBUSY);
    if (::mkdir(folder.c_str(), 0700) != 0) return refuse(folder.string(), errno);
    // Locked under a name of its own first and only then given the marker's name: a
    // process looking for abandoned folders meanwhile finds no marker and keeps the folder,
    // where a marker it found unlocked for that moment would have it removed.
    const fs::path pending = folder / (std::string(kFolderOwnerMarker) + ".new");
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (fd >= 0 && TryLockExclusive(fd)) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        // The id is for people only: a marker that did not take it still marks.
        [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
        if (::rename(pending.c_str(), (folder / kFolderOwnerMarker).c_str()) == 0) {
            fd_ = fd;
            return true;
        }
        error = errno;
    } else if (fd >= 0) {
        error = errno;
    }
    // Taken apart by name: a process out of descriptors could not list the folder.
    if (fd >= 0) {
        ::unlink(pending.c_str());
        ::close(fd);
    }
    ::rmdir(folder.c_str());
    return refuse(pending.string(), error);
}

std::size_t RemoveAbandonedFolders(const fs::path& root) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        // A link is not followed: what it points at is not ours to judge.
        if (!fs::is_directory(it->symlink_status(statusError)) || statusError) continue;
        const fs::path marker = it->path() / kFolderOwnerMarker;
        const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // Held for the removal, so that two processes cleaning up do not both go at it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TryLockExclusive(fd)) {
            std::error_code removeError;
            if (RemoveTree(it->path(), removeError)) ++removed;
        }
        ::close(fd);
    }
    return removed;
}

bool RemoveTree(const fs::path& path, std::error_code& ec) {
    auto failed = [&] {
        ec.assign(errno, std::generic_category());
        return false;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || failed();
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT || failed();
    std::vector<std::string> names;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return failed();
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return failed();
        }
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
            errno = 0;
        }
        const int error = errno;
        ::closedir(dir);
        if (error != 0) {
            errno = error;
            return failed();
        }
    }
    for (const std::string& name : names)
        if (!RemoveTree(path / name, ec)) return false;
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT || failed();
}

}  // namespace platform
