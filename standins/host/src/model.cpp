/*
 * Builds the model's tree of definitions, instances and faces in memory, edits it, and answers
 * lookups on it. The public editing methods take the writer's lock themselves; the finders, the id
 * methods and the helpers ending in Locked take none, so a method that already holds it can call
 * them. An instance and its definition point at each other, so placing and deleting must change
 * both sides. Adding, moving, hiding, repainting or deleting something inside a definition gives
 * that definition a new guid, and each finished writer's turn outdates the cached placement
 * counts. The open path and its list of transforms run in parallel and must change together.
 */
#include "orvex_host/model.h"

#include "handles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace orvex_host {

namespace {
// Each thread keeps to one reader slot, handed out on its first read. Every API call asks
// for it: a constant-initialised variable needs no guard on each read.
size_t ReaderSlot() {
    static std::atomic<size_t> next{0};
    constexpr size_t kNone = ~size_t{0};
    thread_local size_t slot = kNone;
    // Relaxed order is enough: the threads only need different numbers, and no other data is
    // published through this counter.
    if (slot == kNone) slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}
}  // namespace

// Readers count themselves in per-thread slots, so they seldom touch the same counter. Threads
// beyond kSlots share a slot through the modulo, which is why a slot holds a count and not a flag.
// A thread that already reads must not ask again: a writer waiting for its first count would keep
// the second request waiting as well.
void ModelLock::lock_shared() {
    Slot& slot = slots_[ReaderSlot() % kSlots];
    for (;;) {
        // Announce, then look for a writer; the writer raises its flag, then looks for
        // readers. Both in sequential consistency, so one of them sees the other.
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return;
        // The count has to be taken back before waiting, or the writer would wait for this reader
        // while this reader waits for the writer. Blocking on the writer's mutex sleeps through
        // the turn instead of spinning; the guard is dropped at the end of the pass and the loop
        // tries again.
        slot.readers.fetch_sub(1, std::memory_order_seq_cst);
        std::lock_guard<std::mutex> wait_for_writer(writer_mutex_);
    }
}

// Must run on the thread that took the lock, since the slot is found from the calling thread. The
// release order makes this reader's work visible as finished to the writer that then loads the
// zero.
void ModelLock::unlock_shared() { slots_[ReaderSlot() % kSlots].readers.fetch_sub(1, std::memory_order_release); }

// The mutex comes first, so one writer at a time owns the flag. With the flag up, new readers back
// off, and the loop waits for those already inside to drain, slot by slot.
void ModelLock::lock() {
    writer_mutex_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_)
        while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void ModelLock::unlock() {
    // Counted at the end of the turn: a reader that was still reading when the turn began
    // counts the turns before it.
    writer_turns_.fetch_add(1, std::memory_order_release);
    // The flag falls before the mutex is released. The other way round, the next writer could
    // raise the flag and then have this store lower it, letting readers in during its turn.
    writer_.store(false, std::memory_order_seq_cst);
    writer_mutex_.unlock();
}

// Points are row vectors, so the offset sits in elements 12 to 14. The elements not set here keep
// their default, which has to be the identity; the scaling and rotation below build on the same
// default.
Transform Transform::Translation(double x, double y, double z) {
    Transform t;
    t.m[12] = x;
    t.m[13] = y;
    t.m[14] = z;
    return t;
}

Transform Transform::Scaling(double x, double y, double z) {
    Transform t;
    t.m[0] = x;
    t.m[5] = y;
    t.m[10] = z;
    return t;
}

// Turns x towards y for positive angles: at 90 degrees the point (1, 0, 0) becomes (0, 1, 0), up
// to rounding.
Transform Transform::RotationZ(double degrees) {
    const double r = degrees * M_PI / 180.0;
    Transform t;
    t.m[0] = std::cos(r);
    t.m[1] = std::sin(r);
    t.m[4] = -std::sin(r);
    t.m[5] = std::cos(r);
    return t;
}

// The product a * b applies a first and b second, because points multiply from the left. Scaling
// by 2 and then translating by 5 along x takes x = 1 to 7; with the arguments swapped it would
// give 12.
Transform Transform::Then(const Transform& a, const Transform& b) {
    Transform r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a.m[4 * i + k] * b.m[4 * k + j];
            r.m[4 * i + j] = s;
        }
    return r;
}

