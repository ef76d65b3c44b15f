#pragma once
// The in-memory model behind the host stand-in, and the C++ side that tests, the loader,
// the generators and the Ruby extension use to build and edit it.
//
// Every object lives in its model's arena until the model is released, so a handle stays
// a valid pointer even after the object was deleted from the model (it is then detached:
// no collection lists it). Reads through the C API take the model's reader lock; every
// edit here takes the writer lock.
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvex_host {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Row-vector convention: p' = (x, y, z, 1) * M; values[12..14] is the translation.
struct Transform {
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    static Transform Translation(double x, double y, double z);
    static Transform Scaling(double x, double y, double z);
    static Transform RotationZ(double degrees);
    // Transforming by the result equals transforming by a, then by b.
    static Transform Then(const Transform& a, const Transform& b);
    static Transform Inverse(const Transform& t);
    Vec3 apply(const Vec3& p) const;
};

enum class Kind {
    Face,
    ComponentInstance,
    Group,
    Image,
    ComponentDefinition,
    Material,
    Texture,
    Layer,
    Scene,
    AttributeDictionary,
    Entities,
    Camera,
    ShadowInfo,
    Selection,
    Model,
};

enum class ValueType { Empty = 0, Int32 = 3, Double = 5, Bool = 6, Time = 8, String = 9 };

struct Value {
    ValueType type = ValueType::Empty;
    int32_t i = 0;
    double d = 0;
    bool b = false;
    int64_t time = 0;
    std::string s;
    static Value Int(int32_t v) { Value r; r.type = ValueType::Int32; r.i = v; return r; }
    static Value Dbl(double v) { Value r; r.type = ValueType::Double; r.d = v; return r; }
    static Value Bool(bool v) { Value r; r.type = ValueType::Bool; r.b = v; return r; }
    static Value Time(int64_t v) { Value r; r.type = ValueType::Time; r.time = v; return r; }
    static Value Str(std::string v) { Value r; r.type = ValueType::String; r.s = std::move(v); return r; }
};

// The model's reader/writer lock. Conversion keeps several readers busy at all times; a
// reader-preferring lock would then hold the main thread's edits off indefinitely, so
// waiting writers go first. Readers are counted in per-thread slots of their own cache
// line: the parallel walks take it millions of times, and one shared counter would make
// every read a hand-off between cores. As with any writer-preferring lock, a thread must
// not take it shared twice.
class ModelLock {
public:
    ModelLock() = default;
    ~ModelLock() = default;
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // The writer's turns so far: what was read under a reader's hold is still current while
    // the count has not moved (any turn may have been an edit).
    uint64_t writerTurns() const { return writer_turns_.load(std::memory_order_acquire); }

private:
    static constexpr size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<int64_t> readers{0};
    };
    Slot slots_[kSlots];
    std::atomic<bool> writer_{false};
    std::atomic<uint64_t> writer_turns_{0};
    // Held by the writer for its whole turn; readers that meet a writer wait on it.
    std::mutex writer_mutex_;
};

class Model;
struct Entities;
struct Definition;
struct Material;
struct Layer;

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct AttributeDictionary;

struct Entity : Object {
    using Object::Object;
    Model* model = nullptr;
    int32_t id = 0;
    int64_t pid = 0;
    std::vector<AttributeDictionary*> dictionaries;
};

struct AttributeDictionary : Entity {
    AttributeDictionary() : Entity(Kind::AttributeDictionary) {}
    std::string name;
    std::vector<std::pair<std::string, Value>> values;
    const Value* find(const std::string& key) const;
};

struct DrawingElement : Entity {
    using Entity::Entity;
    bool hidden = false;
    Layer* layer = nullptr;
    Material* material = nullptr;
    Entities* parent = nullptr;  // null once deleted
};

struct Face : DrawingElement {
    Face() : DrawingElement(Kind::Face) {}
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> holes;
    Material* front = nullptr;
    Material* back = nullptr;
    // Explicit (s, t, q) per loop vertex (outer loop first, then each hole); empty when the
    // host's own mapping applies.
    std::vector<Vec3> front_stq, back_stq;
};

// Component instances, groups and images share one representation, so one pointer serves
// wherever the C API expects a component instance.
struct Instance : DrawingElement {
    explicit Instance(Kind k) : DrawingElement(k) {}
    std::string name;
    Definition* definition = nullptr;
    Transform transform;
    // Images only.
    std::string file_name;
    int width = 0, height = 0;  // pixels
    std::vector<uint8_t> rgba;   // width * height * 4, empty when the image has no data
};

enum class DefinitionType { Component = 0, Group = 1, Image = 2 };

struct Definition : Entity {
    Definition() : Entity(Kind::ComponentDefinition) {}
    std::string name;
    std::string guid;
    DefinitionType type = DefinitionType::Component;
    bool always_face_camera = false;
    Entities* entities = nullptr;
    std::vector<Instance*> instances;  // placed instances, in placement order
};

