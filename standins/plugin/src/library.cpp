// The library's C functions over its sessions, and what testing.h reads of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "converter/mu/parallel.h"
#include "platform/debug_output.h"
#include "session.h"
#include "text.h"

namespace orvex_plugin {
namespace detail {
namespace {

// The first calls of a session are kept for tests; a push of a large model makes millions
// of calls, so the log stops here.
constexpr size_t kMaxLoggedCalls = 200000;
// More vertices than this in one batch is not a count anyone meant.
constexpr uint64_t kMaxBatchVertices = uint64_t{1} << 28;

// State shared by all sessions, in four groups that each have their own mutex: the session table,
// the violations, the call counts and the renderer's proxy sets. Session calls hold their
// session's own mutex while they take one of these for a short step. No code here waits for a
// session's mutex while holding one of them, and that order keeps two threads from blocking each
// other.
struct Library {
    std::mutex sessionsMutex;
    std::unordered_map<OrvexSession, std::shared_ptr<Session>> sessions;
    // Handles start at 1 and only go up, so 0 is free to mean that CreateSession failed, and the
    // handle of a destroyed session is not given to a later one.
    std::atomic<uint64_t> nextHandle{1};

    std::mutex violationsMutex;
    std::vector<Violation> violations;

    std::mutex callsMutex;
    // The transparent comparator lets CountCall look up a string_view without building a string
    // for each call.
    std::map<std::string, size_t, std::less<>> callCounts;

    std::mutex proxiesMutex;
    std::map<std::string, std::map<std::string, ProxyModel>> proxySets;
    // Counts completed sends, also those that carried no changes; ClearProxySets sets it back to 0
    // together with the sets.
    size_t proxySends = 0;
};

// Never destroyed: a caller may still reach the library while static destructors run.
Library& Lib() {
    // The static pointer is set up once even if several threads arrive together, and since the
    // object behind it is not deleted, no destructor runs for it at exit.
    static Library* lib = new Library();
    return *lib;
}

// What Record needs to name the culprit: the C function as a literal and the handle as the caller
// gave it, which may belong to no session.
struct Call {
    const char* function;
    OrvexSession session;
};

// Keeps the violation for tests and sends the same facts to the debugger output. It only reports:
// the caller decides whether the call goes on, and a violation alone does not make a later save
// refused, unlike an exception caught in WithSession.
void Record(const Call& call, ViolationKind kind, std::string detail) {
    // The line is put together first because `detail` is moved into the stored violation below and
    // is empty afterwards.
    std::string line = "OrvexPlugin: contract violation in ";
    line += call.function;
    line += " (session " + std::to_string(call.session) + "): ";
    line += ViolationKindName(kind);
    if (!detail.empty()) line += ": " + detail;
    line += "\n";
    {
        Library& lib = Lib();
        std::lock_guard<std::mutex> lock(lib.violationsMutex);
        lib.violations.push_back(Violation{kind, call.session, call.function, std::move(detail)});
    }
    // Written after the violations lock is released, so other threads that record or read
    // violations do not wait for the output.
    platform::DebugOutput(line);
}

// Counts every call that reaches it, including those on unknown handles, since WithSession calls
// it before looking for the session. Only the first call of a function allocates a key; later ones
// find it by view.
void CountCall(std::string_view function) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.callsMutex);
    auto it = lib.callCounts.find(function);
    if (it == lib.callCounts.end()) it = lib.callCounts.emplace(std::string(function), 0).first;
    ++it->second;
}

// Returns a shared reference, not a bare pointer. The table lock is gone when this returns, so a
// DestroySession on another thread may remove the entry at once, and the reference keeps the
// session alive for the call that already found it.
std::shared_ptr<Session> FindSession(OrvexSession s) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.sessionsMutex);
    auto it = lib.sessions.find(s);
    return it == lib.sessions.end() ? nullptr : it->second;
}

// Runs `body` on the live session `s` under its lock; a call on anything else is a
// violation and gives `fallback`. No exception leaves the library.
template <class R, class Body>
R WithSession(const char* function, OrvexSession s, const char16_t* firstText, R fallback, Body&& body) {
    Call call{function, s};
    std::shared_ptr<Session> session;
    try {
        // Counting and the lookup are inside the try because both can throw. If one does,
        // `session` is still null and there is nothing to mark as failed below.
        CountCall(function);
        session = FindSession(s);
        if (!session) {
            Record(call, ViolationKind::UnknownSession, "no live session with this handle");
            return fallback;
        }
        // Held for the whole body, so calls on one session run one after another while calls on
        // other sessions go on. The body may therefore change the session freely, but must not
        // enter WithSession again for the same handle, as that would lock this mutex twice.
        std::lock_guard<std::mutex> lock(session->mutex);
        // Logged before the body runs, so a call that is rejected or throws still shows up in the
        // log. A null first text leaves the function name alone.
        if (session->calls.size() < kMaxLoggedCalls) {
            std::string entry = function;
            if (firstText) entry += " " + ToUtf8(firstText);
            session->calls.push_back(std::move(entry));
        }
        // Thrown from here, an injected failure takes the same path as a real one out of the body:
        // it is caught below, reported, and marks the session.
        if (TakeInjectedCallFailure(function)) throw std::bad_alloc();
        R result = body(*session, call);
        // Reached by each body that returns, also one that recorded a violation and did nothing.
        // OrvexSetMaterialVersion reads this count to tell whether it is the first call; the
        // current call is not yet in it while its body runs.
        ++session->callCount;
        return result;
    } catch (const std::exception& e) {
        platform::DebugOutput(std::string("OrvexPlugin: ") + function + " failed: " + e.what() + "\n");
    } catch (...) {
        platform::DebugOutput(std::string("OrvexPlugin: ") + function + " failed\n");
    }
    // The call left the session without what it carried (a node, a batch, a material), and
    // nothing tells the caller: a save would then write a package that lacks it and report
    // success. The session remembers the first such call, and its save is refused. Nothing
    // here allocates, since this is where memory may have run out.
    if (session) {
        // The lock taken in the try block was released when the exception left that block, so
        // taking it again here cannot deadlock. The name is stored as a pointer, which needs no
        // allocation but requires `function` to outlive the session, as the string literals passed
        // here do.
        std::lock_guard<std::mutex> lock(session->mutex);
        if (session->failedCall == nullptr) session->failedCall = function;
    }
    return fallback;
}

