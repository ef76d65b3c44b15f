// The package reader holds no more of an archive's entries in memory than its memory
// setting: larger entries are read through its scratch file; and a container read a part
// at a time holds one part, not all. Every allocation of the process is watched here (the
// reader's too, across the library boundary), so this suite is a program of its own.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "plugin_test_util.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
// Bytes allocated through new and not yet freed, and their highest mark.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void RaiseTo(std::atomic<size_t>& mark, size_t value) {
    size_t seen = mark.load(std::memory_order_relaxed);
    while (value > seen && !mark.compare_exchange_weak(seen, value)) {
    }
}

void* Allocate(size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) RaiseTo(g_largest, size);
    if (void* p = std::malloc(size ? size : 1)) {
        RaiseTo(g_peak, g_live += malloc_usable_size(p));
        return p;
    }
    throw std::bad_alloc();
}

void Free(void* p) {
    if (!p) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
// The library's temporary buffers (a stable sort's) come from the forms that do not throw;
// they are freed through the ones above, so they must come from the same heap.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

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

// The most bytes `fn` held at once beyond what was held when it began.
template <class Fn>
size_t PeakHeld(Fn&& fn) {
    const size_t before = g_live;
    g_peak = before;
    fn();
    return g_peak - before;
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

// A container of `parts` parts, each one node of `triangles` triangles whose positions
// and texture coordinates fill its geometry.bin.
void WriteContainer(const fs::path& file, int parts, uint32_t triangles) {
    std::vector<std::pair<std::string, std::string>> entries{{"groupinfo.json", "{}"}};
    for (int k = 0; k < parts; ++k) {
        const Matrix m = Translation(float(k), 0, 0);
        std::vector<float> floats(m.begin(), m.end());
        const size_t positions = floats.size();
        for (uint32_t i = 0; i < triangles * 9; ++i) floats.push_back(float(i % 97 + k));
        const size_t uvs = floats.size();
        floats.resize(floats.size() + size_t(triangles) * 6, 0.25f);
        auto ref = [](size_t at, size_t count) { return nlohmann::json{{"offset", at * 4}, {"count", count}}; };
        const nlohmann::json batch = {{"material", "M"}, {"mode", 0}, {"count", triangles}, {"vertices", triangles * 3},
                                      {"positions", ref(positions, triangles * 9)}, {"normals", nullptr},
                                      {"uvs", ref(uvs, triangles * 6)}};
        const std::string manifest =
            nlohmann::json{{"format", "orvex-package"}, {"format_version", 1}, {"material_version", 1},
                           {"metadata", "{}"}, {"thumbnail", nullptr}, {"materials", nlohmann::json::array()},
                           {"nodes", {{{"path", "/n"}, {"name", "n"}, {"matrix", ref(0, 16)},
                                       {"hint_triangles", nullptr}, {"batches", {batch}}}}},
                           {"duplicates", nlohmann::json::array()}}
                .dump();
        const std::string folder = "_0_" + std::to_string(k) + "/";
        entries.emplace_back(folder + "manifest.json", manifest);
        entries.emplace_back(folder + "geometry.bin",
                             std::string(reinterpret_cast<const char*>(floats.data()), floats.size() * sizeof(float)));
    }
    WriteZip(file, entries);
}

// Read whole, a container holds every part at once; read a part at a time, one part
// (and its entries' share of the memory setting) whatever the number of parts, with the
// same parts in the same order.
TEST(ReaderMemory, ContainerReadAPartAtATimeHoldsOnePart) {
    ScratchDir dir;
    const fs::path file = dir / "parts.zizodo";
    constexpr int kParts = 12;
    constexpr uint32_t kTriangles = 20000;
    constexpr size_t kPartBytes = size_t(kTriangles) * 15 * sizeof(float);  // ~1.2 MB parsed
    WriteContainer(file, kParts, kTriangles);
    PackageLimits limits;
    limits.readerMemoryBytes = size_t(1) << 20;
    LimitsScope scope(limits);

    Container whole;
    const size_t wholePeak = PeakHeld([&] { whole = ReadContainer(file.string()); });
    ASSERT_EQ(whole.parts.size(), size_t(kParts));
    EXPECT_GE(wholePeak, kParts * kPartBytes);

    std::vector<std::string> folders;
    size_t equal = 0;
    const size_t partPeak = PeakHeld([&] {
        const Container c = ReadContainerParts(file.string(), [&](ContainerPart& part) {
            const ContainerPart& same = whole.parts[folders.size()];
            folders.push_back(part.folder);
            if (part.folder == same.folder && part.package.scene.nodes == same.package.scene.nodes) ++equal;
        });
        EXPECT_EQ(c.groupInfo, "{}");
        EXPECT_TRUE(c.parts.empty());
    });
    EXPECT_EQ(equal, size_t(kParts));
    EXPECT_LE(partPeak, 3 * kPartBytes + limits.readerMemoryBytes) << "whole container: " << wholePeak;

    // The command-line summary reads the same way and says the same.
    EXPECT_EQ(ContainerSummaryJson(file.string()), SummaryJson(whole));
}

}  // namespace
