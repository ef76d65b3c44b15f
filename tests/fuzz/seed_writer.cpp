// Writes each target's seeds into <dir>/<target>/seed-<n>, where the fuzz runs start.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_targets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const msfuzz::Target& t : msfuzz::targets()) {
        const auto dir = root / t.name;
        // Existing directories are accepted, and a seed file with the same number is overwritten.
        // Files with higher numbers, left from a run with a longer seed list, stay in place.
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const msfuzz::Input& in : t.seeds()) {
            std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
            // An open that failed also ends up here, since writing to an unopened stream sets its
            // error state.
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (dir / std::to_string(n)).c_str());
                return 1;
            }
        }
    }
    return 0;
}