Vec3 Transform::apply(const Vec3& p) const {
    const double x = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
    const double y = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
    const double z = p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14];
    const double w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    // A matrix may carry an overall scale in its last element: with m[15] = 2 and the rest
    // identity, (4, 2, 0) becomes (2, 1, 0). A w of 0 has no finite point, so the coordinates are
    // returned undivided.
    if (w != 0 && w != 1) return {x / w, y / w, z / w};
    return {x, y, z};
}

// The result points into the dictionary's own storage, so it should not be kept across an edit. A
// missing key gives null.
const Value* AttributeDictionary::find(const std::string& key) const {
    for (auto& [k, v] : values)
        if (k == key) return &v;
    return nullptr;
}

ShadowInfo::ShadowInfo() : Object(Kind::ShadowInfo) {
    values = {{"DisplayShadows", Value::Bool(false)}, {"ShadowTime", Value::Time(1700000000)},
              {"TZOffset", Value::Dbl(0)},            {"NorthAngle", Value::Dbl(0)},
              {"Longitude", Value::Dbl(0)},           {"Latitude", Value::Dbl(0)}};
}

const Value* ShadowInfo::find(const std::string& key) const {
    for (auto& [k, v] : values)
        if (k == key) return &v;
    return nullptr;
}

Definition* OwnerDefinition(const Entities* e) { return e ? e->owner : nullptr; }

Model::Model() : Object(Kind::Model) {
    RegisterModel(this);
    root = make<Entities>();
    root->model = this;
    camera = make<Camera>();
    shadow = make<ShadowInfo>();
    selection_object = make<SelectionObject>();
    selection_object->model = this;
    // Has to be the first layer in the list: new faces without a layer of their own, and new
    // instances, are put on layers[0].
    Layer* l0 = makeEntity<Layer>();
    l0->name = "Layer0";
    layers.push_back(l0);
}

Model::~Model() { UnregisterModel(this); }

// Numbers are handed out upwards and never wrap: once the top number is given, the next
// request fails (a file can ask for ids right at the top).
int32_t Model::nextId() {
    for (;;) {
        if (ids_exhausted_) throw std::overflow_error("no entity id left");
        const int32_t id = next_id_;
        if (id == std::numeric_limits<int32_t>::max()) ids_exhausted_ = true;
        else ++next_id_;
        // A number already used as a persistent id, or set aside through avoidId, is skipped too,
        // so a new entity id cannot be mistaken for either. If the top number itself is refused,
        // the next pass throws.
        if (!by_id_.count(id) && !by_pid_.count(id) && !avoid_ids_.count(id)) return id;
    }
}

int64_t Model::nextPid() {
    for (;;) {
        if (pids_exhausted_) throw std::overflow_error("no persistent id left");
        const int64_t pid = next_pid_;
        if (pid == std::numeric_limits<int64_t>::max()) pids_exhausted_ = true;
        else ++next_pid_;
        if (!by_pid_.count(pid)) return pid;
    }
}

void Model::avoidId(int32_t id) { avoid_ids_.insert(id); }
// Moves the counters past numbers that are taken from elsewhere, and never back: with the next id
// at 10, reserving 41 makes it 42, while reserving 5 changes nothing. The top value sets the
// exhausted flag instead, because adding 1 to it would overflow.
void Model::reserveIds(int32_t id, int64_t pid) {
    if (id >= next_id_) {
        if (id == std::numeric_limits<int32_t>::max()) ids_exhausted_ = true;
        else next_id_ = id + 1;
    }
    if (pid >= next_pid_) {
        if (pid == std::numeric_limits<int64_t>::max()) pids_exhausted_ = true;
        else next_pid_ = pid + 1;
    }
}

// Both numbers are checked before anything is erased, so a throw leaves the entity registered as
// it was. Keeping one of its own numbers is allowed. The counters are not moved; nextId and
// nextPid step over numbers that are in use.
void Model::renumber(Entity* e, int32_t id, int64_t pid) {
    if (by_id_.count(id) && by_id_[id] != e) throw std::invalid_argument("entity id " + std::to_string(id) + " is taken");
    if (by_pid_.count(pid) && by_pid_[pid] != e) throw std::invalid_argument("persistent id " + std::to_string(pid) + " is taken");
    by_id_.erase(e->id);
    by_pid_.erase(e->pid);
    e->id = id;
    e->pid = pid;
    registerEntity(e);
}

void Model::registerEntity(Entity* e) {
    by_id_[e->id] = e;
    by_pid_[e->pid] = e;
}

