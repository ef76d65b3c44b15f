#include "converter/services/su_context.h"

// Before Ruby's headers, which turn memcpy into a macro of their own.
#include "converter/conversion/mesh_manager.h"

#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "converter/conversion/model_queries.h"
#include "converter/services/host_list.h"
#include "converter/services/renderer_link.h"
#include "platform/atomic_file.h"
#include "platform/debug_output.h"
#include "platform/process_marker.h"
// The interpreter's headers last: they redefine names the scene-sync headers use.
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/ruby_call.h"

namespace {

SUEntitiesRef DefinitionEntities(SUComponentDefinitionRef definition) {
    SUEntitiesRef entities = SU_INVALID;
    if (SUIsValid(definition)) SUComponentDefinitionGetEntities(definition, &entities);
    return entities;
}

// Light and asset-proxy instances are never converted, so nothing below them is marked.
bool IsPlainInstance(SUComponentInstanceRef instance) {
    SUComponentDefinitionRef definition = SU_INVALID;
    SUComponentInstanceGetDefinition(instance, &definition);
    return !IsLightDefinition(definition) && !IsAssetProxyDefinition(definition);
}

// Goes through `first` and the definitions below it that `visit` descends to, each once:
// what a definition holds is marked the same whichever instance led to it. With a list of
// its own rather than recursion: the host's API nests deeper than a thread's stack would
// take. visit(definition, its entities, descend) calls descend(definition below).
template <class Visit>
void WalkDefinitionsOnce(SUComponentDefinitionRef first, Visit&& visit) {
    std::vector<SUComponentDefinitionRef> pending{first};
    std::unordered_set<const void*> seen{first.ptr};
    const auto descend = [&](SUComponentDefinitionRef below) {
        if (seen.insert(below.ptr).second) pending.push_back(below);
    };
    while (!pending.empty()) {
        const SUComponentDefinitionRef current = pending.back();
        pending.pop_back();
        const SUEntitiesRef entities = DefinitionEntities(current);
        if (SUIsValid(entities)) visit(current, entities, descend);
    }
}

int32_t OwnMaterialId(SUDrawingElementRef element) {
    SUMaterialRef material = SU_INVALID;
    SUDrawingElementGetMaterial(element, &material);
    return SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;
}

}  // namespace

bool LiveSyncMarkerExists() { return platform::ProcessMarkerExists(kLiveSyncMarkerName); }

namespace {
std::atomic<msSuContext*> g_instance{nullptr};
}  // namespace

msSuContext& msSuContext::Instance() {
    static msSuContext* const context = [] {
        auto* created = new msSuContext();
        g_instance = created;
        return created;
    }();
    return *context;
}

msSuContext* msSuContext::ExistingInstance() { return g_instance.load(); }

msSuContext::msSuContext() {
    meshManager = std::make_shared<MeshManager>(this);
    nodeStates_.max_load_factor(1.0f);
    nodeStates_.rehash(8);
    // A system-wide sign that live sync is loaded, gone with the process however it ends.
    platform::CreateProcessMarker(kLiveSyncMarkerName);
}

msSuContext::~msSuContext() {
    // Nothing may outlive the members it uses.
    stopWaits();
    stopTicker = true;
    tickerStop.request_stop();
    if (ticker && ticker->joinable() && ticker->get_id() != std::this_thread::get_id()) ticker->join();
    for (const platform::Task<void>& f : {updateFuture(), proxyWaiterFuture()})
        if (f.valid()) f.wait();
}

std::string msSuContext::onPreStart() { return ConnectRenderer(sender, false); }

std::string msSuContext::getTextureFolder() {
    if (textureFolderFromScripts) {
        VALUE dir = CallRuby(RubyModule("OrvexInfoTrans"), "get_texture_dir", {RubyActiveModel()});
        return StringFromRuby(dir);
    }
    // The system's paths are already UTF-8 bytes here. The cache sits in the shared
    // temporary folder: when a link or another user's folder stands at its name, no folder
    // is given and the textures are not written, rather than written where that leads.
    const std::filesystem::path cache = std::filesystem::temp_directory_path() / "OrvexConverterTextureCache";
    std::string why;
    if (!platform::EnsurePrivateFolder(cache, &why)) {
        platform::DebugOutput("[OrvexConverter Log] the texture cache cannot be used: " + why + "\n");
        return {};
    }
    return (cache / "").string();
}

const std::shared_ptr<msSuContext::NodeState>& msSuContext::nodeLocked(int32_t id) {
    std::shared_ptr<NodeState>& node = nodeStates_[id];
    if (!node) node = std::make_shared<NodeState>();
    return node;
}

msSuContext::NodeState& msSuContext::getNodeState(int32_t id) {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    return *nodeLocked(id);
}

std::shared_ptr<msSuContext::NodeState> msSuContext::holdNodeState(int32_t id) {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    return nodeLocked(id);
}

void msSuContext::getNodeStates(const int32_t* ids, size_t count, NodeState** out) {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    for (size_t i = 0; i < count; ++i) out[i] = nodeLocked(ids[i]).get();
}

msSuContext::WalkRequest msSuContext::takeWalkRequest() {
    std::lock_guard<std::mutex> lock(walkRequestMutex_);
    WalkRequest taken = std::move(walkRequest_);
    walkRequest_ = WalkRequest{{}, {}, false};
    return taken;
}

void msSuContext::listForWalk(std::vector<int32_t> WalkRequest::*list, size_t bound, int32_t id) {
    std::lock_guard<std::mutex> lock(walkRequestMutex_);
    if (walkRequest_.full) return;
    if ((walkRequest_.*list).size() >= bound) {
        walkRequest_ = WalkRequest{};
        return;
    }
    (walkRequest_.*list).push_back(id);
}

