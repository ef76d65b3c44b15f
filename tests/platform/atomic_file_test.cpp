#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

}  // namespace
