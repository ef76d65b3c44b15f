// Shared main of the benchmark programs: runs the registered benchmarks, then prints each
// registered ratio. "--short" makes every benchmark run briefly (the demo uses it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace benchutil {
namespace {

struct Spec {
    std::string label, numerator, denominator;
    RatioKind kind;
};

bool shortRun = false;

std::vector<Spec>& specs() {
    static std::vector<Spec> s;
    return s;
}

struct Result {
    double seconds_per_iteration = 0;
    double bytes_per_second = 0;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Result> results;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            Result res;
            res.seconds_per_iteration = r.real_accumulated_time / double(r.iterations);
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) res.bytes_per_second = it->second.value;
            results[r.benchmark_name()] = res;
        }
    }
};

}  // namespace

bool ShortRun() { return shortRun; }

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
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchutil::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nratios (same run):\n");
    for (const auto& s : benchutil::specs()) {
        auto a = reporter.results.find(s.numerator);
        auto b = reporter.results.find(s.denominator);
        if (a == reporter.results.end() || b == reporter.results.end()) continue;  // filtered out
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
