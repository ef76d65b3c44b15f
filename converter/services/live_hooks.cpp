// The live edit hooks of the live-sync context.
#include <algorithm>
#include <shared_mutex>
#include <string>

#include "converter/conversion/material_conversion.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/mu/parallel.h"
#include "converter/ms/property_info.h"
#include "converter/services/live_send_mutex.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"

// Advances the operation number whether or not live sync is started, and leaves editCounter alone,
// so it does not count as an edit.
void msSuContext::onNewOperation() {
    const int64_t id = ++operationId;
    platform::DebugOutput("[OrvexConverter Log] onNewOperation: id: " + std::to_string(id) + ".\n");
}

// Marks the node itself first, then compares the host's present values with those kept in the node
// state to decide how far the change spreads. The new values are not stored here, so a repeated
// event compares with the same old ones and marks again.
void msSuContext::onNodeModified(int32_t id) {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onNodeModified\n");
    platform::DebugOutput("Main thread task: onNodeModified\n");
    // Held: a running update's sweep may drop the node meanwhile.
    const std::shared_ptr<NodeState> node = holdNodeState(id);
    node->dirty = true;
    recordModifiedNode(id);

    SUEntityRef entity;
    SUTransformation stored;
    int32_t stored_visible, stored_material;
    {
        // The fields are copied out together so that they belong to one state, and so that none of
        // the host calls below runs with the node locked.
        std::lock_guard<std::mutex> lock(node->mutex);
        entity = node->entity;
        stored = node->transform;
        stored_visible = node->visible;
        stored_material = node->materialId;
    }
    // An entity that is no longer valid becomes SURefType_Unknown without being queried. It then
    // leaves by the short path with faces, edges and the like: the node's own mark is enough and
    // nothing is passed on.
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
    // 0 stands for no material, so removing a material differs from the stored id just as
    // replacing it does.
    const int32_t material_id = SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;

    // Placement and visibility act on everything nested inside, so a change in either marks the
    // whole subtree. The 16 values are compared exactly: the smallest move counts.
    if (!std::equal(std::begin(now.values), std::end(now.values), std::begin(stored.values)) ||
        visible != stored_visible)
        markSubtreeDirty(entity);
    // A material affects only what inherits it, so this is checked apart from the subtree mark. A
    // group is passed as a component instance, the one form the marking takes.
    if (material_id != stored_material)
        markMaterialInheritorsDirty(type == SURefType_Group ? SUGroupToComponentInstance(SUGroupFromEntity(entity))
                                                            : SUComponentInstanceFromEntity(entity));
    // Raised after the marks, so that an update started for the new count finds them in place.
    ++editCounter;
}

// Takes no id and drops no node state itself; the full walk is asked for because the deleted
// entity can no longer be looked up from here.
void msSuContext::onNodeDeleted() {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onNodeDeleted\n");
    requestFullWalk();
    ++editCounter;
}

// Keeps one entry under kDccConfigName: a later call replaces the earlier object instead of
// changing it in place. It needs no started live sync, so the text can be set beforehand.
void msSuContext::setMetadata(const std::string& text) {
    std::shared_ptr<ms::PropertyInfo> info = ms::PropertyInfo::create();
    info->name = kDccConfigName;
    info->setString(text.data(), text.size());
    // A running send reads the list between its before-send and completion callbacks.
    LiveSendMutex::Instance().whileNoSend([&] {
        auto& list = sender.propertyInfos;
        // Null entries are stepped over, not reused.
        auto it = std::find_if(list.begin(), list.end(), [](const auto& p) { return p && p->name == kDccConfigName; });
        if (it != list.end())
            *it = std::move(info);
        else
            list.push_back(std::move(info));
    });
}

