// The package reader holds no more of an archive's entries in memory than its memory
// setting: larger entries are read through its scratch file. Every allocation of the
// process is watched here (the reader's too, across the library boundary), so this suite
// is a program of its own.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "plugin_test_util.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// The largest single allocation while `fn` runs.
template <class Fn>
size_t LargestAllocation(Fn&& fn) {
    g_largest = 0;
    g_watching = true;
    fn();
    g_watching = false;
    return g_largest;
}

// A package whose geometry.bin of `geometryBytes` is mostly bytes no array references, so
// what the reader returns stays small whatever the entry's size.
void WritePackage(const fs::path& file, size_t geometryBytes) {
    std::string geometry(geometryBytes, '\0');
    for (size_t i = 0; i < geometry.size(); i += 4093) geometry[i] = char(i * 7);
    const Matrix m = Translation(4, 5, 6);
    std::memcpy(geometry.data() + 64, m.data(), sizeof m);
    const std::string manifest =
        nlohmann::json{{"format", "orvex-package"}, {"format_version", 1}, {"material_version", 1}, {"metadata", "{}"},
                       {"thumbnail", nullptr}, {"materials", nlohmann::json::array()},
                       {"nodes", {{{"path", "/n"}, {"name", "n"}, {"matrix", {{"offset", 64}, {"count", 16}}},
                                   {"hint_triangles", nullptr}, {"batches", nlohmann::json::array()}}}},
                       {"duplicates", nlohmann::json::array()}}
            .dump();
    WriteZip(file, {{"manifest.json", manifest}, {"geometry.bin", geometry}, {"notes.txt", "kept"}});
}

TEST(ReaderMemory, EntryLargerThanTheSettingIsReadThroughTheScratchFile) {
    ScratchDir dir;
    const fs::path file = dir / "big.zizodo";
    constexpr size_t kGeometry = size_t(8) << 20;
    WritePackage(file, kGeometry);

    Package whole;
    const size_t inMemory = LargestAllocation([&] { whole = ReadPackage(file.string()); });
    EXPECT_GE(inMemory, kGeometry) << "with the default setting the entry is held whole";

    constexpr size_t kSetting = size_t(1) << 20;
    PackageLimits limits;
    limits.readerMemoryBytes = kSetting;
    LimitsScope scope(limits);
    Package bounded;
    const size_t largest = LargestAllocation([&] { bounded = ReadPackage(file.string()); });
    EXPECT_LE(largest, kSetting);
    ASSERT_EQ(bounded.scene.nodes.size(), 1u);
    EXPECT_EQ(bounded.scene.nodes, whole.scene.nodes);
    EXPECT_EQ(bounded.scene.nodes[0].matrix, Translation(4, 5, 6));
    EXPECT_EQ(bounded.files, whole.files);
}

// With no memory at all every entry, the manifest included, is read back from the scratch
// file; a real saved package reads the same as when it is held in memory.
TEST(ReaderMemory, EverythingInTheScratchFileReadsTheSame) {
    ScratchDir dir;
    const fs::path file = dir / "p.zizodo";
    WriteFile(dir / "t.png", std::string(5000, 't'));
    OrvexSession s = CreateSession();
    ZizodOddMaterial(s, u"M");
    OrvexSetMaterialStringProperty(s, u"M", u"diffuse_map", U16((dir / "t.png").string()).c_str());
    const Matrix m = Translation(1, 2, 3);
    std::vector<float> positions(3000 * 9), uvs(3000 * 6, 0.5f);
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = float(i % 101);
    for (int k = 0; k < 3; ++k) {
        const std::u16string path = u"/n" + std::u16string(1, char16_t(u'0' + k));
        OrvexBeginNode(s, path.c_str(), m.data(), u"n");
        MaxAddTriangles(s, u"M", 3000, positions.data(), positions.data(), uvs.data(), 0);
        OrvexEndNode(s);
    }
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16(file.string()).c_str()));
    DestroySession(s);

    const Package held = ReadPackage(file.string());
    PackageLimits limits;
    limits.readerMemoryBytes = 0;
    LimitsScope scope(limits);
    const Package spilled = ReadPackage(file.string());
    ASSERT_EQ(spilled.scene.nodes.size(), 3u);
    EXPECT_EQ(spilled.scene.nodes, held.scene.nodes);
    EXPECT_EQ(spilled.scene.materials, held.scene.materials);
    EXPECT_EQ(spilled.files, held.files);
}

}  // namespace
