#include "zip_file_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "converter/mu/parallel.h"
#include "platform/thread_owned.h"
#include "platform/zip_records.h"

namespace orvex_plugin::detail {
namespace {

namespace fs = std::filesystem;

// A chunk is large enough that priming it with the window before it costs little, small
// enough that an entry of a few megabytes already spreads over the cores: an entry is cut
// into about kChunksPerEntry chunks, each between the two sizes. The cut depends on the
// entry's size alone, so the file is the same whatever the number of threads.
constexpr std::size_t kMinChunkBytes = std::size_t(1) << 16;
constexpr std::size_t kMaxChunkBytes = std::size_t(1) << 20;
constexpr std::uint64_t kChunksPerEntry = 32;
constexpr std::size_t kWindowBytes = std::size_t(1) << 15;

std::size_t ChunkBytes(std::uint64_t entrySize) {
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t even = (entrySize / kChunksPerEntry + kPage - 1) / kPage * kPage;
    return std::size_t(std::clamp<std::uint64_t>(even, kMinChunkBytes, kMaxChunkBytes));
}
using platform::zip::kMax32;
using platform::zip::kUtf8Names;
using platform::zip::kZip64From;

// The pieces of an entry as one run of bytes, read by position.
class PieceStream {
public:
    explicit PieceStream(const ZipFileWriter::Pieces& pieces) : pieces_(pieces) {
        starts_.reserve(pieces.size() + 1);
        std::uint64_t at = 0;
        for (const auto& p : pieces) {
            starts_.push_back(at);
            at += p.size;
        }
        starts_.push_back(at);
    }
    std::uint64_t size() const { return starts_.back(); }

