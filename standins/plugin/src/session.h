#pragma once
// A plug-in session as the library keeps it, and the library-wide state (live sessions,
// contract violations, call counts, the renderer's proxy sets).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvex_plugin/testing.h"
#include "zip_file_writer.h"

namespace orvex_plugin::detail {

// The scratch file a session moves geometry to once it holds much of it in memory: a
// large model's triangles wait there for the save that reads them back, instead of being
// held in memory beside the model that made them. Removed by the system when closed.
class SpillFile : public ZipFileWriter::Source {
public:
    static std::shared_ptr<SpillFile> Open();  // null when no file can be made
    ~SpillFile() override;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    // Writes the arrays one after the other at the end of the file; `offset` is where the
    // first begins. False (the file's end unchanged) when the disk does not take them.
    bool append(std::initializer_list<std::pair<const float*, size_t>> arrays, uint64_t* offset);
    bool read(uint64_t offset, void* out, size_t bytes) const override;

private:
    explicit SpillFile(std::vector<int> lanes) : lanes_(std::move(lanes)) {}
    // The file is striped over several system files (lanes), a piece of kPiece bytes to
    // each in turn: a system file takes one writer at a time, so a hundred megabytes
    // written to one would be copied by one thread. Offsets are positions in the striped
    // whole; each append begins on a piece of its own.
    static constexpr uint64_t kPiece = uint64_t{1} << 18;
    const std::vector<int> lanes_;
    std::mutex mutex_;
    uint64_t size_ = 0;  // where the next append begins, a whole number of pieces
};

// The in-memory geometry a session keeps before it uses its scratch file
// (SetSessionGeometryMemoryLimit).
uint64_t GeometryMemoryLimit();

// A batch as the session keeps it: its arrays in memory, or, when `file` is set, in that
// file from `offset` on (positions, normals if any, texture coordinates), with the arrays
// of `batch` left empty.
struct StoredBatch {
    TriangleBatch batch;
    std::shared_ptr<const SpillFile> file;
    uint64_t offset = 0;
    uint32_t vertices = 0;
    bool normals = false;
    // The batch with its arrays, wherever they are; false when the file cannot be read.
    bool load(TriangleBatch& out) const;
};

// Triangle batches shared by a node and its duplicates: a duplicate keeps the geometry it
// was made from even when its source node is later deleted or written again.
struct Geometry {
    std::vector<StoredBatch> batches;
};

struct NodeRecord {
    uint64_t order = 0;  // when it was written; the scene lists nodes in this order
    std::string path;
    std::string name;
    Matrix matrix{};
    std::optional<uint32_t> hintTriangles;
    std::shared_ptr<const Geometry> geometry;
    bool duplicate = false;
    std::string source;  // the path the duplicate was made from
};

struct OpenNode {
    std::string path;
    std::string name;
    Matrix matrix{};
    std::optional<uint32_t> hintTriangles;
    std::shared_ptr<Geometry> geometry;
};

struct Session {
    explicit Session(OrvexSession h) : handle(h) {}

    const OrvexSession handle;
    std::mutex mutex;

    SessionKind kind = SessionKind::Fresh;
    size_t callCount = 0;
    int32_t materialVersion = 0;
    std::string metadata;
    std::vector<Material> materials;
    std::unordered_map<std::string, size_t> materialIndex;
    std::map<std::string, NodeRecord> nodes;  // by path
    uint64_t nextOrder = 0;
    std::optional<OpenNode> open;
    bool nodeStarted = false;
    bool genMatInstances = false;
    std::string thumbnailPath;
    std::string modelFilePath;
    std::vector<ProxyChange> pendingProxyChanges;
    std::vector<std::string> deletedPaths;
    std::vector<std::string> calls;
    const char* failedCall = nullptr;  // the first call that failed inside the library
    uint64_t geometryInMemory = 0;  // bytes of batch arrays taken into memory
    std::shared_ptr<SpillFile> spill;  // opened when first needed

    Material* findMaterial(const std::string& name);
    Material& declareMaterial(const std::string& name);

    // The written nodes as a save writes them, in the order written: each either a node
    // with its geometry or a duplicate naming a node of the scene that carries the same
    // geometry (a duplicate whose geometry no remaining node carries becomes a node).
    struct Resolved {
        const NodeRecord* record;
        std::string source;  // empty: written as a node
    };
    std::vector<Resolved> resolveNodes() const;
    // The same as a scene of its own (a copy, for inspection).
    Scene resolve() const;
};

// Writes the session's scene as a package file, reading its arrays in place (the caller
// holds the session's lock): false, `error` set and nothing left at `target` when it could
// not be written.
bool WritePackageFile(const Session& session, const std::string& target, std::string* error);

// Takes one armed save failure (FailNextSaves); false when none is armed.
bool TakeInjectedSaveFailure();
// Takes one armed failure of `function` (FailNextCalls); false when none is armed.
bool TakeInjectedCallFailure(const char* function);

}  // namespace orvex_plugin::detail
