#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "session.h"

namespace orvex_plugin::detail {

namespace {

// A session keeps this much of its geometry in memory; what comes after goes to its
// scratch file.
std::atomic<uint64_t> g_geometry_memory_limit{uint64_t{16} << 20};

// Writes all `bytes` at `offset`, through short writes and interruptions.
bool WriteAll(int fd, const char* data, size_t bytes, uint64_t offset) {
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, data, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

}  // namespace

uint64_t GeometryMemoryLimit() { return g_geometry_memory_limit.load(); }

std::shared_ptr<SpillFile> SpillFile::Open() {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    // Nameless where the system allows it; otherwise named and unlinked at once, so the
    // file never outlives the process however it ends.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = (folder / "orvex_plugin_geometry_XXXXXX").string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return nullptr;
        ::unlink(pattern.c_str());
    }
    return std::shared_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() { ::close(fd_); }

bool SpillFile::append(std::initializer_list<std::pair<const float*, size_t>> arrays, uint64_t* offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t at = size_;
    for (const auto& [data, count] : arrays) {
        if (count == 0) continue;
        if (!WriteAll(fd_, reinterpret_cast<const char*>(data), count * sizeof(float), at)) return false;
        at += count * sizeof(float);
    }
    *offset = size_;
    size_ = at;
    return true;
}

bool SpillFile::read(uint64_t offset, void* out, size_t bytes) const {
    char* to = static_cast<char*>(out);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd_, to, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        bytes -= size_t(n);
        offset += uint64_t(n);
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