// The form for C functions that return nothing: it wraps the body so that it yields a dummy int
// and leaves the locking, logging and failure handling to the version above.
template <class Body>
void WithSession(const char* function, OrvexSession s, const char16_t* firstText, Body&& body) {
    WithSession(function, s, firstText, 0, [&](Session& session, const Call& call) {
        body(session, call);
        return 0;
    });
}

// Checks the pointers in the order listed and reports only the first null one, so one bad call
// gives one violation. Callers mostly run it before RequireScene or RequireProxy, joined with ||,
// so a call refused for a null does not fix the kind of a fresh session.
bool NotNull(const Call& call, std::initializer_list<std::pair<const void*, const char*>> arguments) {
    for (const auto& [pointer, name] : arguments) {
        if (!pointer) {
            Record(call, ViolationKind::NullArgument, std::string(name) + " is null");
            return false;
        }
    }
    return true;
}

// Scene content (materials, metadata, nodes): fixes a fresh session as a package session,
// which should have begun with its material version.
bool RequireScene(Session& session, const Call& call) {
    switch (session.kind) {
        case SessionKind::Fresh:
            // The violation is recorded but the call goes on. As the kind is now Package, later
            // scene calls on this session do not report the same mistake again.
            session.kind = SessionKind::Package;
            Record(call, ViolationKind::MaterialVersionNotFirst,
                   std::string("the session began with ") + call.function);
            return true;
        case SessionKind::Package:
        case SessionKind::Push:
            return true;
        case SessionKind::Proxy:
            Record(call, ViolationKind::WrongSessionKind, "scene content on a proxy session");
            return false;
    }
    // Reached only if `kind` holds a value outside the enumeration; such a session is refused
    // scene content.
    return false;
}

// The counterpart of RequireScene: a first proxy call turns a fresh session into a proxy session
// without a violation, and a session already used for a package or a push is refused. No function
// here turns a session back to fresh, so the choice lasts for its life.
bool RequireProxy(Session& session, const Call& call) {
    if (session.kind == SessionKind::Fresh) session.kind = SessionKind::Proxy;
    if (session.kind == SessionKind::Proxy) return true;
    Record(call, ViolationKind::WrongSessionKind, "proxy change on a scene session");
    return false;
}

// Copies the values in the order given, without transposing. The caller must have checked for
// null, and the array must hold as many floats as Matrix does, as no length comes with the
// pointer.
Matrix ToMatrix(const float* m) {
    Matrix out;
    std::memcpy(out.data(), m, sizeof(Matrix));
    return out;
}

// An undeclared material is reported and then declared, so the property or type being set is kept.
// A second setter for the same name finds it and reports nothing.
Material* FindOrDeclare(Session& session, const Call& call, const std::string& name) {
    if (Material* m = session.findMaterial(name)) return m;
    Record(call, ViolationKind::UndeclaredMaterial, "material \"" + name + "\" was never declared");
    return &session.declareMaterial(name);
}

// Each key occurs once per material: setting it again replaces the value, and its type with it, at
// the place the key first took in the list. A new key goes to the end, so the list keeps the order
// of first use.
void SetProperty(Session& session, const Call& call, const char16_t* name, const char16_t* key, PropertyValue value) {
    Material* material = FindOrDeclare(session, call, ToUtf8(name));
    std::string k = ToUtf8(key);
    for (auto& p : material->properties) {
        if (p.key == k) {
            p.value = std::move(value);
            return;
        }
    }
    material->properties.push_back(MaterialProperty{std::move(k), std::move(value)});
}

// The three typed property setters: the value is made only once the arguments hold.
template <class MakeValue>
void SetPropertyCall(const char* function, OrvexSession s, const char16_t* name, const char16_t* key, bool valueGiven,
                     MakeValue&& makeValue) {
    WithSession(function, s, name, [&](Session& session, const Call& call) {
        // The flag is turned into a pointer that is null or not, so NotNull can report a missing
        // value just as it does a missing name or key. The numeric setters always pass true.
        if (!NotNull(call, {{name, "name"}, {key, "key"}, {valueGiven ? "" : nullptr, "value"}}) ||
            !RequireScene(session, call))
            return;
        // Made only now because for a string this reads the caller's text, which the check above
        // has just found to be given.
        PropertyValue value = makeValue();
        SetProperty(session, call, name, key, std::move(value));
    });
}