    // fn(data, size) for the bytes [begin, begin + length), in order; false when a piece
    // that waits in a source cannot be read.
    template <class Fn>
    bool read(std::uint64_t begin, std::uint64_t length, Fn&& fn) const {
        std::size_t i = std::size_t(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
        const std::uint64_t end = begin + length;
        std::vector<unsigned char> buffer;
        for (std::uint64_t at = begin; at < end && i < pieces_.size(); ++i) {
            const ZipFileWriter::Piece& piece = pieces_[i];
            const std::uint64_t from = at - starts_[i];
            std::uint64_t take = std::min<std::uint64_t>(piece.size - from, end - at);
            if (take == 0) continue;
            if (!piece.source) {
                fn(static_cast<const unsigned char*>(piece.data) + from, std::size_t(take));
                at += take;
                continue;
            }
            // Read a block at a time: a piece in a source is never all in memory.
            constexpr std::size_t kBlock = std::size_t(1) << 16;
            buffer.resize(kBlock);
            for (std::uint64_t done = 0; done < take;) {
                const std::size_t n = std::size_t(std::min<std::uint64_t>(kBlock, take - done));
                if (!piece.source->read(piece.offset + from + done, buffer.data(), n)) return false;
                fn(buffer.data(), n);
                done += n;
            }
            at += take;
        }
        return true;
    }

private:
    const ZipFileWriter::Pieces& pieces_;
    std::vector<std::uint64_t> starts_;
};

struct Chunk {
    std::vector<unsigned char> out;
    std::size_t used = 0;
    std::uint32_t crc = 0;
    bool ok = false;
};

// The compressor's working memory of a thread.
struct LevelBuffer {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

// Deflates [begin, begin + length) of the stream into `chunk`: raw Deflate at the fast
// level, primed with the window of bytes before it, ended by a sync flush (or, for the
// last chunk, by the stream's final block) so that the chunks join into one stream.
// ISA-L's compressor does this about four times as fast as zlib's fastest level, for a
// few percent more bytes: a model's geometry is the bulk of the package, and its
// compression was most of the time a save took.

void CompressChunk(const PieceStream& stream, std::uint64_t begin, std::uint64_t length, bool last, Chunk& chunk) {
    chunk.ok = false;
    chunk.used = 0;
    // Value-initialised: the compressor's set-up leaves the input fields alone, and an
    // empty entry never sets them.
    isal_zstream zs{};
    isal_deflate_init(&zs);
    // The compressor's working memory, a few hundred kilobytes: kept per thread rather
    // than mapped and faulted in again for every chunk.
    // The thread's own, not a thread_local with a destructor, whose registration at a
    // worker's first chunk could end the process with no memory left.
    std::vector<std::uint8_t>& levelBuffer = platform::ThreadOwned<LevelBuffer>::get().bytes;
    zs.level = 1;
    zs.level_buf = levelBuffer.data();
    zs.level_buf_size = std::uint32_t(levelBuffer.size());
    zs.gzip_flag = IGZIP_DEFLATE;
    if (begin > 0) {
        const std::uint64_t from = begin - std::min<std::uint64_t>(begin, kWindowBytes);
        unsigned char window[kWindowBytes];
        std::size_t filled = 0;
        const bool read = stream.read(from, begin - from, [&](const unsigned char* p, std::size_t n) {
            std::memcpy(window + filled, p, n);
            filled += n;
        });
        if (!read || isal_deflate_set_dict(&zs, window, std::uint32_t(filled)) != COMP_OK) return;
    }
    // Stored blocks bound what Deflate can grow to; more room is made if a flush wants it.
    const std::size_t bound = std::size_t(length + length / 8 + 1024);
    if (chunk.out.size() < bound) chunk.out.resize(bound);
    zs.next_out = chunk.out.data();
    zs.avail_out = std::uint32_t(chunk.out.size());
    auto room = [&] {
        if (zs.avail_out != 0) return;
        const std::size_t used = chunk.out.size();
        chunk.out.resize(used * 2);
        zs.next_out = chunk.out.data() + used;
        zs.avail_out = std::uint32_t(chunk.out.size() - used);
    };
    std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
    bool failed = false;
    zs.flush = NO_FLUSH;
    zs.end_of_stream = 0;
    const bool read = stream.read(begin, length, [&](const unsigned char* p, std::size_t n) {
        crc = crc32_gzip_refl(crc, p, n);
        zs.next_in = const_cast<std::uint8_t*>(p);
        zs.avail_in = std::uint32_t(n);
        while (zs.avail_in != 0 && !failed) {
            room();
            if (isal_deflate(&zs) != COMP_OK) failed = true;
        }
    });
    if (failed || !read) return;
    zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
    zs.end_of_stream = last ? 1 : 0;
    for (;;) {
        room();
        if (isal_deflate(&zs) != COMP_OK) return;
        const bool done = last ? zs.internal_state.state == ZSTATE_END
                               : zs.avail_in == 0 && zs.internal_state.state == ZSTATE_NEW_HDR;
        if (done) break;
    }
    chunk.used = chunk.out.size() - zs.avail_out;
    chunk.crc = crc;
    chunk.ok = true;
}

}  // namespace

ZipFileWriter::ZipFileWriter(int fd, const PackageLimits& limits)
    : fd_(fd), budget_(limits), zip64Always_(limits.zip64Always) {
    if (fd_ < 0) {
        errno = EBADF;
        fail("open");
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int year = std::max(local.tm_year + 1900, 1980);
    const std::uint32_t time = std::uint32_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    const std::uint32_t date = std::uint32_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    dosTime_ = date << 16 | time;
}

ZipFileWriter::~ZipFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void ZipFileWriter::fail(const std::string& what) {
    if (!error_.empty()) return;
    error_ = what + ": " + std::generic_category().message(errno);
}

bool ZipFileWriter::write(const void* data, std::size_t size) {
    // Every byte goes to a known offset: the entries' headers are patched in place later.
    if (!writeAt(position_, data, size)) return false;
    position_ += size;
    return true;
}

bool ZipFileWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0 && ok()) {
        const ssize_t n = ::pwrite(fd_, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail("write");
            return false;
        }
        p += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return ok();
}

bool ZipFileWriter::beginEntry(Entry& e) {
    if (!ok()) return false;
    if (e.name.size() > 0xFFFF) {
        error_ = "entry name too long: " + e.name;
        return false;
    }
    std::string refused = budget_.entry(e.name);
    if (refused.empty()) refused = budget_.grow(e.size);
    if (!refused.empty()) {
        error_ = refused;
        return false;
    }
    e.flags = kUtf8Names;
    e.dosTime = dosTime_;
    e.offset = position_;
    e.zip64 = zip64Always_ || e.size >= kZip64From;
    const std::string h = platform::zip::LocalHeader(e);
    return write(h.data(), h.size());
}

bool ZipFileWriter::finishEntry(const Entry& e) {
    if (!ok()) return false;
    if (!e.zip64 && e.compressed >= kMax32) {
        error_ = "entry " + e.name + " grew too large";
        return false;
    }
    for (const auto& [at, bytes] : platform::zip::LocalHeaderPatches(e))
        if (!writeAt(at, bytes.data(), bytes.size())) return false;
    entries_.push_back(e);
    return true;
}

namespace {

// How an entry of `size` bytes is cut and compressed: chunks of up to a few megabytes at
// a time, and at least two per core, so that every core stays busy, an entry of a few
// megabytes is one wave with no core waiting on another's last chunk in between, and the
// compressed bytes held before they are written stay a few megabytes.
struct Cut {
    explicit Cut(std::uint64_t size)
        : size(size),
          chunkBytes(ChunkBytes(size)),
          chunkCount(std::max<std::uint64_t>(1, (size + chunkBytes - 1) / chunkBytes)),
          wave(std::size_t(std::min<std::uint64_t>(
              std::max<std::size_t>({4, 2 * std::size_t(std::thread::hardware_concurrency()), kWaveBytes / chunkBytes}),
              chunkCount))) {}
    static constexpr std::size_t kWaveBytes = std::size_t(1) << 23;
    std::uint64_t size;
    std::size_t chunkBytes;
    std::uint64_t chunkCount;
    std::size_t wave;

