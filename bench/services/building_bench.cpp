// The generated apartment building exported and sent as users do it, each job in a process
// of its own (this program starts itself once per job), so that each peak resident size
// (VmHWM) is that job's alone. Every figure is a ratio to a baseline measured in the same
// run, printed with its goal:
//   strategy0..2  the open model exported as the scripts export it (synchronously, with its
//                 thumbnail) under part strategy 0, 1 or 2: time, peak, bytes on disk and
//                 the uncompressed bytes of the package's entries (parts included). Peak
//                 and uncompressed bytes per second of strategies 1 and 2 against 0.
//   file          the same export of strategy 0 given the model file's path (the export
//                 loads and converts it): the open model's export against it, both when
//                 the open model's export is synchronous (strategy0) and asynchronous.
//   async         the open model's asynchronous export of strategy 0, the main thread
//                 serving the export's host calls as the host's idle tick does.
//   thumbnail     the host's thumbnail of the model, against strategy 0's export.
// With --large the building is the large one, and after the exports:
//   read0..2      each package read back by the plug-in library's own reader: its placed
//                 triangles against the model's, counted through the host's C API.
//   live          the first live update against the sync-server stand-in, whose copy of
//                 the scene (kept in the job's process) must hold the model's triangles.
// A job that passes the memory cap (--max-rss-gb, else what the machine has free when the
// run starts, less 1 GiB), or leaves the machine under 768 MiB free, is stopped and
// reported as failed with its peak; the rest go on.
//
//   building_bench [--large] [--max-rss-gb N]    every job, one process each
//   building_bench <job> [--large] [--dir D]     one job in this process (the model file
//                                                in D, written there when missing)
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/services/first_live_update.h"
#include "converter/binding/mesh_converter.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_host/building_generator.h"
#include "orvex_host/testing.h"
#include "standins/sync_server/sync_server.h"
#include "tests/host/host_model_counts.h"
#include "tests/services/placed_triangles.h"

// Last: its macros rename the C library's printf family.
#include <ruby.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool gLarge = false;
fs::path gDir;  // the model file, the packages and each job's results

orvex_host::BuildingSpec Spec() { return gLarge ? orvex_host::LargeBuilding() : orvex_host::MediumBuilding(); }
fs::path ModelFile() { return gDir / "model" / "building.json"; }
fs::path Package(int strategy) { return gDir / ("strategy" + std::to_string(strategy) + ".zizodo"); }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

using benchlive::StatusBytes;

