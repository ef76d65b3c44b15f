#include "converter/services/package_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "orvex_plugin/package_limits.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"

namespace fs = std::filesystem;

namespace {

fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

void Log(const std::string& text) { platform::DebugOutput("Package container: " + text + "\n"); }

// A file descriptor that is closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    // Closes now, so a failing close (a full disk reported late) can be seen.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

class ZipArchive {
public:
    ZipArchive() : a_(archive_write_new()) {}
    ~ZipArchive() {
        if (a_) archive_write_free(a_);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    archive* get() const { return a_; }
    std::string error() const {
        const char* text = a_ ? archive_error_string(a_) : nullptr;
        return text ? text : "zip writer failed";
    }
    // Writes the central directory; the writer is released in every case.
    bool close() {
        const bool ok = archive_write_close(a_) == ARCHIVE_OK;
        archive_write_free(a_);
        a_ = nullptr;
        return ok;
    }

private:
    archive* a_;
};

bool WriteHeader(archive* a, const ZipSourceEntry& e, const struct stat& st) {
    archive_entry* entry = archive_entry_new();
    if (!entry) return false;
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.directory ? 0755 : 0644);
    archive_entry_set_size(entry, e.directory ? 0 : la_int64_t(e.size));
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    const int r = archive_write_header(a, entry);
    archive_entry_free(entry);
    return r == ARCHIVE_OK;
}

// Copies one listed file into the open entry; the file must still be the plain file of
// the listed size, or the entry (and so the container) would not match its header.
bool WriteFileData(archive* a, int fd, const ZipSourceEntry& e, std::string& error) {
    std::vector<char> chunk(1 << 16);
    std::uint64_t left = e.size;
    while (left > 0) {
        const ssize_t n = ::read(fd, chunk.data(), size_t(std::min<std::uint64_t>(left, chunk.size())));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "shorter than when listed";
            return false;
        }
        for (const char* p = chunk.data(); p < chunk.data() + n;) {
            const la_ssize_t w = archive_write_data(a, p, size_t(chunk.data() + n - p));
            if (w <= 0) {
                error = "zip writer failed";
                return false;
            }
            p += w;
        }
        left -= std::uint64_t(n);
    }
    char extra;
    ssize_t n;
    while ((n = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {
    }
    if (n != 0) {
        error = n < 0 ? std::strerror(errno) : "longer than when listed";
        return false;
    }
    return true;
}

bool WriteEntries(archive* a, const fs::path& folder, const std::vector<ZipSourceEntry>& entries) {
    for (const ZipSourceEntry& e : entries) {
        const fs::path source = folder / FromUtf8(e.name);
        struct stat st {};
        if (e.directory) {
            if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                Log("folder gone: " + e.name);
                return false;
            }
            if (!WriteHeader(a, e, st)) {
                Log("cannot add " + e.name);
                return false;
            }
            continue;
        }
        Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Log("cannot read " + e.name + (fd.get() < 0 ? std::string(": ") + std::strerror(errno) : ": not a file"));
            return false;
        }
        std::string error;
        if (!WriteHeader(a, e, st)) {
            Log("cannot add " + e.name);
            return false;
        }
        if (!WriteFileData(a, fd.get(), e, error)) {
            Log("cannot add " + e.name + ": " + error);
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ZipSourceEntry> ListZipEntries(const fs::path& folder) {
    std::vector<ZipSourceEntry> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        ZipSourceEntry e;
        const std::u8string name = it->path().lexically_relative(folder).generic_u8string();
        e.name.assign(name.begin(), name.end());
        if (fs::is_directory(status)) {
            e.directory = true;
            e.name += '/';
        } else if (fs::is_regular_file(status)) {
            e.size = it->file_size();
        } else {
            throw std::runtime_error("not a plain file or folder: " + e.name);
        }
        entries.push_back(std::move(e));
    }
    // A folder's name with its slash sorts before every name below it.
    std::sort(entries.begin(), entries.end(), [](const ZipSourceEntry& x, const ZipSourceEntry& y) { return x.name < y.name; });
    return entries;
}

namespace {

// Why the renderer's reader would refuse a container of these entries; empty when it
// would take it. Counted as the reader counts: every entry, folders included, and the
// bytes each holds.
std::string Refusal(const std::vector<ZipSourceEntry>& entries, const orvex_plugin::PackageLimits& limits) {
    orvex_plugin::ArchiveBudget budget(limits);
    for (const ZipSourceEntry& e : entries) {
        std::string why = budget.entry(e.name);
        if (why.empty()) why = budget.grow(e.directory ? 0 : e.size);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace

bool WriteZipContainer(const fs::path& folder, const std::vector<ZipSourceEntry>& entries, const fs::path& target) {
    try {
        // Refused before anything is made: the export must not report as written a
        // container the renderer cannot open.
        const orvex_plugin::PackageLimits limits = orvex_plugin::CurrentPackageLimits();
        if (const std::string why = Refusal(entries, limits); !why.empty()) {
            Log("too large for the renderer's reader: " + why);
            return false;
        }
        platform::AtomicFile temp(target);
        if (!temp.valid()) {
            Log("cannot write beside " + target.string() + ": " + temp.error());
            return false;
        }
        ZipArchive zip;
        archive* a = zip.get();
        if (!a || archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
            archive_write_set_option(a, "zip", "compression-level", "9") != ARCHIVE_OK ||
            // Names are stored as UTF-8 and flagged so, or readers take them for code page 437.
            archive_write_set_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
            // Zip64 records are written where sizes or offsets need them; tests may ask
            // for them everywhere.
            (limits.zip64Always && archive_write_set_option(a, "zip", "zip64", "1") != ARCHIVE_OK) ||
            // The zip reader of the renderer needs no padding after the central directory.
            archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, temp.fd()) != ARCHIVE_OK) {
            Log("cannot start the zip: " + zip.error());
            return false;
        }
        if (!WriteEntries(a, folder, entries)) return false;
        if (!zip.close()) {
            Log("cannot finish the zip");
            return false;
        }
        if (!temp.commit(/*sync=*/true)) {
            Log("cannot move the zip to " + target.string() + ": " + temp.error());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        Log(e.what());
        return false;
    }
}

bool ZipPackageFolder(const fs::path& folder, const std::string& target_utf8) {
    std::vector<ZipSourceEntry> entries;
    try {
        entries = ListZipEntries(folder);
    } catch (const std::exception& e) {
        Log(std::string("cannot list the package folder: ") + e.what());
        return false;
    }
    return WriteZipContainer(folder, entries, FromUtf8(target_utf8));
}
