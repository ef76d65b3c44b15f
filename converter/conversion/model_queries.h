#pragma once
// Read access to the open model through the host's C API: the visibility, light and
// asset-proxy tests every model walk applies, attribute lookups, definitions, instances
// and owners, display names, and the model the converter works on.
//
// Handles are borrowed from the host and never released here; only the strings and typed
// values these functions create themselves are.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex_host/su_api.h"

// The model the converter works on; null until the Ruby side names one. Set on the main
// thread, read from any thread.
SUModelRef CurrentModel();
void SetCurrentModel(SUModelRef model);

// Hidden elements are invisible. An element on "Layer0" inside a definition is visible
// whatever that layer's visibility (the layer of the placed instance decides instead); at
// the model root, and on any other layer, the layer's visibility decides.
bool IsDrawingElementVisible(SUDrawingElementRef element);
// The same, for a walk that has already looked up the owner of the element's parent
// entities (FindEntitiesOwner).
bool IsDrawingElementVisible(SUDrawingElementRef element, const SUEntitiesParent& owner);
// The layers of a model as one walk sees them, read once, so that the visibility test of
// many elements asks the host only for each element's hidden flag and layer.
class LayerFacts {
public:
    explicit LayerFacts(SUModelRef model);
    // IsDrawingElementVisible(element, owner), from the layers read at construction (a
    // layer added since is asked for).
    bool visible(SUDrawingElementRef element, const SUEntitiesParent& owner) const;

private:
    struct Fact {
        bool layer0 = false;
        bool visible = true;
    };
    std::unordered_map<const void*, Fact> layers_;
};
// What the layer decides for a visible element on it whose parent entities have this owner;
// for a walk over many elements of one collection, which asks once per layer.
bool IsLayerShowingElements(SULayerRef layer, const SUEntitiesParent& owner);
// A definition carrying a dictionary whose name begins with "OrvexRenderLight" or
// "Lumaveil.Light".
bool IsLightDefinition(SUComponentDefinitionRef definition);
// A definition carrying a dictionary named exactly "OrvexLiteModeAsset" or
// "OrvexLightModeAsset".
bool IsAssetProxyDefinition(SUComponentDefinitionRef definition);

// The entity's first dictionary whose name equals `name`; invalid when none.
SUAttributeDictionaryRef FindAttributeDictionary(SUEntityRef entity, const std::string& name);
// One attribute as text: an integer 0..3 gives the light type name of that index, a string
// its UTF-8 text; anything else, a missing key or a null dictionary an empty text.
std::string GetAttributeText(SUAttributeDictionaryRef dictionary, const std::string& key);
// "pointLight", "spotlight", "lightStrip", "areaLight".
const std::vector<std::string>& LightTypeNames();

std::vector<SUComponentInstanceRef> GetDefinitionInstances(SUComponentDefinitionRef definition);
// Component definitions, then group definitions, then image definitions.
std::vector<SUComponentDefinitionRef> GetAllDefinitions(SUModelRef model);
// The definition of CurrentModel whose entities these are, else the model itself when they
// are its root entities, else neither.
SUEntitiesParent FindEntitiesOwner(SUEntitiesRef entities);
// The definition of CurrentModel that lists the instance among its instances; the host
// gives no direct way from an image to its definition.
SUComponentDefinitionRef FindDefinitionOfInstance(SUComponentInstanceRef instance);
// The definition of a component instance, group or image; invalid for anything else.
SUComponentDefinitionRef GetInstanceDefinition(SUEntityRef entity);
// The entity's own placement: instances, groups and images; identity for anything else.
SUTransformation GetEntityTransform(SUEntityRef entity);
// Invalid when no material has this id, and on hosts before API 7.1, whose material ids
// cannot be trusted.
SUMaterialRef FindMaterialById(SUModelRef model, int32_t id);
SUComponentDefinitionRef FindDefinitionById(SUModelRef model, int32_t id);
// The placed instances of the definition holding the entity; empty at the model root.
std::vector<SUComponentInstanceRef> GetParentInstances(SUEntityRef entity);

// Display name: a group's own name, or its definition's name without the "#n" suffix;
// "name<definition name>" for a component instance; a definition's name; an image's file
// name; empty for anything else.
std::string GetEntityName(SUEntityRef entity);
// "/[Mesh]" and the definition's entity id: the path of a definition's mesh.
std::string DefinitionMeshName(SUComponentDefinitionRef definition);
// The texture's entity id, "_" and its file name.
std::string TextureExportFileName(SUTextureRef texture);

// The model's file identifier as the Ruby scripts give it
// (OrvexConv::SYNC_PROTOCOL.model_file_identifier); nil, or a Ruby error (which is logged),
// gives "Default file name". With `through_main_thread` the Ruby call is handed to the main
// thread (a worker waits for the next drain); without it the caller is on the main thread.
std::string GetModelFileIdentifier(bool through_main_thread);

SUTransformation IdentityTransformation();
int32_t EntityId(SUEntityRef entity);
int64_t EntityPersistentId(SUEntityRef entity);
