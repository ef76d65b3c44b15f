#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "converter/mu/parallel.h"
#include "scratch_file.h"
#include "session.h"

namespace orvex_plugin::detail {

namespace {

// A session keeps this much of its geometry in memory; what comes after goes to its
// scratch file.
std::atomic<uint64_t> g_geometry_memory_limit{uint64_t{16} << 20};

// Moves all `bytes` at `offset` with `io` (pread or pwrite), through short transfers and
// interruptions.
template <class Io, class Bytes>
bool Transfer(Io io, int fd, Bytes* p, size_t bytes, uint64_t offset) {
    while (bytes > 0) {
        const ssize_t n = io(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

}  // namespace

bool ReadFully(int fd, void* out, size_t n, uint64_t offset) { return Transfer(::pread, fd, static_cast<char*>(out), n, offset); }

uint64_t GeometryMemoryLimit() { return g_geometry_memory_limit.load(); }

int OpenScratchFile(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (folder / "orvex_plugin_geometry_XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

std::shared_ptr<SpillFile> SpillFile::Open() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    const size_t wanted = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
    std::vector<int> lanes;
    for (size_t i = 0; i < wanted; ++i) {
        const int fd = OpenScratchFile(folder);
        if (fd < 0) break;  // fewer lanes only make it slower
        lanes.push_back(fd);
    }
    if (lanes.empty()) return nullptr;
    return std::shared_ptr<SpillFile>(new SpillFile(std::move(lanes)));
}

SpillFile::~SpillFile() {
    for (int fd : lanes_) ::close(fd);
}

bool SpillFile::append(std::initializer_list<std::pair<const float*, size_t>> arrays, uint64_t* offset) {
    std::vector<std::pair<const char*, uint64_t>> spans;  // the arrays' bytes, in order
    uint64_t total = 0;
    for (const auto& [data, count] : arrays) {
        if (count == 0) continue;
        spans.emplace_back(reinterpret_cast<const char*>(data), count * sizeof(float));
        total += count * sizeof(float);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t start = size_;
    const uint64_t lanes = lanes_.size();
    const size_t pieces = size_t((total + kPiece - 1) / kPiece);
    std::atomic<bool> failed{false};
    // Piece i holds the bytes [i, i + 1) x kPiece of the arrays laid end to end; a piece
    // that spans the end of one array and the start of the next is written in two parts.
    auto writePiece = [&](size_t i) {
        const uint64_t begin = uint64_t(i) * kPiece, end = std::min(total, begin + kPiece);
        const uint64_t global = (start / kPiece) + i;
        const int fd = lanes_[size_t(global % lanes)];
        uint64_t at = (global / lanes) * kPiece;
        uint64_t spanBegin = 0;
        for (const auto& [data, bytes] : spans) {
            const uint64_t from = std::max(begin, spanBegin), to = std::min(end, spanBegin + bytes);
            if (from < to) {
                if (!Transfer(::pwrite, fd, data + (from - spanBegin), size_t(to - from), at)) {
                    failed = true;
                    return;
                }
                at += to - from;
            }
            spanBegin += bytes;
        }
    };
    // Isolated: the caller holds its session's lock, and must not take up, while it
    // waits, another task that may call into the same session.
    mu::IsolatedParallelFor(pieces, writePiece);
    if (failed) return false;
    *offset = start;
    size_ = start + uint64_t(pieces) * kPiece;
    return true;
}

bool SpillFile::read(uint64_t offset, void* out, size_t bytes) const {
    char* p = static_cast<char*>(out);
    const uint64_t lanes = lanes_.size();
    while (bytes > 0) {
        const uint64_t global = offset / kPiece, within = offset % kPiece;
        const size_t n = size_t(std::min<uint64_t>(bytes, kPiece - within));
        if (!Transfer(::pread, lanes_[size_t(global % lanes)], p, n, (global / lanes) * kPiece + within)) return false;
        p += n;
        offset += n;
        bytes -= n;
    }
    return true;
}

bool StoredBatch::load(TriangleBatch& out) const {
    out.material = batch.material;
    out.mode = batch.mode;
    out.count = batch.count;
    if (!file) {
        out.positions = batch.positions;
        out.normals = batch.normals;
        out.uvs = batch.uvs;
        return true;
    }
    out.positions.resize(size_t(vertices) * 3);
    out.normals.resize(normals ? size_t(vertices) * 3 : 0);
    out.uvs.resize(size_t(vertices) * 2);
    uint64_t at = offset;
    for (std::vector<float>* v : {&out.positions, &out.normals, &out.uvs}) {
        if (!file->read(at, v->data(), v->size() * sizeof(float))) return false;
        at += v->size() * sizeof(float);
    }
    return true;
}

}  // namespace orvex_plugin::detail

namespace orvex_plugin {

uint64_t SetSessionGeometryMemoryLimit(uint64_t bytes) { return detail::g_geometry_memory_limit.exchange(bytes); }

}  // namespace orvex_plugin
