#pragma once
// A scene: the unit exchanged with the renderer. One set message carries one scene, and
// an export part hands one to the package writer. It holds shared references to pooled
// elements plus the coordinate convention and unit of its content.
//
// Wire form: the content hash (uint64), the flag word (uint32), then the settings and
// each non-empty list, as the flag bits say. The hash is a sum of per-element values
// that the receiver recomputes over what it read.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "converter/ms/asset.h"
#include "converter/ms/constraint.h"
#include "converter/ms/instance_info.h"
#include "converter/ms/object_pool.h"
#include "converter/ms/property_info.h"
#include "converter/ms/transform.h"

namespace ms {

inline constexpr const char kSceneHashMismatchText[] = "[RizuVizo] scene hash doesn't match";

enum class Handedness : std::int32_t {
    LeftYUp = 0,  // the renderer's own convention
    RightYUp = 1,
    LeftZUp = 2,
    RightZUp = 3,
};

class EntityConverter;

struct SceneSettings {
    Handedness handedness = Handedness::LeftYUp;
    float scale_factor = 1.0f;
};
static_assert(sizeof(SceneSettings) == 8);

// How Scene::import prepares a scene for the renderer.
struct SceneImportSettings {
    std::int32_t flags = 0;  // not read by import
    std::int32_t split_vertex_limit = -1;
    std::int32_t max_bone_influence = 255;
    // How a Z-up scene is turned Y-up: 0 exchange Y and Z, 1 rotate about X, other values
    // leave it Z-up.
    std::int32_t zup_correction = 0;
};

class Scene {
public:
    enum FlagBit : std::uint32_t {
        kHasSettings = 1u << 0,
        kHasAssets = 1u << 1,
        kHasEntities = 1u << 2,
        kHasConstraints = 1u << 3,
        kHasInstanceInfos = 1u << 4,
        kHasPropertyInfos = 1u << 5,
        kHasSoloEntities = 1u << 6,
    };
    static constexpr std::uint32_t kSectionBits = 0x7Fu;

    // Bits 0 to 6 are rewritten by every serialize; the others are carried as they are.
    std::uint32_t flags = 0;
    SceneSettings settings;
    std::vector<std::shared_ptr<Asset>> assets;
    std::vector<std::shared_ptr<Transform>> entities;
    std::vector<std::shared_ptr<Constraint>> constraints;
    std::vector<std::shared_ptr<InstanceInfo>> instance_infos;
    std::vector<std::shared_ptr<PropertyInfo>> property_infos;
    // Entities the scene sender sends one to a set message; written, hashed and imported
    // like the entity list.
    std::vector<std::shared_ptr<Transform>> solo_entities;

    // A cleared scene from ScenePool.
    static std::shared_ptr<Scene> create();
    // A scene from ScenePool read from the stream with its hash verified. Should reading
    // fail, the scene goes back to the pool cleared and the exception propagates.
    static std::shared_ptr<Scene> create(std::istream& is);

    // Updates the flag word, then writes the hash, the flag word and the sections. The
    // bytes depend only on the content, so a CounterStream pass measures the real one.
    // Empty slots are skipped and not counted; a list of only empty slots is written as
    // an empty one.
    void serialize(std::ostream& os);
    // Reads into this scene: sections whose bit is clear leave their list as it was.
    // Throws kSceneHashMismatchText when the recomputed hash differs from the one read
    // (after the whole scene was read), the factories' texts for unknown element types,
    // and kMalformedInputText for input that ends early or does not add up.
    void deserialize(std::istream& is);
    // Back to the constructed state; every reference is released.
    void clear();
    // Wrap-around sum of the assets' hashes, the entities' hash parts (both lists) and
    // the instance infos' hashes; settings, constraints and property infos do not count.
    std::uint64_t hash() const;

    // ---- operations on the whole scene (scene_operations.cpp) ----

    // out receives a new scene from ScenePool with this scene's flags and settings, shared
    // references to its assets, constraints, instance and property infos and second entity
    // list, and a copy (Entity::clone with detach) of every entity of the entity list. With
    // detach the copies own every array and the shared elements are given storage of their
    // own, so the clone outlives the stream this scene was read from. Should a copy fail,
    // out is left as it was.
    void clone(std::shared_ptr<Scene>& out, bool detach) const;
    // What clone with detach gives, without the copy of arrays the scene owns already: every
    // array that views a stream buffer or another entity gets storage of its own in place,
    // and an entity listed more than once is replaced by a detached copy from its second
    // listing on, so each entity can be changed in place once. For a scene about to be
    // written out whose sources are then released: the geometry is not held twice.
    void detachInPlace();
    // Converts the content into the renderer's convention and unit in place: every mesh is
    // refined with the import settings' split vertex limit and bone influence, then every
    // entity goes through the converters for this scene's settings; asset names lose their
    // slashes, animation clips are converted; the settings end as {LeftYUp, 1}.
    // Should anything throw, the exception reaches the caller, the settings stay as they
    // were and both entity lists are emptied: a partly converted scene must not pass for
    // either form.
    void import(const SceneImportSettings& settings);
    // import in steps, for a writer that converts each mesh of the entity list just before
    // it hands it over, so that a large scene is never held refined all at once: beginImport
    // does all that import does, except for the meshes of the entity list when `meshes` is
    // false, and gives the converters; importEntity refines (a mesh) and converts one
    // entity, once; endImport ends as import does. On a throw the steps leave the scene as
    // import does, provided the caller empties the entity lists when importEntity throws.
    std::vector<std::shared_ptr<EntityConverter>> beginImport(const SceneImportSettings& settings, bool meshes);
    static void importEntity(Transform& entity, const SceneImportSettings& settings,
                             const std::vector<std::shared_ptr<EntityConverter>>& converters);
    void endImport();
    // Links every entity of the entity list to the entity named by its parent path and
    // stores its local matrix and its global one (local times the parents' locals, up the
    // chain). An entity whose parent path is empty or names nothing gets no parent.
    void buildHierarchy();
    // The first entity of the entity list (not the second list) with exactly this path.
    std::shared_ptr<Transform> findEntity(const std::string& path) const;
    // Strips from each entity what equals the entity at the same index of base with the
    // same id; nothing when the entity lists differ in length.
    void diff(const Scene& base);
    // Flattens the entity list: plain transforms are dropped, every other entity is renamed
    // "/" + a name unique in the list (its own, or its own followed by a hexadecimal
    // counter), and the list is sorted by name.
    void makePathsUnique();
};

inline ObjectPool<Scene>& ScenePool() { return ObjectPool<Scene>::instance(); }

}  // namespace ms
