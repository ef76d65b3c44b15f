// orvex_package_summary FILE: prints the summary of a package, or of every part of a
// multi-part container, as JSON on standard output. Exit status 1 with a message on
// standard error when the file is not a readable package.
#include <cstdio>
#include <exception>

#include "orvex_plugin/package.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PACKAGE\n", argv[0]);
        return 2;
    }
    try {
        std::string text = orvex_plugin::IsContainer(argv[1]) ? orvex_plugin::ContainerSummaryJson(argv[1])
                                                              : orvex_plugin::SummaryJson(orvex_plugin::ReadPackage(argv[1]));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
}
