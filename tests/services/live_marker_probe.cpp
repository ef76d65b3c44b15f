// Another process, as the marker test needs it.
//   live_marker_probe hold   builds the live-sync context, says "ready" and waits for ever
//   live_marker_probe check  exits 0 when a live-sync context exists in some process, else 1
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "converter/services/su_context.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
        msSuContext::Instance();
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) return LiveSyncMarkerExists() ? 0 : 1;
    std::fprintf(stderr, "usage: live_marker_probe hold|check\n");
    return 2;
}
