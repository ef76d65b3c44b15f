#pragma once
// Every figure a benchmark program reports is a ratio to a baseline measured in the same
// run (memcpy bandwidth, a raw loopback write, a plain loop), so it means something on a
// noisy or differently sized machine. Benchmarks register the ratios they print here.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace benchutil {

enum class RatioKind {
    Throughput,  // bytes per second of the numerator / bytes per second of the denominator
    Time,        // time per iteration of the numerator / time of the denominator
};

// Names are full benchmark names as Google Benchmark prints them (with arguments).
void AddRatio(std::string label, std::string numerator, std::string denominator, RatioKind kind);

// The memcpy baseline: copies `bytes` bytes between two aligned buffers on every
// iteration. MemcpyLoop only times the copies; MemcpyBaseline also reports `bytes` per
// iteration, for throughput ratios.
void MemcpyLoop(benchmark::State& state, std::size_t bytes);
void MemcpyBaseline(benchmark::State& state, std::size_t bytes);

// True when the program runs with --short (the demo's quick run): a benchmark may then
// use a smaller workload. Set before any benchmark runs.
bool ShortRun();

// The number of bytes `write` puts into a stream, counted without storing them.
std::int64_t CountBytes(const std::function<void(std::ostream&)>& write);

}  // namespace benchutil