// Shared by both ways to open a node; only the triangle hint differs, and OrvexBeginNode passes
// none. The node stays in `open`, outside the written nodes, until OrvexEndNode. When a node is
// already open, the new one is dropped and the open one stays, so triangles that follow go to the
// earlier node.
void BeginNode(Session& session, const Call& call, const char16_t* path, const float* matrix,
               std::optional<uint32_t> hint, const char16_t* name) {
    if (!NotNull(call, {{path, "path"}, {matrix, "matrix"}})) return;
    if (!RequireScene(session, call)) return;
    if (session.open) {
        Record(call, ViolationKind::NodeInsideNode,
               "\"" + ToUtf8(path) + "\" opened while \"" + session.open->path + "\" is open");
        return;
    }
    // Set on opening, not on ending, and not cleared by a delete. SetGenMatInstances uses it to
    // tell that it comes too late.
    session.nodeStarted = true;
    // Each opened node gets a Geometry of its own. Sharing starts only in OrvexDuplicateNode, so
    // the address of a Geometry tells which nodes came from the same original.
    session.open = OpenNode{ToUtf8(path), ToUtf8(name), ToMatrix(matrix), hint, std::make_shared<Geometry>()};
}

// An unset variable and one set to nothing give the same empty result.
std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

// The index holds positions in `materials` and not pointers, so its entries stay right while the
// list grows. Gives null for an unknown name.
Material* Session::findMaterial(const std::string& name) {
    auto it = materialIndex.find(name);
    return it == materialIndex.end() ? nullptr : &materials[it->second];
}

// Declaring a name twice gives back the existing material with its properties, type and XML
// untouched.
Material& Session::declareMaterial(const std::string& name) {
    if (Material* m = findMaterial(name)) return *m;
    // The current size is the position the new material is about to take, so this must come before
    // the push_back.
    materialIndex.emplace(name, materials.size());
    materials.push_back(Material{});
    materials.back().name = name;
    return materials.back();
}

// Decides which nodes carry geometry and which only refer to another. A duplicate may outlive its
// source, because the source's path can be deleted or written anew. Say B and C duplicate A: with
// A present both refer to A; after A is deleted, B is given whole and C refers to B. An empty
// source in the result marks a node that is given whole.
std::vector<Session::Resolved> Session::resolveNodes() const {
    std::vector<const NodeRecord*> ordered;
    ordered.reserve(nodes.size());
    for (const auto& [path, record] : nodes) ordered.push_back(&record);
    // Nodes are kept by path, so the order of writing has to be restored from their numbers. A
    // path written again has a new number and so moves to the later place.
    std::sort(ordered.begin(), ordered.end(), [](const NodeRecord* a, const NodeRecord* b) { return a->order < b->order; });

    // Maps each geometry to the path of the node that writes it. The originals are entered first;
    // a geometry without an entry after that has lost its original.
    std::map<const Geometry*, std::string> carrier;
    for (const NodeRecord* r : ordered)
        if (!r->duplicate) carrier.emplace(r->geometry.get(), r->path);
    std::vector<Resolved> out;
    out.reserve(ordered.size());
    for (const NodeRecord* r : ordered) {
        auto found = carrier.find(r->geometry.get());
        if (r->duplicate && found != carrier.end()) {
            out.push_back(Resolved{r, found->second});
        } else {
            // The first duplicate of a lost original takes over as carrier, so the remaining ones
            // point to its path and the geometry is written once.
            if (r->duplicate) carrier.emplace(r->geometry.get(), r->path);
            out.push_back(Resolved{r, std::string()});
        }
    }
    return out;
}

// Builds a full copy of the session as a save would order it, with batches read back from the
// scratch file where they were put there. The caller must hold the session's mutex. It throws when
// a batch cannot be read, so a scene that lacks geometry is not returned.
Scene Session::resolve() const {
    Scene scene;
    scene.materialVersion = materialVersion;
    scene.metadata = metadata;
    scene.materials = materials;
    for (const Resolved& r : resolveNodes()) {
        if (r.source.empty()) {
            Node node;
            node.path = r.record->path;
            node.name = r.record->name;
            node.matrix = r.record->matrix;
            node.hintTriangles = r.record->hintTriangles;
            node.batches.resize(r.record->geometry->batches.size());
            for (size_t i = 0; i < node.batches.size(); ++i)
                if (!r.record->geometry->batches[i].load(node.batches[i]))
                    throw std::runtime_error("the session's geometry file could not be read");
            scene.nodes.push_back(std::move(node));
        } else {
            // A duplicate has its own name and matrix; only the geometry comes from the source
            // path.
            scene.duplicates.push_back(Duplicate{r.record->path, r.source, r.record->name, r.record->matrix});
        }
    }
    return scene;
}

}  // namespace detail

using namespace detail;

const char* ViolationKindName(ViolationKind kind) {
    switch (kind) {
        case ViolationKind::UnknownSession: return "unknown or destroyed session";
        case ViolationKind::NullArgument: return "null argument";
        case ViolationKind::TrianglesWithoutNode: return "triangles with no open node";
        case ViolationKind::NodeInsideNode: return "node opened inside another node";
        case ViolationKind::EndWithoutNode: return "node ended with no open node";
        case ViolationKind::MaterialVersionNotFirst: return "material version not the first call";
        case ViolationKind::SaveWithOpenNode: return "save with a node open";
        case ViolationKind::CountMismatch: return "count disagrees with its arrays";
        case ViolationKind::DuplicateOfUnwritten: return "duplicate of a node never written";
        case ViolationKind::UndeclaredMaterial: return "material not declared";
        case ViolationKind::MaterialTypeOutOfRange: return "material type out of range";
        case ViolationKind::GenMatInstancesLate: return "SetGenMatInstances after the first node";
        case ViolationKind::WrongSessionKind: return "call does not fit the session";
        // Listed so that the switch names each enumerator. It is a count and not a kind, so it
        // ends in the text for unknown values.
        case ViolationKind::Count: break;
    }
    return "unknown violation";
}

