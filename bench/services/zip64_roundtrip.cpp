// Archives past the 32-bit zip fields, written and read back for real: a multi-part
// container of more than 4 GiB (one entry alone past 4 GiB, and entries lying past 4 GiB of
// archive) written by the converter's container writer, and a package saved by the plug-in
// library whose archive passes 4 GiB so that later entries lie past the 32-bit offsets.
// Most files are zero-filled (sparse where the writer only reads them); one of each
// archive's is noise that Deflate cannot shrink, so that the archive itself passes 4 GiB.
// Python's zipfile lists and reads each archive beside our reader.
// A plain program (minutes, several gigabytes in $TMPDIR), not a test: `zip64_roundtrip
// [folder]`.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "converter/services/package_zip.h"
#include "orvex_plugin/orvex_plugin.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/package_limits.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void Sparse(const fs::path& file, uint64_t bytes) {
    std::ofstream(file, std::ios::binary).put('\0');
    fs::resize_file(file, bytes);
}

void Text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A part whose geometry.bin of `bytes` holds the node's matrix (zeros) at its start.
void Part(const fs::path& folder, uint64_t bytes) {
    fs::create_directories(folder);
    const nlohmann::json manifest = {
        {"format", "orvex-package"}, {"format_version", 1}, {"material_version", 1}, {"metadata", "{}"},
        {"thumbnail", nullptr}, {"materials", nlohmann::json::array()},
        {"nodes", {{{"path", "/n"}, {"name", "n"}, {"matrix", {{"offset", 0}, {"count", 16}}},
                    {"hint_triangles", nullptr}, {"batches", nlohmann::json::array()}}}},
        {"duplicates", nlohmann::json::array()}};
    Text(folder / "manifest.json", manifest.dump());
    Sparse(folder / "geometry.bin", bytes);
}

// `bytes` of noise that Deflate cannot shrink, so that the archive itself passes 4 GiB.
void Noise(const fs::path& file, uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < bytes;) {
        for (uint64_t& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const uint64_t n = std::min<uint64_t>(bytes - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        done += n;
    }
}

// What Python's zipfile, a reader that shares no code with ours, finds in the archive: each
// entry's size and where its header lies, and the entries it reads back whole.
void PythonListing(const fs::path& zip, const std::string& readBack) {
    const std::string command =
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist(): print('  python: %-28s %12d bytes, header at %12d' % (i.filename, i.file_size, i.header_offset))\n"
        "for name in sys.argv[2:]: print('  python reads %s: %r' % (name, z.read(name)[:40]))\n"
        "\" '" + zip.string() + "' " + readBack;
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::printf("  python could not read %s\n", zip.c_str());
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool Container(const fs::path& dir) {
    const fs::path folder = dir / "zizodo", out = dir / "big_container.zizodo";
    fs::create_directories(folder);
    Text(folder / "groupinfo.json", "{\"groups\": []}");
    Part(folder / "_0", 2 * kGiB);
    Part(folder / "_1", kGiB / 2);
    Part(folder / "_2", 4 * kGiB + kGiB / 2);
    Part(folder / "_3", 4096);
    fs::create_directories(folder / "_3" / "textures");
    Noise(folder / "_3" / "textures" / "0_noise.png", 4 * kGiB + kGiB / 8);
    auto start = std::chrono::steady_clock::now();
    if (!ZipPackageFolder(folder, out.string())) {
        std::printf("container: not written\n");
        return false;
    }
    std::printf("container: 11.1 GiB of entries (one of 4.5 GiB) written in %.1f s, %.2f GiB on disk\n", Seconds(start),
                double(fs::file_size(out)) / kGiB);
    PythonListing(out, "groupinfo.json _3/manifest.json");
    start = std::chrono::steady_clock::now();
    const orvex_plugin::Container c = orvex_plugin::ReadContainer(out.string());
    const bool ok = c.parts.size() == 4 && c.parts[2].folder == "_2" && c.parts[2].package.scene.nodes.size() == 1 &&
                    c.groupInfo == "{\"groups\": []}" &&
                    c.parts[3].package.files.at("textures/0_noise.png").size() == 4 * kGiB + kGiB / 8;
    std::printf("container: read back in %.1f s, %zu parts, %s; peak resident %ld MiB\n", Seconds(start), c.parts.size(),
                ok ? "as written" : "NOT as written", PeakMiB());
    fs::remove_all(folder);
    fs::remove(out);
    return ok;
}

bool Package(const fs::path& dir) {
    const fs::path big = dir / "big.png", small = dir / "small.png", out = dir / "big_package.zizodo";
    Sparse(big, 4 * kGiB + kGiB / 4);
    Text(small, "after the 32-bit offsets");
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    ZizodOddMaterial(s, u"Big");
    OrvexSetMaterialStringProperty(s, u"Big", u"diffuse_map", U16(big.string()).c_str());
    ZizodOddMaterial(s, u"Small");
    OrvexSetMaterialStringProperty(s, u"Small", u"diffuse_map", U16(small.string()).c_str());
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0}, uv[6] = {};
    OrvexBeginNode(s, u"/n", m, u"n");
    MaxAddTriangles(s, u"Big", 1, triangle, nullptr, uv, 0);
    OrvexEndNode(s);
    auto start = std::chrono::steady_clock::now();
    const bool saved = OrvexSaveRawToZizodo(s, U16(out.string()).c_str());
    DestroySession(s);
    fs::remove(big);
    if (!saved) {
        std::printf("package: not saved\n");
        return false;
    }
    std::printf("package: saved in %.1f s, %.2f GiB on disk\n", Seconds(start), double(fs::file_size(out)) / kGiB);
    PythonListing(out, "textures/1_small.png");
    start = std::chrono::steady_clock::now();
    const orvex_plugin::Package p = orvex_plugin::ReadPackage(out.string());
    const auto bigEntry = p.files.find("textures/0_big.png");
    const auto smallEntry = p.files.find("textures/1_small.png");
    const bool ok = bigEntry != p.files.end() && bigEntry->second.size() == 4 * kGiB + kGiB / 4 &&
                    smallEntry != p.files.end() &&
                    std::string(smallEntry->second.begin(), smallEntry->second.end()) == "after the 32-bit offsets" &&
                    p.scene.nodes.size() == 1 && p.scene.nodes[0].triangleCount() == 1;
    std::printf("package: read back in %.1f s, %s\n", Seconds(start), ok ? "as written" : "NOT as written");
    fs::remove(out);
    fs::remove(small);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("zip64_roundtrip_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const bool container = Container(dir);
    const bool package = Package(dir);
    fs::remove_all(dir);
    return container && package ? 0 : 1;
}
