// The host's image writers: every extension gives a file that a decoder reads back as the
// pixels written (JPEG within its loss, alpha dropped).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvex_host/testing.h"
#include "tests/host/image_decode.h"

namespace {

// Red grows to the right and green downwards, so a flipped, shifted or transposed image gives
// different bytes. Both sizes have to be at least 2, or the division is by zero. Alpha falls by 2
// a column, from 255 to 183 at width 37, and would wrap beyond width 128.
std::vector<uint8_t> gradient(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(x * 255 / (w - 1));
            p[1] = uint8_t(y * 255 / (h - 1));
            p[2] = 128;
            p[3] = uint8_t(255 - x * 2);
        }
    return px;
}

TEST(ImageFiles, EveryExtensionDecodesToThePixelsWritten) {
    const int w = 37, h = 21;  // odd sizes: no row padding hides a stride error
    const auto px = gradient(w, h);
    // Letter case does not matter, the last extension decides (Wood.JPG.png is a PNG), and an
    // unknown or absent one gives PNG.
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "png"}, {"a.PNG", "png"},   {"a.jpg", "jpeg"}, {"a.JPEG", "jpeg"}, {"a.bmp", "bmp"},
        {"a.tga", "tga"}, {"a.tif", "tiff"},  {"a.TIFF", "tiff"}, {"a.webp", "png"},  {"noext", "png"},
        {"Wood.JPG.png", "png"},
    };
    const auto dir = std::filesystem::path(::testing::TempDir()) / "image_files";
    std::filesystem::create_directories(dir);
    for (const auto& [name, format] : cases) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        ASSERT_TRUE(orvex_host::WriteImageFile(path, w, h, px));
        const auto img = hosttest::DecodeImage(path);
        ASSERT_TRUE(img.has_value());
        EXPECT_EQ(img->format, format);
        ASSERT_EQ(img->width, w);
        ASSERT_EQ(img->height, h);
        // The lossless formats have to match in every byte, alpha included, so swapped channels or
        // premultiplied colour would show.
        if (std::string(format) != "jpeg") {
            EXPECT_EQ(img->rgba, px);
            continue;
        }
        // JPEG is judged by the mean error per colour channel: 37 * 21 * 3 = 2331 samples, so the
        // sum has to stay under 6993.
        long error = 0;
        for (size_t i = 0; i < px.size(); i += 4) {
            for (int c = 0; c < 3; ++c) error += std::labs(long(img->rgba[i + size_t(c)]) - long(px[i + size_t(c)]));
            EXPECT_EQ(img->rgba[i + 3], 255);
        }
        EXPECT_LT(double(error) / double(w * h * 3), 3.0);
    }
}

TEST(ImageFiles, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
    const auto px = gradient(4, 4);
    const auto dir = std::filesystem::path(::testing::TempDir()) / "image_files_missing";
    // Removes the parent folder so that each write has nowhere to go; the check after the loop
    // shows that no writer created it.
    std::filesystem::remove_all(dir);
    for (const char* name : {"a.png", "a.jpg", "a.tif", "a.bmp", "a.tga"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(orvex_host::WriteImageFile((dir / name).string(), 4, 4, px));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    // A 4 x 5 image needs 80 bytes and px holds 64.
    EXPECT_FALSE(orvex_host::WriteImageFile(::testing::TempDir() + "/short.png", 4, 5, px));  // fewer pixels than the size
    EXPECT_FALSE(std::filesystem::exists(::testing::TempDir() + "/short.png"));

    // Something already at the path that cannot be written is left as it was.
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.png", "a.jpg", "a.tif", "a.bmp", "a.tga"}) {
        SCOPED_TRACE(name);
        // A folder under the target name makes the write fail, and the cleanup after that failure
        // must not remove it.
        std::filesystem::create_directory(dir / name);
        EXPECT_FALSE(orvex_host::WriteImageFile((dir / name).string(), 4, 4, px));
        EXPECT_TRUE(std::filesystem::is_directory(dir / name));
    }
    // WritePng can be called directly, so it is held to the same rule.
    EXPECT_FALSE(orvex_host::WritePng((dir / "a.png").string(), 4, 4, px));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a.png"));
    std::filesystem::remove_all(dir);
}

// Textures and thumbnails are written beside the path and renamed over it: a link standing
// at the path is replaced, and the file it points to is not touched.
TEST(ImageFiles, ALinkAtThePathIsReplacedNotWrittenThrough) {
    const auto px = gradient(4, 4);
    const auto dir = std::filesystem::path(::testing::TempDir()) / "image_files_links";
    // Links left by an earlier run would make create_symlink throw.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "victim") << "keep me";
    for (const char* name : {"a.png", "a.jpg", "a.tif", "a.bmp", "a.tga", "icon.png"}) {
        SCOPED_TRACE(name);
        std::filesystem::create_symlink(dir / "victim", dir / name);
        const std::string path = (dir / name).string();
        // icon.png alone goes through WritePng; the other names use the writer that chooses by
        // extension.
        ASSERT_TRUE(std::string(name) == "icon.png" ? orvex_host::WritePng(path, 4, 4, px)
                                                    : orvex_host::WriteImageFile(path, 4, 4, px));
        // is_symlink looks at the path itself and does not follow it, so this fails if the link is
        // still there.
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_TRUE(hosttest::DecodeImage(path).has_value());
    }
    std::ifstream victim(dir / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");
    // Six images and the victim make 7 entries; a leftover temporary file would make 8.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 7)
        << "no temporary file left";
    std::filesystem::remove_all(dir);
}

}  // namespace