struct Texture : Entity {
    Texture() : Entity(Kind::Texture) {}
    std::string file_name;    // leaf name
    std::string source_path;  // file shipped beside the model; empty for generated textures
    int width = 0, height = 0;
    double s_scale = 1, t_scale = 1;  // repeats per inch
    bool use_alpha = false;
};

enum class MaterialType { Colored = 0, Textured = 1, ColorizedTexture = 2 };

struct Material : Entity {
    Material() : Entity(Kind::Material) {}
    std::string name;
    MaterialType type = MaterialType::Colored;
    std::array<uint8_t, 4> color{255, 255, 255, 255};
    double opacity = 1.0;
    bool use_opacity = false;
    Texture* texture = nullptr;
};

struct Layer : Entity {
    Layer() : Entity(Kind::Layer) {}
    std::string name;
    bool visible = true;
};

struct Camera : Object {
    Camera() : Object(Kind::Camera) {}
    Vec3 eye{0, -100, 50}, target{0, 0, 0}, up{0, 0, 1};
    bool perspective = true;
    double fov = 35;  // degrees
    bool fov_is_height = true;
    double aspect_ratio = 0;  // 0: none
    double ortho_height = 100;
    bool two_d = false;
    Vec3 center_2d{0, 0, 0};
    double scale_2d = 1;
};

struct ShadowInfo : Object {
    ShadowInfo();
    std::vector<std::pair<std::string, Value>> values;
    const Value* find(const std::string& key) const;
};

struct Scene : Entity {
    Scene() : Entity(Kind::Scene) {}
    std::string name;
    Camera* camera = nullptr;
    bool use_camera = true;
    ShadowInfo* shadow = nullptr;
    bool use_shadow_info = true;
};

struct Entities : Object {
    Entities() : Object(Kind::Entities) {}
    Model* model = nullptr;
    Definition* owner = nullptr;  // null for the model's root entities
    std::vector<Face*> faces;
    std::vector<Instance*> instances;
    std::vector<Instance*> groups;
    std::vector<Instance*> images;
};

struct SelectionObject : Object {
    SelectionObject() : Object(Kind::Selection) {}
    Model* model = nullptr;
};

// The material, layer and texture settings the builder accepts.
struct MaterialSpec {
    std::string name;
    std::array<uint8_t, 4> color{255, 255, 255, 255};
    double opacity = 1.0;
    MaterialType type = MaterialType::Colored;
    // Textured materials.
    std::string texture_file;    // leaf name
    std::string texture_source;  // path of the file to copy when the texture is written
    int texture_width = 0, texture_height = 0;
    double repeat_width = 1, repeat_height = 1;  // inches per texture repeat
    bool use_alpha = false;
};

struct FaceSpec {
    std::vector<Vec3> outer;
    std::vector<std::vector<Vec3>> holes;
    Material* front = nullptr;
    Material* back = nullptr;
    Layer* layer = nullptr;
    bool hidden = false;
    std::vector<Vec3> front_stq, back_stq;
};

class Model : public Object {
public:
    Model();
    ~Model() override;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Readers (the C API) hold this shared; every edit below holds it exclusively.
    mutable ModelLock mutex;

    // What the thumbnail keeps of the model's faces from one picture to the next (made and
    // read in thumbnail.cpp). A picture takes it while it draws and gives it back after, so
    // no two pictures use it at once.
    struct ThumbnailStore;
    std::shared_ptr<ThumbnailStore> takeThumbnailStore() const;
    void keepThumbnailStore(std::shared_ptr<ThumbnailStore> store) const;

    // --- Structure (read under the lock) ---
    Entities* root = nullptr;
    std::vector<Definition*> components, groups, images;  // definitions by type, creation order
    std::vector<Material*> materials;
    std::vector<Layer*> layers;  // layers[0] is "Layer0"
    std::vector<Scene*> scenes;
    Camera* camera = nullptr;
    ShadowInfo* shadow = nullptr;
    SelectionObject* selection_object = nullptr;
    std::vector<Entity*> selection;
    std::vector<Instance*> active_path;
    std::vector<Transform> edit_transforms;  // one per active path element, captured when opened
    std::string path;                        // file the model came from

    // Lookups (call under the lock).
    Entity* findById(int32_t id) const;
    Entity* findByPid(int64_t pid) const;
    Layer* findLayer(const std::string& name) const;
    Material* findMaterial(const std::string& name) const;
    Definition* findDefinition(const std::string& name) const;
    size_t usedInstanceCount(const Definition* def) const;
    // The world transform of the innermost open element (identity when nothing is open).
    Transform editTransform() const;

    // What the host reports while a path is open (call under the lock). The content of an
    // open definition is reported in the frame of its edit transform, so:
    // the edit transform of the innermost open element as captured when it was opened;
    Transform reportedEditTransform() const;
    // the frame in which the content of a definition is reported (identity when not open);
    Transform contextFrame(const Definition* def) const;
    // an instance's transformation: frame(parent) x local x inverse(frame(own definition));
    Transform reportedTransform(const Instance* inst) const;
    // the local transform that a transformation given in the reported view stands for.
    Transform localFromReported(const Entities* where, const Definition* def, const Transform& reported) const;