Entity* Model::findById(int32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

Entity* Model::findByPid(int64_t pid) const {
    auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? nullptr : it->second;
}

Layer* Model::findLayer(const std::string& name) const {
    for (Layer* l : layers)
        if (l->name == name) return l;
    return nullptr;
}

Material* Model::findMaterial(const std::string& name) const {
    for (Material* m : materials)
        if (m->name == name) return m;
    return nullptr;
}

// Names are compared across all three lists, and components win over groups and groups over images
// when a name occurs more than once.
Definition* Model::findDefinition(const std::string& name) const {
    for (auto* list : {&components, &groups, &images})
        for (Definition* d : *list)
            if (d->name == name) return d;
    return nullptr;
}

size_t Model::usedInstanceCount(const Definition* def) const {
    // Paths reaching a definition = sum over its placed instances of the paths reaching the
    // collection that holds the instance (1 at the root). A definition that (wrongly)
    // contains itself counts as unreachable where the walk meets it again, rather than
    // recursing forever. Nesting multiplies the count, so a few dozen levels can pass any
    // size_t: the count then stays at the largest value instead of wrapping to a small one.
    // Walked up with a list of its own: the API nests deeper than a thread's stack would
    // take.
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Callers that share the model lock as readers can be here at the same time, and they all fill
    // the same cache; the model lock alone does not keep them apart.
    std::lock_guard<std::mutex> lock(used_counts_mutex_);
    // The counts of earlier calls hold until the next edit: asked of every definition of a
    // chain, each would otherwise walk the chain above it again.
    if (used_counts_turns_ != mutex.writerTurns()) {
        used_counts_.clear();
        used_counts_turns_ = mutex.writerTurns();
    }
    if (auto known = used_counts_.find(def); known != used_counts_.end()) return known->second;
    // This call's counts; 0 while a definition is being counted.
    std::unordered_map<const Definition*, size_t> memo;
    bool cycle = false;
    struct Step {
        const Definition* definition;
        size_t next = 0;  // the instance to count next
        size_t sum = 0;
    };
    // Example: A is placed twice at the root and B three times inside A. Counting B meets A first
    // and puts it on top of the list; A sums 1 + 1 = 2 and is popped, then each of B's three
    // instances adds 2, giving 6.
    std::vector<Step> pending{{def}};
    memo[def] = 0;
    for (;;) {
        Step& step = pending.back();
        const std::vector<Instance*>& instances = step.definition->instances;
        bool deeper = false;
        while (!deeper && step.next < instances.size()) {
            const Instance* inst = instances[step.next];
            // An instance that lies in no collection is not reachable and adds nothing.
            if (!inst->parent) {
                ++step.next;
                continue;
            }
            const Definition* owner = inst->parent->owner;
            size_t add = 1;
            if (owner) {
                if (auto known = used_counts_.find(owner); known != used_counts_.end()) {
                    add = known->second;
                } else {
                    auto [it, fresh] = memo.try_emplace(owner, 0);
                    if (fresh) {
                        // Counted first, then this instance again with the owner's count known.
                        pending.push_back({owner});
                        // The push may have moved the list's storage, so step must not be used
                        // again in this pass. Setting deeper ends the inner loop before its
                        // condition reads step, and next was not advanced, so the same instance is
                        // looked at again later.
                        deeper = true;
                        continue;
                    }
                    // A 0 in memo can also be the finished count of a definition that is placed
                    // nowhere. Only an owner still on the pending list shows a real cycle.
                    if (it->second == 0 && std::any_of(pending.begin(), pending.end(),
                                                       [&](const Step& s) { return s.definition == owner; }))
                        cycle = true;
                    add = it->second;
                }
            }
            // Compares against the room left instead of adding first, since the sum itself could
            // wrap: with kMax - 1 counted and 2 to add, 2 exceeds the remaining 1 and the result
            // is kMax.
            step.sum = add > kMax - step.sum ? kMax : step.sum + add;
            ++step.next;
        }
        if (deeper) continue;
        memo[step.definition] = step.sum;
        // Copied out because pop_back destroys the step it is read from.
        const size_t sum = step.sum;
        pending.pop_back();
        if (!pending.empty()) continue;
        // Counts that met a definition still being counted depend on where the walk began.
        if (!cycle) used_counts_.insert(memo.begin(), memo.end());
        return sum;
    }
}

// Goes from the innermost open instance outwards, so the result takes coordinates of the open
// definition to those of the root. With nothing open it is the default transform.
Transform Model::editTransform() const {
    Transform w;
    for (auto it = active_path.rbegin(); it != active_path.rend(); ++it) w = Transform::Then(w, (*it)->transform);
    return w;
}

// The last group holds the whole counter, so guids differ as long as the counter does not repeat;
// the other groups only spread its bits into the usual version 4 shape. A counter of 1 gives
// 9e3779b1-0000-4001-8000-000000000001. The buffer has room even when the last group grows to 16
// digits.
std::string Model::newGuid() {
    char buf[48];
    ++guid_counter_;
    std::snprintf(buf, sizeof buf, "%08llx-%04x-4%03x-8%03x-%012llx", (unsigned long long)(guid_counter_ * 2654435761ull & 0xffffffffull),
                  unsigned(guid_counter_ >> 16 & 0xffff), unsigned(guid_counter_ & 0xfff), unsigned((guid_counter_ >> 12) & 0xfff),
                  (unsigned long long)guid_counter_);
    return buf;
}

// An id or pid of 0 asks for the next free number. A number passed in is registered as it stands,
// so the caller must know that it is free. The arena owns the instance and the returned pointer
// only refers to it.
Instance* Model::makeInstance(Kind kind, int32_t id, int64_t pid) {
    auto obj = std::make_unique<Instance>(kind);
    Instance* raw = obj.get();
    arena_.push_back(std::move(obj));
    raw->model = this;
    raw->id = id ? id : nextId();
    raw->pid = pid ? pid : nextPid();
    registerEntity(raw);
    return raw;
}

// Expects the writer's lock to be held: addGroup and addImage call it in the middle of their own
// turn, and the lock cannot be taken twice by one thread. If just one of the two numbers is given,
// the other is drawn from its counter.
Definition* Model::addDefinitionLocked(const std::string& name, DefinitionType type, int32_t id, int64_t pid) {
    Definition* d = (id || pid) ? makeEntityWithIds<Definition>(id ? id : nextId(), pid ? pid : nextPid()) : makeEntity<Definition>();
    d->name = name;
    d->type = type;
    d->guid = newGuid();
    d->entities = make<Entities>();
    d->entities->model = this;
    d->entities->owner = d;
    (type == DefinitionType::Component ? components : type == DefinitionType::Group ? groups : images).push_back(d);
    return d;
}

// The kind decides the list, so it must be set before this call. The entry in the definition's own
// instances list is what usedInstanceCount walks. Only the definition directly around the instance
// gets a new guid, not those further out; at the root there is none to renew.
void Model::placeLocked(Entities* where, Instance* inst) {
    inst->parent = where;
    switch (inst->kind) {
        case Kind::Group: where->groups.push_back(inst); break;
        case Kind::Image: where->images.push_back(inst); break;
        default: where->instances.push_back(inst); break;
    }
    if (inst->definition) inst->definition->instances.push_back(inst);
    if (where->owner) where->owner->guid = newGuid();
}

Layer* Model::addLayer(const std::string& name, bool visible) {
    std::unique_lock lock(mutex);
    // An existing layer is returned unchanged, and the visible argument is then ignored.
    if (Layer* l = findLayer(name)) return l;
    Layer* l = makeEntity<Layer>();
    l->name = name;
    l->visible = visible;
    layers.push_back(l);
    return l;
}

Material* Model::addMaterial(const MaterialSpec& spec) {
    std::unique_lock lock(mutex);
    Material* m = makeEntity<Material>();
    // Material names are unique in a model: a clash gets a numbered suffix as the host does.
    std::string name = spec.name;
    // With Wood and Wood1 taken, a further Wood becomes Wood2: the number is always put after the
    // requested name, not after the last one tried.
    for (int n = 1; findMaterial(name); ++n) name = spec.name + std::to_string(n);
    m->name = name;
    m->color = spec.color;
    m->opacity = spec.opacity;
    m->use_opacity = spec.opacity < 1.0;
    m->type = spec.type;
    if (spec.type != MaterialType::Colored) m->texture = makeTextureLocked(spec);
    materials.push_back(m);
    return m;
}

Definition* Model::addDefinition(const std::string& name, DefinitionType type) {
    std::unique_lock lock(mutex);
    return addDefinitionLocked(name, type);
}

Face* Model::addFace(Entities* where, const FaceSpec& spec) {
    std::unique_lock lock(mutex);
    Face* f = makeEntity<Face>();
    f->outer = spec.outer;
    f->holes = spec.holes;
    f->front = spec.front;
    f->back = spec.back;
    f->layer = spec.layer ? spec.layer : layers[0];
    f->hidden = spec.hidden;
    f->front_stq = spec.front_stq;
    f->back_stq = spec.back_stq;
    f->parent = where;
    where->faces.push_back(f);
    if (where->owner) where->owner->guid = newGuid();
    return f;
}

Instance* Model::addInstance(Entities* where, Definition* def, const Transform& t, const std::string& name) {
    std::unique_lock lock(mutex);
    // The kind follows the definition's type, so that placeLocked files the instance in the
    // matching list.
    Instance* inst = makeInstance(def->type == DefinitionType::Group ? Kind::Group
                                  : def->type == DefinitionType::Image ? Kind::Image
                                                                       : Kind::ComponentInstance);
    inst->definition = def;
    inst->transform = t;
    inst->name = name;
    inst->layer = layers[0];
    placeLocked(where, inst);
    return inst;
}

Instance* Model::addGroup(Entities* where, const Transform& t, const std::string& name) {
    std::unique_lock lock(mutex);
    // The group gets a definition of its own, still empty; its contents are added afterwards
    // through that definition's entities.
    Definition* def = addDefinitionLocked("Group#" + std::to_string(++group_counter_), DefinitionType::Group);
    Instance* g = makeInstance(Kind::Group);
    g->definition = def;
    g->transform = t;
    g->name = name;
    g->layer = layers[0];
    placeLocked(where, g);
    return g;
}

Instance* Model::addImage(Entities* where, const std::string& file_name, int width, int height, const Transform& t) {
    std::unique_lock lock(mutex);
    // The number is taken before the new definition joins the list, so with two image definitions
    // present the third is named Image#3.
    Definition* def = addDefinitionLocked("Image#" + std::to_string(images.size() + 1), DefinitionType::Image);
    Instance* img = makeInstance(Kind::Image);
    img->definition = def;
    img->transform = t;
    img->file_name = file_name;
    img->width = width;
    img->height = height;
    img->layer = layers[0];
    if (width > 0 && height > 0) {
        // A recognisable pattern, so a written image shows which pixels came from where.
        img->rgba.resize(size_t(width) * height * 4);
        // Red rises from left to right and green from top row to bottom row, while blue alternates
        // in squares of 8 pixels. In an image 4 wide, x = 1 gives red 1 * 255 / 3 = 85. The max
        // keeps an image one pixel wide or high from dividing by zero.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &img->rgba[(size_t(y) * width + x) * 4];
                p[0] = uint8_t(x * 255 / std::max(1, width - 1));
                p[1] = uint8_t(y * 255 / std::max(1, height - 1));
                p[2] = ((x / 8 + y / 8) & 1) ? 200 : 60;
                p[3] = 255;
            }
    }
    placeLocked(where, img);
    return img;
}

