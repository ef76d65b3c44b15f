// The scene walker. Each group or component instance with faces becomes a node named by
// its path ("0/" for the root, then persistent ids each followed by "/"); the sub-trees
// the scripts mark in $orvexConverter_mergeNodeInstance are flattened into one merged
// node; a node already pushed for the same entity and material is duplicated instead of
// pushed again. Face progress runs up to 90 percent.
#include "entity_processing/scene_walker.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "entity_processing/face_push.h"
#include "entity_processing/host_handles.h"
#include "entity_processing/ruby_access.h"
#include "platform/utf16.h"

namespace pellicor {

const Matrix4F kIdentityF{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const Matrix4D kIdentityD{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Matrix4F ToRendererMatrix(const Matrix4F& t) {
    const float cm = 2.54f;
    return {t[5], t[4], t[6], t[7], t[1], t[0], t[2], t[3], t[9], t[8], t[10], t[11],
            t[13] * cm, t[12] * cm, t[14] * cm, t[15]};
}

Matrix4F ComposeMatrixF(const Matrix4F& a, const double b[16]) {
    Matrix4F out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += static_cast<double>(a[k * 4 + r]) * b[c * 4 + k];
            out[c * 4 + r] = static_cast<float>(sum);
        }
    }
    return out;
}

Matrix4D ComposeMatrixD(const double a[16], const double b[16]) {
    Matrix4D out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    }
    return out;
}

std::u16string FaceProgressText(int percent) {
    return std::u16string(percent < 10 ? 43 : 41, u' ') + DecimalText(percent) + u"%";
}

namespace {

std::int32_t EntityId(SUEntityRef entity) {
    std::int32_t id = 0;
    if (SUIsValid(entity)) SUEntityGetID(entity, &id);
    return id;
}

std::int64_t PersistentId(SUEntityRef entity) {
    std::int64_t pid = 0;
    SUEntityGetPersistentID(entity, &pid);
    return pid;
}

std::int64_t NodeKey(std::int32_t entity_id, std::int32_t material_id) {
    return (static_cast<std::int64_t>(entity_id) << 32) + material_id;
}

// Records a node path the walk reached, for the scripts.
void MarkPath(PushContext& push, const std::u16string& path) {
    HashSet(push.newElementsTree, Utf8String(platform::Utf16ToUtf8(path)), INT2FIX(0));
}

bool Selected(PushContext& push, std::int64_t pid) {
    return !NIL_P(HashGet(push.uniqueAddElementIdMap, LL2NUM(pid)));
}

// Light components carry a dictionary whose name marks them; they are the renderer's own.
bool IsLightComponent(SUComponentDefinitionRef definition) {
    const auto dicts = HostList<SUAttributeDictionaryRef>(SUComponentDefinitionToEntity(definition),
                                                           SUEntityGetNumAttributeDictionaries,
                                                           SUEntityGetAttributeDictionaries);
    for (SUAttributeDictionaryRef dict : dicts) {
        HostString name;
        if (SUAttributeDictionaryGetName(dict, name.out()) != SU_ERROR_NONE) continue;
        const std::string text = name.utf8();
        if (std::string_view(text).starts_with("OrvexRenderLight") || std::string_view(text).starts_with("Lumaveil.Light")) {
            return true;
        }
    }
    return false;
}

// Deletes whatever node the path held and either duplicates the first node pushed for the
// key or records this path as that first node. True when it duplicated.
bool DuplicateOrClaim(PushContext& push, std::int64_t key, const std::u16string& path, const Matrix4F& m) {
    PushState& st = push.state;
    std::u16string& cached = st.nodePaths[key];
    st.plugin.deleteNode(st.session, path.c_str());
    if (!cached.empty()) {
        // The library's duplicate takes a trailing flag; the converter passes true as well.
        st.plugin.duplicateNode(st.session, cached.c_str(), path.c_str(), m.data(), path.c_str(), true);
        return true;
    }
    cached = path;
    return false;
}

void ReportFaceProgress(PushState& st, std::size_t faces) {
    st.faceDone += faces;
    if (st.faceTotal == 0) return;
    // In 128 bits: faceDone x 90 must not wrap for any count the scripts can give.
    const unsigned __int128 percent = static_cast<unsigned __int128>(st.faceDone) * 90 / st.faceTotal;
    if (percent == static_cast<unsigned __int128>(static_cast<std::uint32_t>(st.lastFacePercent))) return;
    st.lastFacePercent = static_cast<std::int32_t>(std::min<unsigned __int128>(percent, 90));
    ReportProgress(st.lastFacePercent, 100, FaceProgressText(st.lastFacePercent), 0);
}

// Clears the face matrix however the faces of a merged node end.
struct FaceMatrixScope {
    PushState& st;
    FaceMatrixScope(PushState& s, const Matrix4D& m) : st(s) { st.faceMatrix = &m; }
    ~FaceMatrixScope() { st.faceMatrix = nullptr; }
};

}  // namespace

