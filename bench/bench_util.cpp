#include "bench/bench_util.h"

#include <cstring>

#include "converter/mu/aligned_array.h"
#include "converter/mu/counter_stream.h"

namespace benchutil {

void MemcpyLoop(benchmark::State& state, std::size_t bytes) {
    mu::AlignedArray<char> src(bytes), dst(bytes);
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