// Returns a copy made under the lock, so a test can go through it while other threads add
// violations.
std::vector<Violation> Violations() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.violationsMutex);
    return lib.violations;
}

size_t ViolationCount(ViolationKind kind) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.violationsMutex);
    return static_cast<size_t>(std::count_if(lib.violations.begin(), lib.violations.end(),
                                              [&](const Violation& v) { return v.kind == kind; }));
}

void ClearViolations() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.violationsMutex);
    lib.violations.clear();
}

size_t LiveSessionCount() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.sessionsMutex);
    return lib.sessions.size();
}

std::vector<OrvexSession> LiveSessions() {
    Library& lib = Lib();
    std::vector<OrvexSession> out;
    {
        std::lock_guard<std::mutex> lock(lib.sessionsMutex);
        for (const auto& [handle, session] : lib.sessions) out.push_back(handle);
    }
    // The table has no order of its own. As handles only go up, sorting them gives the order of
    // creation.
    std::sort(out.begin(), out.end());
    return out;
}

// The snapshot is taken under the session's mutex, so it does not show a call half done, and it
// stays valid after the session is destroyed. It copies all geometry, which costs memory on a
// large scene, and an exception from resolve() passes on to the caller.
std::optional<SessionSnapshot> InspectSession(OrvexSession s) {
    std::shared_ptr<Session> session = FindSession(s);
    if (!session) return std::nullopt;
    std::lock_guard<std::mutex> lock(session->mutex);
    SessionSnapshot snap;
    snap.kind = session->kind;
    snap.scene = session->resolve();
    if (session->open) snap.openNode = session->open->path;
    snap.genMatInstances = session->genMatInstances;
    snap.thumbnailPath = session->thumbnailPath;
    snap.modelFilePath = session->modelFilePath;
    snap.pendingProxyChanges = session->pendingProxyChanges;
    snap.deletedPaths = session->deletedPaths;
    snap.calls = session->calls;
    return snap;
}

std::map<std::string, ProxyModel> ProxySet(const std::string& fileIdentifier) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.proxiesMutex);
    auto it = lib.proxySets.find(fileIdentifier);
    return it == lib.proxySets.end() ? std::map<std::string, ProxyModel>{} : it->second;
}

std::map<std::string, std::map<std::string, ProxyModel>> AllProxySets() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.proxiesMutex);
    return lib.proxySets;
}

namespace {
std::atomic<int> g_failing_saves{0};
}  // namespace

// Sets the number and does not add to what is left from an earlier call; a negative number disarms
// like 0.
void FailNextSaves(int times) { g_failing_saves = times > 0 ? times : 0; }

namespace {
std::mutex g_failing_calls_mutex;
std::string g_failing_call;
std::atomic<int> g_failing_call_count{0};
}  // namespace

// Only one function can be armed at a time: a second call replaces both the name and the count.
// Both change under the mutex, so a call being tested does not pair the new count with the old
// name.
void FailNextCalls(const std::string& function, int times) {
    std::lock_guard<std::mutex> lock(g_failing_calls_mutex);
    g_failing_call = function;
    g_failing_call_count = times > 0 ? times : 0;
}

bool detail::TakeInjectedCallFailure(const char* function) {
    // Runs on every session call, so the usual case of nothing armed is settled by one atomic read
    // without the mutex. The count is read again under the lock below, since another thread may
    // have used up the last failure in between.
    if (g_failing_call_count.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(g_failing_calls_mutex);
    // Calls to other functions do not use up the count: with 2 failures armed for OrvexEndNode,
    // the begin and triangle calls between them pass and the next two OrvexEndNode calls fail.
    if (g_failing_call_count == 0 || g_failing_call != function) return false;
    --g_failing_call_count;
    return true;
}

bool detail::TakeInjectedSaveFailure() {
    int n = g_failing_saves.load();
    while (n > 0)
        if (g_failing_saves.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

size_t ProxySendCount() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.proxiesMutex);
    return lib.proxySends;
}

void ClearProxySets() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.proxiesMutex);
    lib.proxySets.clear();
    lib.proxySends = 0;
}

size_t CallCount(const std::string& function) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.callsMutex);
    auto it = lib.callCounts.find(function);
    return it == lib.callCounts.end() ? 0 : it->second;
}

void ResetCallCounts() {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.callsMutex);
    lib.callCounts.clear();
}

}  // namespace orvex_plugin

using namespace orvex_plugin;
using namespace orvex_plugin::detail;

