#pragma once
// The live-sync context: the one live-sync session of the process ("Orvex Tidelink for
// SketchUp"), which keeps the renderer's copy of the open model up to date. It owns the
// scene sender that talks to the renderer, the mesh cache of the model, the map of
// per-instance node states with the operations that mark nodes dirty, the entity manager
// of the asset proxies, the flags the Ruby scripts and the live-sync threads share, and
// the futures of the asynchronous update and of the asset-proxy waiter.
//
// Threads: the Ruby methods and the edit hooks run on the host's main thread; the status
// thread, the update task, the asset-proxy waiter and the update's parallel workers run
// beside it. Hence the shared flags are atomics, the futures are reached only through the
// context's own lock, and a node's fields other than its dirty flag are guarded by the
// node's own (leaf) mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "converter/conversion/context_base.h"
#include "converter/ms/entity_manager.h"
#include "converter/ms/scene_exporter.h"
#include "orvex_host/su_api.h"
#include "platform/thread_start.h"

// The mesh cache of a conversion context.
class MeshManager;

// The name under which the process marks that a live-sync context exists.
inline constexpr char kLiveSyncMarkerName[] = "Orvex Tidelink for SketchUp";
// Whether some process (this one included) holds a live-sync context.
bool LiveSyncMarkerExists();

class msSuContext : public msContextBase {
public:
    // One component instance, group or image as live sync knows it (key 0: the model root).
    struct NodeState {
        // Guards every field below but `dirty`. A leaf lock: nothing else is taken while
        // it is held, so it may be taken under any other lock of live sync.
        mutable std::mutex mutex;
        // The host entity as seen by the last walk; invalid for the root, for a node an
        // edit hook created before any walk reached it, and for one the last walk missed.
        SUEntityRef entity = SU_INVALID;
        // Entity id of the instance's own material at its last conversion; 0 when none.
        int32_t materialId = 0;
        // The node must be converted again at the next update. Set by the hooks on the
        // main thread and by the marking operations on any thread, cleared by the update.
        std::atomic<bool> dirty{true};
        // The entity paths its last conversion registered, in registration order.
        std::vector<std::string> paths;
        // Number of the last walk that reached the node. Written under `mutex`; atomic so
        // that the walk's sweep can pass over the nodes it reached without taking it.
        std::atomic<int64_t> serial{0};
        // Visibility at the last walk: 1 visible, 0 invisible, -1 never walked.
        int32_t visible = -1;
        // Local transformation at the last walk.
        SUTransformation transform{};
        // What owns the entities the last walk found it in (the model or a definition).
        SUEntitiesParent owner{SU_INVALID, SU_INVALID};
    };

    // What the edit hooks asked of the next walk: the nodes onNodeModified reported, the
    // nodes the marking operations marked dirty, and whether anything else happened that
    // only a walk of the whole model finds (then the lists are empty).
    struct WalkRequest {
        std::vector<int32_t> modified;
        std::vector<int32_t> marked;
        bool full = true;
    };

    // The process's context, created by the first caller that needs it and never destroyed.
    static msSuContext& Instance();
    // The process's context when some caller has created it, else null (never creates it).
    static msSuContext* ExistingInstance();

    // Creates the process marker "Orvex Tidelink for SketchUp", which stays until the
    // process ends. The process has one context (Instance); tests may make their own.
    msSuContext();
    ~msSuContext() override;
    msSuContext(const msSuContext&) = delete;
    msSuContext& operator=(const msSuContext&) = delete;

    // Connects the sender to the renderer (main thread: the model-file identifier is read
    // from Ruby directly). "" when the renderer answered, else the client's error text.
    std::string onPreStart();

    // The live texture folder: the one the scripts name (OrvexInfoTrans.get_texture_dir of
    // the active model) while the base's switch is on, else "OrvexConverterTextureCache"
    // under the temporary directory, with a trailing separator. Main thread only when the
    // switch is on; a Ruby error comes out as RubyError.
    std::string getTextureFolder();

    // The node of an entity id, created dirty and never walked when absent. The reference
    // stays valid until clearNodeStates, or until the update's sweep drops the node (its
    // entity gone from the model): use it on the update's own task, or where no update
    // runs; elsewhere hold the node with holdNodeState.
    NodeState& getNodeState(int32_t id);
    // getNodeState as a share of the node, which stays usable while it is held, whatever
    // the sweep drops meanwhile (the edit hooks, beside a running update).
    std::shared_ptr<NodeState> holdNodeState(int32_t id);
    // getNodeState for each of `count` ids under one taking of the map's lock (a walk's
    // slice of elements, whose workers would otherwise contend for it once per element).
    void getNodeStates(const int32_t* ids, size_t count, NodeState** out);
    // Number of nodes (tests, the update's first-walk check).
    size_t nodeCount() const;
    // Empties the map (shutdown only: no reference handed out may be in use).
    void clearNodeStates();

