#pragma once
// Every figure a benchmark program reports is a ratio to a baseline measured in the same
// run (memcpy bandwidth, a raw loopback write, a plain loop), so it means something on a
// noisy or differently sized machine. Benchmarks register the ratios they print here.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// A folder of the system's temporary folder for the program's files, named `prefix` and the
// process id, made on the first call (later calls get the same folder) and removed with all it holds when the program ends:
// package benchmarks write files of a hundred megabytes that must not pile up.
const std::filesystem::path& ScratchFolder(const std::string& prefix);

// True when the program runs with --short (the demo's quick run): a benchmark may then
// use a smaller workload. Set before any benchmark runs.
bool ShortRun();

// For a program whose figures swing with the machine's load: a full run (not --short)
// repeats every benchmark `repetitions` times, interleaved in random order so a burst of
// load spreads over all of them, and every ratio is taken from the medians. With
// `pinToOneCore` the program also runs on one core, the least busy one when it starts,
// so a single-threaded kernel is not moved between caches. Call before main runs (from
// the static registration of the program's benchmarks); flags given on the command line
// take precedence.
void SetFullRunOptions(int repetitions, bool pinToOneCore);

// The cores this process may run on (its affinity mask: a run under `taskset` or a
// container's CPU set compares one thread with those, not with every core the machine
// has), at least 1.
int Cores();

// The number of bytes `write` puts into a stream, counted without storing them.
std::int64_t CountBytes(const std::function<void(std::ostream&)>& write);

}  // namespace benchutil
