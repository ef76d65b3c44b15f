#include "platform/zip_records.h"

namespace platform::zip {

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
        patches[1].first = e.offset + 30 + e.name.size() + 4 + 8;
        Put64(patches[1].second, e.compressed);
    } else {
        patches[1].first = e.offset + 18;
        Put32(patches[1].second, std::uint32_t(e.compressed));
    }
    return patches;
}

void AppendCentralDirectory(std::string& d, const std::vector<CentralEntry>& entries, std::uint64_t start, bool wideAlways) {
    const std::size_t first = d.size();
    for (const CentralEntry& e : entries) {
        const bool farOffset = wideAlways || e.offset >= kMax32;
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
            if (e.zip64) {
                Put64(d, e.size);
                Put64(d, e.compressed);
            }
            if (farOffset) Put64(d, e.offset);
        }
    }
    const std::uint64_t directorySize = d.size() - first;
    const std::uint64_t count = entries.size();
    const bool wide = wideAlways || count >= 0xFFFF || start >= kMax32 || directorySize >= kMax32;
    if (wide) {
        const std::uint64_t record = start + directorySize;
        Put32(d, 0x06064b50);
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

}  // namespace platform::zip
