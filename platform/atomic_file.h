#pragma once
// Files the system writes (packages, side JSON, textures, thumbnails) are made under a
// name nobody can predict in the target's folder, created exclusively so that nothing
// planted there (a link, another file) is followed or truncated, and renamed over the
// target once complete: a reader never meets half a file, a failed write leaves nothing
// behind, and a link at the target is replaced, not written through.
//
// A process killed outright (SIGKILL, SIGXFSZ at a file-size limit) cannot remove its
// temporary files, so each is kept locked (flock) from its creation until it is renamed or
// removed: the kernel lets the lock go with the process, however it ends, and a temporary
// file that nobody holds is abandoned (RemoveAbandonedTemporaries).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// A name beside `target` for its temporary file: a dot, the start of the target's name,
// a random token and the target's extension (writers that only take a path choose the
// format by it). Never longer than the target's own name once that is longer than a
// few dozen bytes, so it fits wherever the target's name fits.
std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target);

// Removes the temporary files that TemporaryPathBeside names right in `folder`, for targets
// with one of the `extensions` (".zizodo"), that no process holds: left by processes that
// were killed. Only regular files of this user's with exactly such a name are touched, never
// a link, a folder or any other name; returns how many went.
std::size_t RemoveAbandonedTemporaries(const std::filesystem::path& folder,
                                       std::initializer_list<std::string_view> extensions);

// Whether a file renamed to `target` would replace what stands there (if anything): a
// folder, a file marked immutable or append-only, or another user's file in a folder with
// the sticky bit cannot be. `why` says what stands in the way.
bool ReplaceableByRename(const std::filesystem::path& target, std::string* why = nullptr);

class AtomicFile {
public:
    // Creates the temporary file; valid() tells whether it was made, error() why not.
    explicit AtomicFile(const std::filesystem::path& target, mode_t mode = 0644);
    // Removes the temporary file unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool valid() const { return !temporary_.empty(); }
    int fd() const { return fd_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    const std::filesystem::path& target() const { return target_; }
    const std::string& error() const { return error_; }

    // Writes all of it at the current offset.
    bool write(std::string_view bytes);
    // Gives the open descriptor to a writer that closes it itself; the file stays ours to
    // commit or remove, and held (a descriptor of our own keeps the lock).
    int releaseDescriptor();
    // Closes the descriptor, keeping the file, still held: for a writer that only takes a
    // path, which must replace the file by name (write beside and rename), never write
    // through it. The file it puts at the name is then held by that writer until it is done.
    bool closeDescriptor();
    // Closes (after flushing to the disk when `sync`) and renames the file over the target.
    bool commit(bool sync = false);

private:
    bool fail(const std::string& what, int error_number);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    // The same open file as fd_ was, holding the lock until the file is renamed or removed.
    int lockFd_ = -1;
    bool committed_ = false;
    std::string error_;
};

// Tests: from now on, writes into the temporary file of a target whose file name is
// `fileName` fail as on a full disk (ENOSPC); an empty name ends that. Nothing is armed
// outside such tests; a write then costs one relaxed atomic load more.
void FailWritesForTesting(const std::string& fileName);

// The whole of `bytes` as the file at `target`, through an AtomicFile. On failure the
// reason goes to `error` and nothing is left beside the target.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes, std::string* error = nullptr,
                         bool sync = false);

// Opens a log that is appended to: created when absent, never truncated, refused when a
// link stands at the name or it is not a regular file of this user's with no other name.
// Never waits: a FIFO nobody reads is refused at once. -1 with errno set on failure, and
// the reason in words in `why` when given.
int OpenLogForAppend(const std::filesystem::path& path, mode_t mode = 0644, std::string* why = nullptr);

// Writes the whole of `text` at the end of a log opened as above. False on a write error
// (a full disk): a log never fails the work it records, so callers drop the text.
bool AppendToLog(int fd, std::string_view text);

// Opens the log, appends `text` and closes it again. False when the log is refused (the
// reason in `why`) or the write fails.
bool AppendToLogFile(const std::filesystem::path& path, std::string_view text, std::string* why = nullptr);

// For a log or record file named from outside (`source`: the environment variable that
// names it): appends `text` as AppendToLogFile does. When the file is refused or the write
// fails, the text is lost and one line on standard error says so, once for each source
// and name, so that a record written at every call does not flood it.
void AppendToNamedLog(std::string_view source, const std::string& path, std::string_view text);

// That line on standard error: "<source>: <path> is not used: <why>", once for each source
// and name in the process.
void WarnLogNotUsed(std::string_view source, const std::string& path, const std::string& why);

// Whether a path handed in from outside can name a file as given: not empty, no zero
// byte (the system would cut the name there), valid UTF-8 (the plug-in library and the
// host take paths as UTF-16, and a name that does not convert would be written under
// another name). `why` says what is wrong.
bool UsableOutputPath(std::string_view path, std::string* why = nullptr);

// Makes (mode 0700) or accepts a folder of ours in a place others can write, such as the
// shared temporary directory: a link planted at the name, anything but a folder, or a
// folder of another user's is refused, since whatever goes in would follow it there.
// `why` says what is wrong.
bool EnsurePrivateFolder(const std::filesystem::path& folder, std::string* why = nullptr);

}  // namespace platform