    std::uint64_t lengthOf(std::uint64_t index) const {
        const std::uint64_t begin = index * chunkBytes;
        return std::min<std::uint64_t>(chunkBytes, size - std::min(size, begin));
    }
    // Compresses the chunks from `first` on that fit `chunks`; their number.
    std::size_t compress(const PieceStream& stream, std::uint64_t first, std::vector<Chunk>& chunks) const {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(chunks.size(), chunkCount - first));
        auto one = [&](std::size_t k) {
            const std::uint64_t index = first + k;
            try {
                CompressChunk(stream, index * chunkBytes, lengthOf(index), index + 1 == chunkCount, chunks[k]);
            } catch (...) {
                chunks[k].ok = false;  // out of memory: reported as a failed entry
            }
        };
        if (n == 1)
            one(0);
        else
            mu::ParallelFor(n, one);
        return n;
    }
};

}  // namespace

struct ZipFileWriter::Head {
    std::uint64_t size = 0;
    std::vector<Chunk> chunks;
    std::size_t count = 0;
};

std::shared_ptr<ZipFileWriter::Head> ZipFileWriter::deflateHead(const Pieces& pieces) {
    const PieceStream stream(pieces);
    const Cut cut(stream.size());
    auto head = std::make_shared<Head>();
    head->size = cut.size;
    head->chunks.resize(cut.wave);
    head->count = cut.compress(stream, 0, head->chunks);
    return head;
}

void ZipFileWriter::addDeflated(const std::string& name, const Pieces& pieces, std::shared_ptr<Head> head) {
    if (!ok()) return;
    const PieceStream stream(pieces);
    Entry e;
    e.name = name;
    e.method = Z_DEFLATED;
    e.size = stream.size();
    if (!beginEntry(e)) return;

    const Cut cut(e.size);
    const bool ahead = head && head->size == e.size && head->chunks.size() == cut.wave;
    std::vector<Chunk> chunks = ahead ? std::move(head->chunks) : std::vector<Chunk>(cut.wave);
    head.reset();
    std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
    for (std::uint64_t first = 0; first < cut.chunkCount && ok(); first += chunks.size()) {
        const std::size_t n = first == 0 && ahead ? std::size_t(std::min<std::uint64_t>(chunks.size(), cut.chunkCount))
                                                  : cut.compress(stream, first, chunks);
        for (std::size_t k = 0; k < n && ok(); ++k) {
            if (!chunks[k].ok) {
                error_ = "cannot deflate " + name;
                return;
            }
            const std::uint64_t length = cut.lengthOf(first + k);
            crc = first + k == 0 ? chunks[k].crc : std::uint32_t(crc32_combine(crc, chunks[k].crc, z_off_t(length)));
            write(chunks[k].out.data(), chunks[k].used);
            e.compressed += chunks[k].used;
        }
    }
    e.crc = crc;
    finishEntry(e);
}

void ZipFileWriter::addStoredFile(const std::string& name, const std::string& source) {
    if (!ok()) return;
    std::ifstream in(fs::path(source), std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(fs::path(source), ec);
    if (!in || ec) {
        error_ = "cannot read " + source;
        return;
    }
    Entry e;
    e.name = name;
    e.method = 0;
    e.size = std::uint64_t(size);
    if (!beginEntry(e)) return;
    std::vector<char> chunk(1 << 16);
    std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
    for (std::uint64_t left = e.size; left > 0 && ok();) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
        in.read(chunk.data(), std::streamsize(want));
        if (std::size_t(in.gcount()) != want) {
            error_ = source + " changed while it was packed";
            return;
        }
        crc = std::uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), uInt(want)));
        write(chunk.data(), want);
        left -= want;
    }
    e.crc = crc;
    e.compressed = e.size;
    finishEntry(e);
}

bool ZipFileWriter::close() {
    if (fd_ < 0) return false;
    if (ok()) {
        std::string d;
        platform::zip::AppendCentralDirectory(d, entries_, position_, zip64Always_);
        write(d.data(), d.size());
    }
    if (::close(fd_) != 0) fail("close");
    fd_ = -1;
    return ok();
}

}  // namespace orvex_plugin::detail