    // --- Builder (each call takes the writer lock) ---
    Layer* addLayer(const std::string& name, bool visible = true);
    Material* addMaterial(const MaterialSpec& spec);
    Definition* addDefinition(const std::string& name, DefinitionType type = DefinitionType::Component);
    Face* addFace(Entities* where, const FaceSpec& spec);
    Instance* addInstance(Entities* where, Definition* def, const Transform& t, const std::string& name = {});
    // A group with a definition of its own, named "Group#n" after the model's group count.
    Instance* addGroup(Entities* where, const Transform& t, const std::string& name = {});
    Instance* addImage(Entities* where, const std::string& file_name, int width, int height, const Transform& t);
    AttributeDictionary* addDictionary(Entity* owner, const std::string& name);
    void setValue(AttributeDictionary* dict, const std::string& key, Value value);
    Scene* addScene(const std::string& name);

    // --- User edits (writer lock; the definition holding an edited entity gets a new GUID) ---
    void moveInstance(Instance* inst, const Transform& t);
    void setHidden(DrawingElement* e, bool hidden);
    void setMaterial(DrawingElement* e, Material* m);
    void deleteEntity(DrawingElement* e);
    void setMaterialColor(Material* m, std::array<uint8_t, 4> color);
    // Gives the material a new texture as `spec` describes it (type, file, size, repeats,
    // alpha), or takes its texture away when its type is Colored; the colour stays.
    void setMaterialTexture(Material* m, const MaterialSpec& spec);
    void setLayerVisible(Layer* l, bool visible);
    // Opens a group or component inside the innermost open one (or at the root) for editing;
    // its edit transform is its world transform at that moment.
    bool openForEdit(Instance* inst);
    void closeEdit();
    // Replaces the active path (each element must lie in the previous one's definition);
    // an empty path closes everything and empties the selection.
    bool setActivePath(const std::vector<Instance*>& path);
    void select(Entity* e);
    void clearSelection();
    void touchDefinition(Definition* def);  // new GUID

    // Assigns ids and persistent ids to entities created without them (used by the loader).
    // Throws std::overflow_error once every number is used.
    int32_t nextId();
    int64_t nextPid();
    void reserveIds(int32_t id, int64_t pid);
    // A number nextId() never gives (a persistent id the loader will assign later).
    void avoidId(int32_t id);
    // Gives an entity other numbers (both must be free or its own).
    void renumber(Entity* e, int32_t id, int64_t pid);

    // Construction helpers; the caller holds the writer lock.
    template <class T>
    T* make() {
        auto obj = std::make_unique<T>();
        T* raw = obj.get();
        arena_.push_back(std::move(obj));
        return raw;
    }
    template <class T>
    T* makeEntity() {
        T* e = make<T>();
        e->model = this;
        e->id = nextId();
        e->pid = nextPid();
        registerEntity(e);
        return e;
    }
    template <class T>
    T* makeEntityWithIds(int32_t id, int64_t pid) {
        T* e = make<T>();
        e->model = this;
        e->id = id;
        e->pid = pid;
        registerEntity(e);
        return e;
    }
    Instance* makeInstance(Kind kind, int32_t id = 0, int64_t pid = 0);
    // A new texture as the material spec describes it (writer lock held).
    Texture* makeTextureLocked(const MaterialSpec& spec);
    void registerEntity(Entity* e);
    Definition* addDefinitionLocked(const std::string& name, DefinitionType type, int32_t id = 0, int64_t pid = 0);
    void placeLocked(Entities* where, Instance* inst);
    std::string newGuid();

private:
    std::vector<std::unique_ptr<Object>> arena_;
    // After the arena: gone before the faces it points at.
    mutable std::mutex thumbnail_store_mutex_;
    mutable std::shared_ptr<ThumbnailStore> thumbnail_store_;
    // The counts usedInstanceCount found, good while the writer has had no turn since.
    mutable std::mutex used_counts_mutex_;
    mutable uint64_t used_counts_turns_ = std::numeric_limits<uint64_t>::max();
    mutable std::unordered_map<const Definition*, size_t> used_counts_;
    std::unordered_map<int32_t, Entity*> by_id_;
    std::unordered_map<int64_t, Entity*> by_pid_;
    std::unordered_set<int32_t> avoid_ids_;
    int32_t next_id_ = 1;
    int64_t next_pid_ = 10000000001;  // above every 32-bit entity id, so the two never meet
    bool ids_exhausted_ = false, pids_exhausted_ = false;
    uint64_t guid_counter_ = 0;
    int group_counter_ = 0;
};

// The owner entities of an entity: its parent collection's definition, or null at the root.
Definition* OwnerDefinition(const Entities* e);

}  // namespace orvex_host