AttributeDictionary* Model::addDictionary(Entity* owner, const std::string& name) {
    std::unique_lock lock(mutex);
    for (AttributeDictionary* d : owner->dictionaries)
        if (d->name == name) return d;
    AttributeDictionary* d = makeEntity<AttributeDictionary>();
    d->name = name;
    owner->dictionaries.push_back(d);
    return d;
}

void Model::setValue(AttributeDictionary* dict, const std::string& key, Value value) {
    std::unique_lock lock(mutex);
    // Replacing the value in place keeps the key at its position, and keeps keys unique for find,
    // which stops at the first match.
    for (auto& [k, v] : dict->values)
        if (k == key) {
            v = std::move(value);
            return;
        }
    dict->values.emplace_back(key, std::move(value));
}

Scene* Model::addScene(const std::string& name) {
    std::unique_lock lock(mutex);
    Scene* s = makeEntity<Scene>();
    s->name = name;
    // The scene starts with a default camera and default shadow settings of its own, not with
    // copies of the model's current ones.
    s->camera = make<Camera>();
    s->shadow = make<ShadowInfo>();
    scenes.push_back(s);
    return s;
}

void Model::touchDefinition(Definition* def) {
    std::unique_lock lock(mutex);
    if (def) def->guid = newGuid();
}

