// The live-sync context marks the process for other processes, and the mark goes with the
// process however it ends. The checks run in child processes, as another program would.
//
// The marker is machine-wide: a host with live sync running beside the tests would hold
// it too. Its address is an abstract Unix one, and those belong to a network namespace, so
// the test and the children it starts take a namespace of their own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "converter/services/su_context.h"

extern char** environ;

namespace {

pid_t Spawn(const char* mode, posix_spawn_file_actions_t* actions = nullptr) {
    const char* argv[] = {LIVE_MARKER_PROBE, mode, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, LIVE_MARKER_PROBE, actions, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Moves this thread, and so every child it starts, into a network namespace of its own.
// "" once there, else why not. Making one takes CAP_SYS_ADMIN; without it, a user
// namespace gives it where the system allows those (to a process of one thread, as a
// test program is before its first test).
const std::string& OwnNetworkNamespace() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNET) == 0) return std::string();
        const int asUser = errno;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return std::string();
        return "no network namespace of its own (" + std::string(std::strerror(asUser)) +
               "; in a user namespace: " + std::strerror(errno) +
               "), and the marker is machine-wide: another process may hold it";
    }();
    return why;
}

// Whether a checker process started now sees a live-sync context.
bool OthersSeeTheMarker() {
    const int code = ExitCode(Spawn("check"));
    EXPECT_TRUE(code == 0 || code == 1) << code;
    return code == 0;
}

// Runs first: this process holds no context yet, and no other holds one in its namespace.
TEST(LiveSyncMarker, GoesWithAProcessKilledOutright) {
    if (!OwnNetworkNamespace().empty()) GTEST_SKIP() << OwnNetworkNamespace();
    ASSERT_FALSE(OthersSeeTheMarker()) << "another process holds a live-sync context";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const pid_t holder = Spawn("hold", &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char ready[6] = {};
    ASSERT_EQ(read(out[0], ready, 6), 6);
    close(out[0]);
    EXPECT_EQ(std::string(ready, 6), "ready\n");

    EXPECT_TRUE(OthersSeeTheMarker());
    EXPECT_TRUE(LiveSyncMarkerExists());
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_EQ(ExitCode(holder), 128 + SIGKILL);
    EXPECT_FALSE(OthersSeeTheMarker());
}

TEST(LiveSyncMarker, SeenByOthersWhileTheContextExists) {
    if (!OwnNetworkNamespace().empty()) GTEST_SKIP() << OwnNetworkNamespace();
    msSuContext::Instance();
    EXPECT_TRUE(OthersSeeTheMarker());
}

}  // namespace
