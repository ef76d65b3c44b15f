// Texture files written into a texture folder: names from the model never reach outside
// it, and concurrent writers of one texture leave one complete file that readers only ever
// see whole.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "converter/conversion/texture_export.h"
#include "tests/conversion/host_fixture.h"
#include "tests/host/image_decode.h"

namespace {

using namespace convtest;
namespace fs = std::filesystem;

// Exports textures to real files in a sandbox directory and checks both the returned path and
// everything that ends up on disk. The texture folder lies three levels below the sandbox root, so
// a name that climbs out of it still lands where the file listing sees it. Tests take a texture
// from the in-memory model, export it under a chosen name and compare the listing with what should
// exist. The folder is not made beforehand, so the export has to create it; the listing, in turn,
// needs the root to exist.
class TextureExport : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; the removal that follows
        // clears what an earlier run with the same id may have left.
        root_ = fs::path(::testing::TempDir()) / ("texture_export_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // From here "../../x.png" would resolve to a/x.png under the root, and three steps up to
        // the root itself, both inside the listing.
        folder_ = root_ / "a" / "b" / "textures";
    }
    void TearDown() override {
        // An armed failure must not carry over into the next test.
        ClearFailures();
        fs::remove_all(root_);
    }
    // Each call adds another material to model_, and the returned reference wraps that material's
    // texture, so it is for use only while model_ lives.
    SUTextureRef texture(int width, int height, const char* file = "t.png") {
        MaterialSpec spec;
        spec.name = file;
        spec.type = MaterialType::Textured;
        spec.texture_file = file;
        spec.texture_width = width;
        spec.texture_height = height;
        return SUTextureRef{model_.addMaterial(spec)->texture};
    }
    // The trailing slash matters because the expected path is this text and the file name simply
    // joined.
    std::string folderText() const { return folder_.string() + "/"; }
    // Every file under the sandbox, as paths relative to it.
    std::vector<std::string> filesUnderRoot() const {
        std::vector<std::string> files;
        // Throws if the root does not exist. fs::relative resolves symbolic links, so a link to a
        // file is listed under its target's name, though still as one entry.
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (!e.is_directory()) files.push_back(fs::relative(e.path(), root_).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    Model model_;
    fs::path root_, folder_;
};

TEST_F(TextureExport, HostileNamesStayInsideTheFolder) {
    const SUTextureRef tex = texture(4, 4);
    // Slashes, backslashes, colons, NUL and newline each become one underscore, so "C:\" turns
    // into "C__". The names "." and ".." have their dots replaced, and an empty name becomes "_".
    // The NUL case passes its length of 8, since the literal would otherwise end after "n".
    const std::pair<std::string, std::string> cases[] = {
        {"../../x.png", ".._.._x.png"},
        {"/abs/x.png", "_abs_x.png"},
        {"a\\b.png", "a_b.png"},
        {"..\\..\\..\\y.png", ".._.._.._y.png"},
        {"C:\\Windows\\z.png", "C__Windows_z.png"},
        {std::string("n\0ul.png", 8), "n_ul.png"},
        {"new\nline.png", "new_line.png"},
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        // Names that only look odd stay exactly as they are.
        {"a..b.png", "a..b.png"},
        {"12_Wood.JPG", "12_Wood.JPG"},
        {"\xC3\xA9t\xC3\xA9 #1.png", "\xC3\xA9t\xC3\xA9 #1.png"},
    };
    std::vector<std::string> expected;
    for (const auto& [name, leaf] : cases) {
        SCOPED_TRACE(leaf);
        const std::string path = ExportTexture(folderText(), tex, name);
        EXPECT_EQ(path, folderText() + leaf);
        EXPECT_TRUE(fs::is_regular_file(path));
        expected.push_back((fs::path("a") / "b" / "textures" / leaf).string());
    }
    std::sort(expected.begin(), expected.end());
    // std::unique drops only neighbouring duplicates, hence the sort before it. The 13 cases leave
    // 12 files.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());  // "." and "" meet
    EXPECT_EQ(filesUnderRoot(), expected) << "nothing anywhere else, no temporary left behind";
}

TEST_F(TextureExport, FailuresLeaveNoFile) {
    const SUTextureRef tex = texture(4, 4);
    InjectFailure(FailPoint::TextureWrite, 1);
    const std::string path = ExportTexture(folderText(), tex, "x.png");
    // The full path comes back although the write failed, so the return value does not tell a
    // caller that a file exists.
    EXPECT_EQ(path, folderText() + "x.png");
    // Because listing a missing root throws, this also shows that the folder was created before
    // the write failed, and that no partial file stayed behind.
    EXPECT_TRUE(filesUnderRoot().empty());

    // No folder set: nothing is written, here or in the working directory, and nothing
    // is thrown; the path is the bare name.
    fs::create_directories(root_);
    const fs::path workingDirectory = fs::current_path();
    // Inside the sandbox a stray relative "y.png" would show up in the listing. The working
    // directory belongs to the whole process, and since EXPECT_NO_THROW catches exceptions, the
    // line restoring it is reached even if the export throws.
    fs::current_path(root_);
    std::string unfoldered;
    EXPECT_NO_THROW(unfoldered = ExportTexture("", tex, "y.png"));
    fs::current_path(workingDirectory);
    EXPECT_EQ(unfoldered, "y.png");
    EXPECT_TRUE(filesUnderRoot().empty());

    // A folder that cannot be made is the caller's error to handle.
    fs::create_directories(root_);
    // A regular file stands where a parent directory is needed, so creating "sub" beneath it must
    // fail.
    std::ofstream(root_ / "plain_file") << "x";
    EXPECT_THROW(ExportTexture((root_ / "plain_file" / "sub").string() + "/", tex, "x.png"), fs::filesystem_error);
}

TEST_F(TextureExport, SixteenWritersLeaveOneCompleteFileThatReadersOnlySeeWhole) {
    const SUTextureRef tex = texture(512, 512);
    const std::string path = folderText() + "shared.png";
    // Counts the writers still at work. The reader loops until it reaches zero, so each writer has
    // to count itself out after its last export.
    std::atomic<int> writing{16};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (writing.load() > 0) {
            // Until the first export completes there is nothing to read. From then on the path
            // must hold a whole image at each read, even while another writer is replacing it.
            if (!fs::exists(path)) continue;
            const auto image = hosttest::DecodeImage(path);
            ++reads;
            if (!image || image->width != 512 || image->height != 512) ++broken;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> wrong_path{0};
    for (int t = 0; t < 16; ++t)
        writers.emplace_back([&] {
            // Sixteen threads with four exports each make 64 writes to one name.
            for (int i = 0; i < 4; ++i)
                if (ExportTexture(folderText(), tex, "shared.png") != path) ++wrong_path;
            --writing;
        });
    for (auto& w : writers) w.join();
    reader.join();
    EXPECT_EQ(wrong_path, 0);
    // This would also hold if the reader never caught the file, so a failure message carries the
    // number of reads.
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    EXPECT_EQ(filesUnderRoot(), (std::vector<std::string>{(fs::path("a") / "b" / "textures" / "shared.png").string()}));
    const auto image = hosttest::DecodeImage(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->format, "png");
    EXPECT_EQ(image->width, 512);
}

TEST_F(TextureExport, PlantedLinksAreNotWrittenThroughAndLongNamesAreWritten) {
    const SUTextureRef tex = texture(4, 4);
    fs::create_directories(folder_);
    std::ofstream(root_ / "victim") << "keep me";
    // The names the texture was written under before it was renamed (process id and a
    // counter from zero), and the target itself.
    std::vector<std::string> planted;
    for (int n = 0; n < 256; ++n) planted.push_back(".~tex" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".png");
    planted.push_back("wood.png");
    // Every link leads to the victim, so opening any of these names for writing would destroy its
    // text.
    for (const std::string& name : planted) fs::create_symlink(root_ / "victim", folder_ / name);

    const std::string path = ExportTexture(folderText(), tex, "wood.png");
    // The link itself has to be replaced by a regular file; is_symlink looks at the entry without
    // following it.
    EXPECT_FALSE(fs::is_symlink(path));
    const auto image = hosttest::DecodeImage(path);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 4);
    std::ifstream victim(root_ / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");

    // 251 + 4 = 255 bytes, so a temporary name made by lengthening this one would not fit.
    const std::string longest(251, 'w');  // with ".png", the longest name a folder takes
    const std::string long_path = ExportTexture(folderText(), tex, longest + ".png");
    EXPECT_TRUE(hosttest::DecodeImage(long_path).has_value());
    // 256 counter names and "wood.png" make 257, plus 2 gives 259.
    EXPECT_EQ(filesUnderRoot().size(), planted.size() + 2) << "the planted links, one of them now the texture, the long one and the victim";
}

}  // namespace
