// The fuzz targets over their seeds and over every input a fuzz run once found and that
// was mended since (regressions/<target>/*), in the ordinary build and its sanitizer
// builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/fuzz_targets.h"

namespace {

msfuzz::Input load(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return msfuzz::Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(FuzzReplay, SeedsSatisfyEveryCheck) {
    for (const msfuzz::Target& t : msfuzz::targets()) {
        for (const msfuzz::Input& in : t.seeds()) {
            SCOPED_TRACE(t.name);
            t.run(in.data(), in.size());
            // Each strict prefix is malformed and must fail cleanly on both stream kinds.
            for (std::size_t n = 0; n < in.size(); n += 7) t.run(in.data(), n);
        }
    }
}

TEST(FuzzReplay, KeptRegressionInputs) {
    const std::filesystem::path root = ORVEX_FUZZ_REGRESSIONS;
    int replayed = 0;
    for (const msfuzz::Target& t : msfuzz::targets()) {
        const auto dir = root / t.name;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
            SCOPED_TRACE(entry.path().string());
            const msfuzz::Input in = load(entry.path());
            t.run(in.data(), in.size());
            ++replayed;
        }
    }
    RecordProperty("replayed", replayed);
    // Every kept input, counted from the folders alone: a folder whose target was renamed,
    // or inputs that never reach a target, replay nothing and must not pass for replayed.
    int kept = 0;
    for (const auto& folder : std::filesystem::directory_iterator(root)) {
        if (!folder.is_directory()) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.is_regular_file() && entry.path().filename().string().front() != '.') ++kept;
    }
    EXPECT_GT(kept, 0) << "no regression input under " << root;
    EXPECT_EQ(replayed, kept);
}