    // Marks dirty every visible instance, group and image below a component instance or
    // group (light and asset-proxy instances left out), at every level. Does nothing for
    // other entities.
    void markSubtreeDirty(SUEntityRef entity);
    // Marks dirty, at every level, the component instances (not lights or asset proxies)
    // and groups below the instance that have no material of their own and so inherit it.
    void markMaterialInheritorsDirty(SUComponentInstanceRef instance);

    // The entity paths that the nodes of the definition's instances registered, instances
    // in the host's order; never-walked instances get empty nodes and add nothing. The
    // mesh cache calls it under a record lock, so that lock comes before the node-state
    // lock, which comes before the mesh cache's entity-manager lock.
    std::vector<std::string> getInstancePaths(SUComponentDefinitionRef definition) override;

    // --- The asynchronous tasks. The futures are reached only here, under futureMutex_,
    // and handed out as shared copies, which each thread may wait on by itself.

    // Starts `task` on a thread of its own as the update, unless the previous update is
    // still running; true when started. Callers on several threads never start two.
    bool startUpdateIfIdle(std::function<void()> task);
    // The future of the last update; empty before the first.
    platform::Task<void> updateFuture() const;
    // Starts `task` on a thread of its own as the asset-proxy waiter. A previous waiter
    // still running is waited for outside the lock.
    void startProxyWaiter(std::function<void()> task);
    platform::Task<void> proxyWaiterFuture() const;

    // --- Stopping the renderer-link waits of live sync (status thread, update).

    // A token that is stopped by stopWaits; waits given it end early.
    std::stop_token waitStopToken() const;
    // Ends every wait that holds a current token (the stop of live sync).
    void stopWaits();
    // New tokens are live again (the start of live sync); old ones stay stopped.
    void allowWaits();

    // --- Edit hooks, reported by the scripts on the main thread. Each marks what the
    // next update must convert and bumps editCounter; none sends anything. While live
    // sync is not started they do nothing (onNewOperation and setMetadata excepted).

    // Bumps operationId and logs its new value.
    void onNewOperation();
    // An instance, group or image was added or changed: its node becomes dirty; when a
    // walk has seen it, a new placement or visibility marks its subtree too, and a new
    // material of its own marks the children that inherit it.
    void onNodeModified(int32_t id);
    // The next walk finds what went.
    void onNodeDeleted();
    // A definition's faces changed: the mesh cache checks (or, with force, rebuilds) it;
    // a definition that gained its first faces gets its instances converted.
    void onMeshModified(int32_t definitionId, bool force);
    // Converts the material at once; it goes with the next send as a dirty asset.
    void onMaterialModified(int32_t materialId);
    // Layers changed: every definition with a face on one of them is rebuilt.
    void onLayersChange(const std::vector<int32_t>& layerIds);
    // The open path changed: the checks put off while definitions were open run now.
    void onPathChanged();
    // The "DCC_CONFIG" property of every later live send that sends anything; one entry,
    // the last text. Never changes the list under a running send.
    void setMetadata(const std::string& text);

    // --- Live start, stop and idle tick (live_lifecycle.cpp); main thread.

    // Starts live sync: the mesh cache, the first (full) update, the asset-proxy waiter and
    // the status thread that polls the renderer. Returns at once, doing nothing, while
    // live sync is started already. A refused thread raises std::system_error with
    // `started` still false.
    void onStartup();
    // Stops live sync and returns with nothing of it left running: the status thread is
    // stopped and joined, the running update, the proxy waiter and the send are waited
    // for (so what an update converted still goes out), then the mesh cache, the proxy
    // records and the node states are emptied. Whatever the waited-for threads ask of the
    // main thread meanwhile is served here. Harmless without a start.
    void onShutdown();
    // Runs the main-thread tasks queued so far, then, while live sync is on, not paused
    // and past its first update, sends the asset proxies that changed.
    void onIdleTick();
    // The stop at interpreter exit, when no thread of live sync may be left running: as
    // onShutdown, but the renderer waits are cut short and every wait ends at `deadline`.
    // True when everything stopped (live sync is then stopped as by onShutdown); false,
    // with a debugger line, when a thread was still running at the deadline (it is left).
    bool stopThreadsBy(std::chrono::steady_clock::time_point deadline);

    // --- The live update (main thread: onSync; the update task and the sender's task:
    // the rest).