extern "C" {

// The session is built before the table lock is taken, so other threads wait only for the
// insertion. Running out of memory gives 0, which no session has as its handle.
OrvexSession CreateSession(void) {
    try {
        CountCall("CreateSession");
        Library& lib = Lib();
        OrvexSession handle = lib.nextHandle.fetch_add(1);
        auto session = std::make_shared<Session>(handle);
        std::lock_guard<std::mutex> lock(lib.sessionsMutex);
        lib.sessions.emplace(handle, std::move(session));
        return handle;
    } catch (const std::exception& e) {
        platform::DebugOutput(std::string("OrvexPlugin: CreateSession failed: ") + e.what() + "\n");
        return 0;
    }
}

void DestroySession(OrvexSession s) {
    Call call{"DestroySession", s};
    try {
        CountCall(call.function);
        // Declared outside the inner block so that it is released after the table lock. If this is
        // the last reference, freeing a large scene then does not hold up calls on other sessions.
        std::shared_ptr<Session> session;
        {
            Library& lib = Lib();
            std::lock_guard<std::mutex> lock(lib.sessionsMutex);
            auto it = lib.sessions.find(s);
            if (it != lib.sessions.end()) {
                session = std::move(it->second);
                lib.sessions.erase(it);
            }
        }
        if (!session) Record(call, ViolationKind::UnknownSession, "no live session with this handle");
        // A call still running on another thread keeps its own reference; the session's
        // memory goes when the last one returns.
    } catch (const std::exception& e) {
        platform::DebugOutput(std::string("OrvexPlugin: DestroySession failed: ") + e.what() + "\n");
    }
}

// Expects to be the first call on its session. When it is late, the violation is recorded but the
// version is still taken.
void OrvexSetMaterialVersion(OrvexSession s, int32_t version) {
    WithSession("OrvexSetMaterialVersion", s, nullptr, [&](Session& session, const Call& call) {
        if (session.kind == SessionKind::Proxy) {
            Record(call, ViolationKind::WrongSessionKind, "material version on a proxy session");
            return;
        }
        // Both tests are needed: a thumbnail call leaves the session fresh but counts as a call,
        // and a first call that threw is not counted but may already have set the kind.
        if (session.callCount != 0 || session.kind != SessionKind::Fresh)
            Record(call, ViolationKind::MaterialVersionNotFirst, "the session had calls before it");
        if (session.kind == SessionKind::Fresh) session.kind = SessionKind::Package;
        session.materialVersion = version;
    });
}

void OrvexSetMetaData(OrvexSession s, const char16_t* text) {
    WithSession("OrvexSetMetaData", s, nullptr, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{text, "text"}}) || !RequireScene(session, call)) return;
        session.metadata = ToUtf8(text);
    });
}

void ZizodOddMaterial(OrvexSession s, const char16_t* name) {
    WithSession("ZizodOddMaterial", s, name, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{name, "name"}}) || !RequireScene(session, call)) return;
        session.declareMaterial(ToUtf8(name));
    });
}

void AddMaterial(OrvexSession s, const char16_t* name, const char16_t* material_xml) {
    WithSession("AddMaterial", s, name, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{name, "name"}, {material_xml, "material XML"}}) || !RequireScene(session, call)) return;
        // Giving a name again replaces its XML and leaves its type and properties as they are.
        session.declareMaterial(ToUtf8(name)).xml = ToUtf8(material_xml);
    });
}

void OrvexSetMaterialStringProperty(OrvexSession s, const char16_t* name, const char16_t* key, const char16_t* value) {
    SetPropertyCall("OrvexSetMaterialStringProperty", s, name, key, value != nullptr, [&] {
        PropertyValue v;
        v.type = PropertyValue::Type::String;
        v.s = ToUtf8(value);
        return v;
    });
}

void OrvexSetMaterialIntProperty(OrvexSession s, const char16_t* name, const char16_t* key, int32_t value) {
    SetPropertyCall("OrvexSetMaterialIntProperty", s, name, key, true, [&] {
        PropertyValue v;
        // The type is left at the default of PropertyValue here, so this setter depends on that
        // default; the string and float setters set theirs.
        v.i = value;
        return v;
    });
}

void OrvexSetMaterialFloatProperty(OrvexSession s, const char16_t* name, const char16_t* key, float value) {
    SetPropertyCall("OrvexSetMaterialFloatProperty", s, name, key, true, [&] {
        PropertyValue v;
        v.type = PropertyValue::Type::Float;
        v.f = value;
        return v;
    });
}

void OrvexSetMaterialType(OrvexSession s, const char16_t* name, int32_t type) {
    WithSession("OrvexSetMaterialType", s, name, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{name, "name"}}) || !RequireScene(session, call)) return;
        // Checked before the material is looked up, so a type out of range does not declare an
        // unknown material as a side effect.
        if (type < 0 || type > 9) {
            Record(call, ViolationKind::MaterialTypeOutOfRange, "type " + std::to_string(type));
            return;
        }
        FindOrDeclare(session, call, ToUtf8(name))->type = type;
    });
}

void OrvexBeginNodeHint(OrvexSession s, const char16_t* path, const float matrix[16], uint32_t triangle_count,
                        const char16_t* name, bool flag) {
    (void)flag;  // the converter always passes true; nothing here depends on it
    WithSession("OrvexBeginNodeHint", s, path, [&](Session& session, const Call& call) {
        BeginNode(session, call, path, matrix, triangle_count, name);
    });
}

void OrvexBeginNode(OrvexSession s, const char16_t* path, const float matrix[16], const char16_t* name) {
    WithSession("OrvexBeginNode", s, path, [&](Session& session, const Call& call) {
        BeginNode(session, call, path, matrix, std::nullopt, name);
    });
}