void PushEntities(PushContext& push, const WalkArgs& args) {
    PushState& st = push.state;
    const bool is_root = SUIsInvalid(args.entity);
    const SUDrawingElementRef element = SUDrawingElementFromEntity(args.entity);

    // 1. Material and texture scale.
    SUMaterialRef material = SU_INVALID;
    if (is_root || SUDrawingElementGetMaterial(element, &material) != SU_ERROR_NONE || SUIsInvalid(material)) {
        material = args.inherited;
    }
    TextureScale scale;
    SUTextureRef texture = SU_INVALID;
    if (SUIsValid(material) && SUMaterialGetTexture(material, &texture) == SU_ERROR_NONE) {
        std::size_t width = 0, height = 0;
        SUTextureGetDimensions(texture, &width, &height, &scale.s, &scale.t);
    }
    const std::int32_t entity_id = EntityId(args.entity);
    const std::int32_t material_id = SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;
    const std::int64_t key = NodeKey(entity_id, material_id);

    // 2. Path.
    const std::u16string path = is_root ? std::u16string(u"0/") : args.parentPath;

    // 3. Merged node.
    bool inside_merged = args.insideMergedNode;
    Matrix4D merge = args.merge;
    bool opened_merged = false;
    if (!inside_merged && !NIL_P(HashGet(push.mergeNodeInstance, INT2NUM(entity_id)))) {
        inside_merged = true;
        merge = kIdentityD;
        const Matrix4F m = ToRendererMatrix(args.walk);
        if (args.visible) MarkPath(push, path);
        if (DuplicateOrClaim(push, key, path, m)) return;
        st.beginNode(path, m);
        opened_merged = true;
    }

    // 4. Faces.
    std::size_t face_count = 0;
    SUEntitiesGetNumFaces(args.entities, &face_count);
    if (face_count > 0) {
        ReportFaceProgress(st, face_count);
        if (args.visible) {
            if (inside_merged) {
                FaceMatrixScope scope(st, merge);
                PushFaces(push, args.entities, material, scale);
            } else {
                const Matrix4F m = ToRendererMatrix(args.walk);
                MarkPath(push, path);
                if (args.add || args.rootAdd) {
                    if (!DuplicateOrClaim(push, key, path, m)) {
                        st.beginNode(path, m);
                        PushFaces(push, args.entities, material, scale);
                        st.endNode();
                    }
                }
            }
        }
    }

    // 5. Images, which hosts before this release cannot hand over.
    std::size_t image_count = 0;
    SUEntitiesGetNumImages(args.entities, &image_count);
    if (image_count > 0 && st.hostVersion >= 1800000000u) {
        const Matrix4F m = ToRendererMatrix(args.walk);
        for (SUImageRef image : HostList<SUImageRef>(args.entities, SUEntitiesGetNumImages, SUEntitiesGetImages)) {
            const SUDrawingElementRef image_element = SUImageToDrawingElement(image);
            if (!args.visible || Hidden(image_element) || !OnVisibleLayer(image_element)) continue;
            const std::int64_t pid = PersistentId(SUImageToEntity(image));
            const std::u16string image_path = path + DecimalText(pid);
            if (inside_merged) {
                PushImage(push, image, m, image_path, true, merge);
            } else {
                MarkPath(push, image_path);
                if (args.add || Selected(push, pid)) PushImage(push, image, m, image_path, false, merge);
            }
        }
    }

    // 6 and 7. Groups, then component instances, each in the host's order.
    auto walk_child = [&](SUEntityRef child, SUEntitiesRef child_entities, const SUTransformation& t) {
        const SUDrawingElementRef child_element = SUDrawingElementFromEntity(child);
        const std::int64_t pid = PersistentId(child);
        WalkArgs next;
        next.entity = child;
        next.entities = child_entities;
        next.walk = ComposeMatrixF(args.walk, t.values);
        next.merge = inside_merged ? ComposeMatrixD(merge.data(), t.values) : Matrix4D{};
        next.inherited = material;
        next.parentPath = path + DecimalText(pid) + u"/";
        next.visible = args.visible && !Hidden(child_element) && OnVisibleLayer(child_element);
        next.rootAdd = false;
        next.add = args.add || Selected(push, pid);
        next.insideMergedNode = inside_merged;
        PushEntities(push, next);
    };
    for (SUGroupRef group : HostList<SUGroupRef>(args.entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups)) {
        SUTransformation t{};
        SUGroupGetTransform(group, &t);
        SUEntitiesRef child_entities = SU_INVALID;
        SUGroupGetEntities(group, &child_entities);
        walk_child(SUGroupToEntity(group), child_entities, t);
    }
    for (SUComponentInstanceRef instance :
         HostList<SUComponentInstanceRef>(args.entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) {
        SUComponentDefinitionRef definition = SU_INVALID;
        SUComponentInstanceGetDefinition(instance, &definition);
        if (IsLightComponent(definition)) continue;
        SUTransformation t{};
        SUComponentInstanceGetTransform(instance, &t);
        SUEntitiesRef child_entities = SU_INVALID;
        SUComponentDefinitionGetEntities(definition, &child_entities);
        walk_child(SUComponentInstanceToEntity(instance), child_entities, t);
    }

    // 8.
    if (opened_merged) st.endNode();
}

}  // namespace pellicor
