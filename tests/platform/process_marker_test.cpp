#include "platform/process_marker.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using platform::CreateProcessMarker;
using platform::ProcessMarkerExists;

// A name no other test run uses at the same time.
std::string UniqueName(const char* what) { return std::string("test ") + what + " " + std::to_string(getpid()); }

TEST(ProcessMarker, CreatedOnceSeenAlwaysAndSeparatedByName) {
    const std::string name = UniqueName("marker");
    EXPECT_FALSE(ProcessMarkerExists(name));
    EXPECT_TRUE(CreateProcessMarker(name));
    EXPECT_TRUE(ProcessMarkerExists(name));
    EXPECT_TRUE(CreateProcessMarker(name)) << "creating an existing marker is not an error";
    EXPECT_TRUE(ProcessMarkerExists(name));
    EXPECT_FALSE(ProcessMarkerExists(name + " other"));
    EXPECT_FALSE(CreateProcessMarker(std::string(200, 'x'))) << "too long for an address";
}

// Another process sees the marker while its owner lives and not after it ends; a marker
// held elsewhere counts as created.
TEST(ProcessMarker, VanishesWithItsProcess) {
    const std::string name = UniqueName("child");
    int ready[2], quit[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(quit), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char ok = CreateProcessMarker(name) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(quit[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_TRUE(ProcessMarkerExists(name));
    EXPECT_TRUE(CreateProcessMarker(name + " mine"));
    {
        // The child's marker: creating it here reports it exists without taking it over.
        const std::string theirs = name;
        EXPECT_TRUE(CreateProcessMarker(theirs));
    }
    (void)!write(quit[1], "q", 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(ProcessMarkerExists(name));
    EXPECT_TRUE(ProcessMarkerExists(name + " mine"));
    for (int fd : {ready[0], ready[1], quit[0], quit[1]}) close(fd);
}

}  // namespace
