#include "platform/atomic_file.h"

#include <fcntl.h>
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
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = candidate;
            return;
        }
        if (errno != EEXIST) break;
    }
    fail("cannot create a file beside " + target.string(), errno);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) Close(fd_);
    if (valid() && !committed_) ::unlink(temporary_.c_str());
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
