#include "handles.h"

#include <array>
#include <cstdint>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace orvex_host {
namespace {

// Failures, models and the active model.
std::shared_mutex g_mutex;

// Every getter of a caller-created object looks its handle up, and the parallel model walks
// create and release strings all the time: the registry is split by address so that
// threads working on different handles do not queue behind one lock.
struct alignas(64) HandleShard {
    std::shared_mutex mutex;
    std::unordered_map<const void*, HandleKind> handles;
    std::array<size_t, size_t(HandleKind::Count)> counts{};
};
constexpr size_t kHandleShards = 64;
std::array<HandleShard, kHandleShards>& shards() {
    static std::array<HandleShard, kHandleShards> s;
    return s;
}
HandleShard& shardOf(const void* p) {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return shards()[(v >> 4 ^ v >> 12) % kHandleShards];
}
// The per-kind totals over every shard.
std::array<size_t, size_t(HandleKind::Count)> countHandles() {
    std::array<size_t, size_t(HandleKind::Count)> total{};
    for (HandleShard& shard : shards()) {
        std::shared_lock lock(shard.mutex);
        for (size_t k = 0; k < total.size(); ++k) total[k] += shard.counts[k];
    }
    return total;
}
std::array<int, size_t(FailPoint::Count)> g_failures{};
std::unordered_set<const void*>& models() {
    static std::unordered_set<const void*> m;
    return m;
}
Model* g_active = nullptr;

}  // namespace

const char* HandleKindName(HandleKind kind) {
    switch (kind) {
        case HandleKind::String: return "string";
        case HandleKind::TypedValue: return "typed value";
        case HandleKind::MeshHelper: return "mesh helper";
        case HandleKind::ImageRep: return "image rep";
        case HandleKind::InstancePath: return "instance path";
        case HandleKind::EntityList: return "entity list";
        case HandleKind::EntityListIterator: return "entity list iterator";
        case HandleKind::Model: return "model";
        default: return "?";
    }
}

void RegisterHandle(HandleKind kind, const void* p) {
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    auto [it, added] = shard.handles.try_emplace(p, kind);
    if (!added) --shard.counts[size_t(it->second)];
    it->second = kind;
    ++shard.counts[size_t(kind)];
}

bool UnregisterHandle(HandleKind kind, const void* p) {
    HandleShard& shard = shardOf(p);
    std::lock_guard lock(shard.mutex);
    auto it = shard.handles.find(p);
    if (it == shard.handles.end() || it->second != kind) return false;
    shard.handles.erase(it);
    --shard.counts[size_t(kind)];
    return true;
}

bool IsLiveHandle(HandleKind kind, const void* p) {
    HandleShard& shard = shardOf(p);
    std::shared_lock lock(shard.mutex);
    auto it = shard.handles.find(p);
    return it != shard.handles.end() && it->second == kind;
}

size_t LiveHandleCount(HandleKind kind) { return countHandles()[size_t(kind)]; }

size_t TotalLiveHandles() {
    size_t n = 0;
    for (size_t c : countHandles()) n += c;
    return n;
}

std::string LiveHandleReport() {
    const auto counts = countHandles();
    std::string out;
    for (size_t k = 0; k < counts.size(); ++k)
        if (counts[k]) out += std::string(HandleKindName(HandleKind(k))) + ": " + std::to_string(counts[k]) + "\n";
    return out;
}

void InjectFailure(FailPoint point, int times) {
    std::lock_guard lock(g_mutex);
    g_failures[size_t(point)] = times;
}

void ClearFailures() {
    std::lock_guard lock(g_mutex);
    g_failures.fill(0);
}

bool ShouldFail(FailPoint point) {
    std::lock_guard lock(g_mutex);
    int& n = g_failures[size_t(point)];
    if (n <= 0) return false;
    --n;
    return true;
}

void RegisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().insert(m);
}

void UnregisterModel(const Model* m) {
    std::lock_guard lock(g_mutex);
    models().erase(m);
    if (g_active == m) g_active = nullptr;
}

bool IsLiveModel(const void* m) {
    std::lock_guard lock(g_mutex);
    return models().count(m) != 0;
}

void SetActiveModel(Model* model) {
    std::lock_guard lock(g_mutex);
    g_active = model;
}

Model* ActiveModel() {
    std::lock_guard lock(g_mutex);
    return g_active;
}

