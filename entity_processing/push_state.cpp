/*
 * Fills the function table a push calls the renderer through, and keeps the open node, the two
 * caches and the progress callback in step with it. A push loads the table through LoadPlugin,
 * then pairs beginNode with endNode; openNode holds the path in between. After a failure,
 * dropOpenNode needs that path and the table still filled, while clearCaches releases what the
 * host handed out.
 */
#include "entity_processing/push_state.h"

#include <stdexcept>

#include "platform/shared_library.h"

namespace pellicor {
namespace {

std::size_t Fnv1a(const unsigned char* bytes, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

UpdateProgressFn g_update_progress = nullptr;

}  // namespace

std::size_t Fnv1aHash::operator()(std::uint64_t key) const noexcept {
    return Fnv1a(reinterpret_cast<const unsigned char*>(&key), sizeof key);
}

// Hashes the address held in the pointer, not the memory it points to, so two handles match only
// when they are the same object.
std::size_t Fnv1aHash::operator()(const void* key) const noexcept {
    return Fnv1a(reinterpret_cast<const unsigned char*>(&key), sizeof key);
}

void LoadPlugin(PluginFunctions& table, const std::string& path) {
    table = PluginFunctions{};
    std::string error;
    platform::SharedLibrary library = platform::SharedLibrary::Open(path, &error);
    if (!library.loaded()) throw std::runtime_error("cannot load the plug-in library \"" + path + "\": " + error);

    PluginFunctions found;
    found.addMaterial = reinterpret_cast<AddMaterial_fn>(library.symbol("AddMaterial"));
    found.maxAddTriangle = library.symbol("MaxAddTriangle");
    found.maxAddTriangles = reinterpret_cast<MaxAddTriangles_fn>(library.symbol("MaxAddTriangles"));
    found.beginNode = reinterpret_cast<OrvexBeginNode_fn>(library.symbol("OrvexBeginNode"));
    found.beginNodeHint = reinterpret_cast<OrvexBeginNodeHint_fn>(library.symbol("OrvexBeginNodeHint"));
    found.endNode = reinterpret_cast<OrvexEndNode_fn>(library.symbol("OrvexEndNode"));
    found.duplicateNode = reinterpret_cast<OrvexDuplicateNode_fn>(library.symbol("OrvexDuplicateNode"));
    found.deleteNode = reinterpret_cast<OrvexDeleteNode_fn>(library.symbol("OrvexDeleteNode"));
    found.setGenMatInstances = reinterpret_cast<SetGenMatInstances_fn>(library.symbol("SetGenMatInstances"));

    // Checked in this order, so a library lacking several functions is reported by the first one
    // listed.
    const std::pair<const char*, bool> needed[] = {
        {"AddMaterial", found.addMaterial != nullptr},
        {"MaxAddTriangles", found.maxAddTriangles != nullptr},
        {"OrvexBeginNode", found.beginNode != nullptr},
        {"OrvexEndNode", found.endNode != nullptr},
        {"OrvexDuplicateNode", found.duplicateNode != nullptr},
        {"OrvexDeleteNode", found.deleteNode != nullptr},
        {"SetGenMatInstances", found.setGenMatInstances != nullptr},
    };
    for (const auto& [name, present] : needed) {
        if (!present) throw std::runtime_error(std::string("the plug-in library \"") + path + "\" has no function " + name);
    }
    // Reached only once every needed function is present; the caller's table therefore gets a full
    // set or stays empty.
    library.leak();
    table = found;
}

PushState::PushState() : nodePaths(8), meshHelpers(8) {
    nodePaths.max_load_factor(1.0f);
    meshHelpers.max_load_factor(1.0f);
}

void PushState::beginNode(const std::u16string& path, const Matrix4F& matrix) {
    // The node is recorded as open only after the plug-in call returns, so dropOpenNode never ends
    // one that was not begun.
    plugin.beginNode(session, path.c_str(), matrix.data(), path.c_str());
    openNode = path;
}

void PushState::endNode() {
    plugin.endNode(session);
    openNode.clear();
}

void PushState::dropOpenNode() {
    // A failed load leaves endNode null, and then there is no library to call.
    if (openNode.empty() || !plugin.endNode) return;
    // The path is taken out and openNode cleared before the plug-in is called, so a second call
    // finds nothing to drop, while deleteNode still has the name.
    const std::u16string path = std::move(openNode);
    openNode.clear();
    plugin.endNode(session);
    plugin.deleteNode(session, path.c_str());
}

void PushState::clearCaches() {
    nodePaths.clear();
    // Bound by reference because the release takes the address of the stored handle; it must run
    // before clear() discards the handles.
    for (auto& [face, helper] : meshHelpers) SUMeshHelperRelease(&helper);
    meshHelpers.clear();
    faceMatrix = nullptr;
}

PushState& State() {
    static PushState state;
    return state;
}

void BindProgressFunction(UpdateProgressFn fn) { g_update_progress = fn; }

void ReportProgress(int percent, int total, const std::u16string& text, int mode) {
    if (g_update_progress && mode == 0) g_update_progress(percent, total, text.c_str(), mode);
}

std::u16string DecimalText(std::int64_t value) {
    // Through the unsigned magnitude, so the most negative value needs no special case.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char16_t digits[24];
    int n = 0;
    // Runs at least once, so 0 gives "0". Digits come out lowest first: -305 stores 5, 0, 3, and
    // reading them backwards after the sign gives "-305".
    do {
        digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::u16string out;
    if (value < 0) out += u'-';
    while (n > 0) out += digits[--n];
    return out;
}

}  // namespace pellicor
