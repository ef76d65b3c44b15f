// Shared main of the benchmark programs: runs the registered benchmarks, then prints each
// registered ratio. "--short" makes every benchmark run briefly.
// Where benchmarks are repeated, each ratio is one of medians.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace benchutil {
namespace {

struct Spec {
    std::string label, numerator, denominator;
    RatioKind kind;
};

// Set while main reads the arguments, before any benchmark starts. A call to ShortRun during
// static initialization therefore still returns false.
bool shortRun = false;
// This and fullRunPinned have constant initializers, so their values are in place before dynamic
// initialization, and what a benchmark file stores through SetFullRunOptions at that stage is not
// overwritten later.
int fullRunRepetitions = 0;
bool fullRunPinned = false;

// The list is a local static because AddRatio is called while other files initialize their
// globals, in an order the language leaves open between files. The first call constructs the
// vector, whichever file makes it.
std::vector<Spec>& specs() {
    static std::vector<Spec> s;
    return s;
}

struct Result {
    double seconds_per_iteration = 0;
    double bytes_per_second = 0;
};

// Keyed by the benchmark's name without the aggregate suffix. A median, where there is
// one, replaces the single runs.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result> results;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Of the aggregates only the median passes; mean and deviation rows would otherwise
            // overwrite the entry under the same key. Zero iterations are skipped because the time
            // is divided by them below.
            if (!(r.run_type == Run::RT_Iteration || median) || r.iterations == 0) continue;
            const std::string key = r.run_name.str();
            // Once a median is stored, a single run reported later under that name must not
            // replace it.
            if (!median && medians_.count(key)) continue;
            if (median) medians_.insert(key);
            Result res;
            res.seconds_per_iteration = r.real_accumulated_time / double(r.iterations);
            auto it = r.counters.find("bytes_per_second");
            // The counter exists only for benchmarks that set their bytes processed; for the
            // others the field stays 0.
            if (it != r.counters.end()) res.bytes_per_second = it->second.value;
            results[key] = res;
        }
    }

private:
    std::set<std::string> medians_;
};

// Busy time of every processor over a short interval, from /proc/stat; the one with the
// least, among those this process may run on. -1 when it cannot be told.
int leastBusyCpu() {
    auto sample = [] {
        std::map<int, std::pair<unsigned long long, unsigned long long>> busyIdle;
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line)) {
            // Keeps "cpu0", "cpu1" and so on, and drops the summary line, whose fourth character
            // is a space. For "cpu12 ..." the text from position 3 starts with the number 12.
            if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
            std::istringstream fields(line.substr(3));
            int cpu;
            unsigned long long v[8] = {};
            fields >> cpu;
            for (auto& x : v) fields >> x;
            // Idle time plus time waiting for I/O; the other six fields read count as busy.
            const unsigned long long idle = v[3] + v[4];
            busyIdle[cpu] = {v[0] + v[1] + v[2] + v[5] + v[6] + v[7], idle};
        }
        return busyIdle;
    };
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    const auto before = sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = sample();
    int best = -1;
    // A share is at most 1, so the first usable processor replaces this start value. On a tie the
    // lower number stays, since the map is ordered and the comparison is strict.
    double bestBusy = 2.0;
    for (const auto& [cpu, ba] : after) {
        auto b = before.find(cpu);
        if (b == before.end() || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
        // The counters accumulate from boot, so only the difference of the samples describes the
        // interval: busy 1000 to 1006 and idle 5000 to 5024 give 6 / 30 = 0.2.
        const double busy = double(ba.first - b->second.first);
        const double total = busy + double(ba.second - b->second.second);
        const double share = total > 0 ? busy / total : 0.0;
        if (share < bestBusy) {
            bestBusy = share;
            best = cpu;
        }
    }
    return best;
}

void pinToLeastBusyCpu() {
    const int cpu = leastBusyCpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Process id 0 means the calling thread; threads it creates afterwards inherit the mask.
    if (sched_setaffinity(0, sizeof one, &one) == 0) std::printf("pinned to processor %d\n", cpu);
}

bool hasFlag(const std::vector<char*>& args, const char* prefix) {
    for (const char* a : args)
        if (std::strncmp(a, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

}  // namespace

bool ShortRun() { return shortRun; }

void SetFullRunOptions(int repetitions, bool pinToOneCore) {
    fullRunRepetitions = repetitions;
    fullRunPinned = pinToOneCore;
}

void AddRatio(std::string label, std::string numerator, std::string denominator, RatioKind kind) {
    specs().push_back({std::move(label), std::move(numerator), std::move(denominator), kind});
}

}  // namespace benchutil

int main(int argc, char** argv) {
    std::vector<char*> args;
    static char shortFlag[] = "--benchmark_min_time=0.02";
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            args.push_back(shortFlag);
            benchutil::shortRun = true;
        }
        else
            args.push_back(argv[i]);
    }
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    static std::string repetitions;
    // A repetitions flag on the command line switches off this whole block, so interleaving and
    // aggregates-only are not added either.
    if (!benchutil::shortRun && benchutil::fullRunRepetitions > 1 && !benchutil::hasFlag(args, "--benchmark_repetitions")) {
        // The argument list keeps a pointer into this string, so it must not change after data()
        // is taken.
        repetitions = "--benchmark_repetitions=" + std::to_string(benchutil::fullRunRepetitions);
        args.push_back(repetitions.data());
        if (!benchutil::hasFlag(args, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
        if (!benchutil::hasFlag(args, "--benchmark_report_aggregates_only")) args.push_back(aggregatesOnly);
    }
    if (!benchutil::shortRun && benchutil::fullRunPinned) benchutil::pinToLeastBusyCpu();
    int n = int(args.size());
    // Initialize removes the flags it recognizes from the list and lowers n accordingly.
    benchmark::Initialize(&n, args.data());
    benchutil::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nratios (same run):\n");
    for (const auto& s : benchutil::specs()) {
        auto a = reporter.results.find(s.numerator);
        auto b = reporter.results.find(s.denominator);
        if (a == reporter.results.end() || b == reporter.results.end()) continue;  // filtered out
        // Both kinds divide numerator by denominator: 2 GB/s over 8 GB/s gives 0.25, and 12 ms
        // over 3 ms gives 4.
        double ratio = s.kind == benchutil::RatioKind::Throughput
                           ? a->second.bytes_per_second / b->second.bytes_per_second
                           : a->second.seconds_per_iteration / b->second.seconds_per_iteration;
        // Tiny ratios (a zero-copy read against a full write) would print as 0.000.
        if (ratio != 0 && ratio < 0.01)
            std::printf("  %-60s %8.2e\n", s.label.c_str(), ratio);
        else
            std::printf("  %-60s %8.3f\n", s.label.c_str(), ratio);
    }
    return 0;
}
