// A single-package export (part strategy 0) run again and again in processes whose address
// space is capped, as `ulimit -v` caps it, so that memory runs out at a different point of
// the export each time. Every run must end in the process's own hands: the export returns
// true, or false with one failure line in the converter's log, and either way nothing is
// left in the work folder or beside the package. A crash (a signal, std::terminate) is
// what this program counts above all.
//
//   capped_export [runs] [cap KB] [spread KB] [model] [placements]
//
// Run r is capped at cap + spread * (r % 11 - 5) / 5 KB, so the caps sweep the range
// [cap - spread, cap + spread]. The model is `scene` (MakeInstancedScene: 200 definitions
// of 100 triangles in eight paints, placed `placements` times at the root) or `grid`
// (MakeInstanceGrid of that many cells). Defaults: 20 runs, 1 000 000 KB, 0 KB, scene,
// 8 000 placements. Each run has a temporary folder of its own as TMPDIR, which holds the
// export's work root, the package and the converter's log (ORVEX_DEBUG_LOG); the folder is
// removed after it is checked unless the run went wrong (with CAPPED_EXPORT_CORES set, a
// crashed run leaves its core there too); a run still going after two minutes is ended and
// counted as hung. Prints a line per run and the totals; exits 1 when a run crashed, hung,
// left files or logged its failure other than once.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/services/package_export.h"
#include "orvex_host/testing.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPackage[] = "capped.zizodo";
// A run takes seconds; one still going after this long is taken as hung.
constexpr int kHangSeconds = 120;

// The child: builds the model and exports it. Exit status 0: the export returned true; 1:
// false; 3: the model could not even be built under the cap (not a run of the export).
int Child(const std::string& kind, int placements) {
    std::unique_ptr<orvex_host::Model> model;
    try {
        int side = int(std::ceil(std::sqrt(double(placements))));
        model = kind == "grid" ? orvex_host::MakeInstanceGrid(side, (placements + side - 1) / side)
                               : orvex_host::MakeInstancedScene(200, placements, 100);
    } catch (const std::bad_alloc&) {
        return 3;
    }
    const std::string out = (fs::temp_directory_path() / kPackage).string();
    std::string error;
    return benchexport::ExportPackage(*model, out, 0, &error) ? 0 : 1;
}

size_t LinesWith(const fs::path& file, const char* needle) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

// Everything in the run's folder but the log and, after a successful export, the package.
std::vector<std::string> LeftFiles(const fs::path& dir, bool succeeded) {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(dir);
        if (rel == "log" || rel == "core" || rel == "OrvexSyncExport" || (succeeded && rel == kPackage)) continue;
        left.push_back(rel.string());
    }
    return left;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], std::atoi(argv[3]));

    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const long capKb = argc > 2 ? std::atol(argv[2]) : 1000000;
    const long spreadKb = argc > 3 ? std::atol(argv[3]) : 0;
    const std::string kind = argc > 4 ? argv[4] : "scene";
    const std::string placements = argc > 5 ? argv[5] : "8000";
    std::printf("%d runs of a strategy-0 export of a %s of %s placements, capped at %ld KB +- %ld KB\n", runs,
                kind.c_str(), placements.c_str(), capKb, spreadKb);
    std::fflush(stdout);

    int crashed = 0, hungRuns = 0, returnedTrue = 0, returnedFalse = 0, noModel = 0, leftFiles = 0, badLogs = 0;
    for (int r = 0; r < runs; ++r) {
        const long cap = capKb + spreadKb * (r % 11 - 5) / 5;
        char templ[] = "/tmp/orvex_capped_XXXXXX";
        if (!mkdtemp(templ)) {
            std::perror("mkdtemp");
            return 2;
        }
        const fs::path dir = templ;
        const pid_t child = fork();
        if (child == 0) {
            setenv("TMPDIR", dir.c_str(), 1);
            setenv("ORVEX_DEBUG_LOG", (dir / "log").c_str(), 1);
            // A crash leaves its core in the run's folder only when asked to.
            if (chdir(dir.c_str()) != 0) _exit(126);
            const rlimit cores{std::getenv("CAPPED_EXPORT_CORES") ? RLIM_INFINITY : 0,
                               std::getenv("CAPPED_EXPORT_CORES") ? RLIM_INFINITY : 0};
            setrlimit(RLIMIT_CORE, &cores);
            const rlimit as{rlim_t(cap) * 1024, rlim_t(cap) * 1024};
            setrlimit(RLIMIT_AS, &as);
            execl("/proc/self/exe", argv[0], "--child", kind.c_str(), placements.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // A run still going after kHangSeconds is ended and counted as hung.
        int status = 0;
        bool hung = false;
        for (int waited = 0;; ++waited) {
            const pid_t got = child < 0 ? -1 : waitpid(child, &status, WNOHANG);
            if (got == child) break;
            if (got < 0) {
                std::perror("fork/wait");
                return 2;
            }
            if (waited == kHangSeconds * 10) {
                hung = true;
                kill(child, SIGKILL);
            }
            usleep(100000);
        }
        std::string outcome;
        bool ok = true;
        // The converter's lines that tell why an export failed ("Export: failed: ...", "Export:
        // the package could not be saved ...") all begin so; its timings read "Export - ".
        const size_t failureLines = LinesWith(dir / "log", "[OrvexConverter Log] Export: ") -
                                    LinesWith(dir / "log", "[OrvexConverter Log] Export: Cost time");
        if (hung) {
            ++hungRuns;
            ok = false;
            outcome = "HUNG (ended after " + std::to_string(kHangSeconds) + " s)";
        } else if (WIFSIGNALED(status)) {
            ++crashed;
            ok = false;
            outcome = std::string("CRASHED (") + strsignal(WTERMSIG(status)) + ")";
        } else if (WEXITSTATUS(status) == 0) {
            ++returnedTrue;
            outcome = "returned true";
        } else if (WEXITSTATUS(status) == 1) {
            ++returnedFalse;
            outcome = "returned false";
            if (failureLines != 1) {
                ++badLogs;
                ok = false;
            }
        } else if (WEXITSTATUS(status) == 3) {
            ++noModel;
            outcome = "no model under this cap";
        } else {
            ++crashed;
            ok = false;
            outcome = "CRASHED (exit " + std::to_string(WEXITSTATUS(status)) + ")";
        }
        const std::vector<std::string> left = LeftFiles(dir, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (!left.empty()) {
            ++leftFiles;
            ok = false;
        }
        std::printf("run %2d  cap %7ld KB  %-28s  failure lines %zu  left %zu%s%s\n", r + 1, cap,
                    outcome.c_str(), failureLines, left.size(), left.empty() ? "" : "  e.g. ",
                    left.empty() ? "" : left.front().c_str());
        std::fflush(stdout);
        std::error_code ec;
        if (ok) fs::remove_all(dir, ec);
        else std::printf("        kept %s\n", dir.c_str());
    }
    std::printf("%d runs: %d crashed, %d hung, %d returned false, %d returned true, %d without a model; %d left "
                "files, %d failures not logged once\n",
                runs, crashed, hungRuns, returnedFalse, returnedTrue, noModel, leftFiles, badLogs);
    return crashed || hungRuns || leftFiles || badLogs ? 1 : 0;
}
