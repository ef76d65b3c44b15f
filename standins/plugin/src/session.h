#pragma once
// A plug-in session as the library keeps it, and the library-wide state (live sessions,
// contract violations, call counts, the renderer's proxy sets).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex_plugin/testing.h"

namespace orvex_plugin::detail {

// Triangle batches shared by a node and its duplicates: a duplicate keeps the geometry it
// was made from even when its source node is later deleted or written again.
struct Geometry {
    std::vector<TriangleBatch> batches;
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

}  // namespace orvex_plugin::detail
