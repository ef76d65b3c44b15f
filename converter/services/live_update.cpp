#include "converter/services/live_update.h"

#include <chrono>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"
#include "converter/mu/text.h"
#include "converter/services/asset_proxies.h"
#include "converter/services/live_send_mutex.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "converter/services/host_list.h"
#include "platform/debug_output.h"

namespace {

double ClockSeconds() {
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) / 1000.0;
}

// The render-state waits of one update together (ten seconds but in tests).
double LiveUpdateWaitSeconds() {
    return std::chrono::duration<double>(GetRendererLinkSettings().liveUpdateWait).count();
}

// The start time of the running live send (between its before-send and completion).
std::atomic<double> g_send_start{0.0};

bool IsPlainDefinition(SUComponentDefinitionRef definition) {
    return !IsLightDefinition(definition) && !IsAssetProxyDefinition(definition);
}

int32_t OwnMaterialId(SUEntityRef entity) {
    SUMaterialRef material = SU_INVALID;
    SUDrawingElementGetMaterial(SUDrawingElementFromEntity(entity), &material);
    return SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;
}

void SetOutcome(msSuContext& context, LiveSendOutcome outcome) { context.sendOutcome = int(outcome); }
LiveSendOutcome Outcome(const msSuContext& context) { return LiveSendOutcome(context.sendOutcome.load()); }

int32_t LiveMaterialId(msSuContext& context, SUMaterialRef material, const TextureWriterlInfo& info) {
    MeshManager& cache = *context.meshManager;
    const int32_t id = cache.getMaterialId(material, info);
    std::lock_guard<std::mutex> lock(cache.entityManagerLock());
    cache.materialRegistry().touch(id);
    return id;
}

// A new renderer session holds nothing: convert and send everything again.
void StartOverForNewSession(msSuContext& context) {
    MeshManager& cache = *context.meshManager;
    cache.onShutdown();
    cache.onStart();
    context.forEachNode([](int32_t, msSuContext::NodeState& node) {
        std::lock_guard<std::mutex> lock(node.mutex);
        node.paths.clear();
        node.dirty = true;
    });
    context.requestFullWalk();
}

void VisitNode(msSuContext& context, msSuContext::NodeState& node, SUEntityRef entity, const SUEntitiesParent& owner,
               const LayerFacts& layers, int64_t serial, bool first_walk) {
    const int32_t visible = layers.visible(SUDrawingElementFromEntity(entity), owner) ? 1 : 0;
    const SUTransformation transform = GetEntityTransform(entity);
    int32_t old;
    bool was_missing;
    std::vector<std::string> hidden_paths;
    {
        std::lock_guard<std::mutex> lock(node.mutex);
        old = node.visible;
        was_missing = SUIsInvalid(node.entity);
        node.entity = entity;
        node.serial = serial;
        node.visible = visible;
        node.transform = transform;
        node.owner = owner;
        if (old == 1 && visible == 0) hidden_paths = node.paths;
    }
    if (!hidden_paths.empty()) {
        MeshManager& cache = *context.meshManager;
        std::lock_guard<std::mutex> lock(cache.entityManagerLock());
        for (const std::string& p : hidden_paths) cache.entityManager().eraseRecursive(p);
    }
    if (old == 0 && visible == 1) {
        node.dirty = true;
        context.markSubtreeDirty(entity);
    } else if (visible == 1 && was_missing && !first_walk) {
        // A placement new to the walk (added, or back after a walk that missed it) adds
        // instance paths to every node below it, whose nodes no hook has marked: their
        // conversions must run again to register those paths.
        node.dirty = true;
        context.markSubtreeDirty(entity);
    }
}

// One container of the walk: the model's root entities or a definition's, with what owns
// them (the walk knows it, so no element has to look its owner up).
struct WalkContainer {
    SUEntitiesRef entities = SU_INVALID;
    SUEntitiesParent owner{SU_INVALID, SU_INVALID};
};

