#pragma once
// Fuzz targets of the scene-sync readers: each takes untrusted bytes, reads one message
// (or a bare scene) from a mu::MemoryStream and from a plain stream, and checks what a
// successful read must satisfy. The same functions run under libFuzzer (clang, with
// ASan and UBSan) and, over the seeds and the kept regression inputs, in the ordinary
// test build.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace msfuzz {

using Input = std::vector<std::uint8_t>;

struct Target {
    const char* name;
    void (*run)(const std::uint8_t* data, std::size_t size);
    // Golden images of well-formed input to start from.
    std::vector<Input> (*seeds)();
};

// Every target: scene, set, delete, fence, query, response, the host model loader, the
// test-port command parser, the legacy material XML, the package reader and the summary. A new reader (a mesh, say)
// adds its entry here and its name to the list in tests/fuzz/CMakeLists.txt.
const std::vector<Target>& targets();
// Reports a property a target found broken and aborts, so the fuzzer keeps the input.
void check(bool ok, const char* what);

// The legacy material XML of the model conversion (legacy_material_target.cpp).
void RunLegacyMaterial(const std::uint8_t* data, std::size_t size);
std::vector<Input> LegacyMaterialSeeds();
// The plug-in stand-in's package reader, and the summary of a package or a multi-part
// container (package_target.cpp).
void RunPackage(const std::uint8_t* data, std::size_t size);
std::vector<Input> PackageSeeds();
void RunSummary(const std::uint8_t* data, std::size_t size);
std::vector<Input> SummarySeeds();
const Target* findTarget(const std::string& name);

}  // namespace msfuzz
