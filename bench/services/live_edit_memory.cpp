// Memory of a long live session: resident memory after 2 000 and after 20 000 live edits of
// one model, each edit followed by a live update against the sync-server stand-in (in a
// process of its own, so the renderer's side costs nothing here). Three edits in four move
// an instance, one move in three turning it too; the fourth erases the instance the last
// such edit added and adds another, so the model keeps its size while new entities keep
// coming and going. A live session that keeps nothing per past edit holds about the same
// memory after 20 000 edits as after 2 000 (goal: within 5 %).
//
// The baseline, in a process of its own: the same edits of the same model with no live
// session (what the host stand-in itself keeps of erased entities, about 0.11 KB each).
// Each job prints resident memory and the heap in use at both points, their ratios, and
// the growth per edit between them.
//
//   live_edit_memory                  runs both jobs, one process each, and prints the live
//                                     session's ratio less the host stand-in's growth
//   live_edit_memory <job> [edits]    runs one job (host, live) in this process; edits is
//                                     the larger count (default 20 000, the smaller a tenth)
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/services/first_live_update.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/live_update.h"
#include "converter/services/su_context.h"
#include "orvex_host/testing.h"
#include "standins/sync_server/sync_server.h"

namespace {

using namespace orvex_host;

int gEdits = 20000;

struct Figures {
    double rss = 0;
    double heap = 0;
};

Figures Measure() {
    return {benchlive::StatusBytes("VmRSS:"), double(mallinfo2().uordblks)};
}

// A 20 x 20 grid of one definition, and a few instances of a definition that places
// two others (paths below paths, as furniture has them).
struct Scene {
    std::unique_ptr<Model> model = MakeInstanceGrid(20, 20);
    std::vector<Instance*> movable;
    Definition* cell = nullptr;
    Definition* chair = nullptr;
    Instance* added = nullptr;

    Scene() {
        Model& m = *model;
        cell = m.components.front();
        Definition* plank = m.addDefinition("Plank");
        FaceSpec face;
        face.outer = {{0, 0, 0}, {30, 0, 0}, {30, 30, 0}, {0, 30, 0}};
        m.addFace(plank->entities, face);
        chair = m.addDefinition("Chair");
        m.addInstance(chair->entities, cell, Transform::Translation(1, 1, 0));
        m.addInstance(chair->entities, plank, Transform::Translation(0, 0, 40));
        movable = m.root->instances;
        for (int i = 0; i < 4; ++i) movable.push_back(m.addInstance(m.root, chair, Transform::Translation(50.0 * i, -100, 0)));
    }
};

// Edit k of the sequence; `context` hears it as the scripts report it when given.
void Edit(Scene& s, int k, std::mt19937& rng, msSuContext* context) {
    Model& m = *s.model;
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    if (k % 4 == 3) {
        if (s.added) {
            m.deleteEntity(s.added);
            if (context) context->onNodeDeleted();
        }
        s.added = m.addInstance(m.root, k % 8 == 3 ? s.chair : s.cell,
                                Transform::Translation(double(pick(800)), double(pick(800)), 0));
        if (context) context->onNodeModified(s.added->id);
        return;
    }
    Instance* i = s.movable[pick(s.movable.size())];
    Transform t = Transform::Translation(double(pick(800)), double(pick(800)), double(pick(50)));
    if (pick(3) == 0) t = Transform::Then(Transform::RotationZ(15.0 * double(pick(24))), t);
    m.moveInstance(i, t);
    if (context) context->onNodeModified(i->id);
}

void Report(const char* job, const Figures& small, const Figures& large, int smallEdits, int largeEdits) {
    const double edits = double(largeEdits - smallEdits);
    std::printf("%-5s RSS %6.1f MB after %d edits, %6.1f MB after %d: ratio %.3f (goal <= 1.05), %+.3f KB per edit\n", job,
                small.rss / 1e6, smallEdits, large.rss / 1e6, largeEdits, large.rss / small.rss, (large.rss - small.rss) / edits / 1e3);
    std::printf("%-5s heap in use %6.1f MB after %d edits, %6.1f MB after %d: ratio %.3f, %+.3f KB per edit\n", job,
                small.heap / 1e6, smallEdits, large.heap / 1e6, largeEdits, large.heap / small.heap,
                (large.heap - small.heap) / edits / 1e3);
    // For the run of both jobs, which takes the host's growth off the live session's.
    std::printf("figures %s %.0f %.0f\n", job, small.rss, large.rss);
    std::fflush(stdout);
}

int HostJob() {
    Scene s;
    std::mt19937 rng(7);
    const int smallEdits = gEdits / 10;
    Figures small;
    for (int k = 0; k < gEdits; ++k) {
        if (k == smallEdits) small = Measure();
        Edit(s, k, rng, nullptr);
    }
    Report("host", small, Measure(), smallEdits, gEdits);
    return 0;
}

// The sync-server stand-in in a process of its own, so that what it records of the
// messages is not counted here: forked before this process starts any thread.
struct ServerProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::int32_t sessionId = 0;

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            syncserver::ServerOptions options;
            options.discardBodies = true;
            options.control = false;
            syncserver::SyncServer server(options);
            server.setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
            const std::int32_t facts[2] = {server.port(), server.sessionId()};
            if (write(fds[1], facts, sizeof facts) != sizeof facts) _exit(1);
            close(fds[1]);
            // Until the job ends: a closed pipe would not do, the server's threads keep it.
            for (;;) pause();
        }
        close(fds[1]);
        std::int32_t facts[2] = {0, 0};
        const bool ok = pid > 0 && read(fds[0], facts, sizeof facts) == sizeof facts;
        close(fds[0]);
        port = std::uint16_t(facts[0]);
        sessionId = facts[1];
        return ok;
    }
    ~ServerProcess() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