// A slice of one container's elements: large containers are cut into several, so that
// one container of many placements does not hold the walk on one worker.
struct WalkItem {
    const WalkContainer* container = nullptr;
    std::vector<SUEntityRef> elements;
};

// The elements of the walk, container by container (instances of plain definitions, then
// groups, then images), in slices of at most kWalkSlice.
std::vector<WalkItem> WalkItems(const std::vector<WalkContainer>& containers,
                                const std::unordered_map<const void*, bool>& plain) {
    constexpr size_t kWalkSlice = 512;
    std::vector<std::vector<SUEntityRef>> lists(containers.size());
    mu::ParallelFor(containers.size(), [&](size_t i) {
        const SUEntitiesRef entities = containers[i].entities;
        std::vector<SUEntityRef>& out = lists[i];
        for (SUComponentInstanceRef instance :
             HostList<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) {
            SUComponentDefinitionRef definition = SU_INVALID;
            SUComponentInstanceGetDefinition(instance, &definition);
            auto it = plain.find(definition.ptr);
            if (it != plain.end() ? it->second : IsPlainDefinition(definition))
                out.push_back(SUComponentInstanceToEntity(instance));
        }
        for (SUGroupRef group : HostList<SUGroupRef>(entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups))
            out.push_back(SUGroupToEntity(group));
        for (SUImageRef image : HostList<SUImageRef>(entities, SUEntitiesGetNumImages, SUEntitiesGetImages))
            out.push_back(SUImageToEntity(image));
    });
    std::vector<WalkItem> items;
    for (size_t i = 0; i < containers.size(); ++i)
        for (size_t first = 0; first < lists[i].size(); first += kWalkSlice) {
            const size_t last = std::min(lists[i].size(), first + kWalkSlice);
            items.push_back({&containers[i], std::vector<SUEntityRef>(lists[i].begin() + std::ptrdiff_t(first),
                                                                      lists[i].begin() + std::ptrdiff_t(last))});
        }
    return items;
}

// Whether the walk of the whole model would still reach the entity in the collection of
// `owner`: a placement of a plain definition, a group or an image, in the root entities
// or in those of a plain definition that is placed.
bool StillWalked(SUEntityRef entity, const SUEntitiesParent& owner) {
    if (SUIsValid(owner.definition)) {
        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(owner.definition, &used);
        if (used == 0 || !IsPlainDefinition(owner.definition)) return false;
    } else if (SUIsInvalid(owner.model)) {
        return false;
    }
    switch (SUEntityGetType(entity)) {
        case SURefType_ComponentInstance: {
            SUComponentDefinitionRef definition = SU_INVALID;
            SUComponentInstanceGetDefinition(SUComponentInstanceFromEntity(entity), &definition);
            return IsPlainDefinition(definition);
        }
        case SURefType_Group:
        case SURefType_Image: return true;
        default: return false;
    }
}

// The nodes onNodeModified reported, visited as the walk of the whole model visits them,
// when each is one that walk reached last time and would reach again; false, with nothing
// visited, otherwise (a new placement, or one the last walk did not see).
bool VisitReportedNodes(msSuContext& context, std::vector<int32_t> ids, const LayerFacts& layers, int64_t serial) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    struct Reported {
        msSuContext::NodeState* node;
        SUEntityRef entity;
        SUEntitiesParent owner;
    };
    std::vector<Reported> reported;
    reported.reserve(ids.size());
    for (int32_t id : ids) {
        msSuContext::NodeState& node = context.getNodeState(id);
        Reported r{&node, SU_INVALID, {SU_INVALID, SU_INVALID}};
        {
            std::lock_guard<std::mutex> lock(node.mutex);
            r.entity = node.entity;
            r.owner = node.owner;
        }
        if (SUIsInvalid(r.entity) || !StillWalked(r.entity, r.owner)) return false;
        reported.push_back(r);
    }
    for (const Reported& r : reported) VisitNode(context, *r.node, r.entity, r.owner, layers, serial, false);
    return true;
}

