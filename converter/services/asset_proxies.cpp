/*
 * Finds the visible placements of furniture proxies and passes their changes to the renderer's
 * plug-in library. Collection turns each such placement into a transform carrying the furniture id
 * and registers it in the context's proxy entity manager; sending reads the changed and deleted
 * entries back from that manager and hands them to a plug-in session. Each half compares the
 * model's edit counter with the value it stored at its own last run. collectAndSendProxyModels
 * runs the two in that order under one process-wide mutex.
 */
#include "converter/services/asset_proxies.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"
#include "converter/services/su_context.h"
#include "orvex_plugin/orvex_plugin.h"

namespace {

// Only a string counts: a number under "furniture_id" names no asset.
std::string StringAttribute(SUAttributeDictionaryRef dictionary, const char* key) {
    if (SUIsInvalid(dictionary)) return {};
    SUTypedValueRef value = SU_INVALID;
    if (SUTypedValueCreate(&value) != SU_ERROR_NONE) return {};
    // Stays empty on any failure below, so a missing key, a value of another type and a failed
    // read all look alike to the caller.
    std::string text;
    SUTypedValueType type = SUTypedValueType_Empty;
    if (SUAttributeDictionaryGetValue(dictionary, key, &value) == SU_ERROR_NONE &&
        SUTypedValueGetType(value, &type) == SU_ERROR_NONE && type == SUTypedValueType_String) {
        SUStringRef s = SU_INVALID;
        if (SUStringCreate(&s) == SU_ERROR_NONE) {
            if (SUTypedValueGetString(value, &s) == SU_ERROR_NONE) text = Utf8FromSUString(s);
            SUStringRelease(&s);
        }
    }
    SUTypedValueRelease(&value);
    return text;
}

// The renderer's frame: x and y exchanged, inches turned into centimetres.
std::array<float, 16> RendererMatrix(const mu::Matrix4x4& m) {
    const float w = m[15] != 0.0f ? m[15] : 1.0f;
    float in[4][4];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) in[r][c] = m[std::size_t(r * 4 + c)] / w;
    std::array<float, 16> out{};
    for (int r = 0; r < 4; ++r) {
        // Rows 0 and 1 change places here, and columns 0 and 1 in the next loop, so in[0][1] lands
        // in out[1][0]. Row 3 holds the translation and only has its columns exchanged: (10, 20,
        // 30) becomes (20, 10, 30).
        const int from = r < 2 ? 1 - r : r;
        for (int c = 0; c < 4; ++c) out[std::size_t(r * 4 + c)] = in[from][c < 2 ? 1 - c : c];
    }
    // Only the translation is a length; the upper 3x3 part has no unit and stays unscaled. (20,
    // 10, 30) inches become (50.8, 25.4, 76.2) centimetres.
    for (int c = 0; c < 3; ++c) out[std::size_t(12 + c)] *= 2.54f;
    out[15] = 1.0f;
    return out;
}

std::mutex& ProxyPairMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string ProxyFurnitureId(SUComponentDefinitionRef definition) {
    const SUEntityRef entity = SUComponentDefinitionToEntity(definition);
    SUAttributeDictionaryRef dict = FindAttributeDictionary(entity, "OrvexLiteModeAsset");
    // The second name is tried only when the first dictionary is missing: one that exists without
    // the key gives an empty id, and collection skips the definition.
    if (SUIsInvalid(dict)) dict = FindAttributeDictionary(entity, "OrvexLightModeAsset");
    return StringAttribute(dict, "furniture_id");
}

bool collectProxyModels(msSuContext& context) {
    // One reading: an edit made while we collect moves the counter past this value, so
    // the next call collects again.
    const int64_t counter = context.editCounter.load();
    // Storing and comparing in one atomic step means that of two callers reading the same new
    // counter only one goes on to collect.
    if (counter == context.lastProxyCollectCounter.exchange(counter)) return false;
    ConverterLog("msSuContext: Proxy models collect change.\n");

    for (SUComponentDefinitionRef definition : GetAllDefinitions(context.model)) {
        if (!IsAssetProxyDefinition(definition)) continue;
        const std::string furniture = ProxyFurnitureId(definition);
        if (furniture.empty()) continue;
        const std::vector<SUComponentInstanceRef> instances = GetDefinitionInstances(definition);
        mu::ParallelFor(instances.size(), [&](std::size_t i) {
            const SUEntityRef entity = SUComponentInstanceToEntity(instances[i]);
            std::vector<InstancePathInfo> unfit;
            const std::vector<InstancePathInfo> paths = CollectInstancePaths(context.model, entity, false, &unfit);
            for (const InstancePathInfo& left : unfit)
                if (left.visible) LogPlacementLeftOut(left);
            for (const InstancePathInfo& path : paths) {
                if (!path.visible) continue;
                std::shared_ptr<ms::Transform> t = CreateInstanceTransform(path, true);
                t->reference = furniture;
                t->updateDataFlags();
                context.proxyEntityManager.add(t);
            }
        });
    }
    return true;
}

bool sendProxyModels(msSuContext& context) {
    const int64_t counter = context.editCounter.load();
    if (counter == context.lastProxySendCounter.exchange(counter)) return false;

    ms::EntityManager& manager = context.proxyEntityManager;
    // Both lists are taken before the dirty flags are cleared, and the flags are cleared even when
    // there turns out to be nothing to send.
    const std::vector<std::shared_ptr<ms::Transform>> dirty = manager.getDirtyTransforms();
    manager.eraseStaleRecords();
    const std::vector<ms::NamedId> deleted = manager.getDeleted();
    manager.clearDirtyFlags();
    if (dirty.empty() && deleted.empty()) return false;

    const OrvexSession session = CreateSession();
    SetModelFilePath(session, Utf8StringToWide(GetModelFileIdentifier(true)).c_str());
    // Unit scale, because the matrix passed with it still carries the placement's own scaling.
    const float scale[3] = {1.0f, 1.0f, 1.0f};
    for (const auto& t : dirty) {
        const std::array<float, 16> m = RendererMatrix(t->global_matrix);
        ZizodOddProxyModel(session, Utf8StringToWide(t->path).c_str(), Utf8StringToWide(t->reference).c_str(),
                           m.data(), scale);
    }
    for (const ms::NamedId& gone : deleted) OrvexDeleteProxyModel(session, Utf8StringToWide(gone.name).c_str());
    OrvexSendProxyModel(session);
    DestroySession(session);
    return true;
}

bool collectAndSendProxyModels(msSuContext& context) {
    if (!context.firstUpdateDone) return false;
    // Not locked yet, because the main thread must poll: blocking there could deadlock with a pair
    // that waits for the main thread's queue. Other threads simply block.
    std::unique_lock<std::mutex> lock(ProxyPairMutex(), std::defer_lock);
    if (MainThreadQueue::Instance().OnMainThread()) {
        // The pair running elsewhere may be waiting for us (the model-file identifier).
        while (!lock.try_lock()) {
            DrainMainThreadQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        lock.lock();
    }
    const bool sent = collectProxyModels(context) && sendProxyModels(context);
    if (sent) ConverterLog("msSuContext: onIdleTick - proxy models sent.\n");
    return sent;
}
