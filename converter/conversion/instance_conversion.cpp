/*
 * Turns a placed component, group or image into one transform per visible instance path, and the
 * model's loose top-level faces into a root mesh. ConvertInstance resolves the definition once,
 * collects the paths that end at the entity, then builds, flags and places a transform for each,
 * with the mesh cache and its entity manager holding the state shared between calls.
 * DescribeInstance gives the same key name and geometry answer without walking any paths.
 */
#include "converter/conversion/instance_conversion.h"

#include <string>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/conversion/model_queries.h"
#include "converter/ms/user_property.h"

namespace {
// An image, or a definition holding at least one face.
bool InstanceHasGeometry(bool isImage, SUComponentDefinitionRef definition) {
    if (isImage) return true;
    if (SUIsInvalid(definition)) return false;
    SUEntitiesRef entities = SU_INVALID;
    // Stays 0 when the host cannot give the entities, so a failed read counts as no geometry.
    size_t faces = 0;
    if (SUComponentDefinitionGetEntities(definition, &entities) == SU_ERROR_NONE) SUEntitiesGetNumFaces(entities, &faces);
    return faces > 0;
}
}  // namespace

InstanceFacts DescribeInstance(SUEntityRef entity) {
    InstanceFacts facts;
    facts.definition = GetInstanceDefinition(entity);
    facts.keyName = "[D]" + std::to_string(EntityId(SUComponentDefinitionToEntity(facts.definition)));
    facts.ownVisible = IsDrawingElementVisible(SUDrawingElementFromEntity(entity));
    facts.hasGeometry = InstanceHasGeometry(SUEntityGetType(entity) == SURefType_Image, facts.definition);
    return facts;
}

std::vector<std::shared_ptr<ms::Transform>> ConvertInstance(SUEntityRef entity, SUModelRef model, MeshManager& meshCache) {
    std::vector<std::shared_ptr<ms::Transform>> result;
    const SURefType type = SUEntityGetType(entity);
    const bool isImage = type == SURefType_Image;
    // Other entity types give an empty result before the mesh cache is touched.
    if (type != SURefType_ComponentInstance && type != SURefType_Group && !isImage) return result;

    const SUComponentDefinitionRef definition = GetInstanceDefinition(entity);
    const int32_t definitionId = EntityId(SUComponentDefinitionToEntity(definition));
    const std::string keyName = "[D]" + std::to_string(definitionId);
    const bool hasGeometry = InstanceHasGeometry(isImage, definition);

    meshCache.onDefinitionChanged(definition);
    SUComponentBehavior behavior{};
    // Falls back to zeroed behavior, so a definition that cannot be read never gets the
    // always_face_camera property.
    if (SUIsInvalid(definition) || SUComponentDefinitionGetBehavior(definition, &behavior) != SU_ERROR_NONE) behavior = {};

    ms::MyEntityManager& manager = meshCache.entityManager();
    // The entity's own visibility comes with its paths: the walk reads it with the owner
    // it has already found, and it is needed only when there is a path.
    bool ownVisible = true;
    std::vector<InstancePathInfo> unfit;
    std::vector<InstancePathInfo> paths = CollectInstancePaths(model, entity, false, ownVisible, &unfit);
    for (const InstancePathInfo& left : unfit)
        if (left.visible) LogPlacementLeftOut(left);
    for (const InstancePathInfo& info : paths) {
        // Hidden paths yield no transform, so the result can be shorter than the path list, or
        // empty.
        if (!info.visible) continue;
        std::shared_ptr<ms::Transform> t = CreateInstanceTransform(info, false);
        if (behavior.component_always_face_camera) {
            ms::UserProperty faceCamera;
            faceCamera.name = "always_face_camera";
            faceCamera.setInt(1);
            t->addUserProperty(std::move(faceCamera));
        }
        // This bit carries the entity's own visibility, while info.visible above decides whether
        // the path is converted at all.
        if (ownVisible) t->visibility |= ms::MyEntityManager::kVisibleBit;
        else t->visibility &= ~ms::MyEntityManager::kVisibleBit;
        // Every path ends at `entity`, whose definition is known already.
        if (hasGeometry && SUIsValid(definition)) meshCache.referenceInstanceMesh(definitionId, info, *t);
        SetFinitePlacement(*t, t->local_matrix);
        result.push_back(t);
        if (manager.GetMergeRole(t->path) == 2) {
            const int64_t materialPid = SUIsValid(info.material) ? EntityPersistentId(SUMaterialToEntity(info.material)) : 0;
            // The key joins definition and material, so paths sharing both get the same text:
            // definition 42 without a valid material gives "/[D]42[M]0____".
            manager.SetMergedNodeInfo(t->path, "/" + keyName + "[M]" + std::to_string(materialPid) + "____", t->global_matrix);
        }
    }
    return result;
}

// Never returns null: when the entities are invalid or the builder yields no mesh, the caller gets
// an empty mesh with an identity transform, still at path "/0".
std::shared_ptr<ms::Mesh> BuildRootMesh(SUModelRef model, MaterialIdFunction materialId) {
    SUEntitiesRef entities = SU_INVALID;
    SUModelGetEntities(model, &entities);
    std::shared_ptr<ms::Mesh> mesh = SUIsValid(entities) ? BuildMeshFromFaces(entities, std::move(materialId)) : nullptr;
    if (!mesh) {
        mesh = ms::Mesh::create();
        mesh->setIdentity();
    }
    mesh->path = "/0";
    return mesh;
}