void ProcessNode(msSuContext& context, int32_t key, msSuContext::NodeState& node, bool first_walk) {
    if (!node.dirty.exchange(false)) return;
    MeshManager& cache = *context.meshManager;
    ms::MyEntityManager& manager = cache.entityManager();
    if (key == 0) {
        std::shared_ptr<ms::Mesh> mesh = BuildRootMesh(context.model, [&](SUMaterialRef m, const TextureWriterlInfo& i) {
            return LiveMaterialId(context, m, i);
        });
        if (!mesh) return;
        cache.applyInstanceMaterial(*mesh, SU_INVALID);
        {
            std::lock_guard<std::mutex> lock(cache.entityManagerLock());
            manager.addEntity(mesh, false, true);
        }
        std::lock_guard<std::mutex> lock(node.mutex);
        node.paths = {mesh->path};
        return;
    }
    SUEntityRef entity;
    std::vector<std::string> old_paths;
    {
        std::lock_guard<std::mutex> lock(node.mutex);
        entity = node.entity;
        if (SUIsInvalid(entity)) return;
        old_paths = std::move(node.paths);
        node.paths.clear();
    }
    std::vector<std::shared_ptr<ms::Transform>> entities = ConvertInstance(entity, context.model, cache);
    std::vector<std::string> new_paths;
    {
        std::lock_guard<std::mutex> lock(cache.entityManagerLock());
        for (const auto& e : entities) {
            manager.addEntity(e, !first_walk, true);
            new_paths.push_back(e->path);
        }
        for (const std::string& old : old_paths)
            if (std::find(new_paths.begin(), new_paths.end(), old) == new_paths.end()) manager.eraseRecursive(old);
    }
    const int32_t material_id = OwnMaterialId(entity);
    std::lock_guard<std::mutex> lock(node.mutex);
    node.paths = std::move(new_paths);
    node.materialId = material_id;
}

}  // namespace

bool liveUpdateWanted(msSuContext& context) {
    return context.editCounter.load() != context.lastUpdateStartCounter.load() || context.unsentWork.load();
}

void requestAsyncUpdate(msSuContext& context) {
    // The reading of the counter, the start and the recording of the counter are one
    // step: a request on another thread in between could record an older reading after
    // a newer one, and start an update the edits do not call for.
    static std::mutex requestMutex;
    std::lock_guard<std::mutex> lock(requestMutex);
    // The value read here is the one the update will at least see: an edit made after
    // this reading moves the counter past it, and the next request starts again.
    const int64_t counter = context.editCounter.load();
    if (counter == context.lastUpdateStartCounter.load() && !context.unsentWork.load()) return;
    // Set before the task starts, so a request that sees the task finished also sees
    // whether it left something unsent.
    if (context.startUpdateIfIdle([&context] { update_and_send(context); }))
        context.lastUpdateStartCounter = counter;
}

int32_t LiveMaterialIdCallback(SUMaterialRef material, const TextureWriterlInfo& info) {
    return LiveMaterialId(msSuContext::Instance(), material, info);
}

