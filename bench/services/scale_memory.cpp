// Memory at the scale users reach: a generated model of 100 000 placed instances over 200
// definitions, ten million placed triangles. Each job runs in a process of its own (this
// program starts itself once per job), so each peak resident size is that job's alone:
//   live     the first live update against the sync-server stand-in (bodies counted, not
//            kept, so the renderer's side costs nothing here)
//   export   a package export of the open model under part strategy 0 (one package)
// Each job prints its peak resident memory as a ratio to the model's triangle bytes: the
// placed triangles written out as float32 corners, 36 bytes each (goal <= 3).
//
//   scale_memory            runs every job, one process each
//   scale_memory <job>      runs one job in this process
//   scale_memory <job> <n>  runs one job in this process on a model of n placed instances
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/services/first_live_update.h"
#include "bench/services/package_export.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_host/testing.h"
#include "standins/sync_server/sync_server.h"

namespace {

constexpr int kDefinitions = 200;
constexpr int kTrianglesPerDefinition = 100;
// Placed instances; a smaller count given after the job makes a model small enough to
// profile the job's memory under a heap profiler.
int gInstances = 100000;

double TriangleBytes() { return double(gInstances) * kTrianglesPerDefinition * 3 * 3 * sizeof(float); }

using Clock = std::chrono::steady_clock;

using benchlive::StatusBytes;

std::unique_ptr<orvex_host::Model> Generate() {
    auto m = orvex_host::MakeInstancedScene(kDefinitions, gInstances, kTrianglesPerDefinition);
    return m;
}

// Prints the job's figures; 0 when it did not fail.
int Report(const char* job, bool ok, double seconds, double modelRss, const std::string& detail) {
    const double peak = StatusBytes("VmHWM:");
    std::printf("%-8s %s  %.1f s  peak RSS %.0f MB (model alone %.0f MB), triangle bytes %.0f MB  ratio %.2f (goal <= 3)%s%s\n", job,
                ok ? "ok    " : "FAILED", seconds, peak / 1e6, modelRss / 1e6, TriangleBytes() / 1e6, peak / TriangleBytes(),
                detail.empty() ? "" : "  ", detail.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int LiveJob() {
    auto model = Generate();
    const double modelRss = StatusBytes("VmRSS:");
    SetCurrentModel(SUModelRef{model.get()});
    syncserver::ServerOptions options;
    options.discardBodies = true;
    options.control = false;
    syncserver::SyncServer server(options);
    const std::string folder = (std::filesystem::temp_directory_path() / ("orvex_scale_live_" + std::to_string(getpid()))).string();
    double seconds = 0;
    auto context = benchlive::SendFirstLiveUpdate(SUModelRef{model.get()}, server, folder, &seconds);
    const bool ok = context->sendOutcome.load() == int(LiveSendOutcome::Sent) && server.bytesReceived() > 0;
    const std::string detail = std::to_string(server.bytesReceived() / 1000000) + " MB sent";
    const int rc = Report("live", ok, seconds, modelRss, detail);
    context.reset();
    SetCurrentModel(SUModelRef SU_INVALID);
    std::filesystem::remove_all(folder);
    return rc;
}

int ExportJob() {
    auto model = Generate();
    const double modelRss = StatusBytes("VmRSS:");
    const std::string out = (std::filesystem::temp_directory_path() / ("orvex_scale_export_" + std::to_string(getpid()) + ".zizodo")).string();
    std::string error;
    const auto t0 = Clock::now();
    const bool ok = benchexport::ExportPackage(*model, out, 0, &error);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::error_code ec;
    const auto size = std::filesystem::file_size(out, ec);
    const int rc = Report("export", ok, seconds, modelRss, ok ? std::to_string(size / 1000000) + " MB package" : error);
    std::filesystem::remove(out, ec);
    return rc;
}

const std::map<std::string, std::function<int()>>& Jobs() {
    static const std::map<std::string, std::function<int()>> jobs{{"live", LiveJob}, {"export", ExportJob}};
    return jobs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc > 2) gInstances = std::max(1, std::atoi(argv[2]));
        auto it = Jobs().find(argv[1]);
        if (it == Jobs().end()) {
            std::fprintf(stderr, "usage: %s [job]; jobs:", argv[0]);
            for (const auto& [name, run] : Jobs()) std::fprintf(stderr, " %s", name.c_str());
            std::fprintf(stderr, "\n");
            return 2;
        }
        return it->second();
    }
    std::printf("%d instances over %d definitions, %.0f million placed triangles\n", gInstances, kDefinitions,
                double(gInstances) * kTrianglesPerDefinition / 1e6);
    std::fflush(stdout);
    int failed = 0;
    for (const auto& [name, run] : Jobs()) {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-8s FAILED (the job's process did not end well)\n", name.c_str());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
