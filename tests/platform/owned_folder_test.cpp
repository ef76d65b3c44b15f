// Work folders where the process is all but out of descriptors (the host may hold the
// rest): a folder whose marker cannot be made is not left behind, and a folder tree is
// removed with a single descriptor to spare, where std::filesystem::remove_all needs one
// for each level.
#include "platform/owned_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs `fn` with every descriptor but `spare` in use, under a lowered limit.
void WithDescriptorsToSpare(int spare, const std::function<void()>& fn) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for what the process holds already, whatever that is.
    rlimit low = saved;
    low.rlim_cur = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = 0; i < spare && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
    }
    fn();
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

class OwnedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvex_owned_folder_test_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A work folder's shape: parts unpacked three levels down, and a link out of it.
    fs::path MakeTree(const std::string& name) {
        const fs::path top = root_ / name;
        for (const char* part : {"a", "b"}) {
            fs::create_directories(top / "zizodo" / part / "textures");
            std::ofstream(top / "zizodo" / part / "manifest.json") << "{}";
            std::ofstream(top / "zizodo" / part / "textures" / "wood.png") << "png";
        }
        fs::create_directory_symlink(outside_, top / "zizodo" / "out");
        return top;
    }

    fs::path root_;
    fs::path outside_ = fs::temp_directory_path() / ("orvex_owned_folder_outside_" + std::to_string(::getpid()));
};

TEST_F(OwnedFolderTest, AFolderTreeIsRemovedWithOneDescriptorToSpare) {
    fs::create_directories(outside_);
    std::ofstream(outside_ / "keep") << "keep me";
    const fs::path tree = MakeTree("tree"), other = MakeTree("other");
    std::error_code standard, ours;
    bool removed = false;
    WithDescriptorsToSpare(1, [&] {
        fs::remove_all(other, standard);
        removed = platform::RemoveTree(tree, ours);
    });
    EXPECT_TRUE(standard) << "the standard removal needs more: the case shows nothing";
    EXPECT_TRUE(removed) << ours.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside_ / "keep")) << "the link was followed";
    // Gone already, and with no descriptor at all, it fails saying why.
    EXPECT_TRUE(platform::RemoveTree(tree, ours));
    WithDescriptorsToSpare(0, [&] { removed = platform::RemoveTree(other, ours); });
    EXPECT_FALSE(removed);
    EXPECT_EQ(ours, std::errc::too_many_files_open);
    fs::remove_all(outside_);
}

TEST_F(OwnedFolderTest, AFolderWhoseMarkerCannotBeMadeIsNotLeft) {
    platform::FolderOwnership ownership;
    bool taken = true;
    std::string why;
    WithDescriptorsToSpare(0, [&] { taken = ownership.take(root_ / "work", &why); });
    EXPECT_FALSE(taken);
    EXPECT_NE(why.find("Too many open files"), std::string::npos) << why;
    EXPECT_TRUE(fs::is_empty(root_));
    // Once descriptors are to be had, the folder is made, held, and let go on request.
    ASSERT_TRUE(ownership.take(root_ / "work", &why)) << why;
    EXPECT_EQ(platform::RemoveAbandonedFolders(root_), 0u);
    ownership.release();
    EXPECT_EQ(platform::RemoveAbandonedFolders(root_), 1u);
    EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
