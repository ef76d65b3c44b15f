/*
 * Writes and reads back the little-endian records of a zip archive. A writer emits LocalHeader
 * before the data, overwrites the fields named by LocalHeaderPatches once checksum and compressed
 * size are known, and finishes with AppendCentralDirectory; the same CentralEntry values must
 * serve all three steps. Reading runs the other way: ReadCentralDirectory finds the end record
 * from the back of the file, follows it to the directory, then holds each local header against its
 * entry. Reads of the archive go through a ReadAt, which FileReadAt makes from a descriptor.
 * StoredName and ShownAt work on the names so read.
 */
#include "platform/zip_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/utf16.h"

namespace platform::zip {

// Low byte first, whatever the machine's own byte order; the wider forms build on this one, so
// 0x04034b50 comes out as the bytes 50 4b 03 04.
void Put16(std::string& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void Put32(std::string& out, std::uint32_t v) {
    Put16(out, std::uint16_t(v & 0xFFFF));
    Put16(out, std::uint16_t(v >> 16));
}

void Put64(std::string& out, std::uint64_t v) {
    Put32(out, std::uint32_t(v & kMax32));
    Put32(out, std::uint32_t(v >> 32));
}

// The fixed part is 30 bytes, then the name, then 20 bytes of extra field when zip64.
// LocalHeaderPatches counts on this layout, so a field added or moved here must be followed there,
// and e.zip64 must not change between the two calls.
std::string LocalHeader(const CentralEntry& e) {
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, e.zip64 ? 45 : 20);
    Put16(h, e.flags);
    Put16(h, e.method);
    Put32(h, e.dosTime);
    Put32(h, 0);                        // checksum, patched in
    Put32(h, e.zip64 ? kMax32 : 0);     // compressed size, patched in
    Put32(h, Clamp32(e.size, e.zip64));
    Put16(h, std::uint16_t(e.name.size()));
    // Tag and length take 4 bytes and the two 64-bit sizes 16, which makes 20.
    Put16(h, e.zip64 ? 20 : 0);
    h += e.name;
    if (e.zip64) {
        Put16(h, 0x0001);
        Put16(h, 16);
        Put64(h, e.size);
        Put64(h, 0);  // compressed size, patched in
    }
    return h;
}

std::vector<std::pair<std::uint64_t, std::string>> LocalHeaderPatches(const CentralEntry& e) {
    std::vector<std::pair<std::uint64_t, std::string>> patches(2);
    patches[0].first = e.offset + 14;
    Put32(patches[0].second, e.crc);
    if (e.zip64) {
        // Past the fixed part and the name come 4 bytes of tag and length and the 8-byte
        // uncompressed size. With the header at 0 and a 5-byte name, the compressed size stands at
        // 30 + 5 + 4 + 8 = 47. The 32-bit field at 18 stays saturated.
        patches[1].first = e.offset + 30 + e.name.size() + 4 + 8;
        Put64(patches[1].second, e.compressed);
    } else {
        patches[1].first = e.offset + 18;
        Put32(patches[1].second, std::uint32_t(e.compressed));
    }
    return patches;
}

void AppendCentralDirectory(std::string& d, const std::vector<CentralEntry>& entries, std::uint64_t start, bool wideAlways) {
    // The text may already hold bytes, so the directory's size is counted from here and not from
    // its beginning.
    const std::size_t first = d.size();
    for (const CentralEntry& e : entries) {
        // An offset equal to kMax32 must go wide too, since that value in the 32-bit field means
        // "look in the extra field".
        const bool farOffset = wideAlways || e.offset >= kMax32;
        // The payload is 0, 8, 16 or 24 bytes; the length written into the entry adds 4 for tag
        // and length, so 24 gives 28.
        const std::uint16_t extra = std::uint16_t((e.zip64 ? 16 : 0) + (farOffset ? 8 : 0));
        Put32(d, 0x02014b50);
        Put16(d, kMadeByUnix | 45);
        Put16(d, e.zip64 || farOffset ? 45 : 20);
        Put16(d, e.flags);
        Put16(d, e.method);
        Put32(d, e.dosTime);
        Put32(d, e.crc);
        Put32(d, Clamp32(e.compressed, e.zip64));
        Put32(d, Clamp32(e.size, e.zip64));
        Put16(d, std::uint16_t(e.name.size()));
        Put16(d, extra ? std::uint16_t(extra + 4) : 0);
        Put16(d, 0);  // comment
        Put16(d, 0);  // disk
        Put16(d, 0);  // internal attributes
        // The mode (a folder rwxr-xr-x, a file rw-r--r--) and, for a folder, its DOS flag.
        Put32(d, e.directory ? (std::uint32_t(040755) << 16 | 0x10) : std::uint32_t(0100644) << 16);
        Put32(d, Clamp32(e.offset, farOffset));
        d += e.name;
        if (extra) {
            Put16(d, 0x0001);
            Put16(d, extra);
            // The order is fixed as size, compressed size, offset, and a value is present only
            // where its 32-bit field is saturated: ReadZip64Extra tells them apart by that alone.
            if (e.zip64) {
                Put64(d, e.size);
                Put64(d, e.compressed);
            }
            if (farOffset) Put64(d, e.offset);
        }
    }
    const std::uint64_t directorySize = d.size() - first;
    const std::uint64_t count = entries.size();
    // A count of 0xFFFF is itself the mark of a saturated field, so 65,535 entries already need
    // the 64-bit records, while 65,534 do not.
    const bool wide = wideAlways || count >= 0xFFFF || start >= kMax32 || directorySize >= kMax32;
    if (wide) {
        // The 64-bit end record directly follows the directory, and the locator below must point
        // at it.
        const std::uint64_t record = start + directorySize;
        Put32(d, 0x06064b50);
        // The record's length leaves out its signature and this field: 56 - 12 = 44, the one value
        // ReadCentralDirectory accepts.
        Put64(d, 44);
        Put16(d, kMadeByUnix | 45);
        Put16(d, 45);
        Put32(d, 0);
        Put32(d, 0);
        Put64(d, count);
        Put64(d, count);
        Put64(d, directorySize);
        Put64(d, start);
        Put32(d, 0x07064b50);
        Put32(d, 0);
        Put64(d, record);
        Put32(d, 1);
    }
    Put32(d, 0x06054b50);
    Put16(d, 0);
    Put16(d, 0);
    Put16(d, std::uint16_t(wide ? 0xFFFF : count));
    Put16(d, std::uint16_t(wide ? 0xFFFF : count));
    Put32(d, Clamp32(directorySize, wide));
    Put32(d, Clamp32(start, wide));
    Put16(d, 0);
}

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::uint16_t kDataDescriptor = 0x0008;
// The fixed parts only; names, extra fields and comments come on top of the central and local
// sizes, and a comment on top of the end record's.
constexpr std::size_t kEndSize = 22, kEnd64Size = 56, kLocator64Size = 20, kCentralSize = 46, kLocalSize = 30;

std::uint16_t Get16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
// The halves are widened before the shift, as a 16-bit value promoted to int could overflow its
// sign bit.
std::uint32_t Get32(const unsigned char* p) { return std::uint32_t(Get16(p)) | std::uint32_t(Get16(p + 2)) << 16; }
std::uint64_t Get64(const unsigned char* p) { return std::uint64_t(Get32(p)) | std::uint64_t(Get32(p + 4)) << 32; }

// The directory read front to back a block at a time: an archive of many entries is not
// read one small piece per field.
class Sequential {
public:
    // Keeps a reference to the read function, which must therefore outlive this object.
    Sequential(const ReadAt& read, std::uint64_t at, std::uint64_t end) : read_(read), at_(at), end_(end) {}
    std::uint64_t left() const { return end_ - at_; }
    // The next `n` bytes (n <= left()), valid until the next call.
    const unsigned char* take(std::size_t n) {
        // The block starts empty, so the first non-empty take fills it. A piece that straddles the
        // block's end is read again from its own start, which keeps every returned piece
        // contiguous.
        if (at_ < first_ || at_ + n > first_ + block_.size()) {
            // Name, extra field and comment together can reach 3 * 65,535 = 196,605 bytes, more
            // than a block, so the block grows to fit; it stops at the directory's end.
            const std::uint64_t want = std::min<std::uint64_t>(end_ - at_, std::max<std::size_t>(n, kBlock));
            block_.resize(std::size_t(want));
            if (!read_(at_, block_.data(), block_.size())) return nullptr;
            first_ = at_;
        }
        const unsigned char* p = block_.data() + (at_ - first_);
        at_ += n;
        return p;
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 16;
    const ReadAt& read_;
    std::uint64_t at_, end_, first_ = 0;
    std::vector<unsigned char> block_;
};

// The values of the zip64 extra field (tag 1) of an entry, for those of its 32-bit fields
// that stand saturated; false when the field lacks one of them.
bool ReadZip64Extra(const unsigned char* extra, std::size_t length, CentralEntry& e, std::uint32_t size32,
                    std::uint32_t compressed32, std::uint32_t offset32) {
    const bool wantSize = size32 == kMax32, wantCompressed = compressed32 == kMax32, wantOffset = offset32 == kMax32;
    if (!wantSize && !wantCompressed && !wantOffset) return true;
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t tag = Get16(extra + at), n = Get16(extra + at + 2);
        // A field that claims more bytes than are left ends the search, and the entry then counts
        // as lacking its values.
        if (at + 4 + n > length) break;
        if (tag == 0x0001) {
            const unsigned char* p = extra + at + 4;
            std::size_t left = n;
            auto next = [&](std::uint64_t& out) {
                if (left < 8) return false;
                out = Get64(p);
                p += 8;
                left -= 8;
                return true;
            };
            e.zip64 = true;
            // Values are taken in order and only for saturated fields: when only the offset is
            // saturated, the first 8 bytes are the offset. A field too short for the next value
            // gives false.
            return (!wantSize || next(e.size)) && (!wantCompressed || next(e.compressed)) && (!wantOffset || next(e.offset));
        }
        at += 4 + std::size_t(n);
    }
    return false;
}

}  // namespace