void Model::moveInstance(Instance* inst, const Transform& t) {
    std::unique_lock lock(mutex);
    inst->transform = t;
    if (inst->parent && inst->parent->owner) inst->parent->owner->guid = newGuid();
}

void Model::setHidden(DrawingElement* e, bool hidden) {
    std::unique_lock lock(mutex);
    e->hidden = hidden;
    if (e->parent && e->parent->owner) e->parent->owner->guid = newGuid();
}

void Model::setMaterial(DrawingElement* e, Material* m) {
    std::unique_lock lock(mutex);
    // A face has a material for each side, and this sets the front one; the back stays as it is.
    if (e->kind == Kind::Face) static_cast<Face*>(e)->front = m;
    else e->material = m;
    if (e->parent && e->parent->owner) e->parent->owner->guid = newGuid();
}

// Unlinks the element but does not destroy it: the object stays registered under its ids with a
// null parent, and a second call returns at once. Whatever is not a face is treated as an
// instance.
void Model::deleteEntity(DrawingElement* e) {
    std::unique_lock lock(mutex);
    Entities* where = e->parent;
    if (!where) return;
    auto erase = [](auto& vec, auto* item) { vec.erase(std::remove(vec.begin(), vec.end(), item), vec.end()); };
    if (e->kind == Kind::Face) {
        erase(where->faces, static_cast<Face*>(e));
    } else {
        auto* inst = static_cast<Instance*>(e);
        // The instance is in one of these lists at most, and erasing from the others does nothing,
        // so its kind need not be looked at.
        erase(where->instances, inst);
        erase(where->groups, inst);
        erase(where->images, inst);
        if (inst->definition) erase(inst->definition->instances, inst);
        // An open path through the deleted instance no longer exists.
        auto it = std::find(active_path.begin(), active_path.end(), inst);
        if (it != active_path.end()) {
            // Everything from the deleted instance inwards is closed. With A, B and C open,
            // deleting B has index 1, so one transform and one path entry remain, both for A. The
            // index must be used before the erase makes the iterator invalid.
            edit_transforms.resize(size_t(it - active_path.begin()));
            active_path.erase(it, active_path.end());
        }
    }
    erase(selection, static_cast<Entity*>(e));
    e->parent = nullptr;
    if (where->owner) where->owner->guid = newGuid();
}