void update_and_send(msSuContext& context) {
    const double start = ClockSeconds();
    context.busy = true;
    // Pessimistic until the renderer confirms the send.
    context.unsentWork = true;
    bool confirmed = false;
    bool refused = false;
    try {
        // Live conversion never takes the scope of an export running beside it.
        LiveConversionScope live;
        const int64_t session = context.sender.sessionId;
        if (context.confirmedSession != -1 && context.confirmedSession != session) StartOverForNewSession(context);

        size_t count = 0;
        SUModelGetNumMaterials(context.model, &count);
        std::vector<SUMaterialRef> materials(count);
        size_t got = 0;
        if (count) SUModelGetMaterials(context.model, count, materials.data(), &got);
        materials.resize(std::min(got, count));
        for (SUMaterialRef m : materials) context.meshManager->getMaterialId(m, TextureWriterlInfo{});

        const double t0 = ClockSeconds();
        SetOutcome(context, LiveSendOutcome::None);
        collectLiveScene(context);
        const auto waitStart = std::chrono::steady_clock::now();
        sendLiveScene(context);
        // What the wait before the send took is gone from the wait after it: together
        // they hold on_sync no longer than the one live wait.
        const double waitLeft = LiveUpdateWaitSeconds() -
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count();
        ConverterLog("Data collect complete! Cost time: " + mu::FixedText(ClockSeconds() - t0) + " s.");
        context.sender.wait();
        const LiveSendOutcome outcome = Outcome(context);
        confirmed = outcome == LiveSendOutcome::Sent || outcome == LiveSendOutcome::Nothing;
        if (confirmed) context.confirmedSession = session;
        // A send the renderer will never take is a failure the scripts must hear; the
        // dirty state stays, but only an edit starts the next update, which would
        // otherwise carry the same refused bytes at every on_sync.
        refused = outcome == LiveSendOutcome::Refused;
        if (refused) PostStopOnException(ms::kMessageTooLargeText);

        const double t1 = ClockSeconds();
        PollRenderStateAfterSend(context.sender, waitLeft, context.waitStopToken());
        ConverterLog("Orvex Render receive complete! Cost time: " + mu::FixedText(ClockSeconds() - t1) + " s.");
    } catch (const std::exception& e) {
        const char* what = e.what();
        std::fputs(what && *what ? what : "Unknown exception", stderr);
        confirmed = false;
    }
    // Whatever the failed update left half done, the next one walks the whole model.
    if (!confirmed) context.requestFullWalk();
    context.unsentWork = !confirmed && !refused;
    context.busy = false;
    const double total = ClockSeconds() - start;
    ConverterLog("Async update_and_send: Cost time : " + mu::FixedText(total) + " s.");
    context.firstUpdateDone = true;
    PostStartDone(total);
}