// The full walk and the counter apply even when the definition is not found, so a definition that
// has vanished still leads to an edit being counted.
void msSuContext::onMeshModified(int32_t definitionId, bool force) {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onMeshModified " + std::to_string(definitionId) + "\n");
    platform::DebugOutput("Main thread task: onMeshModified\n");
    requestFullWalk();
    const SUComponentDefinitionRef definition = FindDefinitionById(model, definitionId);
    if (SUIsValid(definition)) {
        if (force) {
            // The stored guid is emptied before onDefinitionChanged, so that call finds none left
            // from the last conversion. The block ends first to release the record's lock, which
            // must not be held if the call locks the same record.
            MeshManager::MeshRecord& record = meshManager->findRecord(definitionId);
            std::unique_lock lock(record.mutex);
            record.guid.clear();
        }
        meshManager->onDefinitionChanged(definition);
        SUEntitiesRef entities = SU_INVALID;
        size_t faces = 0;
        SUComponentDefinitionGetEntities(definition, &entities);
        if (SUIsValid(entities)) SUEntitiesGetNumFaces(entities, &faces);
        bool has_mesh;
        {
            MeshManager::MeshRecord& record = meshManager->findRecord(definitionId);
            std::shared_lock lock(record.mutex);
            has_mesh = record.mesh != nullptr;
        }
        // Covers a definition that has faces but no mesh in its record, such as one that held only
        // nested groups and got its first face. Its instances are marked one by one, and each of
        // those calls raises editCounter too: three instances raise it by 4 in all.
        if (faces > 0 && !has_mesh)
            for (SUComponentInstanceRef instance : GetDefinitionInstances(definition))
                onNodeModified(EntityId(SUComponentInstanceToEntity(instance)));
    }
    ++editCounter;
}

// materialId is the host's id and serves only to find the material; the converted one is
// registered under the key table's id. Conversion is done before the lock is taken, so the
// sender's task does not wait for it. If conversion gives nothing, the registry stays as it was
// but the edit still counts.
void msSuContext::onMaterialModified(int32_t materialId) {
    if (!started) return;
    platform::DebugOutput("[OrvexConverter Log] msSuContext: onMaterialModified " + std::to_string(materialId) + "\n");
    platform::DebugOutput("Main thread task: onMaterialModified\n");
    requestFullWalk();
    const SUMaterialRef material = FindMaterialById(model, materialId);
    if (SUIsValid(material)) {
        if (std::shared_ptr<ms::Material> converted = ConvertMaterial(material, meshManager->textureFolder(), {})) {
            // The id the key table gives the name (assigned on first use).
            const int32_t id = meshManager->getMaterialId(material, {});
            converted->id = id;
            // The registry and key table are read by the sender's task under this lock.
            std::lock_guard<std::mutex> lock(meshManager->entityManagerLock());
            meshManager->materialRegistry().add(converted);
            meshManager->materialRegistry().touch(id);
        }
    }
    ++editCounter;
}

// Finds the definitions that have a face of their own on one of the given layers and has each of
// them converted again.
void msSuContext::onLayersChange(const std::vector<int32_t>& layerIds) {
    // A hidden or shown layer changes what the walk reaches.
    requestFullWalk();
    const std::vector<SUComponentDefinitionRef> definitions = GetAllDefinitions(model);
    mu::ParallelFor(definitions.size(), [&](size_t i) {
        SUEntitiesRef entities = SU_INVALID;
        SUComponentDefinitionGetEntities(definitions[i], &entities);
        size_t count = 0;
        SUEntitiesGetNumFaces(entities, &count);
        std::vector<SUFaceRef> faces(count);
        size_t got = 0;
        if (count) SUEntitiesGetFaces(entities, count, faces.data(), &got);
        // Only the entries the host filled are read, should it return fewer faces than it counted.
        for (size_t f = 0; f < std::min(got, count); ++f) {
            SULayerRef layer = SU_INVALID;
            SUDrawingElementGetLayer(SUFaceToDrawingElement(faces[f]), &layer);
            // A face without a valid layer gets id 0 and matches only if the caller lists 0.
            const int32_t id = SUIsValid(layer) ? EntityId(SULayerToEntity(layer)) : 0;
            if (std::find(layerIds.begin(), layerIds.end(), id) != layerIds.end()) {
                // One matching face is enough, since the whole definition is handled at once; the
                // break keeps it to one call per definition. It is forced so that the stored guid
                // is cleared as well.
                onMeshModified(EntityId(SUComponentDefinitionToEntity(definitions[i])), true);
                break;
            }
        }
    });
}

// Runs without a started check and does not raise editCounter: it asks for the walk, then lets the
// mesh manager drain its tasks.
void msSuContext::onPathChanged() {
    platform::DebugOutput("Main thread task: onPathChanged\n");
    // An open group or component reports its content and itself in other frames.
    requestFullWalk();
    meshManager->drainTasks();
}
