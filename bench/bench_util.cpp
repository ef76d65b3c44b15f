/*
 * Provides what the benchmark programs share: the processor count, a temporary folder, a memcpy
 * loop to compare against and a byte counter for stream writers. MemcpyBaseline runs MemcpyLoop
 * and then adds the byte total. The folder's path and lifetime belong to a static object inside
 * ScratchFolder.
 */
#include "bench/bench_util.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "converter/mu/aligned_array.h"
#include "converter/mu/counter_stream.h"

namespace benchutil {

int Cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {
struct OwnedFolder {
    std::filesystem::path path;
    ~OwnedFolder() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

const std::filesystem::path& ScratchFolder(const std::string& prefix) {
    // Only the first call's prefix counts, as the static is initialized once.
    static const OwnedFolder folder{std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()))};
    static const bool made = std::filesystem::create_directories(folder.path) || true;
    (void)made;
    return folder.path;
}

void MemcpyLoop(benchmark::State& state, std::size_t bytes) {
    mu::AlignedArray<char> src(bytes), dst(bytes);
    // Writing both buffers first brings their pages into memory before the timed copies.
    std::memset(src.data(), 1, bytes);
    std::memset(dst.data(), 0, bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void MemcpyBaseline(benchmark::State& state, std::size_t bytes) {
    MemcpyLoop(state, bytes);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

std::int64_t CountBytes(const std::function<void(std::ostream&)>& write) {
    mu::CounterStream c;
    write(c);
    return c.size();
}

}  // namespace benchutil
