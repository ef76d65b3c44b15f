#pragma once
// The state one push shares between the model push, the scene walker and the face and
// image push: the plug-in session and its functions, the progress counters, the two
// caches and the merge transform faces are moved by. It lives for the process; each push
// resets what it needs and empties the caches at its end, also when it fails.
#include <ruby.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "orvex_host/su_api.h"
#include "orvex_plugin/orvex_plugin.h"

namespace pellicor {

using Matrix4F = std::array<float, 16>;
using Matrix4D = std::array<double, 16>;

// 64-bit FNV-1a over the key's bytes, the hash both caches use.
struct Fnv1aHash {
    std::size_t operator()(std::uint64_t key) const noexcept;
    std::size_t operator()(const void* key) const noexcept;
};

// The plug-in library's functions, looked up by name from the library loaded for a push.
// MaxAddTriangle and OrvexBeginNodeHint are looked up like the rest but never called, so
// a library without them still serves.
struct PluginFunctions {
    AddMaterial_fn addMaterial = nullptr;
    void* maxAddTriangle = nullptr;
    MaxAddTriangles_fn maxAddTriangles = nullptr;
    OrvexBeginNode_fn beginNode = nullptr;
    OrvexBeginNodeHint_fn beginNodeHint = nullptr;
    OrvexEndNode_fn endNode = nullptr;
    OrvexDuplicateNode_fn duplicateNode = nullptr;
    OrvexDeleteNode_fn deleteNode = nullptr;
    SetGenMatInstances_fn setGenMatInstances = nullptr;
};

// Loads the plug-in library and fills the table. The table is emptied first, so nothing of
// an earlier push survives a failed load. Throws std::runtime_error naming the path when
// the library does not load, or the first function a push calls that it lacks; the table
// then stays empty. The library stays loaded for the rest of the process: sessions the
// scripts created in it must outlive the push.
void LoadPlugin(PluginFunctions& table, const std::string& path);

using NodePathCache = std::unordered_map<std::int64_t, std::u16string, Fnv1aHash>;
using MeshHelperCache = std::unordered_map<const void*, SUMeshHelperRef, Fnv1aHash>;

struct PushState {
    PushState();

    OrvexSession session = 0;
    std::uint64_t faceTotal = 0;
    std::uint64_t faceDone = 0;
    std::int32_t lastFacePercent = 0;
    std::uint64_t hostVersion = 0;
    PluginFunctions plugin;
    NodePathCache nodePaths;
    MeshHelperCache meshHelpers;
    // The merge transform while faces are pushed into an open merged node; null otherwise.
    const Matrix4D* faceMatrix = nullptr;
    // The path of the node opened and not yet ended (one at most: nothing opens a node
    // while a merged node is open); empty when none is.
    std::u16string openNode;

    void beginNode(const std::u16string& path, const Matrix4F& matrix);
    void endNode();
    // After a failed push: a node left open is ended and deleted, so the session holds
    // only whole nodes and takes further nodes.
    void dropOpenNode();

    // Empties both caches, releasing every mesh helper, and drops the face matrix.
    void clearCaches();
};

PushState& State();

// The progress library's updateProgress, bound once when the extension loads.
using UpdateProgressFn = void (*)(int percent, int total, const char16_t* text, int mode);
void BindProgressFunction(UpdateProgressFn fn);
// Calls updateProgress when it is bound and mode is 0; nothing otherwise.
void ReportProgress(int percent, int total, const std::u16string& text, int mode);

// A signed 64-bit integer as decimal UTF-16, "-" first for negative values.
std::u16string DecimalText(std::int64_t value);

}  // namespace pellicor
