#pragma once
// The scene a plug-in session holds, the package file it is saved as, and the reader of
// package files and of the multi-part container.
//
// A package is a zip archive (Deflate) of:
//   manifest.json   format, material version, metadata, thumbnail entry, materials (name,
//                   type, properties, XML, texture files), nodes (path, name, matrix,
//                   triangle batches) and duplicates (path, source node, name, matrix);
//                   matrices and vertex arrays are float32 buffers in geometry.bin given by
//                   byte offset and float count
//   geometry.bin    the float32 buffers, little-endian, one after the other
//   thumbnail.<ext> the thumbnail file, when the session named one that existed
//   textures/<n>_<file name>  each texture file a material named that existed
// The multi-part container is a zip of "groupinfo.json", optionally "icon.png", and one
// folder per part holding that part's unpacked package.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex_plugin {

using Matrix = std::array<float, 16>;

struct PropertyValue {
    enum class Type { Int, Float, String };
    Type type = Type::Int;
    int32_t i = 0;
    float f = 0;
    std::string s;  // UTF-8
    bool operator==(const PropertyValue&) const;
};

struct MaterialProperty {
    std::string key;  // UTF-8
    PropertyValue value;
    bool operator==(const MaterialProperty&) const = default;
};

// A texture file a material names: a string property whose key ends in "_map", or the
// <Filepath> of its material XML.
struct TextureFile {
    std::string source;  // where the package holds it (its entry), or the bare name of a missing file
    std::string entry;   // its entry in the package; empty when the file did not exist
    bool operator==(const TextureFile&) const = default;
};

struct Material {
    std::string name;
    int32_t type = 0;
    std::vector<MaterialProperty> properties;  // in the order first set
    std::string xml;                           // from AddMaterial; empty otherwise
    std::vector<TextureFile> textures;         // filled when saved
    const MaterialProperty* find(const std::string& key) const;
    bool operator==(const Material&) const = default;
};

struct TriangleBatch {
    std::string material;
    int32_t mode = 0;           // 0 triangles, 4 vertices, 2 image quad
    uint32_t count = 0;         // as passed
    std::vector<float> positions;  // 3 a vertex
    std::vector<float> normals;    // 3 a vertex; empty when none were passed
    std::vector<float> uvs;        // 2 a vertex
    uint32_t vertexCount() const { return static_cast<uint32_t>(positions.size() / 3); }
    uint32_t triangleCount() const { return vertexCount() / 3; }
    bool operator==(const TriangleBatch&) const;  // float arrays compared bit for bit
};

struct Node {
    std::string path;
    std::string name;
    Matrix matrix{};
    std::optional<uint32_t> hintTriangles;  // from OrvexBeginNodeHint
    std::vector<TriangleBatch> batches;     // in call order
    uint32_t triangleCount() const;
    bool operator==(const Node&) const;  // matrix compared bit for bit
};

struct Duplicate {
    std::string path;
    std::string source;  // path of a node of the same scene
    std::string name;
    Matrix matrix{};
    bool operator==(const Duplicate&) const;
};

struct Scene {
    int32_t materialVersion = 0;
    std::string metadata;
    std::vector<Material> materials;    // in declaration order
    std::vector<Node> nodes;            // in the order written
    std::vector<Duplicate> duplicates;  // in the order written
    const Material* findMaterial(const std::string& name) const;
    const Node* findNode(const std::string& path) const;
    const Duplicate* findDuplicate(const std::string& path) const;
};

// A package read back.
struct Package {
    Scene scene;
    std::string thumbnailEntry;                           // empty when there is none
    std::map<std::string, std::vector<uint8_t>> files;    // every entry but the manifest and geometry
};

// One part of a multi-part container.
struct ContainerPart {
    std::string folder;  // "_0", "_0_12", ...
    Package package;
};

struct Container {
    std::string groupInfo;  // the text of "groupinfo.json"
    bool hasIcon = false;
    std::vector<ContainerPart> parts;  // ordered by folder name
};

// Malformed or unsafe input: the message says what and where.
class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The readers below take zip64 archives and refuse one past the package limits in force
// (orvex_plugin/package_limits.h); entries past the limits' memory setting are read
// through a scratch file rather than held in memory.

// Reads a package file (throws PackageError).
Package ReadPackage(const std::string& path);
// Reads a package from its archive bytes.
Package ReadPackageBytes(const std::vector<uint8_t>& bytes);
// Whether a zip file is a multi-part container (holds "groupinfo.json") rather than a
// single package (throws PackageError when it is not a readable zip).
bool IsContainer(const std::string& path);
// Reads a multi-part container. Entries with absolute paths or ".." are refused.
Container ReadContainer(const std::string& path);
// Reads a multi-part container a part at a time: `onPart` is given each part in folder
// order, and the part is freed once it returns. A container holds the whole model
// flattened (a large building's is over ten times its package), so what this holds at once
// is one part beside the limits' memory setting, not the container. Returns the group info
// and icon, `parts` left empty.
Container ReadContainerParts(const std::string& path, const std::function<void(ContainerPart&)>& onPart);
// The same two from the archive's bytes.
bool IsContainerBytes(const std::vector<uint8_t>& bytes);
Container ReadContainerBytes(const std::vector<uint8_t>& bytes);

// The summary the command-line reader prints, as JSON text: materials with type and
// properties, nodes, triangles per material, duplicates, bounds, metadata. For a container
// one summary per part beside the group info.
std::string SummaryJson(const Package& package);
std::string SummaryJson(const Container& container);
// The summary of a container file, read a part at a time.
std::string ContainerSummaryJson(const std::string& path);

}  // namespace orvex_plugin