namespace {

// The library keeps a copy of every array it is given. A large mesh's copy is spread over
// the cores: one thread copying (and first touching) a hundred megabytes is a good part
// of a large export's time.
void CopyFloats(std::vector<float>& to, const float* from, size_t count) {
    constexpr size_t kPiece = size_t(1) << 18;  // floats a task copies
    // Below 4 pieces, which is 1,048,576 floats or 4 MiB, a plain copy on this thread is used.
    if (count < 4 * kPiece) {
        to.assign(from, from + count);
        return;
    }
    // The pages are touched first by the threads (a float is a type whose storage may be
    // written before the vector counts it), so sizing the vector only clears memory that
    // is already there, and the copy itself runs in parallel.
    to.clear();
    to.reserve(count);
    float* storage = to.data();
    // Rounded up so that the rest gets a piece: 1,100,000 floats make 5 pieces, and the last one
    // starts at 1,048,576 and covers 51,424 floats. The min() below keeps it from writing past the
    // reserved storage.
    const size_t pieces = (count + kPiece - 1) / kPiece;
    mu::ParallelFor(pieces, [&](size_t i) {
        const size_t begin = i * kPiece;
        std::memset(storage + begin, 0, std::min(kPiece, count - begin) * sizeof(float));
    });
    to.resize(count);
    mu::CopyInPieces({{to.data(), from, count * sizeof(float)}});
}

}  // namespace

// Turns the count into vertices by mode, checks it, and appends one batch to the open node, with
// its arrays in memory or in the session's scratch file. A call that breaks a rule is recorded and
// adds nothing, but the node stays open for further batches.
void MaxAddTriangles(OrvexSession s, const char16_t* material, uint32_t count, const float* positions,
                     const float* normals, const float* texture_coordinates, int32_t mode) {
    WithSession("MaxAddTriangles", s, material, [&](Session& session, const Call& call) {
        if (!RequireScene(session, call)) return;
        if (!session.open) {
            Record(call, ViolationKind::TrianglesWithoutNode, std::to_string(count) + " (mode " + std::to_string(mode) + ")");
            return;
        }
        if (!NotNull(call, {{material, "material name"}})) return;
        uint64_t vertices = 0;
        switch (mode) {
            // In mode 0 the count is triangles, in mode 4 it is vertices: 4 in mode 0 and 12 in
            // mode 4 both mean 12 vertices. The product is taken in 64 bits because a large count
            // times 3 would wrap in 32 and pass the limit below.
            case 0: vertices = uint64_t{count} * 3; break;
            case 2:
                if (count != 2) {
                    Record(call, ViolationKind::CountMismatch, "an image quad is 2 triangles, not " + std::to_string(count));
                    return;
                }
                vertices = 6;
                break;
            case 4:
                if (count % 3 != 0) {
                    Record(call, ViolationKind::CountMismatch, std::to_string(count) + " vertices are not whole triangles");
                    return;
                }
                vertices = count;
                break;
            default:
                Record(call, ViolationKind::CountMismatch, "mode " + std::to_string(mode) + " says nothing of the count");
                return;
        }
        if (vertices > kMaxBatchVertices) {
            Record(call, ViolationKind::CountMismatch, std::to_string(vertices) + " vertices in one batch");
            return;
        }
        // An empty batch is accepted and left out. This comes before the check of the arrays, so
        // null arrays with a count of 0 are no violation.
        if (vertices == 0) return;
        if (!NotNull(call, {{positions, "positions"}, {texture_coordinates, "texture coordinates"}})) return;
        StoredBatch stored;
        TriangleBatch& batch = stored.batch;
        batch.material = ToUtf8(material);
        batch.mode = mode;
        batch.count = count;
        // The limit checked above, 2 to the power of 28, makes this narrowing lossless.
        stored.vertices = static_cast<uint32_t>(vertices);
        stored.normals = normals != nullptr;
        // Per vertex there are 3 position floats, 2 texture coordinates and, if given, 3 normal
        // floats. 12 vertices take 384 bytes with normals and 240 without.
        const uint64_t bytes = vertices * (normals ? 8 : 5) * sizeof(float);
        bool spilled = false;
        // Decided for each batch by itself: after a large batch has gone to the file, a smaller
        // one that still fits under the limit is kept in memory. The file is opened only when
        // first needed.
        if (session.geometryInMemory + bytes > GeometryMemoryLimit()) {
            if (!session.spill) session.spill = SpillFile::Open();
            // A disk that does not take the arrays leaves them in memory.
            spilled = session.spill && session.spill->append({{positions, vertices * 3},
                                                              {normals, normals ? vertices * 3 : 0},
                                                              {texture_coordinates, vertices * 2}},
                                                             &stored.offset);
            // The batch keeps the file together with the offset that append() filled in, which is
            // what it takes to find its arrays again. Its own vectors stay empty.
            if (spilled) stored.file = session.spill;
        }
        if (!spilled) {
            CopyFloats(batch.positions, positions, vertices * 3);
            if (normals) CopyFloats(batch.normals, normals, vertices * 3);
            CopyFloats(batch.uvs, texture_coordinates, vertices * 2);
            // Only batches kept in memory count towards the limit, including those the file did
            // not take.
            session.geometryInMemory += bytes;
        }
        session.open->geometry->batches.push_back(std::move(stored));
    });
}

