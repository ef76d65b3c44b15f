#include "platform/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "platform/owned_folder.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr size_t kTokenLength = 12;   // 60 random bits
constexpr size_t kMaxStemBytes = 32;  // of the target's name kept, to tell whose file it is
constexpr size_t kMaxExtensionBytes = 16;

// Random bytes from the kernel; a clock-seeded generator mixed with a counter where that
// is not available, still unique per call within the process.
void RandomBytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, GRND_NONBLOCK);
        if (r > 0) {
            got += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return;
    static std::atomic<uint64_t> counter{0};
    std::mt19937_64 generator(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              (uint64_t(::getpid()) << 32) ^ counter.fetch_add(1));
    for (; got < n; ++got) out[got] = static_cast<unsigned char>(generator());
}

std::string RandomToken() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    unsigned char bytes[kTokenLength];
    RandomBytes(bytes, sizeof bytes);
    std::string token(kTokenLength, 'a');
    for (size_t i = 0; i < kTokenLength; ++i) token[i] = kAlphabet[bytes[i] & 31];
    return token;
}

// The first `n` bytes of `text`, or fewer so that no UTF-8 sequence is cut.
std::string Utf8Prefix(const std::string& text, size_t n) {
    if (n >= text.size()) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::atomic<bool> g_writesFail{false};
std::mutex g_writesFailMutex;
std::string g_writesFailName;

bool WriteFailsFor(const fs::path& target) {
    if (!g_writesFail.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_writesFailMutex);
    return target.filename().native() == g_writesFailName;
}

int Close(int fd) {
    const int r = ::close(fd);
    // Linux closes the descriptor even when close reports EINTR.
    return r != 0 && errno == EINTR ? 0 : r;
}

bool InAlphabet(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// Whether `leaf` is a name TemporaryPathBeside gives for a target with the extension:
// "." + at most kMaxStemBytes of a stem + "~" + a token + the extension.
bool IsTemporaryName(std::string_view leaf, std::string_view extension) {
    if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
    if (leaf.size() < 2 + kTokenLength + extension.size() || leaf.front() != '.') return false;
    if (leaf.substr(leaf.size() - extension.size()) != extension) return false;
    const std::string_view rest = leaf.substr(1, leaf.size() - 1 - extension.size());  // stem "~" token
    const std::string_view token = rest.substr(rest.size() - kTokenLength);
    for (char c : token)
        if (!InAlphabet(c)) return false;
    const size_t tilde = rest.size() - kTokenLength - 1;
    return rest[tilde] == '~' && tilde <= kMaxStemBytes;
}

}  // namespace

fs::path TemporaryPathBeside(const fs::path& target) {
    const std::string name = target.filename().native();
    std::string extension;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) extension = name.substr(dot);
    const std::string stem = name.substr(0, name.size() - extension.size());
    // "." + stem + "~" + token + extension: the stem gets what is left of the target's own
    // length, so a long name gives a temporary name no longer than itself.
    const size_t fixed = 2 + kTokenLength + extension.size();
    const size_t room = name.size() > fixed ? std::min(name.size() - fixed, kMaxStemBytes) : 0;
    const std::string leaf = "." + Utf8Prefix(stem, room) + "~" + RandomToken() + extension;
    return target.has_parent_path() ? target.parent_path() / leaf : fs::path(leaf);
}

AtomicFile::AtomicFile(const fs::path& target, mode_t mode) : target_(target) {
    if (target.native().find('\0') != std::string::npos || !target.has_filename()) {
        fail("no file name", EINVAL);
        return;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = TemporaryPathBeside(target);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // Held before anything goes in. A process clearing abandoned files may have come
        // upon the name between its creation and the lock: it holds the lock then, or has
        // removed the file, and a fresh name is taken. A file system that keeps no locks
        // leaves the file unheld, and so never removed by another.
        struct stat st {};
        const bool taken = (!TryLockExclusive(fd) && errno == EWOULDBLOCK) || ::fstat(fd, &st) != 0 || st.st_nlink == 0;
        if (taken) {
            Close(fd);
            errno = EEXIST;
            continue;
        }
        const int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lockFd < 0) {
            const int error = errno;
            ::unlink(candidate.c_str());
            Close(fd);
            errno = error;
            break;
        }
        fd_ = fd;
        lockFd_ = lockFd;
        temporary_ = candidate;
        return;
    }
    fail("cannot create a file beside " + target.string(), errno);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) Close(fd_);
    // Removed while still held, so nobody takes it for abandoned meanwhile.
    if (valid() && !committed_) ::unlink(temporary_.c_str());
    if (lockFd_ >= 0) Close(lockFd_);
}

bool AtomicFile::fail(const std::string& what, int error_number) {
    if (error_.empty()) error_ = what + ": " + std::strerror(error_number);
    return false;
}

bool AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0) return fail("write", EBADF);
    if (WriteFailsFor(target_)) return fail("write " + temporary_.string(), ENOSPC);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write " + temporary_.string(), n < 0 ? errno : EIO);
        p += n;
        left -= size_t(n);
    }
    return true;
}

int AtomicFile::releaseDescriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool AtomicFile::closeDescriptor() {
    if (fd_ < 0) return true;
    const int fd = releaseDescriptor();
    return Close(fd) == 0 || fail("close " + temporary_.string(), errno);
}

bool AtomicFile::commit(bool sync) {
    if (!valid() || committed_) return fail("commit", EBADF);
    if (sync && fd_ >= 0 && ::fsync(fd_) != 0) return fail("sync " + temporary_.string(), errno);
    if (!closeDescriptor()) return false;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail("rename to " + target_.string(), errno);
    committed_ = true;
    Close(lockFd_);
    lockFd_ = -1;
    return true;
}

