// libFuzzer entry of one target, chosen at build time by ORVEX_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_targets.h"

namespace {

const msfuzz::Target& target() {
    static const msfuzz::Target* const t = [] {
        const msfuzz::Target* found = msfuzz::findTarget(ORVEX_FUZZ_TARGET);
        if (!found) {
            std::fprintf(stderr, "no fuzz target named %s\n", ORVEX_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    target().run(data, size);
    return 0;
}