int LiveJob() {
    ServerProcess server;
    if (!server.start()) {
        std::printf("live  FAILED: the sync server did not start\n");
        return 1;
    }
    Scene s;
    SetCurrentModel(SUModelRef{s.model.get()});
    const std::string folder = (std::filesystem::temp_directory_path() / ("orvex_edit_memory_" + std::to_string(getpid()))).string();
    auto context = benchlive::StartLiveContext(SUModelRef{s.model.get()}, server.port, server.sessionId, folder);
    context->onSync();
    std::mt19937 rng(7);
    const int smallEdits = gEdits / 10;
    Figures small;
    bool ok = true;
    for (int k = 0; k < gEdits && ok; ++k) {
        if (k == smallEdits) small = Measure();
        Edit(s, k, rng, context.get());
        // As the scripts' on_sync and on_tick run it.
        context->onSync();
        DrainMainThreadQueue();
        const auto outcome = LiveSendOutcome(context->sendOutcome.load());
        ok = outcome == LiveSendOutcome::Sent || outcome == LiveSendOutcome::Nothing;
    }
    const Figures large = Measure();
    if (!ok) std::printf("live  FAILED: an update was not confirmed\n");
    Report("live", small, large, smallEdits, gEdits);
    std::printf("live  node states %zu for %zu placements in the model\n", context->nodeCount(),
                s.model->root->instances.size() + s.model->root->groups.size() + s.chair->entities->instances.size());
    context->sender.wait();
    context->started = false;
    context.reset();
    SetCurrentModel(SUModelRef SU_INVALID);
    std::filesystem::remove_all(folder);
    return ok ? 0 : 1;
}

const std::map<std::string, int (*)()>& Jobs() {
    static const std::map<std::string, int (*)()> jobs{{"host", HostJob}, {"live", LiveJob}};
    return jobs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc > 2) gEdits = std::max(10, std::atoi(argv[2]));
        auto it = Jobs().find(argv[1]);
        if (it == Jobs().end()) {
            std::fprintf(stderr, "usage: %s [host|live [edits]]\n", argv[0]);
            return 2;
        }
        return it->second();
    }
    // Each job in a process of its own, its lines passed on; the growth of resident memory
    // that the host stand-in shows alone is then taken off the live session's.
    std::map<std::string, std::pair<double, double>> rss;
    int failed = 0;
    for (const char* job : {"host", "live"}) {
        // Through the shell, to which /proc/self/exe would name itself.
        const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " " + job;
        FILE* out = popen(command.c_str(), "r");
        char line[512];
        while (out && std::fgets(line, sizeof line, out)) {
            char name[16];
            double small = 0, large = 0;
            if (std::sscanf(line, "figures %15s %lf %lf", name, &small, &large) == 3)
                rss[name] = {small, large};
            else
                std::fputs(line, stdout);
        }
        const int status = out ? pclose(out) : -1;
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-5s FAILED (the job's process did not end well)\n", job);
            ++failed;
        }
    }
    if (rss.count("host") && rss.count("live")) {
        const auto [hostSmall, hostLarge] = rss["host"];
        const auto [liveSmall, liveLarge] = rss["live"];
        std::printf("live  RSS less the host stand-in's own growth (%.1f MB): ratio %.3f (goal <= 1.05)\n",
                    (hostLarge - hostSmall) / 1e6, (liveLarge - (hostLarge - hostSmall)) / liveSmall);
    }
    return failed ? 1 : 0;
}