std::size_t RemoveAbandonedTemporaries(const fs::path& folder, std::initializer_list<std::string_view> extensions) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().native();
        bool named = false;
        for (std::string_view extension : extensions) named = named || IsTemporaryName(leaf, extension);
        if (!named) continue;
        const fs::path path = it->path();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {}, now {};
        // Held for the removal, and removed only if the name still is that file: its writer
        // may have renamed it away, and another put a file of its own there.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && TryLockExclusive(fd) &&
            ::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
            ::unlink(path.c_str()) == 0)
            ++removed;
        Close(fd);
    }
    return removed;
}

bool ReplaceableByRename(const fs::path& target, std::string* why) {
    auto refuse = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    struct stat st {};
    // Nothing there (or nothing that can be looked at: the rename will say).
    if (::lstat(target.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) return refuse("a folder stands at the name");
    struct stat folder {};
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (::stat(parent.c_str(), &folder) == 0) {
        if (folder.st_dev != st.st_dev) return refuse("something is mounted at the name");
        // Root may replace anything there.
        const uid_t me = ::geteuid();
        if ((folder.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && folder.st_uid != me)
            return refuse("a file of another user's in a folder that keeps each file for its owner");
    }
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        int flags = 0;
        const bool fixed = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
        if (fd >= 0) Close(fd);
        if (fixed) return refuse("the file is marked immutable or append-only");
    }
    return true;
}

void FailWritesForTesting(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(g_writesFailMutex);
    g_writesFailName = fileName;
    g_writesFail.store(!fileName.empty(), std::memory_order_relaxed);
}

bool WriteFileAtomically(const fs::path& target, std::string_view bytes, std::string* error, bool sync) {
    AtomicFile file(target);
    const bool ok = file.valid() && file.write(bytes) && file.commit(sync);
    if (!ok && error) *error = file.error();
    return ok;
}

int OpenLogForAppend(const fs::path& path, mode_t mode, std::string* why) {
    auto refuse = [&](int error_number, const char* reason) {
        if (why) *why = reason ? reason : std::strerror(error_number);
        errno = error_number;
        return -1;
    };
    // O_NONBLOCK: the open of a FIFO that nobody reads would otherwise wait for a reader
    // for ever, and with it every thread that logs behind the caller's lock.
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error_number = errno;
        if (error_number == ELOOP) return refuse(error_number, "a link stands at the name");
        if (error_number == ENXIO) return refuse(error_number, "not a regular file (a FIFO nobody reads)");
        if (error_number == EISDIR) return refuse(error_number, "a folder, not a regular file");
        return refuse(error_number, nullptr);
    }
    // A second name for the file (a hard link planted at the name) or another owner means
    // the file is someone else's to decide about.
    struct stat st {};
    const char* reason = nullptr;
    if (::fstat(fd, &st) != 0)
        reason = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_nlink != 1)
        reason = "the file has another name (a hard link)";
    else if (st.st_uid != ::geteuid())
        reason = "a file of another user's";
    if (reason) {
        Close(fd);
        return refuse(EPERM, reason);
    }
    return fd;
}

bool AppendToLog(int fd, std::string_view text) {
    for (const char *p = text.data(), *end = p + text.size(); p < end;) {
        const ssize_t n = ::write(fd, p, size_t(end - p));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
    }
    return true;
}

bool AppendToLogFile(const fs::path& path, std::string_view text, std::string* why) {
    const int fd = OpenLogForAppend(path, 0644, why);
    if (fd < 0) return false;
    bool ok = AppendToLog(fd, text);
    if (!ok && why) *why = std::string("cannot be written: ") + std::strerror(errno);
    if (Close(fd) != 0 && ok) {
        ok = false;
        if (why) *why = std::string("cannot be written: ") + std::strerror(errno);
    }
    return ok;
}

void AppendToNamedLog(std::string_view source, const std::string& path, std::string_view text) {
    std::string why;
    if (!AppendToLogFile(path, text, &why)) WarnLogNotUsed(source, path, why);
}

void WarnLogNotUsed(std::string_view source, const std::string& path, const std::string& why) {
    // Bounded: a caller that names a new file at every call gets its first lines only.
    // Never destroyed: threads may still log while static destructors run at exit.
    struct Warned {
        std::mutex mutex;
        std::set<std::string> names;
    };
    static Warned* warned = new Warned();
    std::string key(source);
    key += '\0';
    key += path;
    {
        std::lock_guard<std::mutex> lock(warned->mutex);
        if (warned->names.size() >= 64 || !warned->names.insert(std::move(key)).second) return;
    }
    const std::string line = std::string(source) + ": " + path + " is not used: " + why + "\n";
    // Standard error may itself be anything; a line that cannot be written is lost.
    (void)AppendToLog(STDERR_FILENO, line);
}

bool UsableOutputPath(std::string_view path, std::string* why) {
    const char* problem = nullptr;
    if (path.empty())
        problem = "the path is empty";
    else if (path.find('\0') != std::string_view::npos)
        problem = "the path holds a zero byte";
    else if (!IsValidUtf8(path))
        problem = "the path is not valid UTF-8";
    if (problem && why) *why = problem;
    return problem == nullptr;
}

bool EnsurePrivateFolder(const std::filesystem::path& folder, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why) *why = folder.string() + ": " + reason;
        return false;
    };
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return refuse("a link stands at the name");
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    if (st.st_uid != ::geteuid()) return refuse("a folder of another user's");
    return true;
}

}  // namespace platform
