#pragma once
// What the renderer's package reader takes, and so what every writer of packages and
// containers may write: an archive the reader would refuse must never be reported as
// written. The reader and the writers (the plug-in library's save, the converter's
// container) count an archive through the same ArchiveBudget, so they cannot disagree on
// where a limit lies.
//
// Every writer writes 64-bit (zip64) records wherever a size, an offset or the number of
// entries needs them; the limits below lie far past those points.
#include <cstdint>
#include <string>

namespace orvex_plugin {

struct PackageLimits {
    // One entry's bytes, uncompressed.
    uint64_t maxEntryBytes = uint64_t{64} << 30;
    // All entries' bytes together, uncompressed.
    uint64_t maxArchiveBytes = uint64_t{256} << 30;
    // Entries of an archive, folders included.
    uint64_t maxEntries = uint64_t{1} << 20;
    // The reader holds at most this many bytes of entries in memory while it reads an
    // archive; the others wait in a scratch file, from which geometry and manifest are read
    // piece by piece.
    uint64_t readerMemoryBytes = uint64_t{64} << 20;
    // Writers give every entry its 64-bit records, however small: for tests of the readers.
    bool zip64Always = false;
};

// The limits in force in this process (the plug-in library holds them).
PackageLimits CurrentPackageLimits();
// Replaces them; returns those it replaces.
PackageLimits SetPackageLimits(const PackageLimits& limits);

// An archive's entries counted as a writer adds them or the reader meets them. Each
// call returns an empty text while the archive fits, otherwise what it breaks.
class ArchiveBudget {
public:
    explicit ArchiveBudget(const PackageLimits& limits) : limits_(limits) {}

    // One more entry, of no bytes yet.
    std::string entry(const std::string& name) {
        name_ = name;
        entryBytes_ = 0;
        if (++entries_ > limits_.maxEntries)
            return "more than " + std::to_string(limits_.maxEntries) + " entries (at " + name + ")";
        return {};
    }
    // Whether `bytes` more of the current entry would fit, counting nothing. (What is
    // counted never passes a limit, so the differences below cannot wrap.)
    std::string check(uint64_t bytes) const {
        if (bytes > limits_.maxEntryBytes - entryBytes_)
            return "entry " + name_ + " holds more than " + std::to_string(limits_.maxEntryBytes) + " bytes";
        if (bytes > limits_.maxArchiveBytes - totalBytes_)
            return "the entries hold more than " + std::to_string(limits_.maxArchiveBytes) + " bytes in all";
        return {};
    }
    // `bytes` more of the current entry.
    std::string grow(uint64_t bytes) {
        std::string why = check(bytes);
        if (why.empty()) {
            entryBytes_ += bytes;
            totalBytes_ += bytes;
        }
        return why;
    }

private:
    PackageLimits limits_;
    std::string name_;
    uint64_t entries_ = 0;
    uint64_t entryBytes_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace orvex_plugin
