#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Marks a file immutable or append-only (chattr); false where the file system or the
// process may not.
bool SetFileFlag(const fs::path& p, int flag) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
    int flags = 0;
    const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= flag, true) &&
                     ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return set;
}

void ClearFileFlags(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orvex_atomic_file_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Names in the folder other than the given ones.
    std::set<std::string> Others(std::set<std::string> known) const {
        std::set<std::string> others;
        for (const auto& e : fs::directory_iterator(dir_))
            if (!known.count(e.path().filename().string())) others.insert(e.path().filename().string());
        return others;
    }
    fs::path dir_;
};

TEST_F(AtomicFileTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    std::ofstream(dir_ / "victim") << "keep me";
    fs::create_symlink(dir_ / "victim", dir_ / "out.json");
    std::string error;
    ASSERT_TRUE(platform::WriteFileAtomically(dir_ / "out.json", "{}", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
    EXPECT_EQ(Read(dir_ / "out.json"), "{}");
    EXPECT_EQ(Read(dir_ / "victim"), "keep me");
    EXPECT_EQ(Others({"out.json", "victim"}), std::set<std::string>{});
}

TEST_F(AtomicFileTest, TemporaryNamesAreFreshShortAndKeepTheExtension) {
    std::set<std::string> seen;
    for (const std::string name : {std::string("a"), std::string("house.zizodo"), std::string(NAME_MAX, 'x'),
                                   std::string(NAME_MAX - 7, 'y') + ".zizodo",
                                   // A multi-byte character across the cut is dropped whole.
                                   std::string(5, 'z') + std::string(120, '\xC3') + ".png"}) {
        for (int i = 0; i < 8; ++i) {
            const fs::path temp = platform::TemporaryPathBeside(dir_ / name);
            const std::string leaf = temp.filename().string();
            EXPECT_EQ(temp.parent_path(), dir_);
            EXPECT_EQ(leaf[0], '.');
            EXPECT_LE(leaf.size(), std::max<size_t>(name.size(), 40)) << name;
            EXPECT_TRUE(seen.insert(leaf).second) << "repeated " << leaf;
            if (name.find('.') != std::string::npos)
                EXPECT_EQ(temp.extension(), fs::path(name).extension()) << name;
        }
    }
    // A file of the longest name the folder takes is written.
    const fs::path longest = dir_ / (std::string(NAME_MAX - 5, 'n') + ".json");
    std::string error;
    EXPECT_TRUE(platform::WriteFileAtomically(longest, "x", &error)) << error;
    EXPECT_EQ(Read(longest), "x");
}

TEST_F(AtomicFileTest, NothingIsLeftWhenTheFileIsNotCommittedOrCannotBePutInPlace) {
    {
        platform::AtomicFile file(dir_ / "dropped.bin");
        ASSERT_TRUE(file.valid()) << file.error();
        EXPECT_TRUE(fs::exists(file.temporaryPath()));
        struct stat st {};
        ASSERT_EQ(::lstat(file.temporaryPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_TRUE(file.write("half"));
    }
    EXPECT_EQ(Others({}), std::set<std::string>{});

    // A folder at the target cannot be replaced by a file.
    fs::create_directory(dir_ / "taken");
    std::string error;
    EXPECT_FALSE(platform::WriteFileAtomically(dir_ / "taken", "x", &error));
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_EQ(Others({"taken"}), std::set<std::string>{});

    // No folder, or a zero byte in the name: nothing is made.
    EXPECT_FALSE(platform::AtomicFile(dir_ / "missing" / "x").valid());
    EXPECT_FALSE(platform::AtomicFile(fs::path(std::string((dir_ / "nul").string() + '\0' + "evil"))).valid());
    EXPECT_EQ(Others({"taken"}), std::set<std::string>{});
}

TEST_F(AtomicFileTest, ALogIsAppendedToButNeverThroughALinkOrIntoAnythingElse) {
    const fs::path log = dir_ / "log.csv";
    for (const char* text : {"one,", "two,"}) {
        const int fd = platform::OpenLogForAppend(log);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(Read(log), "one,two,");

    std::ofstream(dir_ / "victim") << "keep me";
    fs::create_symlink(dir_ / "victim", dir_ / "link.csv");
    fs::create_hard_link(dir_ / "victim", dir_ / "hard.csv");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.csv");
    for (const char* name : {"link.csv", "hard.csv", "fifo.csv", "folder.csv"}) {
        const int fd = platform::OpenLogForAppend(dir_ / name);
        EXPECT_LT(fd, 0) << name;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(Read(dir_ / "victim"), "keep me");
}

TEST(UsableOutputPath, RefusesWhatWouldBeWrittenUnderAnotherName) {
    struct Case {
        std::string path;
        bool usable;
        const char* why;
    } cases[] = {
        {"/tmp/house.zizodo", true, ""},
        {"/tmp/h\xC3\xA4us.zizodo", true, ""},
        {std::string("nul.zizodo\0.evil", 16), false, "zero byte"},
        {"/tmp/\xFF\xFE.zizodo", false, "UTF-8"},
        {"", false, "empty"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(platform::UsableOutputPath(c.path, &why), c.usable) << c.path;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}


// A writer's temporary file is held from its creation until it is renamed or removed, also
// once its descriptor went to another writer or was closed for one that takes a path; the
// files of writers killed outright are removed by the next look, and nothing else is: not
// a file a live writer holds, nor a link, a folder, another user's file or a name that
// merely looks alike.
TEST_F(AtomicFileTest, TemporariesOfKilledWritersAreRemovedAndNothingElse) {
    std::ofstream(dir_ / "victim") << "keep me";
    // A writer killed outright at each stage of its file, and one alive, waiting on a pipe
    // once it has said that its file is there.
    auto child = [&](const fs::path& target, int stage, int wait, int ready = -1) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            platform::AtomicFile file(target);
            if (!file.valid() || !file.write("half a package")) ::_exit(3);
            if (stage == 1) ::close(file.releaseDescriptor());
            if (stage == 2) file.closeDescriptor();
            char c = 'r';
            if (ready >= 0) (void)!::write(ready, &c, 1);
            if (wait >= 0) (void)!::read(wait, &c, 1);
            ::kill(::getpid(), SIGKILL);
            ::_exit(4);
        }
        return pid;
    };
    int gate[2], ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> killed;
    for (int stage : {0, 1, 2}) killed.push_back(child(dir_ / ("killed" + std::to_string(stage) + ".zizodo"), stage, -1));
    killed.push_back(child(dir_ / "killed.json", 0, -1));
    // Its name keeps the start of the target's.
    killed.push_back(child(dir_ / "a rather long building name.zizodo", 1, -1));
    const pid_t alive = child(dir_ / "alive.zizodo", 0, gate[0], ready[1]);
    // On a busy machine the live writer may not have made its file before the look below.
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    for (pid_t pid : killed) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Writers of this process, at each stage.
    platform::AtomicFile open(dir_ / "open.zizodo"), released(dir_ / "released.zizodo"), closed(dir_ / "closed.json");
    ASSERT_TRUE(open.valid() && released.valid() && closed.valid());
    ::close(released.releaseDescriptor());
    ASSERT_TRUE(closed.closeDescriptor());

    // Look-alikes: a token one short, upper case, a digit outside the alphabet, another
    // extension, no dot, a stem longer than any writer keeps; a link, a folder.
    const std::set<std::string> alike = {".~abcdefghijk.zizodo", ".~ABCDEFGHIJKL.zizodo", ".~abcdefghijk1.json",
                                         ".~abcdefghijkl.zip",   "~abcdefghijkl.zizodo",   ".~abcdefghijkl.zizodo.bak",
                                         "." + std::string(33, 's') + "~abcdefghijkl.json", "house.zizodo"};
    for (const std::string& name : alike) std::ofstream(dir_ / name) << "someone's";
    fs::create_symlink(dir_ / "victim", dir_ / ".~linklinklink.json");
    fs::create_directory(dir_ / ".~folderfolder.zizodo");
    std::set<std::string> kept = alike;
    kept.insert({"victim", ".~linklinklink.json", ".~folderfolder.zizodo", open.temporaryPath().filename().string(),
                 released.temporaryPath().filename().string(), closed.temporaryPath().filename().string()});
    if (::geteuid() == 0) {
        // The name and the lock of ours, the file another user's.
        const fs::path theirs = platform::TemporaryPathBeside(dir_ / "theirs.zizodo");
        std::ofstream(theirs) << "theirs";
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        kept.insert(theirs.filename().string());
    }

    // Before: the five killed writers' files, the live child's, and the rest.
    EXPECT_EQ(Others(kept).size(), 6u);
    EXPECT_EQ(platform::RemoveAbandonedTemporaries(dir_, {".zizodo", ".json"}), 5u);
    const std::set<std::string> aliveFile = Others(kept);
    EXPECT_EQ(aliveFile.size(), 1u) << "the live writer's file is kept";
    EXPECT_EQ(Read(dir_ / "victim"), "keep me");

    // Once it is killed too, its file goes.
    ASSERT_EQ(::kill(alive, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(alive, &status, 0), alive);
    ::close(gate[0]);
    ::close(gate[1]);
    EXPECT_EQ(platform::RemoveAbandonedTemporaries(dir_, {".zizodo", ".json"}), 1u);
    EXPECT_EQ(Others(kept), std::set<std::string>{});
    // The live writers of this process are not disturbed.
    EXPECT_TRUE(open.write("whole") && open.commit());
    EXPECT_EQ(Read(dir_ / "open.zizodo"), "whole");
}

// The check before a rename agrees with the rename itself: what stands at the target is
// replaced, or it is said why not.
TEST_F(AtomicFileTest, WhetherARenameWouldReplaceTheTargetIsToldBeforehand) {
    std::ofstream(dir_ / "victim") << "keep me";
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> arrange;  // false: this machine cannot make it
        const char* why;                               // empty: replaceable
    } cases[] = {
        {"nothing", [](const fs::path&) { return true; }, ""},
        {"a file", [](const fs::path& p) { return bool(std::ofstream(p) << "old"); }, ""},
        {"a link", [&](const fs::path& p) { fs::create_symlink(dir_ / "victim", p); return true; }, ""},
        {"an empty folder", [](const fs::path& p) { return fs::create_directory(p); }, "folder"},
        {"a folder with files",
         [](const fs::path& p) { return fs::create_directory(p) && bool(std::ofstream(p / "x") << "x"); }, "folder"},
        {"an immutable file", [](const fs::path& p) { return (std::ofstream(p) << "old") && SetFileFlag(p, FS_IMMUTABLE_FL); },
         "immutable"},
        {"an append-only file", [](const fs::path& p) { return (std::ofstream(p) << "old") && SetFileFlag(p, FS_APPEND_FL); },
         "append-only"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / ("target" + std::to_string(n++) + ".json");
        if (!c.arrange(target)) {
            std::cout << "skipped (not on this file system): " << c.what << "\n";
            continue;
        }
        std::string why;
        const bool replaceable = platform::ReplaceableByRename(target, &why);
        EXPECT_EQ(replaceable, *c.why == '\0');
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        std::string error;
        EXPECT_EQ(platform::WriteFileAtomically(target, "new", &error), replaceable) << error;
        ClearFileFlags(target);
    }
    EXPECT_EQ(Read(dir_ / "victim"), "keep me");

    // Another user's file in a folder with the sticky bit, as another user sees it (root
    // may replace it): a child that has become that user.
    if (::geteuid() != 0) return;
    const fs::path sticky = dir_ / "sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::ofstream(sticky / "roots.json") << "root's";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::string why;
        const bool told = !platform::ReplaceableByRename(sticky / "roots.json", &why) &&
                          why.find("another user's") != std::string::npos;
        const bool renamed = platform::WriteFileAtomically(sticky / "roots.json", "nobody's");
        ::_exit(told && !renamed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Read(sticky / "roots.json"), "root's");
}

}  // namespace