double MemInfoBytes(const char* field) {
    std::ifstream f("/proc/meminfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) * 1024;
    return 0;
}

std::string Mb(double bytes) { return std::to_string(int64_t(bytes / 1e6 + 0.5)) + " MB"; }

// What a job found, written beside the packages for the run's ratios: "key value" lines.
class Results {
public:
    explicit Results(std::string job) : job_(std::move(job)) {}
    void set(const std::string& key, double value) { values_[key] = value; }
    void save() const {
        std::ofstream out(gDir / (job_ + ".result"));
        for (const auto& [k, v] : values_) out << k << ' ' << std::to_string(v) << '\n';
    }
    static std::map<std::string, double> load(const std::string& job) {
        std::map<std::string, double> values;
        std::ifstream in(gDir / (job + ".result"));
        std::string key;
        double value;
        while (in >> key >> value) values[key] = value;
        return values;
    }

private:
    std::string job_;
    std::map<std::string, double> values_;
};

// Prints the job's line and saves its figures; 0 when it did not fail.
int Finish(Results& r, const char* job, bool ok, double seconds, const std::string& detail) {
    const double peak = StatusBytes("VmHWM:");
    r.set("ok", ok);
    r.set("seconds", seconds);
    r.set("peak", peak);
    r.save();
    std::printf("%-10s %s %8.2f s  peak %9s  %s\n", job, ok ? "ok    " : "FAILED", seconds, Mb(peak).c_str(), detail.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// The model file, written when missing (a job run on its own).
void EnsureModelFile() {
    if (!fs::exists(ModelFile())) orvex_host::WriteBuildingModel(Spec(), ModelFile().parent_path().string());
}

std::unique_ptr<orvex_host::Model> LoadModel() {
    EnsureModelFile();
    std::string error;
    auto model = orvex_host::LoadModelFile(ModelFile().string(), &error);
    if (!model) throw std::runtime_error("the building does not load: " + error);
    return model;
}

// The interpreter with the host's Ruby API and the scripts stand-in, as the host runs the
// extension: the export of the open model asks the host for its active path, selection
// and thumbnail through Ruby, on this (the main) thread.
void StartRuby() {
    static bool started = false;
    if (started) return;
    started = true;
    static int argc = 1;
    static char name[] = "building_bench";
    static char* args[] = {name, nullptr};
    static char** argv = args;
    ruby_sysinit(&argc, &argv);
    ruby_init();
    ruby_init_loadpath();
    ruby_script("building_bench");
    int state = 0;
    rb_eval_string_protect(
        "$LOAD_PATH.unshift('" ORVEX_RUBY_EXT_DIR "', '" ORVEX_SCRIPTS_DIR "')\n"
        "require 'sketchup'\n"
        "require 'orvex_scripts'\n"
        // The converter's own module, which a loaded extension defines.
        "module Kestrune; end\n"
        "OrvexScripts.model_file_identifier = 'building.skp'\n",
        &state);
    if (state) throw std::runtime_error("the host's Ruby API and the scripts stand-in do not load");
}

SuCacheSettings Settings(int strategy, const fs::path& out) {
    SuCacheSettings s;
    s.out_file_path = out.string();
    s.part_strategy = strategy;
    return s;
}

// The sum of the uncompressed sizes of the package's entries, from its central directory.
double UncompressedBytes(const fs::path& file) {
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    double total = 0;
    if (archive_read_open_filename(a, file.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK)
            if (archive_entry_size_is_set(e)) total += double(archive_entry_size(e));
    }
    archive_read_free(a);
    return total;
}

// The model as the host's open model, exported as the scripts export it.
int StrategyJob(int strategy) {
    const std::string job = "strategy" + std::to_string(strategy);
    Results r(job);
    StartRuby();
    auto model = LoadModel();
    const double modelRss = StatusBytes("VmRSS:");
    orvex_host::SetActiveModel(model.get());
    const fs::path out = Package(strategy);
    fs::remove(out);
    const auto t0 = Clock::now();
    const bool ok = MeshConverter::export_zizodo(Settings(strategy, out));
    const double seconds = Seconds(t0);
    DrainMainThreadQueue();
    orvex_host::SetActiveModel(nullptr);
    std::error_code ec;
    const double disk = ok ? double(fs::file_size(out, ec)) : 0;
    const double raw = ok ? UncompressedBytes(out) : 0;
    r.set("disk", disk);
    r.set("uncompressed", raw);
    r.set("model_rss", modelRss);
    return Finish(r, job.c_str(), ok, seconds,
                  "model alone " + Mb(modelRss) + ", on disk " + Mb(disk) + ", uncompressed " + Mb(raw));
}

// Strategy 0 given the model file's path: the export loads and converts it.
int FileJob() {
    Results r("file");
    StartRuby();
    EnsureModelFile();
    const fs::path out = gDir / "file.zizodo";
    const auto t0 = Clock::now();
    const bool ok = MeshConverter::export_zizodo(ModelFile().string(), Settings(0, out));
    const double seconds = Seconds(t0);
    DrainMainThreadQueue();
    std::error_code ec;
    const double disk = ok ? double(fs::file_size(out, ec)) : 0;
    fs::remove(out, ec);
    return Finish(r, "file", ok, seconds, "on disk " + Mb(disk) + " (load included)");
}

// The open model's export in a task of its own, to its end. The scripts tick the main
// thread and read the progress; with live sync off a tick serves the main-thread queue and
// nothing else, which is done here without making the live-sync context.
int AsyncJob() {
    Results r("async");
    StartRuby();
    auto model = LoadModel();
    orvex_host::SetActiveModel(model.get());
    const fs::path out = gDir / "async.zizodo";
    const auto t0 = Clock::now();
    bool ok = MeshConverter::async_export_zizodo(Settings(0, out));
    while (ok) {
        DrainMainThreadQueue();
        platform::Task<bool>& running = GetExportProgress().lastAsyncExport;
        if (running.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            ok = running.get();
            break;
        }
    }
    const double seconds = Seconds(t0);
    DrainMainThreadQueue();
    orvex_host::SetActiveModel(nullptr);
    std::error_code ec;
    const double disk = ok ? double(fs::file_size(out, ec)) : 0;
    fs::remove(out, ec);
    return Finish(r, "async", ok, seconds, "on disk " + Mb(disk));
}

int ThumbnailJob() {
    Results r("thumbnail");
    auto model = LoadModel();
    const fs::path out = gDir / "thumbnail.png";
    const auto t0 = Clock::now();
    const bool ok = orvex_host::SaveModelThumbnail(*model, out.string());
    const double seconds = Seconds(t0);
    std::error_code ec;
    const double size = double(fs::file_size(out, ec));
    fs::remove(out, ec);
    return Finish(r, "thumbnail", ok, seconds, "PNG of " + std::to_string(int64_t(size / 1000)) + " kB");
}

// The model's counts, through the host's C API.
hostcount::Counts ModelCounts() {
    auto model = LoadModel();
    return hostcount::CountModel(SUModelRef{model.get()});
}

// A package of an earlier strategy job, read back by the plug-in library's reader.
int ReadJob(int strategy) {
    const std::string job = "read" + std::to_string(strategy);
    Results r(job);
    const hostcount::Counts want = ModelCounts();
    bool ok = false;
    std::string detail;
    const auto t0 = Clock::now();
    uint64_t triangles = 0;
    size_t parts = 0;
    try {
        for (const auto& [folder, t] : placedtri::PartTriangles(Package(strategy).string())) {
            triangles += t;
            ++parts;
        }
        ok = triangles == want.triangles;
        detail = std::to_string(parts) + " part(s), " + std::to_string(triangles) + " triangles, the model " +
                 std::to_string(want.triangles);
    } catch (const std::exception& e) {
        detail = e.what();
    }
    const double seconds = Seconds(t0);
    return Finish(r, job.c_str(), ok, seconds, detail);
}

// The first live update, as scale_memory's live job runs it but with the renderer's copy
// kept: the copy must hold the model's triangles.
int LiveJob() {
    Results r("live");
    auto model = LoadModel();
    const double modelRss = StatusBytes("VmRSS:");
    SetCurrentModel(SUModelRef{model.get()});
    syncserver::ServerOptions options;
    options.control = false;
    // The log would keep the bodies beside the copy: the newest entry is enough.
    options.maxLogEntries = 1;
    options.maxLogBytes = 0;
    syncserver::SyncServer server(options);
    double seconds = 0;
    auto context = benchlive::SendFirstLiveUpdate(SUModelRef{model.get()}, server, (gDir / "live_textures").string(), &seconds);
    const double peak = StatusBytes("VmHWM:");
    const bool sent = context->sendOutcome.load() == int(LiveSendOutcome::Sent);
    const uint64_t bytes = server.bytesReceived();
    context.reset();
    SetCurrentModel(SUModelRef SU_INVALID);

    const placedtri::RendererCounts got = placedtri::CountRenderer(server.scene());
    const hostcount::Counts want = hostcount::CountModel(SUModelRef{model.get()});
    const bool ok = sent && got.triangles == want.triangles;
    std::printf("live       peak during the update %s (the renderer's copy in this process included)\n", Mb(peak).c_str());
    return Finish(r, "live", ok, seconds,
                  "model alone " + Mb(modelRss) + ", " + Mb(double(bytes)) + " sent; the renderer's copy: " +
                      std::to_string(got.meshes) + " meshes, " + std::to_string(got.placements) + " placements, " +
                      std::to_string(got.triangles) + " triangles; the model: " + std::to_string(want.paths) +
                      " instance paths, " + std::to_string(want.triangles) + " triangles");
}

// Writes the model file and reports what it holds.
int PrepareJob() {
    const auto t0 = Clock::now();
    fs::remove_all(ModelFile().parent_path());
    EnsureModelFile();
    const double written = Seconds(t0);
    const auto t1 = Clock::now();
    auto model = LoadModel();
    const double loaded = Seconds(t1);
    const hostcount::Counts c = hostcount::CountModel(SUModelRef{model.get()});
    std::printf("%s building: %zu instance paths, %.1f million placed triangles; model file %s written in %.1f s, loaded in %.1f s\n",
                gLarge ? "large" : "medium", c.paths, double(c.triangles) / 1e6, Mb(double(fs::file_size(ModelFile()))).c_str(),
                written, loaded);
    std::fflush(stdout);
    return 0;
}

const std::map<std::string, std::function<int()>>& Jobs() {
    static const std::map<std::string, std::function<int()>> jobs{
        {"prepare", PrepareJob},
        {"strategy0", [] { return StrategyJob(0); }},
        {"strategy1", [] { return StrategyJob(1); }},
        {"strategy2", [] { return StrategyJob(2); }},
        {"file", FileJob},
        {"async", AsyncJob},
        {"thumbnail", ThumbnailJob},
        {"read0", [] { return ReadJob(0); }},
        {"read1", [] { return ReadJob(1); }},
        {"read2", [] { return ReadJob(2); }},
        {"live", LiveJob}};
    return jobs;
}

// What must stay free on the machine while a job runs.
constexpr double kMachineFloorBytes = double(768ull << 20);

double ChildRss(const std::string& statusFile) {
    std::ifstream f(statusFile);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
    return 0;
}

// Runs a job in a child process. The child's peak comes from its resource usage, which
// the system keeps also for a child stopped at the memory cap or by the kernel.
bool RunChild(const char* self, const std::string& job, double capBytes) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<const char*> args{self, job.c_str(), "--dir", gDir.c_str()};
        if (gLarge) args.push_back("--large");
        args.push_back(nullptr);
        execv("/proc/self/exe", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    if (child < 0) {
        std::printf("%-10s FAILED (no process for it)\n", job.c_str());
        return false;
    }
    const std::string status = "/proc/" + std::to_string(child) + "/status";
    std::string stopped;  // why the job was stopped, if it was
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &wstatus, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0) return false;
        if (stopped.empty()) {
            // Other programs share the machine: a job that would leave them nothing is
            // stopped before the kernel picks something to end.
            if (ChildRss(status) > capBytes) stopped = "stopped at the memory cap of " + Mb(capBytes);
            else if (MemInfoBytes("MemAvailable:") < kMachineFloorBytes)
                stopped = "stopped with under " + Mb(kMachineFloorBytes) + " left free on the machine";
            if (!stopped.empty()) kill(child, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ok = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    if (!WIFEXITED(wstatus) || !stopped.empty()) {
        const double peak = double(usage.ru_maxrss) * 1024;
        Results r(job);
        r.set("ok", 0);
        r.set("peak", peak);
        r.save();
        if (stopped.empty()) stopped = "ended by signal " + std::to_string(WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
        std::printf("%-10s FAILED %s, peak %s\n", job.c_str(), stopped.c_str(), Mb(peak).c_str());
        std::fflush(stdout);
    }
    return ok;
}

// `atLeast`: the numerator's job failed, and the figure is what it had reached by then.
void PrintRatio(const std::string& label, std::optional<double> value, const std::string& goal, bool atLeast = false) {
    if (!value) std::printf("  %-62s     n/a   (goal %s; a job failed)\n", label.c_str(), goal.c_str());
    else if (atLeast) std::printf("  %-62s > %5.3f  (goal %s; the job failed at that peak)\n", label.c_str(), *value, goal.c_str());
    else std::printf("  %-62s %7.3f   (goal %s)\n", label.c_str(), *value, goal.c_str());
}

void PrintRatios() {
    std::map<std::string, std::map<std::string, double>> r;
    for (const char* job : {"strategy0", "strategy1", "strategy2", "file", "async", "thumbnail"}) r[job] = Results::load(job);
    auto ok = [&](const char* job) { return r[job].count("ok") && r[job]["ok"] != 0; };
    auto ratio = [&](const char* a, const char* key, const char* b) -> std::optional<double> {
        if (!ok(a) || !ok(b) || r[b][key] <= 0) return std::nullopt;
        return r[a][key] / r[b][key];
    };
    auto rate = [&](const char* job) { return r[job]["uncompressed"] / r[job]["seconds"]; };
    std::printf("\nRatios to the same run's baseline:\n");
    for (const char* s : {"strategy1", "strategy2"}) {
        const bool failedWithPeak = !ok(s) && r[s]["peak"] > 0 && ok("strategy0");
        PrintRatio(std::string("peak RSS, ") + s + " / strategy0",
                   failedWithPeak ? std::optional<double>(r[s]["peak"] / r["strategy0"]["peak"]) : ratio(s, "peak", "strategy0"),
                   "<= 2", failedWithPeak);
        std::optional<double> speed;
        if (ok(s) && ok("strategy0") && rate("strategy0") > 0) speed = rate(s) / rate("strategy0");
        PrintRatio(std::string("uncompressed bytes per second, ") + s + " / strategy0", speed, ">= 0.5");
    }
    PrintRatio("export time, open model (synchronous) / model file", ratio("strategy0", "seconds", "file"), "<= 1.3");
    PrintRatio("export time, open model (asynchronous) / model file", ratio("async", "seconds", "file"), "<= 1.3");
    PrintRatio("thumbnail time / strategy0 export time", ratio("thumbnail", "seconds", "strategy0"), "<= 0.1");
}

int Usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--large] [--max-rss-gb N] | %s <job> [--large] [--dir DIR]; jobs:", self, self);
    for (const auto& [name, run] : Jobs()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The interpreter, when a job starts it, scans the stack from here.
    RUBY_INIT_STACK;
    std::string job;
    double capBytes = MemInfoBytes("MemAvailable:") - double(1ull << 30);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--large") gLarge = true;
        else if (a == "--dir" && i + 1 < argc) gDir = argv[++i];
        else if (a == "--max-rss-gb" && i + 1 < argc) capBytes = std::strtod(argv[++i], nullptr) * double(1ull << 30);
        else if (job.empty() && Jobs().count(a)) job = a;
        else return Usage(argv[0]);
    }
    try {
        if (!job.empty()) {
            // Without a folder of the run's, the job's files go when it ends.
            const bool own = gDir.empty();
            if (own) gDir = fs::temp_directory_path() / ("building_bench_" + std::to_string(getpid()));
            fs::create_directories(gDir);
            int rc = 1;
            try {
                rc = Jobs().at(job)();
            } catch (const std::exception& e) {
                std::printf("%-10s FAILED %s\n", job.c_str(), e.what());
            }
            std::error_code ec;
            if (own) fs::remove_all(gDir, ec);
            return rc;
        }
        gDir = fs::temp_directory_path() / ("building_bench_" + std::to_string(getpid()));
        fs::create_directories(gDir / "tmp");
        // The exports' work folders go below the run's folder: a job stopped at the cap
        // leaves its work folder there, and the run removes it with the rest.
        setenv("TMPDIR", (gDir / "tmp").c_str(), 1);
        std::printf("building_bench: jobs in processes of their own, memory cap %s, files in %s\n", Mb(capBytes).c_str(),
                    gDir.c_str());
        std::fflush(stdout);
        int failed = 0;
        // Strategy 2 last: on the large building it is the one that may run into the cap.
        std::vector<std::string> order{"prepare", "strategy0", "strategy1", "file", "async", "thumbnail"};
        if (gLarge) order.insert(order.end(), {"read0", "read1", "live"});
        order.push_back("strategy2");
        if (gLarge) order.push_back("read2");
        for (const std::string& name : order) {
            // A package its export did not write is not read.
            if (name.rfind("read", 0) == 0 && !Results::load("strategy" + name.substr(4))["ok"]) {
                std::printf("%-10s skipped (strategy%s failed)\n", name.c_str(), name.substr(4).c_str());
                ++failed;
                continue;
            }
            if (!RunChild(argv[0], name, capBytes)) ++failed;
        }
        PrintRatios();
        std::error_code ec;
        fs::remove_all(gDir, ec);
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "building_bench: %s\n", e.what());
        return 1;
    }
}
