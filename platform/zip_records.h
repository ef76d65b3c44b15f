#pragma once
// The little-endian records of a zip archive that more than one writer here emits: the
// central directory and the end records, with their 64-bit (zip64) forms wherever a size,
// an offset or the number of entries needs them; and the reading of those records back,
// for a reader that must tell a whole archive from a damaged one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::zip {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// Sizes from here on are written in the 64-bit form; below it, even the largest growth of
// a Deflate stream keeps the compressed size within 32 bits.
constexpr std::uint64_t kZip64From = 0xF0000000ull;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kMadeByUnix = 0x0300;

void Put16(std::string& out, std::uint16_t v);
void Put32(std::string& out, std::uint32_t v);
void Put64(std::string& out, std::uint64_t v);
// A 32-bit field whose value stands in the 64-bit extra field when `wide`.
inline std::uint32_t Clamp32(std::uint64_t v, bool wide) { return wide ? kMax32 : std::uint32_t(v); }

struct CentralEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosTime = 0;  // date in the high half
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
    bool zip64 = false;        // sizes in the 64-bit extra field
    bool directory = false;
};

// The local header of `e`, with its checksum and compressed size left to be patched in.
std::string LocalHeader(const CentralEntry& e);
// Once `e`'s checksum and compressed size are known: the bytes that complete its local
// header, each with its offset in the archive.
std::vector<std::pair<std::uint64_t, std::string>> LocalHeaderPatches(const CentralEntry& e);

// Appends the central directory of `entries`, which begins at `start` in the archive, and
// the end records. With `wide`, every entry gives its offset in 64 bits and the zip64 end
// records are written however small the archive is.
void AppendCentralDirectory(std::string& out, const std::vector<CentralEntry>& entries, std::uint64_t start, bool wide);

// Copies `n` bytes at `offset` of the archive to `out`; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;
// Reads the archive from the open file `fd` (which it does not close), through short reads
// and interruptions.
ReadAt FileReadAt(int fd);

// The entries of an archive of `size` bytes as its central directory lists them, in the
// order of their data in the archive (`offset` counted from the start of the file, even
// where the archive follows other bytes, as a self-extracting one does). The end records,
// the directory and each entry's local header are checked against one another: the end
// record is whole, the directory lies whole before it and holds the number of entries it
// gives, every local header is where the directory says with the same name, method and
// compressed size (unless a data descriptor gives the sizes), and no entry's data runs
// into the next one's or into the directory. An archive of more than `maxEntries` entries
// is refused before its directory is read, and so is a name flagged UTF-8 that is not.
// Returns what is wrong, or an empty text; `entries` holds what was read.
std::string ReadCentralDirectory(std::uint64_t size, const ReadAt& read, std::uint64_t maxEntries,
                                 std::vector<CentralEntry>& entries);

// The name a reader takes for `e`: the bytes the archive holds, up to a zero byte (where
// Python's zipfile ends it too), whatever the process's locale. A zip library's own name
// is converted to the locale when flagged UTF-8: none in the C locale, accents composed in
// a UTF-8 one. Unflagged names beyond ASCII are taken as they are, as libarchive takes
// them here.
std::string StoredName(const CentralEntry& e);

// Whether a zip library that shows `shown` for an entry is at the entry whose stored name
// is `name`: an ASCII name it shows alike (either separator as "/"); others it may
// convert or not show at all, and are not compared.
bool ShownAt(const char* shown, const std::string& name);

}  // namespace platform::zip
