// The scene walker. Each group or component instance with faces becomes a node named by
// its path ("0/" for the root, then persistent ids each followed by "/"); the sub-trees
// the scripts mark in $orvexConverter_mergeNodeInstance are flattened into one merged
// node; a node already pushed for the same entity and material is duplicated instead of
// pushed again. Face progress runs up to 90 percent.
#include "entity_processing/scene_walker.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "entity_processing/face_push.h"
#include "entity_processing/host_handles.h"
#include "entity_processing/ruby_access.h"
#include "platform/debug_output.h"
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

// Groups and components are pushed down to this many levels inside one another, as deep as
// the host's model files are read; one inside more others is left out with all it holds.
// The host's API nests without limit.
constexpr std::size_t kMaxNesting = 256;

// One level of the walk: what its children take from it, and how far through them it is.
struct Level {
    WalkArgs args;
    SUMaterialRef material = SU_INVALID;
    std::u16string path;
    bool insideMerged = false;
    Matrix4D merge{};
    bool openedMerged = false;
    std::vector<SUGroupRef> groups;
    std::vector<SUComponentInstanceRef> instances;
    std::size_t next = 0;  // the groups, then the instances
};

// Steps 1 to 5 of a level; false when the level ends there (a merged node duplicated).
bool BeginLevel(PushContext& push, Level& level) {
    PushState& st = push.state;
    const WalkArgs& args = level.args;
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
    level.material = material;
    const std::int32_t entity_id = EntityId(args.entity);
    const std::int32_t material_id = SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;
    const std::int64_t key = NodeKey(entity_id, material_id);

    // 2. Path.
    level.path = is_root ? std::u16string(u"0/") : args.parentPath;
    const std::u16string& path = level.path;

    // 3. Merged node.
    level.insideMerged = args.insideMergedNode;
    level.merge = args.merge;
    if (!level.insideMerged && !NIL_P(HashGet(push.mergeNodeInstance, INT2NUM(entity_id)))) {
        level.insideMerged = true;
        level.merge = kIdentityD;
        const Matrix4F m = ToRendererMatrix(args.walk);
        if (args.visible) MarkPath(push, path);
        if (DuplicateOrClaim(push, key, path, m)) return false;
        st.beginNode(path, m);
        level.openedMerged = true;
    }
    const bool inside_merged = level.insideMerged;
    const Matrix4D& merge = level.merge;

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

    // 6 and 7 follow: groups, then component instances, each in the host's order.
    level.groups = HostList<SUGroupRef>(args.entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups);
    level.instances = HostList<SUComponentInstanceRef>(args.entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances);
    return true;
}

// The walk's arguments for the level's next child, with its entities; false when the
// level has no child left. Light components are passed over.
bool NextChild(PushContext& push, Level& level, WalkArgs& next) {
    SUEntityRef child = SU_INVALID;
    SUEntitiesRef child_entities = SU_INVALID;
    SUTransformation t{};
    for (;;) {
        const std::size_t i = level.next;
        if (i >= level.groups.size() + level.instances.size()) return false;
        ++level.next;
        if (i < level.groups.size()) {
            const SUGroupRef group = level.groups[i];
            SUGroupGetTransform(group, &t);
            SUGroupGetEntities(group, &child_entities);
            child = SUGroupToEntity(group);
            break;
        }
        const SUComponentInstanceRef instance = level.instances[i - level.groups.size()];
        SUComponentDefinitionRef definition = SU_INVALID;
        SUComponentInstanceGetDefinition(instance, &definition);
        if (IsLightComponent(definition)) continue;
        SUComponentInstanceGetTransform(instance, &t);
        SUComponentDefinitionGetEntities(definition, &child_entities);
        child = SUComponentInstanceToEntity(instance);
        break;
    }
    const WalkArgs& args = level.args;
    const SUDrawingElementRef child_element = SUDrawingElementFromEntity(child);
    const std::int64_t pid = PersistentId(child);
    next = WalkArgs{};
    next.entity = child;
    next.entities = child_entities;
    next.walk = ComposeMatrixF(args.walk, t.values);
    next.merge = level.insideMerged ? ComposeMatrixD(level.merge.data(), t.values) : Matrix4D{};
    next.inherited = level.material;
    next.parentPath = level.path + DecimalText(pid) + u"/";
    next.visible = args.visible && !Hidden(child_element) && OnVisibleLayer(child_element);
    next.rootAdd = false;
    next.add = args.add || Selected(push, pid);
    next.insideMergedNode = level.insideMerged;
    return true;
}

}  // namespace

void PushEntities(PushContext& push, const WalkArgs& args) {
    // Level by level with a list of its own rather than recursion: the push runs on the
    // host's main thread, below the interpreter's own frames.
    std::vector<Level> levels;
    levels.emplace_back().args = args;
    if (!BeginLevel(push, levels.back())) return;
    while (!levels.empty()) {
        Level& level = levels.back();
        WalkArgs next;
        if (!NextChild(push, level, next)) {
            // 8.
            if (level.openedMerged) push.state.endNode();
            levels.pop_back();
            continue;
        }
        // The walk's first level is the root's collection, whose children lie inside no other.
        if (levels.size() - 1 > kMaxNesting) {
            if (next.visible)
                platform::DebugOutput("[Pellicor] " + platform::Utf16ToUtf8(next.parentPath) +
                                      " left out with all it holds: it is nested more than " +
                                      std::to_string(kMaxNesting) + " levels deep.\n");
            continue;
        }
        Level& child = levels.emplace_back();
        child.args = std::move(next);
        if (!BeginLevel(push, child)) levels.pop_back();
    }
}

}  // namespace pellicor