void Model::setMaterialColor(Material* m, std::array<uint8_t, 4> color) {
    std::unique_lock lock(mutex);
    m->color = color;
}

void Model::setLayerVisible(Layer* l, bool visible) {
    std::unique_lock lock(mutex);
    l->visible = visible;
}

bool Model::openForEdit(Instance* inst) {
    std::unique_lock lock(mutex);
    // Only something lying directly in the collection now open can be entered, which keeps the
    // path an unbroken chain from the root. Images cannot be opened.
    Entities* expected = active_path.empty() ? root : active_path.back()->definition->entities;
    if (!inst || inst->kind == Kind::Image || inst->parent != expected) return false;
    active_path.push_back(inst);
    // Computed after the push, so it includes the instance just opened. Each entry covers the path
    // up to its own depth, which lets closeEdit simply drop the last one.
    edit_transforms.push_back(editTransform());
    return true;
}

void Model::closeEdit() {
    std::unique_lock lock(mutex);
    if (active_path.empty()) return;
    active_path.pop_back();
    edit_transforms.pop_back();
}

bool Model::setActivePath(const std::vector<Instance*>& path) {
    std::unique_lock lock(mutex);
    Entities* expected = root;
    // The whole path is checked before anything is cleared, so a refused path leaves the one now
    // open untouched.
    for (Instance* inst : path) {
        if (!inst || inst->kind == Kind::Image || inst->parent != expected) return false;
        expected = inst->definition->entities;
    }
    active_path.clear();
    edit_transforms.clear();
    for (Instance* inst : path) {
        active_path.push_back(inst);
        edit_transforms.push_back(editTransform());
    }
    // Going back to the root this way also drops the selection, which closeEdit does not do.
    if (path.empty()) selection.clear();
    return true;
}

void Model::select(Entity* e) {
    std::unique_lock lock(mutex);
    // An entity is listed once at most; selecting it again keeps its place in the order.
    if (std::find(selection.begin(), selection.end(), e) == selection.end()) selection.push_back(e);
}

void Model::clearSelection() {
    std::unique_lock lock(mutex);
    selection.clear();
}

}  // namespace orvex_host