namespace {

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(body.data(), body.size()));
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    if (width <= 0 || height <= 0 || rgba.size() < size_t(width) * height * 4) return false;
    std::vector<uint8_t> raw;
    raw.reserve((size_t(width) * 4 + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        raw.insert(raw.end(), rgba.begin() + long(size_t(y) * width * 4), rgba.begin() + long(size_t(y + 1) * width * 4));
    }
    // zlib stream of stored (uncompressed) deflate blocks: no compressor needed.
    std::vector<uint8_t> z{0x78, 0x01};
    for (size_t pos = 0; pos < raw.size() || raw.empty();) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        const bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
        if (last) break;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, uint32_t(width));
    put32(ihdr, uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return bool(f);
}

namespace {

void putLE(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// 32-bit BGRA, bottom-up rows, with the alpha mask header so readers keep the alpha.
bool writeBmp(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
    const uint32_t pixels = uint32_t(w) * uint32_t(h) * 4, header = 14 + 56;
    std::vector<uint8_t> b{'B', 'M'};
    putLE(b, header + pixels, 4);
    putLE(b, 0, 4);
    putLE(b, header, 4);
    putLE(b, 56, 4);  // BITMAPV3INFOHEADER
    putLE(b, uint32_t(w), 4);
    putLE(b, uint32_t(h), 4);
    putLE(b, 1, 2);
    putLE(b, 32, 2);
    putLE(b, 3, 4);  // bit fields
    putLE(b, pixels, 4);
    putLE(b, 2835, 4);
    putLE(b, 2835, 4);
    putLE(b, 0, 4);
    putLE(b, 0, 4);
    for (uint32_t mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) putLE(b, mask, 4);
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            b.insert(b.end(), {p[2], p[1], p[0], p[3]});
        }
    return writeBytes(path, b);
}

// Uncompressed true-colour TGA, 32 bits with 8 alpha bits, top-down rows.
bool writeTga(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> b{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putLE(b, uint32_t(w), 2);
    putLE(b, uint32_t(h), 2);
    b.push_back(32);
    b.push_back(0x28);  // 8 alpha bits, origin top left
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) b.insert(b.end(), {rgba[i * 4 + 2], rgba[i * 4 + 1], rgba[i * 4], rgba[i * 4 + 3]});
    return writeBytes(path, b);
}

// Little-endian baseline TIFF: one uncompressed RGBA strip.
bool writeTiff(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba) {
    const uint32_t pixels = uint32_t(w) * uint32_t(h) * 4;
    const uint16_t entries = 10;
    const uint32_t ifd = 8, bits = ifd + 2 + entries * 12 + 4, data = bits + 8;
    std::vector<uint8_t> b{'I', 'I', 42, 0};
    putLE(b, ifd, 4);
    putLE(b, entries, 2);
    auto tag = [&](uint16_t id, uint16_t type, uint32_t count, uint32_t value) {
        putLE(b, id, 2);
        putLE(b, type, 2);
        putLE(b, count, 4);
        putLE(b, value, 4);
    };
    tag(256, 4, 1, uint32_t(w));    // width
    tag(257, 4, 1, uint32_t(h));    // height
    tag(258, 3, 4, bits);           // 8 bits per sample, four samples
    tag(259, 3, 1, 1);              // no compression
    tag(262, 3, 1, 2);              // RGB
    tag(273, 4, 1, data);           // strip offset
    tag(277, 3, 1, 4);              // samples per pixel
    tag(278, 4, 1, uint32_t(h));    // rows per strip
    tag(279, 4, 1, pixels);         // strip bytes
    tag(338, 3, 1, 2);              // extra sample: unassociated alpha
    putLE(b, 0, 4);
    for (int i = 0; i < 4; ++i) putLE(b, 8, 2);
    b.insert(b.end(), rgba.begin(), rgba.begin() + long(pixels));
    return writeBytes(path, b);
}

}  // namespace

ImageFormat ImageFormatOf(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ImageFormat::Png;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "bmp") return ImageFormat::Bmp;
    if (ext == "tga") return ImageFormat::Tga;
    if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
    return ImageFormat::Png;
}

bool WriteImageFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    if (width <= 0 || height <= 0 || rgba.size() < size_t(width) * size_t(height) * 4) return false;
    switch (ImageFormatOf(path)) {
        case ImageFormat::Bmp: return writeBmp(path, width, height, rgba);
        case ImageFormat::Tga: return writeTga(path, width, height, rgba);
        case ImageFormat::Tiff: return writeTiff(path, width, height, rgba);
        case ImageFormat::Jpeg: return false;  // no JPEG encoder here: reported, never a mislabelled file
        default: return WritePng(path, width, height, rgba);
    }
}

}  // namespace orvex_host
