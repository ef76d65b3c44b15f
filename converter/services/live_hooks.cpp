// The live edit hooks of the live-sync context.
#include <algorithm>
#include <string>

#include "converter/conversion/model_queries.h"
#include "converter/ms/property_info.h"
#include "converter/services/live_send_lock.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"

void msSuContext::onNewOperation() {
    const int64_t id = ++operationId;
    platform::DebugOutput("[OrvexConverter Log] onNewOperation: id: " + std::to_string(id) + ".\n");
}

void msSuContext::onNodeModified(int32_t id) {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onNodeModified\n");
    platform::DebugOutput("Main thread task: onNodeModified\n");
    NodeState& node = getNodeState(id);
    node.dirty = true;

    SUEntityRef entity;
    SUTransformation stored;
    int32_t stored_visible, stored_material;
    {
        std::lock_guard<std::mutex> lock(node.mutex);
        entity = node.entity;
        stored = node.transform;
        stored_visible = node.visible;
        stored_material = node.materialId;
    }
    const SURefType type = SUIsValid(entity) ? SUEntityGetType(entity) : SURefType_Unknown;
    if (type != SURefType_ComponentInstance && type != SURefType_Group) {
        ++editCounter;
        return;
    }
    const SUDrawingElementRef element = SUDrawingElementFromEntity(entity);
    const SUTransformation now = GetEntityTransform(entity);
    const int32_t visible = IsDrawingElementVisible(element) ? 1 : 0;
    SUMaterialRef material = SU_INVALID;
    SUDrawingElementGetMaterial(element, &material);
    const int32_t material_id = SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;

    if (!std::equal(std::begin(now.values), std::end(now.values), std::begin(stored.values)) ||
        visible != stored_visible)
        markSubtreeDirty(entity);
    if (material_id != stored_material)
        markMaterialInheritorsDirty(type == SURefType_Group ? SUGroupToComponentInstance(SUGroupFromEntity(entity))
                                                            : SUComponentInstanceFromEntity(entity));
    ++editCounter;
}

void msSuContext::onNodeDeleted() {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onNodeDeleted\n");
    ++editCounter;
}

void msSuContext::setMetadata(const std::string& text) {
    std::shared_ptr<ms::PropertyInfo> info = ms::PropertyInfo::create();
    info->name = kDccConfigName;
    info->setString(text.data(), text.size());
    // A running send reads the list between its before-send and completion callbacks.
    LiveSendLock::Instance().whileNoSend([&] {
        auto& list = sender.propertyInfos;
        auto it = std::find_if(list.begin(), list.end(), [](const auto& p) { return p && p->name == kDccConfigName; });
        if (it != list.end())
            *it = std::move(info);
        else
            list.push_back(std::move(info));
    });
}
