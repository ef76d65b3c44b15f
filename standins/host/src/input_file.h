#pragma once
// Files the host reads by a name that came from outside the process: a model to open, a
// texture beside a model, a file an imported model refers to. A name may lead to a FIFO
// (opening or reading it waits for a writer that never comes), a device such as /dev/zero
// (endless), a directory or a sparse file of terabytes; any of them would hold the caller,
// often the host's main thread, or take all memory. So such a file is opened without
// waiting, judged on the opened descriptor (not on the name, which may be swapped after a
// check) and read only when it is a regular file no larger than the caller's limit.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace orvex_host {

class InputFile {
public:
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

    // Opens `path` for reading; on refusal the object is false and error() says why
    // ("not a regular file", "larger than N bytes", or the system's reason).
    static InputFile Open(const std::string& path, std::uint64_t max_bytes = kNoLimit);

    InputFile() = default;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    explicit operator bool() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // Refused as larger than the limit (a regular file, which could have been read).
    bool tooLarge() const { return too_large_; }
    // The size the file had when it was opened.
    std::uint64_t size() const { return size_; }
    // Hands the descriptor over to the caller, who closes it.
    int Release();

    // The whole file into `out`; false, with error(), when a read fails or the file has
    // grown past the limit since it was opened.
    bool ReadAll(std::string& out);
    // Up to `n` bytes from `offset` on; the number read (fewer only at the end or on an error).
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
    std::size_t ReadHead(void* buffer, std::size_t n) { return ReadAt(0, buffer, n); }
    // The descriptor, still owned by this object.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t max_ = kNoLimit;
    std::string error_;
    bool too_large_ = false;
};

}  // namespace orvex_host