void msSuContext::recordModifiedNode(int32_t id) {
    // Beyond this many nodes one walk of the whole model costs less than the list.
    listForWalk(&WalkRequest::modified, 256, id);
}

void msSuContext::markNodeDirty(int32_t id) {
    {
        // Under the lock: the marking may run beside the update's sweep.
        std::lock_guard<std::mutex> lock(nodeStateMutex_);
        nodeLocked(id)->dirty = true;
    }
    listForWalk(&WalkRequest::marked, 4096, id);
}

bool msSuContext::takeMarkedNodes(std::vector<int32_t>* out) {
    std::lock_guard<std::mutex> lock(walkRequestMutex_);
    if (walkRequest_.full) return false;
    out->insert(out->end(), walkRequest_.marked.begin(), walkRequest_.marked.end());
    walkRequest_.marked.clear();
    return true;
}

void msSuContext::requestFullWalk() {
    std::lock_guard<std::mutex> lock(walkRequestMutex_);
    walkRequest_ = WalkRequest{};
}

size_t msSuContext::nodeCount() const {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    return nodeStates_.size();
}

void msSuContext::clearNodeStates() {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    nodeStates_.clear();
}

void msSuContext::markSubtreeDirty(SUEntityRef entity) {
    switch (SUEntityGetType(entity)) {
        case SURefType_ComponentInstance:
        case SURefType_Group: markSubtreeDirtyOf(GetInstanceDefinition(entity)); break;
        default: break;
    }
}

void msSuContext::markSubtreeDirtyOf(SUComponentDefinitionRef definition) {
    WalkDefinitionsOnce(definition, [&](SUComponentDefinitionRef current, SUEntitiesRef entities, const auto& descend) {
        // Inside a definition: the placed instance's layer decides for "Layer0" elements.
        const SUEntitiesParent owner{SU_INVALID, current};
        auto visit = [&](SUEntityRef child, bool holds) {
            if (!IsDrawingElementVisible(SUDrawingElementFromEntity(child), owner)) return;
            markNodeDirty(EntityId(child));
            if (holds) descend(GetInstanceDefinition(child));
        };
        for (SUComponentInstanceRef instance :
             HostList<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances))
            if (IsPlainInstance(instance)) visit(SUComponentInstanceToEntity(instance), true);
        for (SUGroupRef group : HostList<SUGroupRef>(entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups))
            visit(SUGroupToEntity(group), true);
        for (SUImageRef image : HostList<SUImageRef>(entities, SUEntitiesGetNumImages, SUEntitiesGetImages))
            visit(SUImageToEntity(image), false);
    });
}

void msSuContext::markMaterialInheritorsDirty(SUComponentInstanceRef instance) {
    SUComponentDefinitionRef definition = SU_INVALID;
    SUComponentInstanceGetDefinition(instance, &definition);
    WalkDefinitionsOnce(definition, [&](SUComponentDefinitionRef, SUEntitiesRef entities, const auto& descend) {
        auto visit = [&](SUComponentInstanceRef child) {
            const SUEntityRef entity = SUComponentInstanceToEntity(child);
            if (OwnMaterialId(SUDrawingElementFromEntity(entity)) != 0) return;
            markNodeDirty(EntityId(entity));
            SUComponentDefinitionRef below = SU_INVALID;
            SUComponentInstanceGetDefinition(child, &below);
            descend(below);
        };
        for (SUComponentInstanceRef child :
             HostList<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances))
            if (IsPlainInstance(child)) visit(child);
        for (SUGroupRef group : HostList<SUGroupRef>(entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups))
            visit(SUGroupToComponentInstance(group));
    });
}

std::vector<std::string> msSuContext::getInstancePaths(SUComponentDefinitionRef definition) {
    std::vector<std::string> paths;
    for (SUComponentInstanceRef instance : GetDefinitionInstances(definition)) {
        const std::shared_ptr<NodeState> node = holdNodeState(EntityId(SUComponentInstanceToEntity(instance)));
        std::lock_guard<std::mutex> lock(node->mutex);
        paths.insert(paths.end(), node->paths.begin(), node->paths.end());
    }
    return paths;
}

bool msSuContext::startUpdateIfIdle(std::function<void()> task) {
    platform::Task<void> previous;
    {
        std::lock_guard<std::mutex> lock(futureMutex_);
        if (updateFuture_.valid() && updateFuture_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return false;
        previous = std::move(updateFuture_);
        updateFuture_ = platform::StartTask(std::move(task));
    }
    return true;
}

platform::Task<void> msSuContext::updateFuture() const {
    std::lock_guard<std::mutex> lock(futureMutex_);
    return updateFuture_;
}

void msSuContext::startProxyWaiter(std::function<void()> task) {
    // Released after the lock: the last reference to a running task waits for it.
    platform::Task<void> previous;
    std::lock_guard<std::mutex> lock(futureMutex_);
    previous = std::move(proxyWaiterFuture_);
    proxyWaiterFuture_ = platform::StartTask(std::move(task));
}

platform::Task<void> msSuContext::proxyWaiterFuture() const {
    std::lock_guard<std::mutex> lock(futureMutex_);
    return proxyWaiterFuture_;
}

std::stop_token msSuContext::waitStopToken() const {
    std::lock_guard<std::mutex> lock(stopMutex_);
    return waitStop_.get_token();
}

void msSuContext::stopWaits() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    waitStop_.request_stop();
}

void msSuContext::allowWaits() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (waitStop_.stop_requested()) waitStop_ = std::stop_source();
}
