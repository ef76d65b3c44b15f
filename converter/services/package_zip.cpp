#include "converter/services/package_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "converter/mu/export_stop.h"
#include "converter/mu/parallel.h"
#include "orvex_plugin/package_limits.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"
#include "platform/zip_records.h"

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

using platform::zip::kMax32;
using platform::zip::kUtf8Names;
using platform::zip::kZip64From;
// Deflate at its slowest setting, as the general-purpose flag tells readers.
constexpr std::uint16_t kMaximumCompression = 0x0002;

// A part's geometry is most of the container, and Deflate at level 9 takes about a second
// for every 30 megabytes on one core: each file is cut into chunks compressed on every core
// at once, each primed with the 32 KiB before it and ended on a byte boundary (a sync
// flush), so that the chunks joined in order are one ordinary Deflate stream. The cut
// depends on nothing but the file's size, so the container does not depend on the number
// of threads.
constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
constexpr std::size_t kWindowBytes = std::size_t(1) << 15;
// Chunks read and compressed in one wave: the memory the writer holds is about twice this
// many megabytes, whatever the size of the files.
std::size_t WaveChunks() { return std::max<std::size_t>(4, 2 * mu::ThreadsAvailable()); }

struct Chunk {
    std::vector<unsigned char> out;
    std::size_t used = 0;
    std::uint32_t crc = 0;
    bool ok = false;
};

// Deflates `length` bytes at `data` into `chunk` (raw Deflate, level 9), primed with the
// `primed` bytes before `data`; the last chunk of a file ends the stream, the others end
// with a sync flush.
void CompressChunk(const unsigned char* data, std::size_t length, std::size_t primed, bool last, Chunk& chunk) {
    chunk.ok = false;
    chunk.used = 0;
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    struct End {
        z_stream& zs;
        ~End() { deflateEnd(&zs); }
    } end{zs};
    if (primed > 0 && deflateSetDictionary(&zs, data - primed, uInt(primed)) != Z_OK) return;
    const std::size_t bound = std::size_t(deflateBound(&zs, uLong(length))) + 16;
    if (chunk.out.size() < bound) chunk.out.resize(bound);
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = uInt(length);
    zs.next_out = chunk.out.data();
    zs.avail_out = uInt(chunk.out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int r = deflate(&zs, flush);
        if (last ? r == Z_STREAM_END : (r == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
        if (r != Z_OK && r != Z_BUF_ERROR) return;
        const std::size_t used = chunk.out.size() - zs.avail_out;
        chunk.out.resize(chunk.out.size() * 2);
        zs.next_out = chunk.out.data() + used;
        zs.avail_out = uInt(chunk.out.size() - used);
    }
    chunk.used = chunk.out.size() - zs.avail_out;
    chunk.crc = std::uint32_t(crc32(crc32(0, nullptr, 0), data, uInt(length)));
    chunk.ok = true;
}

// Reads exactly `size` bytes at `offset`; false (with the reason) when the file ends
// sooner or cannot be read.
bool ReadAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "shorter than when listed";
            return false;
        }
        out += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return true;
}

class ContainerWriter {
public:
    // `wide`: every entry and the end of the directory get their 64-bit records, however
    // small.
    ContainerWriter(int fd, bool wide) : fd_(fd), wide_(wide) {}

    // The folder entry, stored.
    bool addFolder(const ZipSourceEntry& e, const struct stat& st) {
        Entry entry;
        entry.name = e.name;
        entry.flags = kUtf8Names;
        entry.directory = true;
        entry.dosTime = DosTime(st.st_mtime);
        return begin(entry) && finish(entry);
    }

