// Unpacking a saved part: a good package lands in its folder; a hostile or damaged zip
// leaves nothing outside the target (and nothing half-unpacked inside) and gives an empty
// path.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "tests/services/writer_fixture.h"

namespace writer_test {
namespace {

std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One entry of a stored (uncompressed) zip, written byte by byte so a test can make its
// header lie about its size or make it a symbolic link.
struct RawEntry {
    std::string name;
    std::string data;
    std::int64_t declaredSize = -1;  // -1: the real size
    bool symlink = false;            // data is the link target
};

void Put16(std::string& s, std::uint32_t v) { s.append({char(v & 0xFF), char((v >> 8) & 0xFF)}); }
void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

std::string RawZip(const std::vector<RawEntry>& entries) {
    std::string out, central;
    for (const RawEntry& e : entries) {
        const std::uint32_t offset = std::uint32_t(out.size());
        const std::uint32_t size = e.declaredSize < 0 ? std::uint32_t(e.data.size()) : std::uint32_t(e.declaredSize);
        const std::uint32_t crc = Crc32(e.data);
        std::string local;
        Put32(local, 0x04034b50);
        Put16(local, 10);  // version needed
        Put16(local, 0);   // flags
        Put16(local, 0);   // stored
        Put16(local, 0);   // time
        Put16(local, 0x21);  // date
        Put32(local, crc);
        Put32(local, size);
        Put32(local, size);
        Put16(local, std::uint32_t(e.name.size()));
        Put16(local, 0);
        out += local + e.name + e.data;

        Put32(central, 0x02014b50);
        Put16(central, (3u << 8) | 20);  // made by Unix, so the mode in the attributes counts
        Put16(central, 10);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, size);
        Put32(central, size);
        Put16(central, std::uint32_t(e.name.size()));
        Put16(central, 0);  // extra
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, std::uint32_t(e.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644)) << 16);
        Put32(central, offset);
        central += e.name;
    }
    const std::uint32_t centralOffset = std::uint32_t(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, std::uint32_t(entries.size()));
    Put16(out, std::uint32_t(entries.size()));
    Put32(out, std::uint32_t(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// Every regular file and link under a folder, relative to it.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(WriterTest, UnpackPartExtractsAGoodPackageBesideItself) {
    plugin_test::WriteFile(dir / "good.zip", RawZip({{"manifest.json", "{}"}, {"textures/1_a.png", "png"}}));
    // An empty target: the package's folder / its stem.
    EXPECT_EQ(UnpackPart((dir / "good.zip").u16string(), u""), (dir / "good").u16string());
    EXPECT_EQ(Tree(dir / "good"), (std::vector<std::string>{"manifest.json", "textures/1_a.png"}));
    EXPECT_EQ(plugin_test::ReadFile(dir / "good" / "textures" / "1_a.png"), "png");
    // A link that stays inside the target is a link like any other.
    plugin_test::WriteFile(dir / "inner.zip", RawZip({{"a/b.txt", "b"}, {"a/c", "b.txt", -1, true}}));
    EXPECT_EQ(UnpackPart((dir / "inner.zip").u16string(), (dir / "inner").u16string()), (dir / "inner").u16string());
    EXPECT_EQ(plugin_test::ReadFile(dir / "inner" / "a" / "c"), "b");
}

TEST_F(WriterTest, UnpackPartRefusesHostileAndDamagedZips) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::string good = RawZip({{"manifest.json", "{\"nodes\":[]}"}, {"geometry.bin", std::string(64, 'g')}});
    struct Case {
        std::string label;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"absolute path", RawZip({{"manifest.json", "{}"}, {(outside / "abs.txt").string(), "x"}})},
        {"dot-dot entry", RawZip({{"manifest.json", "{}"}, {"../outside/up.txt", "x"}})},
        {"dot-dot inside", RawZip({{"sub/../../outside/mid.txt", "x"}})},
        {"link escaping, then a file through it",
         RawZip({{"manifest.json", "{}"}, {"esc", "../outside", -1, true}, {"esc/through.txt", "x"}})},
        {"absolute link", RawZip({{"abs", outside.string(), -1, true}})},
        {"entry larger than its header says", RawZip({{"manifest.json", std::string(100, 'm'), 10}})},
        {"truncated archive", good.substr(0, good.size() / 2)},
        {"not a zip", "plain text, not an archive"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const fs::path zip = dir / ("case" + std::to_string(i) + ".zip");
        const fs::path target = dir / ("target" + std::to_string(i));
        plugin_test::WriteFile(zip, cases[i].bytes);
        EXPECT_EQ(UnpackPart(zip.u16string(), target.u16string()), u"");
        EXPECT_EQ(Tree(outside), std::vector<std::string>{});
        EXPECT_EQ(Tree(target), std::vector<std::string>{}) << "nothing half-unpacked";
        EXPECT_FALSE(fs::exists(dir / "up.txt"));
    }
    EXPECT_EQ(UnpackPart((dir / "absent.zip").u16string(), (dir / "t").u16string()), u"");
}

}  // namespace
}  // namespace writer_test