bool collectLiveScene(msSuContext& context) {
    const bool first_walk = context.nodeCount() == 0;
    // What the hooks reported, then the counter: an edit between the two shows as a
    // counter that moved more than the reported nodes explain, and the walk takes the
    // whole model.
    msSuContext::WalkRequest request = context.takeWalkRequest();
    const int64_t counter = context.editCounter.load();
    const int64_t previous = context.lastWalkCounter.exchange(counter);
    const int64_t serial = ++context.walkSerial;
    {
        msSuContext::NodeState& root = context.getNodeState(0);
        std::lock_guard<std::mutex> lock(root.mutex);
        root.serial = serial;
    }
    const LayerFacts layers(context.model);

    // Only placements that onNodeModified reported changed (a move, a hide, a material):
    // the walk visits those alone, and nothing else can have gone from the model.
    const bool reported_only = !first_walk && !request.full && !request.modified.empty() &&
                               counter - previous == int64_t(request.modified.size()) &&
                               VisitReportedNodes(context, request.modified, layers, serial);
    // The nodes that can be dirty after such a visit: those reported, those the hooks
    // marked, and those the visit marked (a shown placement's content). Unless the marks
    // were too many to list: then every node is looked at.
    std::vector<int32_t> listed;
    bool all_listed = false;
    if (reported_only) {
        listed = std::move(request.modified);
        listed.insert(listed.end(), request.marked.begin(), request.marked.end());
        all_listed = context.takeMarkedNodes(&listed);
    }
    if (!reported_only) {
        std::vector<WalkContainer> containers;
        SUEntitiesRef root_entities = SU_INVALID;
        SUModelGetEntities(context.model, &root_entities);
        containers.push_back({root_entities, {context.model, SU_INVALID}});
        // Whether each definition is plain, asked once per walk rather than once per
        // placement (the answer reads the definition's attribute dictionaries).
        std::unordered_map<const void*, bool> plain;
        for (SUComponentDefinitionRef definition : GetAllDefinitions(context.model)) {
            const bool is_plain = IsPlainDefinition(definition);
            plain.emplace(definition.ptr, is_plain);
            if (!is_plain) continue;
            size_t used = 0;
            SUComponentDefinitionGetNumUsedInstances(definition, &used);
            if (used == 0) continue;
            SUEntitiesRef entities = SU_INVALID;
            SUComponentDefinitionGetEntities(definition, &entities);
            containers.push_back({entities, {SU_INVALID, definition}});
        }
        const std::vector<WalkItem> items = WalkItems(containers, plain);
        mu::ParallelFor(items.size(), [&](size_t i) {
            LiveConversionScope live;
            const std::vector<SUEntityRef>& elements = items[i].elements;
            std::vector<int32_t> ids(elements.size());
            for (size_t k = 0; k < elements.size(); ++k) ids[k] = EntityId(elements[k]);
            std::vector<msSuContext::NodeState*> slice(elements.size());
            context.getNodeStates(ids.data(), ids.size(), slice.data());
            for (size_t k = 0; k < elements.size(); ++k)
                VisitNode(context, *slice[k], elements[k], items[i].container->owner, layers, serial, first_walk);
        });
    }

    // Sweep: what a walk of the whole model did not reach is gone from it. The nodes to
    // convert are gathered on the way, so that the conversion's workers see only those; a
    // node marked after this point stays dirty for the next update, which its hook's edit
    // asks for.
    MeshManager& cache = *context.meshManager;
    std::vector<std::pair<int32_t, msSuContext::NodeState*>> nodes;
    if (all_listed) {
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        std::vector<msSuContext::NodeState*> states(listed.size());
        context.getNodeStates(listed.data(), listed.size(), states.data());
        for (size_t i = 0; i < listed.size(); ++i)
            if (states[i]->dirty.load()) nodes.emplace_back(listed[i], states[i]);
    } else {
        context.forEachNodeDropping([&](int32_t key, msSuContext::NodeState& node) {
            // Reached by this walk (set under the node's lock before the walk's workers
            // joined): nothing to sweep.
            if (reported_only || node.serial.load() >= serial) {
                if (node.dirty.load()) nodes.emplace_back(key, &node);
                return false;
            }
            std::lock_guard<std::mutex> lock(node.mutex);
            if (node.serial >= serial) {
                if (node.dirty.load()) nodes.emplace_back(key, &node);
                return false;
            }
            {
                std::lock_guard<std::mutex> em(cache.entityManagerLock());
                for (const std::string& p : node.paths) cache.entityManager().eraseRecursive(p);
            }
            // Gone from the model: the node goes too (its conversion would find no
            // entity). A placement that comes back is a node new to the walk, which
            // converts it as it converts one the walk missed.
            node.entity = SU_INVALID;
            return true;
        });
    }

    mu::ParallelFor(nodes.size(), [&](size_t i) {
        LiveConversionScope live;
        ProcessNode(context, nodes[i].first, *nodes[i].second, first_walk);
    });
    cache.waitForPendingBuilds();
    return true;
}

void sendLiveScene(msSuContext& context) {
    const std::string state = WaitRenderState(context.sender, LiveUpdateWaitSeconds(), context.waitStopToken());
    if (state != "OK") {
        PostStopOnException(state);
        return;
    }
    ms::AsyncSceneSender& sender = context.sender;
    sender.wait();
    sender.onPrepare = [&context] { context.async_send_on_prepare(); };
    sender.onBeforeSend = [&context] { context.async_send_on_before(); };
    sender.onSuccess = [&context] { context.async_send_success(); };
    sender.onError = [&context] {
        platform::DebugOutput("[OrvexConverter Log] MeshManager: async_send_on_error!\n");
        // 413: the renderer's body limit, which no retry of the same send can pass.
        SetOutcome(context, context.sender.failedStatus == 413 ? LiveSendOutcome::Refused : LiveSendOutcome::Failed);
    };
    sender.onComplete = [&context] { context.async_send_on_complete(); };
    SetOutcome(context, LiveSendOutcome::Pending);
    sender.kick();
}

