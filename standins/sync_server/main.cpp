// The scene-sync server stand-in as a program, for demos and for tests in another process:
// prints "port <n>" once it listens, serves until SIGINT or SIGTERM. Tests drive it over
// the JSON control paths under /_control/ (state, log, restart, fault, query).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "standins/sync_server/sync_server.h"

int main(int argc, char** argv) {
    syncserver::ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port")
            options.port = std::uint16_t(std::atoi(next()));
        else if (a == "--session-id")
            options.sessionId = std::atoi(next());
        else if (a == "--discard")
            options.discardBodies = true;
        else if (a == "--max-connections")
            options.maxConnections = std::uint32_t(std::strtoul(next(), nullptr, 10));
        else if (a == "--io-timeout-ms")
            options.ioTimeoutMs = std::atoi(next());
        else if (a == "--log-entries")
            options.maxLogEntries = std::strtoull(next(), nullptr, 10);
        else if (a == "--log-bytes")
            options.maxLogBytes = std::strtoull(next(), nullptr, 10);
        else if (a == "--max-body-bytes")
            options.maxBodyBytes = std::strtoull(next(), nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: %s [--port N] [--session-id N] [--discard] [--max-connections N]"
                         " [--io-timeout-ms N] [--log-entries N] [--log-bytes N] [--max-body-bytes N]\n",
                         argv[0]);
            return 2;
        }
    }
    // Signals are taken by sigwait below, on this thread only; the server's threads
    // inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        syncserver::SyncServer server(options);
        std::printf("port %u\n", unsigned(server.port()));
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
