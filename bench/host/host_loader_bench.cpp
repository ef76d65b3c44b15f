// The host stand-in's model loader on files shaped to make it slow: many unnamed groups,
// definitions named as the loader names groups, an object of many keys. Each load is set
// against parsing the same text into a plain JSON document, and the large file against ten
// times the small one: a loader that stays linear keeps both figures flat as files grow.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_util.h"
#include "orvex_host/model.h"
#include "orvex_host/testing.h"

namespace {

// Each text is built once, as the argument of Load or Parse, so building it stays outside the
// timed loop, and both sides of a load/parse ratio get equal text because they call the same
// builder with the same size. The ratios at the end find their rows by name, so a renamed function
// or a changed Arg needs the matching string changed too.
std::string Listed(const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

// With n = 2 the text is {"entities": {"groups": [{},{}]}}; the groups are empty objects, so the
// loader finds no name in them.
std::string UnnamedGroups(size_t n) { return R"({"entities": {"groups": [)" + Listed("{}", n) + "]}}"; }

std::string GroupNamedDefinitions(size_t n) {
    std::string t = R"({"definitions": [)";
    // Numbering starts at 1, so n = 2 gives Group#1 and Group#2, followed by two groups that have
    // no name of their own.
    for (size_t i = 1; i <= n; ++i) t += std::string(i > 1 ? "," : "") + R"({"name": "Group#)" + std::to_string(i) + "\"}";
    return t + R"(], "entities": {"groups": [)" + Listed("{}", n) + "]}}";
}

std::string ManyKeys(size_t n) {
    std::string t = R"({"materials": [{"name": "A", "attributes": {"d": {)";
    // With n = 2 this adds "k0": 1,"k1": 1. The keys are all different, so none replaces another
    // and the object really grows to n entries.
    for (size_t i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
    return t + "}}}]}";
}

// A short run divides 5000 to 500, but the row names and ratio labels keep the full figure:
// BM_LoadUnnamedGroups/100000 then loads 10 000 groups.
size_t Scale(size_t n) { return benchutil::ShortRun() ? n / 10 : n; }

void Load(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto m = orvex_host::LoadModelText(text, ".");
        // SkipWithError does not leave the loop body, so the next line still runs, with a null
        // pointer. The model is destroyed at the end of the body, so freeing it counts in the
        // time, as freeing the document does in Parse.
        if (!m) state.SkipWithError("the model did not load");
        benchmark::DoNotOptimize(m.get());
    }
}

void Parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.size());
    }
}

void BM_LoadUnnamedGroups(benchmark::State& s) { Load(s, UnnamedGroups(Scale(size_t(s.range(0))))); }
void BM_ParseUnnamedGroups(benchmark::State& s) { Parse(s, UnnamedGroups(Scale(size_t(s.range(0))))); }
void BM_LoadGroupNamedDefinitions(benchmark::State& s) { Load(s, GroupNamedDefinitions(Scale(5000))); }
void BM_ParseGroupNamedDefinitions(benchmark::State& s) { Parse(s, GroupNamedDefinitions(Scale(5000))); }
void BM_LoadManyKeys(benchmark::State& s) { Load(s, ManyKeys(Scale(100000))); }
void BM_ParseManyKeys(benchmark::State& s) { Parse(s, ManyKeys(Scale(100000))); }

BENCHMARK(BM_LoadUnnamedGroups)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUnnamedGroups)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGroupNamedDefinitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGroupNamedDefinitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadManyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyKeys)->Unit(benchmark::kMillisecond);

// The ratios are added during static initialization, as the BENCHMARK lines above are.
const int registered = [] {
    using benchutil::RatioKind;
    benchutil::AddRatio("100 000 unnamed groups: load / JSON parse of the same text", "BM_LoadUnnamedGroups/100000",
                        "BM_ParseUnnamedGroups/100000", RatioKind::Time);
    benchutil::AddRatio("100 000 unnamed groups / 10 000 (about 10 when linear, 100 with a search per group)", "BM_LoadUnnamedGroups/100000", "BM_LoadUnnamedGroups/10000",
                        RatioKind::Time);
    benchutil::AddRatio("5 000 definitions \"Group#N\" and 5 000 unnamed groups: load / JSON parse", "BM_LoadGroupNamedDefinitions",
                        "BM_ParseGroupNamedDefinitions", RatioKind::Time);
    benchutil::AddRatio("an object of 100 000 keys: load / JSON parse", "BM_LoadManyKeys", "BM_ParseManyKeys", RatioKind::Time);
    return 0;
}();

}  // namespace