// Moves the open node into the written nodes, which makes it visible to saves and open to
// duplication. There is no check of the session kind, since a node can only be open in a session
// that accepted scene content.
void OrvexEndNode(OrvexSession s) {
    WithSession("OrvexEndNode", s, nullptr, [&](Session& session, const Call& call) {
        if (!session.open) {
            Record(call, ViolationKind::EndWithoutNode, "");
            return;
        }
        OpenNode open = std::move(*session.open);
        session.open.reset();
        NodeRecord record;
        record.order = session.nextOrder++;
        // Copied and not moved, because the path is needed once more as the key below.
        record.path = open.path;
        record.name = std::move(open.name);
        record.matrix = open.matrix;
        record.hintTriangles = open.hintTriangles;
        record.geometry = std::move(open.geometry);
        // Writing a path again replaces the earlier node. Duplicates of the earlier one hold its
        // geometry themselves and keep the old shape.
        session.nodes.insert_or_assign(open.path, std::move(record));
    });
}

// The source must be a node already ended; one still open is not found. The source may itself be a
// duplicate, and as the geometry is passed on, all of them lead back to the same one. No triangles
// are copied.
void OrvexDuplicateNode(OrvexSession s, const char16_t* source_path, const char16_t* new_path, const float matrix[16],
                        const char16_t* name, bool flag) {
    (void)flag;
    WithSession("OrvexDuplicateNode", s, new_path, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{source_path, "source path"}, {new_path, "new path"}, {matrix, "matrix"}})) return;
        if (!RequireScene(session, call)) return;
        std::string source = ToUtf8(source_path);
        auto found = session.nodes.find(source);
        if (found == session.nodes.end()) {
            Record(call, ViolationKind::DuplicateOfUnwritten, "no written node \"" + source + "\"");
            return;
        }
        session.nodeStarted = true;
        NodeRecord record;
        record.order = session.nextOrder++;
        record.path = ToUtf8(new_path);
        record.name = ToUtf8(name);
        record.matrix = ToMatrix(matrix);
        // Shared and not copied. That holds because batches are added only through the open node,
        // so the geometry of a written node no longer changes.
        record.geometry = found->second.geometry;
        record.duplicate = true;
        record.source = std::move(source);
        // Taken as a separate string because the record, with its path, is moved in the same call.
        std::string key = record.path;
        session.nodes.insert_or_assign(std::move(key), std::move(record));
    });
}

// Removes the node if there is one and notes the path in either case, so deleting a path this
// session never wrote is no violation. Duplicates of the node survive, and resolveNodes() then
// picks one of them to carry the geometry.
void OrvexDeleteNode(OrvexSession s, const char16_t* path) {
    WithSession("OrvexDeleteNode", s, path, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{path, "path"}}) || !RequireScene(session, call)) return;
        std::string p = ToUtf8(path);
        session.nodes.erase(p);
        session.deletedPaths.push_back(std::move(p));
    });
}

void SetGenMatInstances(OrvexSession s, uint8_t value) {
    WithSession("SetGenMatInstances", s, nullptr, [&](Session& session, const Call& call) {
        if (session.kind == SessionKind::Proxy) {
            Record(call, ViolationKind::WrongSessionKind, "SetGenMatInstances on a proxy session");
            return;
        }
        // As a first call this makes the session a push, where scene calls are accepted without a
        // material version before them.
        if (session.kind == SessionKind::Fresh) session.kind = SessionKind::Push;
        // A late call is recorded, but the value below is still applied.
        if (session.nodeStarted) Record(call, ViolationKind::GenMatInstancesLate, "");
        session.genMatInstances = value != 0;
    });
}

void OrvexSetThumbnailPath(OrvexSession s, const char16_t* path) {
    WithSession("OrvexSetThumbnailPath", s, path, [&](Session& session, const Call& call) {
        if (session.kind == SessionKind::Proxy) {
            Record(call, ViolationKind::WrongSessionKind, "thumbnail on a proxy session");
            return;
        }
        if (!NotNull(call, {{path, "path"}})) {
            // A null path also drops a thumbnail set earlier, besides being recorded.
            session.thumbnailPath.clear();
            return;
        }
        session.thumbnailPath = ToUtf8(path);
    });
}

// The checks run from misuse by the caller to refusal for an earlier failure, and only then to
// writing. Each refusal returns false, but only misuse is recorded as a violation; the others go
// to the debugger output. This function does not empty the session, so it can be saved again after
// a failed write.
bool OrvexSaveRawToZizodo(OrvexSession s, const char16_t* file_path) {
    // Written under the session's lock straight from its arrays: a large scene is not
    // copied to be saved. Only calls on this session wait for it.
    return WithSession("OrvexSaveRawToZizodo", s, file_path, false, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{file_path, "file path"}})) return false;
        if (session.kind == SessionKind::Proxy) {
            Record(call, ViolationKind::WrongSessionKind, "save of a proxy session");
            return false;
        }
        if (session.open) {
            Record(call, ViolationKind::SaveWithOpenNode, "\"" + session.open->path + "\" is open");
            return false;
        }
        const std::string target = ToUtf8(file_path);
        if (target.empty()) {
            Record(call, ViolationKind::NullArgument, "file path is empty");
            return false;
        }
        if (session.failedCall != nullptr) {
            platform::DebugOutput(std::string("OrvexPlugin: OrvexSaveRawToZizodo: refused, an earlier ") +
                                  session.failedCall + " failed and the package would lack what it carried\n");
            return false;
        }
        std::string error;
        // Asked last before writing, so a save refused for another reason does not use up an armed
        // failure.
        if (TakeInjectedSaveFailure()) {
            platform::DebugOutput("OrvexPlugin: OrvexSaveRawToZizodo: injected save failure for " + target + "\n");
            return false;
        }
        if (WritePackageFile(session, target, &error)) return true;
        platform::DebugOutput("OrvexPlugin: OrvexSaveRawToZizodo: " + error + "\n");
        return false;
    });
}

