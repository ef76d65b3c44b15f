// Fuzz targets of the plug-in stand-in's package reader and of the summary the command-line
// reader prints, from packages and from multi-part containers: any bytes must read as a
// package or fail with a PackageError, never crash, and what reads must hold together.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "orvex_plugin/package.h"
#include "tests/fuzz/fuzz_targets.h"

namespace msfuzz {

namespace {

using orvex_plugin::PackageError;

// Checks what a successful read promises: unique node paths, vertex lists of matching length, and
// references that lead to something the package holds.
void checkPackage(const orvex_plugin::Package& package) {
    const orvex_plugin::Scene& scene = package.scene;
    std::unordered_set<std::string> paths;
    for (const auto& n : scene.nodes) {
        check(paths.insert(n.path).second, "a node path read twice");
        for (const auto& b : n.batches) {
            // Integer division drops a remainder, and multiplying back exposes it: 10 floats give
            // 3 vertices, and 9 is not 10. An empty batch fails on the first half of the check.
            const std::size_t vertices = b.positions.size() / 3;
            check(vertices > 0 && b.positions.size() == vertices * 3, "positions that are no whole vertices");
            check(b.normals.empty() || b.normals.size() == b.positions.size(), "normals of another vertex count");
            // Texture coordinates are mandatory, unlike normals, which may be absent. Three
            // vertices need exactly 6 values.
            check(b.uvs.size() == vertices * 2, "texture coordinates of another vertex count");
        }
    }
    // Runs after the node loop because it needs the complete set of paths. Duplicates' own paths
    // are not added, so a duplicate of a duplicate fails.
    for (const auto& d : scene.duplicates) check(paths.count(d.source) == 1, "a duplicate of a node not read");
    // An empty entry name means there is no thumbnail; the texture entries below follow the same
    // convention.
    check(package.thumbnailEntry.empty() || package.files.count(package.thumbnailEntry) == 1,
          "a thumbnail entry the package lacks");
    for (const auto& m : scene.materials)
        for (const auto& t : m.textures)
            check(t.entry.empty() || package.files.count(t.entry) == 1, "a texture entry the package lacks");
}

// Catch clauses are tried in order, so PackageError has to stand before the general handler to
// count as a proper refusal. A failed check inside the callable aborts instead of throwing, so
// neither handler can swallow it.
template <class Read>
void expectOnlyPackageErrors(Read&& read) {
    try {
        read();
    } catch (const PackageError&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        check(false, "an exception other than PackageError left the reader");
    }
}

// The checks run inside the callable, so they apply only when the read returned a package.
void runPackage(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    expectOnlyPackageErrors([&] { checkPackage(orvex_plugin::ReadPackageBytes(bytes)); });
}

void runSummary(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    expectOnlyPackageErrors([&] {
        // The bytes themselves decide which reader is used, and the same flag later fixes the
        // "kind" the summary must state.
        const bool container = orvex_plugin::IsContainerBytes(bytes);
        const std::string text = container ? orvex_plugin::SummaryJson(orvex_plugin::ReadContainerBytes(bytes))
                                           : orvex_plugin::SummaryJson(orvex_plugin::ReadPackageBytes(bytes));
        // With exceptions switched off, bad JSON comes back as a discarded value, so it is
        // reported as a faulty summary and not as an exception from the reader.
        const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
        check(!summary.is_discarded(), "a summary that is not JSON");
        // is_object must come first: value() throws on anything but an object, and the && stops
        // before it.
        check(summary.is_object() && summary.value("kind", "") == (container ? "container" : "package"),
              "a summary of the wrong kind");
    });
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// A zip of the entries, deflated, as the package writer makes them.
Input zipOf(const Entries& entries) {
    Input out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=deflate");
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* sink, const void* buffer, std::size_t n) -> la_ssize_t {
            // The callback captures nothing, as a C function pointer requires, so the output
            // vector arrives through the client data pointer. Returning n tells libarchive that
            // the whole block was taken.
            auto* bytes = static_cast<const std::uint8_t*>(buffer);
            static_cast<Input*>(sink)->insert(static_cast<Input*>(sink)->end(), bytes, bytes + n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size has to be set before the header is written, and must match the data that
        // follows it.
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory and pushes the remaining bytes through the
    // callback, so it must happen before out is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A package of two materials, a node of triangles with normals, an image quad and a
// duplicate, a thumbnail and a texture: every branch of the manifest.
Entries packageEntries() {
    std::string geometry;
    auto floats = [&](std::initializer_list<float> values) {
        // Offsets are in bytes, counts in floats. The identity matrix of node /a comes first at
        // offset 0 with count 16, so its positions start at 64; their 9 floats take 36 bytes and
        // put the normals at 100. Braced lists are evaluated left to right, which keeps this
        // layout fixed.
        const std::size_t offset = geometry.size();
        for (float f : values) geometry.append(reinterpret_cast<const char*>(&f), sizeof f);
        return nlohmann::json{{"offset", offset}, {"count", values.size()}};
    };
    const std::initializer_list<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The metadata is JSON text held as a string, not a nested object. Among the materials, "glow"
    // has its float spelled as the string "nan", since JSON has no such number, and gone.jpg has a
    // null entry for a texture without a file in the package.
    nlohmann::json manifest = {
        {"format", "orvex-package"},
        {"format_version", 1},
        {"material_version", 1},
        {"metadata", R"({"title":"seed","tags":[1,2.5,null]})"},
        {"thumbnail", "thumbnail.png"},
        {"materials", nlohmann::json::parse(R"([
            {"name":"Brick","type":3,"properties":[{"key":"diffuse","type":"float","value":0.5},
              {"key":"glow","type":"float","value":"nan"},{"key":"layers","type":"int","value":-7},
              {"key":"base_map","type":"string","value":"brick.png"}],
             "textures":[{"source":"brick.png","entry":"textures/0_brick.png"}]},
            {"name":"Photo","type":1,"properties":[],"xml":"<m><Filepath>gone.jpg</Filepath></m>",
             "textures":[{"source":"gone.jpg","entry":null}]}])")},
    };
    nlohmann::json a = {{"path", "/a"}, {"name", "a"}, {"matrix", floats(identity)}, {"hint_triangles", 1}};
    a["batches"] = nlohmann::json::array(
        {{{"material", "Brick"}, {"mode", 0}, {"count", 1}, {"vertices", 3},
          {"positions", floats({0, 0, 0, 1, 0, 0, 0, 1, 0})}, {"normals", floats({0, 0, 1, 0, 0, 1, 0, 0, 1})},
          {"uvs", floats({0, 0, 1, 0, 0, 1})}}});
    nlohmann::json q = {{"path", "/q"}, {"name", "q"}, {"matrix", floats(identity)}, {"hint_triangles", nullptr}};
    // The quad is written as two triangles sharing the diagonal from (0,0) to (2,1), hence 6
    // vertices, 18 position floats and 12 texture coordinates. Null normals exercise the branch
    // without them.
    q["batches"] = nlohmann::json::array(
        {{{"material", "Photo"}, {"mode", 2}, {"count", 2}, {"vertices", 6},
          {"positions", floats({0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 0, 0, 2, 1, 0, 0, 1, 0})}, {"normals", nullptr},
          {"uvs", floats({0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1})}}});
    manifest["nodes"] = {a, q};
    manifest["duplicates"] = {{{"path", "/b"}, {"source", "/a"}, {"name", "b"},
                               {"matrix", floats({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1})}}};
    // Assembled last, because each floats call above still grows geometry and the manifest's
    // offsets point into the finished buffer.
    return {{"manifest.json", manifest.dump()},
            {"geometry.bin", geometry},
            {"thumbnail.png", "png"},
            {"textures/0_brick.png", "png"}};
}

// Where the four bytes of `signature` first stand at or after `from`, or the end.
std::size_t find(const Input& zip, const char* signature, std::size_t from = 0) {
    // Adding 4 to i, instead of subtracting it from the size, avoids unsigned wrap-around for
    // inputs shorter than four bytes; those return their size at once.
    for (std::size_t i = from; i + 4 <= zip.size(); ++i)
        if (std::memcmp(zip.data() + i, signature, 4) == 0) return i;
    return zip.size();
}

// The package damaged where only the zip's own records tell: cut inside its central
// directory and inside its end record, its first central checksum wrong, and its first
// local header naming the entry otherwise.
std::vector<Input> damagedPackages(const Input& zip) {
    // Both positions are taken from the intact zip and reused for each damaged copy, which works
    // because the flips below change no lengths.
    const std::size_t central = find(zip, "PK\x01\x02"), end = find(zip, "PK\x05\x06");
    std::vector<Input> out;
    // With the directory at 1000 and the end record at 1200, this keeps 1100 bytes.
    out.emplace_back(zip.begin(), zip.begin() + long(central + (end - central) / 2));
    // Leaves 10 bytes of an end record whose fixed part is 22 bytes long.
    out.emplace_back(zip.begin(), zip.begin() + long(end + 10));
    out.push_back(zip);
    // The CRC-32 sits 16 bytes into a central directory header, and flipping one bit is certain to
    // change it.
    out.back()[central + 16] ^= 1;
    out.push_back(zip);
    // A local header has 30 fixed bytes before the name, and the first header starts at offset 0.
    // Flipping 0x20 changes the letter's case, so manifest.json becomes Manifest.json here while
    // the central directory keeps the old name.
    out.back()[30] ^= 0x20;
    return out;
}

std::vector<Input> packageSeeds() {
    std::vector<Input> seeds = {zipOf(packageEntries())};
    // The damaged copies are complete before the loop starts and own their bytes, so growing seeds
    // while iterating does not disturb them. The result is five seeds.
    for (Input& damaged : damagedPackages(seeds[0])) seeds.push_back(std::move(damaged));
    return seeds;
}

std::vector<Input> summarySeeds() {
    Entries container = {{"groupinfo.json", "{\r\n\"resourceDependsType\": 3,\r\n\"models\": [\r\n]\r\n}\r\n"},
                         {"icon.png", "png"}};
    for (const char* folder : {"_0/", "_0_12/"})
        for (const auto& [name, bytes] : packageEntries()) container.emplace_back(folder + name, bytes);
    // A container whose second part lost its manifest.
    Entries partless = container;
    // The search must succeed, since erasing the end iterator is undefined. It relies on the
    // folder name "_0_12/" used in the loop above, so change the two together.
    partless.erase(std::find_if(partless.begin(), partless.end(), [](const auto& e) { return e.first == "_0_12/manifest.json"; }));
    std::vector<Input> seeds = {zipOf(packageEntries()), zipOf(container), zipOf(partless)};
    // seeds[1] is the intact container, so the damage falls on the container's records, not on a
    // single package's.
    for (Input& damaged : damagedPackages(seeds[1])) seeds.push_back(std::move(damaged));
    return seeds;
}

}  // namespace

// These four give external linkage to the functions above, whose names differ only in the first
// letter, so that the target table in another source file can refer to them.
void RunPackage(const std::uint8_t* data, std::size_t size) { runPackage(data, size); }
void RunSummary(const std::uint8_t* data, std::size_t size) { runSummary(data, size); }
std::vector<Input> PackageSeeds() { return packageSeeds(); }
std::vector<Input> SummarySeeds() { return summarySeeds(); }

}  // namespace msfuzz