    // Requests an update (requestAsyncUpdate), waits for it while draining the main-thread
    // queue, then collects and sends the asset proxies. Does nothing before a start.
    void onSync();
    // Sender callbacks, installed by each live send; they run on the sender's task.
    void async_send_on_prepare();
    void async_send_on_before();
    void async_send_success();
    void async_send_on_complete();
    // Runs fn on every node under the node-state lock.
    void forEachNode(const std::function<void(int32_t, NodeState&)>& fn);
    // forEachNode, dropping the nodes for which fn returns true (the update's sweep: a node
    // whose entity is gone from the model would otherwise stay for the rest of the session).
    void forEachNodeDropping(const std::function<bool(int32_t, NodeState&)>& fn);

    // --- What the next walk must cover (the update's collection). An update after edits
    // that only onNodeModified reported visits just those nodes; any other hook, a failed
    // update or a new renderer session asks for the whole model again.

    // The request since the last take, and a fresh one (nothing reported, not full).
    WalkRequest takeWalkRequest();
    // onNodeModified's node for the next walk (past a bound, the whole model instead).
    void recordModifiedNode(int32_t id);
    // The marked nodes recorded since the last take, appended to `out` and forgotten;
    // false when the request asks for the whole model (then nothing is listed).
    bool takeMarkedNodes(std::vector<int32_t>* out);
    void requestFullWalk();
    // The edit counter at the last walk: when it moved by more than the reported nodes
    // explain, something no hook reported changed and the walk covers the whole model.
    std::atomic<int64_t> lastWalkCounter{0};

    // An update left something the renderer has not confirmed (a busy renderer, a failed
    // send, an exception): the next request starts an update without a new edit.
    std::atomic<bool> unsentWork{false};
    // What the last live send came to (LiveSendOutcome in live_update.h).
    std::atomic<int> sendOutcome{0};
    // The sender's session at the last confirmed send; a new session (a reconnect to a
    // restarted renderer) starts from an empty scene, so everything is sent again.
    std::atomic<int64_t> confirmedSession{-1};

    // The scene sender that talks to the renderer.
    ms::AsyncSceneSender sender{-1};
    // The mesh cache of the model, built by the constructor with this context as owner.
    std::shared_ptr<MeshManager> meshManager;

    // Live sync switched on by the scripts (set_live).
    std::atomic<bool> live{false};
    // Set by the status thread while the renderer renders.
    std::atomic<bool> paused{false};
    // Bumped by every edit hook and by a start; an update starts only when it changed.
    std::atomic<int64_t> editCounter{0};
    // An update is collecting or sending.
    std::atomic<bool> busy{false};
    // Bumped by on_new_operation.
    std::atomic<int64_t> operationId{1};
    // Live sync started: the hooks, on_sync and the status thread's updates act only then.
    std::atomic<bool> started{false};
    // Set at the end of every update; asset proxies go out only once it is set.
    std::atomic<bool> firstUpdateDone{false};
    // The status thread runs while this is false.
    std::atomic<bool> stopTicker{true};
    // The status thread; created and joined on the main thread only.
    std::unique_ptr<platform::Thread> ticker;
    // Ends the status thread's sleep and its renderer waits at once (not the update's).
    std::stop_source tickerStop;
    // Ready once the status thread has left its loop.
    std::shared_future<void> tickerExited;
    // One transform per visible asset-proxy instance path.
    ms::EntityManager proxyEntityManager;

    // Counters kept beside the context: the edit counter at the last update start, the
    // serial of the last walk, and the edit counter at the last asset-proxy collection and
    // send.
    std::atomic<int64_t> lastUpdateStartCounter{0};
    std::atomic<int64_t> walkSerial{0};
    std::atomic<int64_t> lastProxyCollectCounter{0};
    std::atomic<int64_t> lastProxySendCounter{0};

private:
    void markSubtreeDirtyOf(SUComponentDefinitionRef definition);
    // Marks the node dirty and lists it for the next update's collection.
    void markNodeDirty(int32_t id);
    // Appends the id to that list of the walk request; past `bound` entries the request
    // asks for the whole model instead.
    void listForWalk(std::vector<int32_t> WalkRequest::*list, size_t bound, int32_t id);

    // The node of the id, created when absent; the caller holds nodeStateMutex_.
    const std::shared_ptr<NodeState>& nodeLocked(int32_t id);

    mutable std::mutex nodeStateMutex_;
    // Shared, so that a hook on the main thread keeps the node it works on while the
    // update's sweep drops it from the map.
    std::unordered_map<int32_t, std::shared_ptr<NodeState>> nodeStates_;

    mutable std::mutex futureMutex_;
    platform::Task<void> updateFuture_;
    platform::Task<void> proxyWaiterFuture_;

    mutable std::mutex stopMutex_;
    std::stop_source waitStop_;

    std::mutex walkRequestMutex_;
    WalkRequest walkRequest_;
};
