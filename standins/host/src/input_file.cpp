#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvex_host {

InputFile InputFile::Open(const std::string& path, std::uint64_t max_bytes) {
    InputFile file;
    file.max_ = max_bytes;
    // A name with a NUL in it would be cut short by the system and open another file.
    if (path.empty() || path.find('\0') != std::string::npos) {
        file.error_ = path.empty() ? "no file name" : "a NUL in the file name";
        return file;
    }
    // Without O_NONBLOCK the open of a FIFO alone waits for a writer.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file.error_ = std::strerror(errno);
        return file;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file.error_ = std::strerror(errno);
        ::close(fd);
        return file;
    }
    if (!S_ISREG(st.st_mode)) {
        file.error_ = S_ISDIR(st.st_mode) ? "a directory, not a regular file" : "not a regular file";
        ::close(fd);
        return file;
    }
    if (std::uint64_t(st.st_size) > max_bytes) {
        file.error_ = "larger than " + std::to_string(max_bytes) + " bytes";
        file.too_large_ = true;
        ::close(fd);
        return file;
    }
    file.fd_ = fd;
    file.size_ = std::uint64_t(st.st_size);
    return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      max_(other.max_),
      error_(std::move(other.error_)),
      too_large_(other.too_large_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        max_ = other.max_;
        error_ = std::move(other.error_);
        too_large_ = other.too_large_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

int InputFile::Release() { return std::exchange(fd_, -1); }

bool InputFile::ReadAll(std::string& out) {
    out.clear();
    if (fd_ < 0) return false;
    auto failed = [&](std::string why) {
        error_ = std::move(why);
        out.clear();
        out.shrink_to_fit();
        return false;
    };
    // The size seen at the open is only a first guess: the file may shrink or grow while
    // it is read. It is read to its end, up to the limit and no further.
    out.resize(std::size_t(size_));
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            // One byte more tells a file that ends here from one that has grown.
            char probe;
            ssize_t n;
            do n = ::pread(fd_, &probe, 1, off_t(have));
            while (n < 0 && errno == EINTR);
            if (n < 0) return failed(std::strerror(errno));
            if (n == 0) break;
            if (have >= max_) {
                too_large_ = true;
                return failed("larger than " + std::to_string(max_) + " bytes");
            }
            out.resize(std::size_t(std::min<std::uint64_t>(max_, std::max<std::uint64_t>(std::uint64_t(have) * 2, have + 65536))));
            out[have++] = probe;
            continue;
        }
        ssize_t n;
        do n = ::pread(fd_, out.data() + have, out.size() - have, off_t(have));
        while (n < 0 && errno == EINTR);
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        have += std::size_t(n);
    }
    out.resize(have);
    return true;
}

std::size_t InputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
    if (fd_ < 0) return 0;
    std::size_t have = 0;
    while (have < n) {
        ssize_t got;
        do got = ::pread(fd_, static_cast<char*>(buffer) + have, n - have, off_t(offset + have));
        while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        have += std::size_t(got);
    }
    return have;
}

}  // namespace orvex_host
