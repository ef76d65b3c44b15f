#pragma once
// What tests reach of the plug-in library in-process beyond its C functions: live
// sessions and what each holds, the renderer's proxy sets, contract violations and
// call counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex_plugin/orvex_plugin.h"
#include "orvex_plugin/package.h"

namespace orvex_plugin {

enum class ViolationKind {
    UnknownSession,           // a call on a handle never created or already destroyed
    NullArgument,             // a text, matrix or array that must be given was null
    TrianglesWithoutNode,     // MaxAddTriangles with no node open
    NodeInsideNode,           // a node opened while another is open
    EndWithoutNode,           // OrvexEndNode with no node open
    MaterialVersionNotFirst,  // a package session whose first call is not OrvexSetMaterialVersion
    SaveWithOpenNode,         // OrvexSaveRawToZizodo while a node is open
    CountMismatch,            // a count that disagrees with its arrays or mode
    DuplicateOfUnwritten,     // OrvexDuplicateNode of a path no written node has
    UndeclaredMaterial,       // a property or type set on a material never declared
    MaterialTypeOutOfRange,   // OrvexSetMaterialType outside 0 to 9
    GenMatInstancesLate,      // SetGenMatInstances after the first node
    WrongSessionKind,         // a proxy call on a package session or the reverse
    Count
};
const char* ViolationKindName(ViolationKind kind);

struct Violation {
    ViolationKind kind;
    OrvexSession session;
    std::string function;  // the C function called
    std::string detail;    // what was wrong, for the message
};

std::vector<Violation> Violations();
size_t ViolationCount(ViolationKind kind);
void ClearViolations();

size_t LiveSessionCount();
std::vector<OrvexSession> LiveSessions();

// What a session's first calls made of it.
enum class SessionKind { Fresh, Package, Push, Proxy };

struct ProxyModel {
    std::string path;
    std::string furnitureId;
    Matrix matrix{};
    std::array<float, 3> scale{};
};

struct ProxyChange {
    bool add = true;  // false: delete
    ProxyModel model;  // only the path for a delete
};

struct SessionSnapshot {
    SessionKind kind = SessionKind::Fresh;
    Scene scene;                    // duplicates resolved as a save would write them
    std::optional<std::string> openNode;  // path of the node being written
    bool genMatInstances = false;
    std::string thumbnailPath;
    std::string modelFilePath;                  // proxy sessions
    std::vector<ProxyChange> pendingProxyChanges;  // since the last send
    std::vector<std::string> deletedPaths;      // every OrvexDeleteNode path, in order
    std::vector<std::string> calls;  // "Function" or "Function <first text>", in order; the first 200000
};
// Empty for a handle that is not live.
std::optional<SessionSnapshot> InspectSession(OrvexSession s);

// The renderer's proxy models of one file identifier, by entity path.
std::map<std::string, ProxyModel> ProxySet(const std::string& fileIdentifier);
std::map<std::string, std::map<std::string, ProxyModel>> AllProxySets();
size_t ProxySendCount();
void ClearProxySets();

// The next `times` calls of OrvexSaveRawToZizodo on a session that may be saved fail as a
// full disk would make them fail: nothing is written, the failure goes to the debugger
// output, and the call returns false. 0 disarms.
void FailNextSaves(int times);

// The next `times` calls of `function` on a live session fail inside the library as if
// memory had run out: the call does nothing, the failure goes to the debugger output, and
// the session's save is refused from then on. 0 disarms.
void FailNextCalls(const std::string& function, int times);

// The bytes of triangle arrays a session keeps in memory; the batches it takes after that
// wait in a scratch file until the save reads them. Returns the limit it replaces.
uint64_t SetSessionGeometryMemoryLimit(uint64_t bytes);

// How often each C function was called, since the last reset.
size_t CallCount(const std::string& function);
void ResetCallCounts();

}  // namespace orvex_plugin