std::string ReadCentralDirectory(std::uint64_t size, const ReadAt& read, std::uint64_t maxEntries,
                                 std::vector<CentralEntry>& entries) {
    entries.clear();
    // The end record: at the very end, or before a comment of at most 64 KB. Bytes after
    // the comment are let be, as every common reader lets them be.
    const std::uint64_t tail = std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
    std::vector<unsigned char> back(static_cast<std::size_t>(tail));
    if (tail < kEndSize || !read(size - tail, back.data(), back.size()))
        return "no end record: the archive is cut short or not a zip";
    std::uint64_t endAt = size;
    // Searches from the last place a 22-byte record fits down to 0, so the record nearest the end
    // wins. With exactly 22 bytes, i starts at 1 and the body sees only 0.
    for (std::size_t i = back.size() - kEndSize + 1; i-- > 0;) {
        // The comment length must fit in what follows, which weeds out chance signatures; the
        // comparison allows bytes left over after the comment.
        if (Get32(&back[i]) == kEndSignature && i + kEndSize + Get16(&back[i + 20]) <= back.size()) {
            endAt = size - tail + i;
            break;
        }
    }
    if (endAt == size) return "no end record: the archive is cut short or not a zip";
    const unsigned char* end = &back[std::size_t(endAt - (size - tail))];
    if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || Get16(end + 8) != Get16(end + 10))
        return "an archive on several disks";
    std::uint64_t count = Get16(end + 10), directorySize = Get32(end + 12), directoryOffset = Get32(end + 16);
    std::uint64_t directoryEnd = endAt;  // where the directory must end: at the first end record
    unsigned char locator[kLocator64Size];
    // The locator is recognised by its signature directly before the end record, not by saturated
    // fields there. Without it the 16-bit and 32-bit values stand.
    if (endAt >= kLocator64Size && read(endAt - kLocator64Size, locator, sizeof locator) &&
        Get32(locator) == kLocator64Signature) {
        unsigned char record[kEnd64Size];
        if (Get32(locator + 4) != 0 || Get32(locator + 16) != 1) return "an archive on several disks";
        // The record is looked for directly before the locator, and the offset the locator gives
        // is not used, so bytes put before the archive do not matter here.
        if (endAt < kLocator64Size + kEnd64Size || !read(endAt - kLocator64Size - kEnd64Size, record, sizeof record) ||
            Get32(record) != kEnd64Signature || Get64(record + 4) != kEnd64Size - 12)
            return "the 64-bit end record is missing or damaged";
        if (Get32(record + 16) != 0 || Get32(record + 20) != 0 || Get64(record + 24) != Get64(record + 32))
            return "an archive on several disks";
        count = Get64(record + 32);
        directorySize = Get64(record + 40);
        directoryOffset = Get64(record + 48);
        directoryEnd = endAt - kLocator64Size - kEnd64Size;
    }
    // Written as a subtraction because the sum of two 64-bit values from the file could wrap round
    // and pass.
    if (directorySize > directoryEnd || directoryOffset > directoryEnd - directorySize)
        return "the central directory lies outside the archive";
    // Bytes before the archive (a self-extracting one) move every offset it gives.
    const std::uint64_t shift = directoryEnd - directorySize - directoryOffset;
    // If the archive gives offset 500 and size 60 but its directory ends at 660, the shift is 660
    // - 60 - 500 = 100 and the directory starts at 600.
    const std::uint64_t directoryStart = directoryOffset + shift;
    if (count > maxEntries) return "more than " + std::to_string(maxEntries) + " entries";
    // An entry takes at least 46 bytes, so 100 bytes hold at most 2. This bounds the reserve below
    // by what the file can really contain.
    if (count > directorySize / kCentralSize) return "the central directory is too short for its entries";

    entries.reserve(std::size_t(count));
    Sequential in(read, directoryStart, directoryEnd);
    while (in.left() > 0) {
        if (in.left() < kCentralSize) return "the central directory ends inside an entry";
        const unsigned char* h = in.take(kCentralSize);
        if (!h) return "the central directory cannot be read";
        if (Get32(h) != kCentralSignature) return "the central directory is damaged";
        CentralEntry e;
        e.flags = Get16(h + 8);
        e.method = Get16(h + 10);
        e.dosTime = Get32(h + 12);
        e.crc = Get32(h + 16);
        const std::uint32_t compressed32 = Get32(h + 20), size32 = Get32(h + 24), offset32 = Get32(h + 42);
        e.compressed = compressed32;
        e.size = size32;
        e.offset = offset32;
        const std::size_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
        // Must be read before the next take, which may replace the block that h points into.
        const std::uint16_t disk = Get16(h + 34);
        if (in.left() < nameLength + extraLength + commentLength) return "the central directory ends inside an entry";
        const unsigned char* rest = in.take(nameLength + extraLength + commentLength);
        if (!rest) return "the central directory cannot be read";
        e.name.assign(reinterpret_cast<const char*>(rest), nameLength);
        if ((e.flags & kUtf8Names) && !IsValidUtf8(e.name))
            return "entry " + e.name + ": its name is flagged UTF-8 but is not";
        if (!ReadZip64Extra(rest + nameLength, extraLength, e, size32, compressed32, offset32))
            return "entry " + e.name + ": its 64-bit sizes are missing";
        if (disk != 0 && !(disk == 0xFFFF && e.zip64)) return "an archive on several disks";
        e.directory = !e.name.empty() && e.name.back() == '/';
        // Compared in the archive's own numbering, before the shift is added: the bound is the
        // directory's stated offset, so the addition cannot wrap.
        if (e.offset > directoryStart - shift) return "entry " + e.name + " lies outside the archive";
        e.offset += shift;
        entries.push_back(std::move(e));
        // One entry too many is enough to prove the count wrong, so the rest is not read.
        if (entries.size() > count) break;
    }
    if (entries.size() != count)
        return "the central directory lists " + std::to_string(entries.size()) + " entries where the end record gives " +
               std::to_string(count);

    // In data order the next element is the neighbour that bounds an entry's data, which the
    // overlap check below relies on.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CentralEntry& a, const CentralEntry& b) { return a.offset < b.offset; });
    std::vector<char> localName;
    std::vector<unsigned char> localExtra;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CentralEntry& e = entries[i];
        unsigned char h[kLocalSize];
        // The first test keeps the subtraction in the second from wrapping when fewer than 30
        // bytes precede the directory.
        if (directoryStart < kLocalSize || e.offset > directoryStart - kLocalSize || !read(e.offset, h, sizeof h) ||
            Get32(h) != kLocalSignature)
            return "entry " + e.name + ": its local header is missing or damaged";
        const std::size_t nameLength = Get16(h + 26), extraLength = Get16(h + 28);
        const std::uint64_t dataAt = e.offset + kLocalSize + nameLength + extraLength;
        localName.resize(nameLength);
        if (dataAt > directoryStart || (nameLength > 0 && !read(e.offset + kLocalSize, localName.data(), nameLength)))
            return "entry " + e.name + ": its local header is missing or damaged";
        const std::string local(localName.begin(), localName.end());
        if (local != e.name) return "entry " + e.name + ": its local header names it " + local;
        if (Get16(h + 8) != e.method) return "entry " + e.name + ": its local header gives another compression method";
        // A zip reader that goes by the local header reads this many bytes of data: the
        // directory's smaller figure would let them run into the next entry unseen. An
        // entry followed by a data descriptor gives its sizes there, not here.
        if ((Get16(h + 6) & kDataDescriptor) == 0) {
            const std::uint32_t compressed32 = Get32(h + 18);
            std::uint64_t compressed = compressed32;
            if (compressed32 == kMax32) {
                localExtra.resize(extraLength);
                CentralEntry local;
                // Passing the local uncompressed size matters: when it is saturated too, its value
                // comes first in the extra field and must be stepped over. The 0 says no offset is
                // wanted, as a local header has none.
                if ((extraLength > 0 && !read(e.offset + kLocalSize + nameLength, localExtra.data(), extraLength)) ||
                    !ReadZip64Extra(localExtra.data(), extraLength, local, Get32(h + 22), compressed32, 0))
                    return "entry " + e.name + ": its local header's 64-bit sizes are missing";
                compressed = local.compressed;
            }
            if (compressed != e.compressed) return "entry " + e.name + ": its local header gives another compressed size";
        }
        const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].offset : directoryStart;
        // Testing dataAt first keeps next - dataAt from wrapping. Two entries sharing an offset
        // fail here, since the data starts at least 30 bytes past it. Gaps are allowed, which
        // leaves room for a data descriptor.
        if (dataAt > next || e.compressed > next - dataAt)
            return "entry " + e.name + ": its data runs into " +
                   (i + 1 < entries.size() ? "entry " + entries[i + 1].name : std::string("the central directory"));
    }
    return {};
}

// The function holds only the descriptor's number, so the file must stay open as long as it is
// used. pread leaves the file position alone.
ReadAt FileReadAt(int fd) {
    return [fd](std::uint64_t offset, void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = ::pread(fd, p, n, off_t(offset));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the file ended before all bytes came, a failure like an error; the buffer
            // may then be partly filled.
            if (got <= 0) return false;
            p += got;
            n -= std::size_t(got);
            offset += std::uint64_t(got);
        }
        return true;
    };
}

std::string StoredName(const CentralEntry& e) { return e.name.substr(0, e.name.find('\0')); }

bool ShownAt(const char* shown, const std::string& name) {
    // Zero bytes and 0x7F count as not ASCII here, and so does a byte above it, whether char is
    // signed or not; such names are accepted without comparison.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return c > 0 && c < 0x7F; });
    if (!ascii) return true;
    // Either separator may come out as "/".
    auto same = [](char a, char b) { return a == b || ((a == '/' || a == '\\') && (b == '/' || b == '\\')); };
    // Both ends are given, so the lengths must match as well. A null text fails for an ASCII name,
    // and an empty name matches only an empty text.
    return shown && std::equal(name.begin(), name.end(), shown, shown + std::strlen(shown), same);
}

}  // namespace platform::zip