    // The file's `e.size` bytes, deflated; the file must still be that long.
    bool addFile(const ZipSourceEntry& e, int fd, const struct stat& st, std::string& error) {
        Entry entry;
        entry.name = e.name;
        entry.flags = kUtf8Names | kMaximumCompression;
        entry.method = Z_DEFLATED;
        entry.size = e.size;
        entry.dosTime = DosTime(st.st_mtime);
        if (!begin(entry)) return false;
        const std::uint64_t chunkCount = std::max<std::uint64_t>(1, (e.size + kChunkBytes - 1) / kChunkBytes);
        const std::size_t wave = std::size_t(std::min<std::uint64_t>(WaveChunks(), chunkCount));
        std::vector<Chunk> chunks(wave);
        std::vector<unsigned char> input;
        std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
        for (std::uint64_t first = 0; first < chunkCount; first += wave) {
            mu::ExportStopPoint();
            const std::size_t n = std::size_t(std::min<std::uint64_t>(wave, chunkCount - first));
            const std::uint64_t begin = first * kChunkBytes;
            const std::uint64_t end = std::min<std::uint64_t>(e.size, (first + n) * kChunkBytes);
            // The window before the wave comes along, to prime its first chunk.
            const std::uint64_t from = begin - std::min<std::uint64_t>(begin, kWindowBytes);
            input.resize(std::size_t(end - from));
            if (!ReadAt(fd, from, input.data(), input.size(), error)) return false;
            const unsigned char* base = input.data() + (begin - from);
            auto one = [&](std::size_t k) {
                const std::uint64_t index = first + k;
                const std::uint64_t at = index * kChunkBytes;
                const std::size_t length = std::size_t(std::min<std::uint64_t>(kChunkBytes, e.size - std::min(e.size, at)));
                const std::size_t primed = std::size_t(std::min<std::uint64_t>(at - from, kWindowBytes));
                try {
                    CompressChunk(base + (at - begin), length, primed, index + 1 == chunkCount, chunks[k]);
                } catch (...) {
                    chunks[k].ok = false;  // out of memory: the file fails
                }
            };
            if (n == 1) one(0);
            else mu::ParallelFor(n, one);
            for (std::size_t k = 0; k < n; ++k) {
                if (!chunks[k].ok) {
                    error = "cannot deflate";
                    return false;
                }
                const std::uint64_t index = first + k;
                const std::uint64_t length = std::min<std::uint64_t>(kChunkBytes, e.size - std::min(e.size, index * kChunkBytes));
                crc = index == 0 ? chunks[k].crc : std::uint32_t(crc32_combine(crc, chunks[k].crc, z_off_t(length)));
                if (!write(chunks[k].out.data(), chunks[k].used)) return false;
                entry.compressed += chunks[k].used;
            }
        }
        char extra;
        ssize_t r;
        while ((r = ::pread(fd, &extra, 1, off_t(e.size))) < 0 && errno == EINTR) {
        }
        if (r != 0) {
            error = r < 0 ? std::strerror(errno) : "longer than when listed";
            return false;
        }
        entry.crc = crc;
        return finish(entry);
    }

    // Writes the central directory; false when anything failed.
    bool close();
    const std::string& error() const { return error_; }

private:
    using Entry = platform::zip::CentralEntry;

    static std::uint32_t DosTime(time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        if (local.tm_year + 1900 < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01, the earliest
        const std::uint32_t date = std::uint32_t(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
        const std::uint32_t time = std::uint32_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
        return date << 16 | time;
    }

    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what;
        return false;
    }
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(std::string("write: ") + std::strerror(errno));
            p += n;
            size -= std::size_t(n);
            offset += std::uint64_t(n);
        }
        return true;
    }
    bool write(const void* data, std::size_t size) {
        if (!error_.empty() || !writeAt(position_, data, size)) return false;
        position_ += size;
        return true;
    }

    // The local header; its checksum and compressed size are patched in by finish.
    bool begin(Entry& e) {
        if (e.name.size() > 0xFFFF) return fail("entry name too long: " + e.name);
        e.offset = position_;
        e.zip64 = wide_ || e.size >= kZip64From;
        const std::string h = platform::zip::LocalHeader(e);
        return write(h.data(), h.size());
    }
    bool finish(const Entry& e) {
        if (!e.zip64 && e.compressed >= kMax32) return fail("entry " + e.name + " grew too large");
        for (const auto& [at, bytes] : platform::zip::LocalHeaderPatches(e))
            if (!writeAt(at, bytes.data(), bytes.size())) return false;
        entries_.push_back(e);
        return true;
    }

    int fd_;
    bool wide_;
    std::uint64_t position_ = 0;
    std::vector<Entry> entries_;
    std::string error_;
};

bool ContainerWriter::close() {
    if (!error_.empty()) return false;
    std::string d;
    platform::zip::AppendCentralDirectory(d, entries_, position_, wide_);
    return write(d.data(), d.size());
}

bool WriteEntries(ContainerWriter& zip, const fs::path& folder, const std::vector<ZipSourceEntry>& entries) {
    for (const ZipSourceEntry& e : entries) {
        mu::ExportStopPoint();
        const fs::path source = folder / FromUtf8(e.name);
        struct stat st {};
        if (e.directory) {
            if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                Log("folder gone: " + e.name);
                return false;
            }
            if (!zip.addFolder(e, st)) {
                Log("cannot add " + e.name + ": " + zip.error());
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
        if (!zip.addFile(e, fd.get(), st, error)) {
            Log("cannot add " + e.name + ": " + (error.empty() ? zip.error() : error));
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
        // Zip64 records are written where sizes or offsets need them; tests may ask for
        // them everywhere.
        ContainerWriter zip(temp.fd(), limits.zip64Always);
        if (!WriteEntries(zip, folder, entries)) return false;
        if (!zip.close()) {
            Log("cannot finish the zip: " + zip.error());
            return false;
        }
        if (!temp.commit(/*sync=*/true)) {
            Log("cannot move the zip to " + target.string() + ": " + temp.error());
            return false;
        }
        return true;
    } catch (const mu::ExportStopped&) {
        // Not a failure of the container: the export goes on to end, removing the file.
        throw;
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
