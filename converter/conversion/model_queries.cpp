/*
 * Answers questions about the open model by calling the host's C API and turning its status codes
 * into plain values, so a failed call mostly shows up as an empty list, an invalid handle or a
 * default. The list queries share one count-then-fill helper, and the visibility tests share one
 * layer rule that needs to know who owns an element's entities. Owner and image-definition lookups
 * work on the model last given to SetCurrentModel and find nothing before that, while other
 * queries take their model or entity as an argument.
 */
#include "converter/conversion/model_queries.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "converter/conversion/host_text.h"
#include "platform/debug_output.h"

namespace {

// Written with release and read with acquire, so a thread that sees the new pointer also sees what
// the setting thread wrote before it.
std::atomic<void*> g_current_model{nullptr};
// The host's typed values are not safe to create from many threads at once on every host
// release, so attribute reads go one at a time.
std::mutex g_attribute_mutex;

constexpr const char* kLightMarkers[] = {"OrvexRenderLight", "Lumaveil.Light"};
constexpr const char* kAssetProxyNames[] = {"OrvexLiteModeAsset", "OrvexLightModeAsset"};

// The host's "count, then fill an array" pair as one call.
template <class Ref, class Handle>
std::vector<Ref> HostList(Handle handle, SUResult (*count_fn)(Handle, size_t*), SUResult (*list_fn)(Handle, size_t, Ref[], size_t*)) {
    size_t count = 0;
    // A failed count and a count of zero both give an empty list, so callers cannot tell an error
    // from an empty collection.
    if (count_fn(handle, &count) != SU_ERROR_NONE || count == 0) return {};
    std::vector<Ref> items(count);
    size_t got = 0;
    if (list_fn(handle, count, items.data(), &got) != SU_ERROR_NONE) return {};
    // The host reports how many handles it really wrote; with 5 announced and 3 written, the two
    // unfilled entries are cut off.
    items.resize(got);
    return items;
}

std::vector<SUAttributeDictionaryRef> Dictionaries(SUEntityRef entity) {
    return HostList<SUAttributeDictionaryRef>(entity, SUEntityGetNumAttributeDictionaries, SUEntityGetAttributeDictionaries);
}

// The dictionary's name, or false when the host cannot give it.
bool DictionaryName(SUAttributeDictionaryRef dict, std::string& name) {
    SUStringRef s = SU_INVALID;
    if (SUStringCreate(&s) != SU_ERROR_NONE) return false;
    // The result is kept in a flag rather than returned at once, so that the string is released on
    // both outcomes.
    const bool ok = SUAttributeDictionaryGetName(dict, &s) == SU_ERROR_NONE;
    if (ok) name = Utf8FromSUString(s);
    SUStringRelease(&s);
    return ok;
}

std::string DefinitionName(SUComponentDefinitionRef def) {
    return HostText([&](SUStringRef* s) { return SUComponentDefinitionGetName(def, s); });
}

template <class T>
std::string Decimal(T value) {
    // An int32_t needs at most 11 characters ("-2147483648") and an int64_t at most 20, so the
    // conversion cannot run out of room. No terminating zero is written; the length comes from
    // res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

}  // namespace

SUModelRef CurrentModel() { return SUModelRef{g_current_model.load(std::memory_order_acquire)}; }
void SetCurrentModel(SUModelRef model) { g_current_model.store(model.ptr, std::memory_order_release); }

SUTransformation IdentityTransformation() {
    SUTransformation t{};
    // The diagonal of a 4x4 matrix stored as 16 values: neighbours on it are 5 apart.
    t.values[0] = t.values[5] = t.values[10] = t.values[15] = 1.0;
    return t;
}

int32_t EntityId(SUEntityRef entity) {
    int32_t id = 0;
    SUEntityGetID(entity, &id);
    return id;
}

int64_t EntityPersistentId(SUEntityRef entity) {
    int64_t pid = 0;
    SUEntityGetPersistentID(entity, &pid);
    return pid;
}

namespace {

// A shown layer shows its elements wherever they are, so its name (a host string to create
// and release, for every element of every walk) is read only for a hidden one; the owner is
// looked up only for a hidden "Layer0", and only once.
template <class OwnerOf>
bool LayerShows(SULayerRef layer, OwnerOf&& owner_of) {
    // Starts as true, so a layer whose visibility the host does not report counts as shown.
    bool visible = true;
    SULayerGetVisibility(layer, &visible);
    if (visible) return true;
    const std::string name = HostText([&](SUStringRef* s) { return SULayerGetName(layer, s); });
    // Any owner without a valid model passes here, including one where neither model nor
    // definition was found.
    return name == "Layer0" && SUIsInvalid(owner_of().model);
}

template <class OwnerOf>
bool ElementVisible(SUDrawingElementRef element, OwnerOf&& owner_of) {
    bool hidden = false;
    SUDrawingElementGetHidden(element, &hidden);
    // The element's own flag comes first: no layer can show a hidden element.
    if (hidden) return false;
    SULayerRef layer = SU_INVALID;
    // Without a layer nothing else can hide the element.
    if (SUDrawingElementGetLayer(element, &layer) != SU_ERROR_NONE || SUIsInvalid(layer)) return true;
    return LayerShows(layer, owner_of);
}

}  // namespace

bool IsDrawingElementVisible(SUDrawingElementRef element) {
    // Passed as a callable because FindEntitiesOwner may walk every definition; LayerShows calls
    // it only when the answer depends on it.
    return ElementVisible(element, [&] {
        SUEntitiesRef parent = SU_INVALID;
        SUEntityGetParentEntities(SUDrawingElementToEntity(element), &parent);
        return FindEntitiesOwner(parent);
    });
}

bool IsDrawingElementVisible(SUDrawingElementRef element, const SUEntitiesParent& owner) {
    return ElementVisible(element, [&] { return owner; });
}

LayerFacts::LayerFacts(SUModelRef model) {
    // Facts are keyed by the layer's handle pointer. Visibility is a snapshot: a layer switched on
    // or off later keeps its old value here, so build a new object for each walk.
    for (SULayerRef layer : HostList<SULayerRef>(model, SUModelGetNumLayers, SUModelGetLayers)) {
        Fact fact;
        fact.layer0 = HostText([&](SUStringRef* s) { return SULayerGetName(layer, s); }) == "Layer0";
        SULayerGetVisibility(layer, &fact.visible);
        layers_.emplace(layer.ptr, fact);
    }
}

bool LayerFacts::visible(SUDrawingElementRef element, const SUEntitiesParent& owner) const {
    bool hidden = false;
    SUDrawingElementGetHidden(element, &hidden);
    if (hidden) return false;
    SULayerRef layer = SU_INVALID;
    if (SUDrawingElementGetLayer(element, &layer) != SU_ERROR_NONE || SUIsInvalid(layer)) return true;
    auto it = layers_.find(layer.ptr);
    if (it == layers_.end()) return IsDrawingElementVisible(element, owner);
    // Must come before the plain visibility answer. With "Layer0" hidden, an element inside a
    // definition (owner.model invalid) is visible, while one at the model root falls through and
    // is hidden.
    if (it->second.layer0 && SUIsInvalid(owner.model)) return true;
    return it->second.visible;
}

bool IsLayerShowingElements(SULayerRef layer, const SUEntitiesParent& owner) {
    return LayerShows(layer, [&] { return owner; });
}

bool IsLightDefinition(SUComponentDefinitionRef definition) {
    for (SUAttributeDictionaryRef dict : Dictionaries(SUComponentDefinitionToEntity(definition))) {
        std::string name;
        if (!DictionaryName(dict, name)) continue;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "OrvexRenderLight2" counts, "MyOrvexRenderLight" does not.
        for (const char* marker : kLightMarkers)
            if (name.rfind(marker, 0) == 0) return true;
    }
    return false;
}

bool IsAssetProxyDefinition(SUComponentDefinitionRef definition) {
    for (SUAttributeDictionaryRef dict : Dictionaries(SUComponentDefinitionToEntity(definition))) {
        std::string name;
        if (!DictionaryName(dict, name)) continue;
        for (const char* exact : kAssetProxyNames)
            if (name == exact) return true;
    }
    return false;
}

SUAttributeDictionaryRef FindAttributeDictionary(SUEntityRef entity, const std::string& name) {
    if (SUIsInvalid(entity)) return SU_INVALID;
    for (SUAttributeDictionaryRef dict : Dictionaries(entity)) {
        std::string dict_name;
        if (DictionaryName(dict, dict_name) && dict_name == name) return dict;
    }
    return SU_INVALID;
}

const std::vector<std::string>& LightTypeNames() {
    // The order is part of the contract: GetAttributeText uses a stored integer as an index into
    // this list, so inserting or moving a name changes the meaning of existing attributes.
    static const std::vector<std::string> names{"pointLight", "spotlight", "lightStrip", "areaLight"};
    return names;
}

std::string GetAttributeText(SUAttributeDictionaryRef dictionary, const std::string& key) {
    // Held until return, so creating, reading and releasing the typed value form one step for
    // other threads. The mutex is not recursive: nothing called below may come back into this
    // function.
    std::lock_guard lock(g_attribute_mutex);
    if (SUIsInvalid(dictionary)) return {};
    SUTypedValueRef value = SU_INVALID;
    if (SUTypedValueCreate(&value) != SU_ERROR_NONE) {
        platform::DebugOutput("Create SUTypedValue failed\n");
        return {};
    }
    std::string text;
    if (SUAttributeDictionaryGetValue(dictionary, key.c_str(), &value) == SU_ERROR_NONE) {
        SUTypedValueType type = SUTypedValueType_Empty;
        SUTypedValueGetType(value, &type);
        if (type == SUTypedValueType_Int32) {
            // Starting at -1 makes an unreported integer fail the range test below. A stored 2
            // gives "lightStrip"; 4 or -1 leaves the text empty. The sign is tested before the
            // cast, which would turn a negative number into a huge index.
            int32_t n = -1;
            SUTypedValueGetInt32(value, &n);
            const auto& names = LightTypeNames();
            if (n >= 0 && size_t(n) < names.size()) text = names[size_t(n)];
        } else if (type == SUTypedValueType_String) {
            text = HostText([&](SUStringRef* s) { return SUTypedValueGetString(value, s); });
        }
    }
    SUTypedValueRelease(&value);
    return text;
}

std::vector<SUComponentInstanceRef> GetDefinitionInstances(SUComponentDefinitionRef definition) {
    return HostList<SUComponentInstanceRef>(definition, SUComponentDefinitionGetNumInstances, SUComponentDefinitionGetInstances);
}

std::vector<SUComponentDefinitionRef> GetAllDefinitions(SUModelRef model) {
    std::vector<SUComponentDefinitionRef> all =
        HostList<SUComponentDefinitionRef>(model, SUModelGetNumComponentDefinitions, SUModelGetComponentDefinitions);
    // Groups and images have definitions of their own that are listed separately, so all three
    // lists are joined. FindDefinitionById searches the result from the back, so it meets image
    // definitions first.
    for (const auto& more : {HostList<SUComponentDefinitionRef>(model, SUModelGetNumGroupDefinitions, SUModelGetGroupDefinitions),
                             HostList<SUComponentDefinitionRef>(model, SUModelGetNumImageDefinitions, SUModelGetImageDefinitions)})
        all.insert(all.end(), more.begin(), more.end());
    return all;
}

SUEntitiesParent FindEntitiesOwner(SUEntitiesRef entities) {
    // Both handles start invalid, and at most one is filled in; callers read an invalid model as
    // "not at the root".
    SUEntitiesParent owner{SU_INVALID, SU_INVALID};
    const SUModelRef model = CurrentModel();
    if (SUIsInvalid(model) || SUIsInvalid(entities)) return owner;
    // The root collection is no definition's: asked first, it spares the walk over every
    // definition for the many entities placed at the root.
    SUEntitiesRef root = SU_INVALID;
    if (SUModelGetEntities(model, &root) == SU_ERROR_NONE && SUAreEqual(root, entities)) {
        owner.model = model;
        return owner;
    }
    // Every definition has a collection of its own, so a collection the host says a
    // definition of this model owns is the one the walk below would find. Asked first, it
    // spares that walk over every definition for each level of every nested path.
    SUEntitiesParent parent{SU_INVALID, SU_INVALID};
    if (SUEntitiesGetParent(entities, &parent) == SU_ERROR_NONE && SUIsValid(parent.definition)) {
        SUModelRef of = SU_INVALID;
        // A definition belonging to another model is not accepted here; the search then goes on to
        // the walk below.
        if (SUEntityGetModel(SUComponentDefinitionToEntity(parent.definition), &of) == SU_ERROR_NONE && SUAreEqual(of, model)) {
            owner.definition = parent.definition;
            return owner;
        }
    }
    // Reached when the host names no parent definition or one outside this model; compares each
    // definition's collection in turn.
    for (SUComponentDefinitionRef def : GetAllDefinitions(model)) {
        SUEntitiesRef def_entities = SU_INVALID;
        if (SUComponentDefinitionGetEntities(def, &def_entities) == SU_ERROR_NONE && SUAreEqual(def_entities, entities)) {
            owner.definition = def;
            return owner;
        }
    }
    return owner;
}

SUComponentDefinitionRef FindDefinitionOfInstance(SUComponentInstanceRef instance) {
    const SUModelRef model = CurrentModel();
    if (SUIsInvalid(model) || SUIsInvalid(instance)) return SU_INVALID;
    // Costs a pass over the instances of every definition up to the match, so avoid calling it for
    // each element of a large walk.
    for (SUComponentDefinitionRef def : GetAllDefinitions(model))
        for (SUComponentInstanceRef placed : GetDefinitionInstances(def))
            if (SUAreEqual(placed, instance)) return def;
    return SU_INVALID;
}

SUComponentDefinitionRef GetInstanceDefinition(SUEntityRef entity) {
    SUComponentDefinitionRef def = SU_INVALID;
    switch (SUEntityGetType(entity)) {
        // Searches CurrentModel, so an image from any other model gives an invalid handle; the
        // other two kinds are answered by the host directly.
        case SURefType_Image: return FindDefinitionOfInstance(SUImageToComponentInstance(SUImageFromEntity(entity)));
        case SURefType_ComponentInstance: SUComponentInstanceGetDefinition(SUComponentInstanceFromEntity(entity), &def); break;
        case SURefType_Group: SUGroupGetDefinition(SUGroupFromEntity(entity), &def); break;
        default: break;
    }
    return def;
}

SUTransformation GetEntityTransform(SUEntityRef entity) {
    // Types not handled below keep this identity, so callers can multiply by the result without a
    // special case.
    SUTransformation t = IdentityTransformation();
    switch (SUEntityGetType(entity)) {
        case SURefType_ComponentInstance:
        case SURefType_Group: SUComponentInstanceGetTransform(SUComponentInstanceFromEntity(entity), &t); break;
        case SURefType_Image: SUImageGetTransform(SUImageFromEntity(entity), &t); break;
        default: break;
    }
    return t;
}

SUMaterialRef FindMaterialById(SUModelRef model, int32_t id) {
    size_t major = 0, minor = 0;
    SUGetAPIVersion(&major, &minor);
    // Versions 6.x and 7.0 stop here; 7.1 and 8.0 go on.
    if (major < 7 || (major == 7 && minor == 0)) return SU_INVALID;
    const auto materials = HostList<SUMaterialRef>(model, SUModelGetNumAllMaterials, SUModelGetAllMaterials);
    // Searched from the back, so if two materials shared an id the one listed last would win.
    for (auto it = materials.rbegin(); it != materials.rend(); ++it)
        if (EntityId(SUMaterialToEntity(*it)) == id) return *it;
    return SU_INVALID;
}

SUComponentDefinitionRef FindDefinitionById(SUModelRef model, int32_t id) {
    const auto all = GetAllDefinitions(model);
    // Also from the back: the last match in the order of GetAllDefinitions wins.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (EntityId(SUComponentDefinitionToEntity(*it)) == id) return *it;
    return SU_INVALID;
}

std::vector<SUComponentInstanceRef> GetParentInstances(SUEntityRef entity) {
    SUEntitiesRef parent = SU_INVALID;
    if (SUEntityGetParentEntities(entity, &parent) != SU_ERROR_NONE) return {};
    const SUEntitiesParent owner = FindEntitiesOwner(parent);
    // Entities at the model root have an owner with a model but no definition, so they end here
    // with no parents.
    if (SUIsInvalid(owner.definition)) return {};
    return GetDefinitionInstances(owner.definition);
}

std::string GetEntityName(SUEntityRef entity) {
    switch (SUEntityGetType(entity)) {
        case SURefType_Group: {
            const SUGroupRef group = SUGroupFromEntity(entity);
            std::string name = HostText([&](SUStringRef* s) { return SUGroupGetName(group, s); });
            if (!name.empty()) return name;
            SUComponentDefinitionRef def = SU_INVALID;
            SUGroupGetDefinition(group, &def);
            name = DefinitionName(def);
            // Cuts at the last '#': "Wall#3" gives "Wall", "A#1#2" gives "A#1", and a name without
            // '#' is returned whole. Only definition names are cut; a group's own name was
            // returned above unchanged.
            const size_t hash = name.rfind('#');
            return hash == std::string::npos ? name : name.substr(0, hash);
        }
        case SURefType_ComponentInstance: {
            const SUComponentInstanceRef inst = SUComponentInstanceFromEntity(entity);
            SUComponentDefinitionRef def = SU_INVALID;
            SUComponentInstanceGetDefinition(inst, &def);
            // An instance named "Front" of definition "Door" gives "Front<Door>"; an unnamed one
            // gives "<Door>", so the brackets are always there.
            return HostText([&](SUStringRef* s) { return SUComponentInstanceGetName(inst, s); }) + "<" + DefinitionName(def) + ">";
        }
        case SURefType_ComponentDefinition: return DefinitionName(SUComponentDefinitionFromEntity(entity));
        case SURefType_Image: {
            // The host keeps the path the image was imported from, a Windows path as often
            // as not, so both separators end a folder name.
            const std::string path = HostText([&](SUStringRef* s) { return SUImageGetFileName(SUImageFromEntity(entity), s); });
            const size_t slash = path.find_last_of("/\\");
            // "C:\pics\oak.png" gives "oak.png"; a path without a separator is already the file
            // name.
            return slash == std::string::npos ? path : path.substr(slash + 1);
        }
        default: return {};
    }
}

std::string DefinitionMeshName(SUComponentDefinitionRef definition) {
    // Built from the id rather than the name, so renaming a definition leaves its mesh path alone;
    // id 42 gives "/[Mesh]42".
    return "/[Mesh]" + Decimal(EntityId(SUComponentDefinitionToEntity(definition)));
}

std::string TextureExportFileName(SUTextureRef texture) {
    // The id in front keeps textures with equal file names apart: ids 7 and 9, both "oak.png",
    // give "7_oak.png" and "9_oak.png".
    return Decimal(EntityId(SUTextureToEntity(texture))) + "_" +
           HostText([&](SUStringRef* s) { return SUTextureGetFileName(texture, s); });
}