void SetModelFilePath(OrvexSession s, const char16_t* file_identifier) {
    WithSession("SetModelFilePath", s, file_identifier, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{file_identifier, "file identifier"}}) || !RequireProxy(session, call)) return;
        // The identifier is read when the changes are sent, not when they are queued, so changes
        // already waiting go to the set named last before the send.
        session.modelFilePath = ToUtf8(file_identifier);
    });
}

void ZizodOddProxyModel(OrvexSession s, const char16_t* entity_path, const char16_t* furniture_id,
                        const float matrix[16], const float scale[3]) {
    WithSession("ZizodOddProxyModel", s, entity_path, [&](Session& session, const Call& call) {
        if (!NotNull(call, {{entity_path, "entity path"}, {furniture_id, "furniture id"}, {matrix, "matrix"}, {scale, "scale"}}))
            return;
        if (!RequireProxy(session, call)) return;
        ProxyChange change;
        change.add = true;
        change.model.path = ToUtf8(entity_path);
        change.model.furnitureId = ToUtf8(furniture_id);
        change.model.matrix = ToMatrix(matrix);
        std::memcpy(change.model.scale.data(), scale, sizeof(change.model.scale));
        // Nothing reaches the renderer's set yet. The change waits in the session, and is lost if
        // the session is destroyed before OrvexSendProxyModel.
        session.pendingProxyChanges.push_back(std::move(change));
    });
}

void OrvexDeleteProxyModel(OrvexSession s, const char16_t* entity_path) {
    WithSession("OrvexDeleteProxyModel", s, entity_path, [&](Session& session, const Call& call) {
        // No check is made that the path is in the set, since this is only known at the send,
        // where deleting an absent path does nothing.
        if (!NotNull(call, {{entity_path, "entity path"}}) || !RequireProxy(session, call)) return;
        ProxyChange change;
        change.add = false;
        change.model.path = ToUtf8(entity_path);
        session.pendingProxyChanges.push_back(std::move(change));
    });
}

// Applies the waiting changes to the library's set for the session's file identifier. The sets
// belong to the library, so they outlast the session, and several sessions can update the same
// one. The lock is held for the whole run, so readers see either none or all of a send.
void OrvexSendProxyModel(OrvexSession s) {
    WithSession("OrvexSendProxyModel", s, nullptr, [&](Session& session, const Call& call) {
        if (!RequireProxy(session, call)) return;
        Library& lib = Lib();
        std::lock_guard<std::mutex> lock(lib.proxiesMutex);
        // Creates the set if it is new, so a send without changes still leaves an empty set under
        // this identifier.
        auto& set = lib.proxySets[session.modelFilePath];
        // Applied in the order of the calls, which decides the outcome for one path: add then
        // delete leaves it out, delete then add leaves it in. Adding a path already present
        // replaces its model.
        for (auto& change : session.pendingProxyChanges) {
            if (change.add)
                set.insert_or_assign(change.model.path, std::move(change.model));
            else
                set.erase(change.model.path);
        }
        session.pendingProxyChanges.clear();
        ++lib.proxySends;
    });
}

// Reads the port from the environment at each call. An unset or empty variable gives 0 silently,
// and text that is not a whole number gives 0 with a message.
int32_t OrvexGetRizuVizoPort(void) {
    CountCall("OrvexGetRizuVizoPort");
    std::string text = EnvText("ORVEX_RIZUVIZO_PORT");
    if (text.empty()) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // Covers overflow, no digits at all, and trailing text, so "8080x" is refused and not read as
    // 8080. The range test matters where long is wider than 32 bits.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        platform::DebugOutput("OrvexPlugin: ORVEX_RIZUVIZO_PORT is not a number: " + text + "\n");
        return 0;
    }
    return static_cast<int32_t>(value);
}

// Returns the full length of the version in UTF-16 units, whatever was copied, so a caller can
// pass a null buffer to learn the size. "3.1.0" has 5 units: with a length of 4, four are copied
// and 5 is returned, which tells the caller that the text was cut.
int32_t OrvexGetRenderVersion(char16_t* buffer, int32_t length) {
    try {
        CountCall("OrvexGetRenderVersion");
        const char* env = std::getenv("ORVEX_RENDER_VERSION");
        std::u16string version = ToUtf16(env ? std::string(env) : std::string("3.1.0"));
        const auto size = static_cast<int32_t>(std::min<size_t>(version.size(), INT32_MAX));
        if (buffer && length > 0) {
            int32_t copied = std::min(size, length);
            std::memcpy(buffer, version.data(), static_cast<size_t>(copied) * sizeof(char16_t));
            // The terminator is written only when there is room after the text: for 5 units a
            // length of 6 gets one and a length of 5 does not.
            if (copied < length) buffer[copied] = u'\0';
        }
        return size;
    } catch (const std::exception& e) {
        platform::DebugOutput(std::string("OrvexPlugin: OrvexGetRenderVersion failed: ") + e.what() + "\n");
        return 0;
    }
}

}  // extern "C"
