#pragma once
// The zip container of a package file, written by hand so that a large entry can be
// deflated on every core: its bytes are cut into chunks that are compressed at once, each
// ending on a byte boundary (a sync flush) and primed with the 32 KiB before it, so the
// chunks joined in order are one ordinary Deflate stream. Any zip reader reads the file;
// only the compressed bytes differ from those of a one-threaded compressor.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvex_plugin/package_limits.h"
#include "platform/zip_records.h"

namespace orvex_plugin::detail {

class ZipFileWriter {
public:
    // Where bytes of an entry wait when they are not in memory: read by position, false
    // when they cannot be read.
    class Source {
    public:
        virtual ~Source() = default;
        virtual bool read(std::uint64_t offset, void* out, std::size_t size) const = 0;
    };
    // A piece of an entry: `size` bytes at `data`, or at `offset` of `source`.
    struct Piece {
        Piece(const void* d, std::size_t n) : data(d), size(n) {}
        Piece(const Source* s, std::uint64_t o, std::size_t n) : size(n), source(s), offset(o) {}
        const void* data = nullptr;
        std::size_t size = 0;
        const Source* source = nullptr;
        std::uint64_t offset = 0;
    };
    // Pieces read one after the other as the bytes of one entry.
    using Pieces = std::vector<Piece>;

    // Writes to the open descriptor, which it closes; the caller chose and made the file.
    // An entry that would take the archive past `limits` is refused (an error), since the
    // reader would refuse the archive.
    explicit ZipFileWriter(int fd, const PackageLimits& limits = CurrentPackageLimits());
    ~ZipFileWriter();
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The first chunks of an entry holding the pieces' bytes, deflated now. It reads the
    // pieces only and touches no writer, so it may run while other entries are written;
    // handed to addDeflated with the same pieces, it spares their compression there.
    struct Head;
    static std::shared_ptr<Head> deflateHead(const Pieces& pieces);

    // An entry holding the pieces' bytes, deflated at the fast level (starting from `head`
    // when it was made of them).
    void addDeflated(const std::string& name, const Pieces& pieces, std::shared_ptr<Head> head = nullptr);
    // An entry holding a copy of the file at `source`, stored as it is (images are
    // compressed already and gain nothing from Deflate).
    void addStoredFile(const std::string& name, const std::string& source);

    // Writes the central directory and closes the file; false when anything failed.
    bool close();

private:
    using Entry = platform::zip::CentralEntry;

    // Writes the local header of `e` (its sizes and checksum patched in once known).
    bool beginEntry(Entry& e);
    bool finishEntry(const Entry& e);
    bool write(const void* data, std::size_t size);
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size);
    void fail(const std::string& what);

    int fd_ = -1;
    std::uint64_t position_ = 0;
    std::uint32_t dosTime_ = 0;  // of every entry: the time the archive was opened, date in the high half
    std::vector<Entry> entries_;
    ArchiveBudget budget_;
    bool zip64Always_ = false;
    std::string error_;
};

}  // namespace orvex_plugin::detail