void msSuContext::async_send_on_prepare() {
    MeshManager& cache = *meshManager;
    std::lock_guard<std::mutex> lock(cache.entityManagerLock());
    try {
        ms::AssetRegistry& registry = cache.materialRegistry();
        ms::MyEntityManager& manager = cache.entityManager();
        sender.materials = registry.getDirtyAssets();
        manager.updateMerges();
        sender.transforms = manager.getDirtyTransforms();
        sender.geometries.clear();
        for (const std::shared_ptr<ms::Entity>& e : manager.getDirtyGeometries()) {
            auto mesh = std::dynamic_pointer_cast<ms::Mesh>(e);
            if (mesh)
                mesh->refine_settings.flags = ms::MeshRefineFlags::fromBits(mesh->refine_settings.flags.bits() | 0x1000u);
            if (auto t = std::dynamic_pointer_cast<ms::Transform>(e)) sender.geometries.push_back(std::move(t));
        }
        sender.deletedMaterials = registry.getDeleted();
        sender.deletedEntities = manager.getDeleted();
        ConverterLog("Send " + std::to_string(sender.transforms.size()) + " transforms and " +
                     std::to_string(sender.geometries.size()) + " geometries. Delete " +
                     std::to_string(sender.deletedEntities.size()) + " entities.\n");
    } catch (...) {
        platform::DebugOutput("[OrvexConverter Log] [exception] in: async_send_on_prepare!\n");
    }
    platform::DebugOutput("[OrvexConverter Log] async_send_on_prepare!\n");
    // Until the before-send callback says otherwise, there was nothing to send.
    SetOutcome(*this, LiveSendOutcome::Nothing);
}

void msSuContext::async_send_on_before() {
    LiveSendMutex::Instance().acquire();
    g_send_start = ClockSeconds();
    SetOutcome(*this, LiveSendOutcome::Sending);
}

void msSuContext::async_send_success() {
    platform::DebugOutput("[OrvexConverter Log] MeshManager: async_send_success!\n");
    MeshManager& cache = *meshManager;
    {
        std::lock_guard<std::mutex> lock(cache.entityManagerLock());
        cache.materialRegistry().clearDirtyFlags();
        cache.entityManager().clearDirtyFlags();
    }
    SetOutcome(*this, LiveSendOutcome::Sent);
}

void msSuContext::async_send_on_complete() {
    // The lock goes first: nothing after it may keep the next live send waiting.
    struct Release {
        ~Release() { LiveSendMutex::Instance().release(); }
    } release;
    ConverterLog("Async send complete! Cost time: " + mu::FixedText(ClockSeconds() - g_send_start.load()) + " s.");
}

void msSuContext::onSync() {
    if (!started) return;
    requestAsyncUpdate(*this);
    platform::Task<void> update = updateFuture();
    if (!update.valid()) throw std::future_error(std::future_errc::no_state);
    // Whatever the update asks of the main thread is served while we wait for it.
    const bool main = MainThreadQueue::Instance().OnMainThread();
    // A signal for the interpreter (the process asked to end) ends the update's waits on
    // the renderer, so it reaches Ruby once the update has wound up, not after its waits.
    bool waitsStopped = false;
    while (update.wait_for(std::chrono::milliseconds(main ? 2 : 50)) != std::future_status::ready) {
        if (!main) continue;
        DrainMainThreadQueue();
        if (!waitsStopped && MainThreadSignalPending()) {
            stopWaits();
            waitsStopped = true;
        }
    }
    // The next update waits again: the signal may be trapped and the session go on.
    if (waitsStopped) allowWaits();
    update.get();
    collectAndSendProxyModels(*this);
}

void msSuContext::forEachNode(const std::function<void(int32_t, NodeState&)>& fn) {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    for (auto& [key, node] : nodeStates_) fn(key, *node);
}

void msSuContext::forEachNodeDropping(const std::function<bool(int32_t, NodeState&)>& fn) {
    std::lock_guard<std::mutex> lock(nodeStateMutex_);
    for (auto it = nodeStates_.begin(); it != nodeStates_.end();) {
        if (fn(it->first, *it->second))
            it = nodeStates_.erase(it);
        else
            ++it;
    }
}
