// The C API over the in-memory model. Every function validates its handles and outputs
// before it touches anything, so a failing call leaves the caller's outputs untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "handles.h"
#include "input_file.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"
#include "platform/thread_owned.h"
#include "platform/utf16.h"
#include "triangulate.h"

using namespace orvex_host;

namespace {

// Guards the two version numbers below as a pair. SetApiVersion writes both under it and
// SUGetAPIVersion reads both under it, so a reader cannot see the major number of one version with
// the minor number of another.
std::mutex g_version_mutex;
size_t g_api_major = 9, g_api_minor = 1;

// Turns an opaque handle back into the common base so that its kind can be read. Nothing is
// verified here: null stays null, and a non-null pointer has to refer to a live Object, because
// the callers read kind through it straight away. Handles created by the caller go through owned()
// instead.
Object* obj(const void* p) { return static_cast<Object*>(const_cast<void*>(p)); }

// This range test and the next depend on the order in which Kind is declared: drawing kinds at or
// before Image, other entity kinds after them and up to AttributeDictionary. A new kind placed on
// the wrong side would pass the test and then be cast to a type it is not.
bool isEntityKind(Kind k) { return k <= Kind::AttributeDictionary; }
bool isDrawingKind(Kind k) { return k <= Kind::Image; }
// Groups and images are stored as Instance objects too, so the three kinds share the component
// instance functions. This is an explicit list rather than a range, so a further instance-like
// kind has to be added here by hand.
bool isInstanceKind(Kind k) { return k == Kind::ComponentInstance || k == Kind::Group || k == Kind::Image; }

// Returns null both for a null handle and for an object that is not an entity, such as the model
// or a camera. Callers can therefore report one error for either case, and the cast happens only
// after the kind has been tested.
Entity* entity(const void* p) {
    Object* o = obj(p);
    return o && isEntityKind(o->kind) ? static_cast<Entity*>(o) : nullptr;
}
DrawingElement* drawing(const void* p) {
    Object* o = obj(p);
    return o && isDrawingKind(o->kind) ? static_cast<DrawingElement*>(o) : nullptr;
}
// Looks up an object of exactly one kind. T and k have to be passed as a matching pair: the
// compiler does not tie them together, and a wrong pair would give a pointer of the wrong type
// that still passes the kind test. Kind::Group and Kind::Image go with Instance.
template <class T>
T* as(const void* p, Kind k) {
    Object* o = obj(p);
    return o && o->kind == k ? static_cast<T*>(o) : nullptr;
}
// Accepts component instances, groups and images alike. Functions meant for one of these narrow
// the handle first with as<Instance> and the exact kind.
Instance* instance(const void* p) {
    Object* o = obj(p);
    return o && isInstanceKind(o->kind) ? static_cast<Instance*>(o) : nullptr;
}
Model* model(const void* p) {
    Object* o = obj(p);
    return o && o->kind == Kind::Model ? static_cast<Model*>(o) : nullptr;
}

using ReadLock = std::shared_lock<ModelLock>;

// Objects the caller created are used only while they are live and of the expected kind:
// a released or foreign handle is refused as invalid input instead of being read after it
// was freed.
template <class T>
T* owned(HandleKind k, const void* p) {
    // The registry is asked about the address and kind before the pointer is cast or followed, so
    // a stale pointer is compared but not read. A live handle of another kind is refused as well,
    // for example a string passed where a typed value is expected.
    return p && IsLiveHandle(k, p) ? static_cast<T*>(const_cast<void*>(p)) : nullptr;
}
StringObj* stringObj(const void* p) { return owned<StringObj>(HandleKind::String, p); }
TypedValueObj* valueObj(const void* p) { return owned<TypedValueObj>(HandleKind::TypedValue, p); }
ImageRepObj* repObj(const void* p) { return owned<ImageRepObj>(HandleKind::ImageRep, p); }
EntityListObj* listObj(const void* p) { return owned<EntityListObj>(HandleKind::EntityList, p); }
IteratorObj* iterObj(const void* p) { return owned<IteratorObj>(HandleKind::EntityListIterator, p); }

// Replaces the text of a string the caller created earlier; it does not create one. A null
// reference pointer and a reference to something other than a live string give different errors.
// Callers that pass model text hold the model's read lock across this call, so the text cannot
// change while it is copied.
SUResult setString(SUStringRef* out, const std::string& s) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    StringObj* so = stringObj(out->ptr);
    if (!so) return SU_ERROR_INVALID_OUTPUT;
    so->utf8 = s;
    return SU_ERROR_NONE;
}

// Fills a caller's array with up to len handles and reports how many were written. With 5 items
// and len 2 it writes 2, sets count to 2 and still succeeds, so a short buffer is not an error. A
// null array is accepted when len is 0. The caller holds the lock that protects items.
template <class Ref, class T>
SUResult listOut(const std::vector<T*>& items, size_t len, Ref out[], size_t* count) {
    if (!count || (len && !out)) return SU_ERROR_NULL_POINTER_OUTPUT;
    const size_t n = std::min(len, items.size());
    for (size_t i = 0; i < n; ++i) out[i].ptr = items[i];
    *count = n;
    return SU_ERROR_NONE;
}

// Hands out a pointer to an object the model owns. Unlike the Create functions it overwrites
// whatever the reference held, because such a reference carries no ownership and there is nothing
// to leak. The value p is passed on as it is, without a null test.
template <class Ref>
SUResult makeRef(Ref* out, void* p) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    out->ptr = p;
    return SU_ERROR_NONE;
}

// Shared by attribute dictionaries and shadow info, which pass the result of their key lookup. The
// output is checked before v, so a bad output is reported as such even when the key is absent; a
// missing key then gives SU_ERROR_NO_DATA and leaves the caller's value as it was.
SUResult copyValue(const Value* v, SUTypedValueRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    TypedValueObj* vo = valueObj(out->ptr);
    if (!vo) return SU_ERROR_INVALID_OUTPUT;
    if (!v) return SU_ERROR_NO_DATA;
    vo->value = *v;
    return SU_ERROR_NONE;
}


// The same truncating rule as listOut, for coordinates: len counts points, not doubles, and count
// receives the number written. T must be brace-constructible from three doubles, which lets one
// body serve both points and vectors.
template <class T>
SUResult copyPoints(const std::vector<Vec3>& src, size_t len, T out[], size_t* count) {
    if (!count || (len && !out)) return SU_ERROR_NULL_POINTER_OUTPUT;
    const size_t n = std::min(len, src.size());
    for (size_t i = 0; i < n; ++i) out[i] = T{src[i].x, src[i].y, src[i].z};
    *count = n;
    return SU_ERROR_NONE;
}

// Builds the camera's axes in world space: x to the right, y up, and z pointing backwards, away
// from the target. For an eye at the origin, target (0,10,0) and up (0,0,1), the view direction is
// (0,1,0), giving x = (1,0,0), y = (0,0,1) and z = (0,-1,0).
void cameraAxes(const Camera& c, Vec3& x, Vec3& y, Vec3& z) {
    auto norm = [](Vec3 a) {
        const double l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        // A zero vector is returned unchanged instead of being divided by zero. It occurs when eye
        // and target coincide, or when up is parallel to the view direction; x and y then come out
        // as zero vectors rather than NaN.
        return l > 0 ? Vec3{a.x / l, a.y / l, a.z / l} : a;
    };
    auto cross = [](Vec3 a, Vec3 b) { return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
    const Vec3 d = norm({c.target.x - c.eye.x, c.target.y - c.eye.y, c.target.z - c.eye.z});
    x = norm(cross(d, c.up));
    // x and d are already perpendicular unit vectors, so their cross product has unit length and
    // needs no further scaling. This also replaces the stored up vector by one at right angles to
    // the view, so a tilted up still gives an orthogonal frame.
    y = cross(x, d);
    z = {-d.x, -d.y, -d.z};
}
}  // namespace

namespace orvex_host {
// Changes what SUGetAPIVersion reports from now on, for the whole process. No other function here
// consults these numbers.
void SetApiVersion(size_t major, size_t minor) {
    std::lock_guard lock(g_version_mutex);
    g_api_major = major;
    g_api_minor = minor;
}
}  // namespace orvex_host

extern "C" {

// Either output may be null and is then skipped. There is no result code, so this is the one
// getter here that takes a null output without reporting it.
void SUGetAPIVersion(size_t* major, size_t* minor) {
    std::lock_guard lock(g_version_mutex);
    if (major) *major = g_api_major;
    if (minor) *minor = g_api_minor;
}

// The returned reference is borrowed: the model is not registered as a caller-created handle here,
// so passing it to SUModelRelease is not how a caller gives it back. With no active model the
// output is left untouched.
SUResult SUApplicationGetActiveModel(SUModelRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    Model* m = ActiveModel();
    if (!m) return SU_ERROR_NO_DATA;
    out->ptr = m;
    return SU_ERROR_NONE;
}

// Loads a model the caller owns and must give back with SUModelRelease. The reference has to be
// null on entry, since overwriting one that is set could lose the last pointer to another model. A
// file that cannot be loaded is reported as SU_ERROR_MODEL_INVALID.
SUResult SUModelCreateFromFile(SUModelRef* out, const char* path) {
    if (!path) return SU_ERROR_NULL_POINTER_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    // Test hook: the simulated failure takes the same result code as a real load failure and
    // leaves the output alone, so a caller's error path can be exercised without a broken file.
    if (ShouldFail(FailPoint::FileLoad)) {
        platform::DebugOutput(std::string("host: cannot load model file ") + path + ": injected failure\n");
        return SU_ERROR_MODEL_INVALID;
    }
    std::unique_ptr<Model> m = LoadModelFile(path);
    if (!m) return SU_ERROR_MODEL_INVALID;
    // Registration comes before release() so that the unique_ptr still owns the model, and frees
    // it, if registering throws. After release() the registered handle is what keeps track of it.
    RegisterHandle(HandleKind::Model, m.get());
    out->ptr = m.release();
    return SU_ERROR_NONE;
}

SUResult SUModelRelease(SUModelRef* ref) {
    if (!ref) return SU_ERROR_NULL_POINTER_INPUT;
    Model* m = model(ref->ptr);
    // Only models this API created are the caller's to release; the active model is the host's.
    if (!m || !UnregisterHandle(HandleKind::Model, m)) return SU_ERROR_INVALID_INPUT;
    // The handle leaves the registry before the memory is freed. In the other order the address
    // could be reused by a new object while the old registration still stood.
    delete m;
    ref->ptr = nullptr;
    return SU_ERROR_NONE;
}

// Wraps a raw address as a model reference. The address is looked up among the live models before
// it is used, and an unknown or zero address yields a null reference instead of an error code, so
// the caller has to test the result.
SUModelRef SUModelFromExisting(uintptr_t data) {
    SUModelRef r{nullptr};
    void* p = reinterpret_cast<void*>(data);
    if (p && IsLiveModel(p)) r.ptr = p;
    return r;
}

SUResult SUModelGetEntities(SUModelRef mref, SUEntitiesRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, m->root);
}

// Generates a count function and a list function for one vector of the model. The list may change
// between the two calls, so a caller should size its array by the first and trust the count
// returned by the second. The list function first runs a test hook under its own name, before the
// handle is examined, which lets a test make one particular list throw.
#define MODEL_LIST(Fn, NumFn, Ref, member)                                                          \
    SUResult NumFn(SUModelRef mref, size_t* count) {                                               \
        Model* m = model(mref.ptr);                                                                \
        if (!m) return SU_ERROR_INVALID_INPUT;                                                     \
        if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;                                           \
        ReadLock lock(m->mutex);                                                                   \
        *count = m->member.size();                                                                 \
        return SU_ERROR_NONE;                                                                      \
    }                                                                                              \
    SUResult Fn(SUModelRef mref, size_t len, Ref out[], size_t* count) {                           \
        ThrowIfInjected(#Fn);                                                                      \
        Model* m = model(mref.ptr);                                                                \
        if (!m) return SU_ERROR_INVALID_INPUT;                                                     \
        ReadLock lock(m->mutex);                                                                   \
        return listOut(m->member, len, out, count);                                                \
    }

// Component, group and image definitions are separate vectors, so a caller who wants all
// definitions has to read the three lists. The two material pairs further down read the same
// vector and give the same result.
MODEL_LIST(SUModelGetComponentDefinitions, SUModelGetNumComponentDefinitions, SUComponentDefinitionRef, components)
MODEL_LIST(SUModelGetGroupDefinitions, SUModelGetNumGroupDefinitions, SUComponentDefinitionRef, groups)
MODEL_LIST(SUModelGetImageDefinitions, SUModelGetNumImageDefinitions, SUComponentDefinitionRef, images)
MODEL_LIST(SUModelGetMaterials, SUModelGetNumMaterials, SUMaterialRef, materials)
MODEL_LIST(SUModelGetAllMaterials, SUModelGetNumAllMaterials, SUMaterialRef, materials)
MODEL_LIST(SUModelGetLayers, SUModelGetNumLayers, SULayerRef, layers)
MODEL_LIST(SUModelGetScenes, SUModelGetNumScenes, SUSceneRef, scenes)
#undef MODEL_LIST

SUResult SUModelGetDefaultLayer(SUModelRef mref, SULayerRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(m->mutex);
    // Takes the first layer as the default one. The model must therefore hold at least one layer
    // and keep the default in front, since front() on an empty vector is undefined.
    return makeRef(out, m->layers.front());
}

SUResult SUModelGetCamera(SUModelRef mref, SUCameraRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, m->camera);
}

SUResult SUModelGetShadowInfo(SUModelRef mref, SUShadowInfoRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, m->shadow);
}

SUResult SUModelGetSelection(SUModelRef mref, SUSelectionRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    // Test hook that makes the model look as if it had no selection object. The check sits after
    // the handle test, so an invalid model is still reported as invalid input.
    if (ShouldFail(FailPoint::ModelSelection)) return SU_ERROR_NO_DATA;
    return makeRef(out, m->selection_object);
}

// Returns a new path object holding the instances currently open for editing, outermost first. The
// caller owns it and releases it with SUInstancePathRelease. It is a copy: opening or closing an
// instance later does not change it.
SUResult SUModelGetActivePath(SUModelRef mref, SUInstancePathRef* out) {
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    // The list is copied inside a short locked block and everything after works on the copy. The
    // model lock is thus not held while the path object is allocated and registered.
    std::vector<Instance*> open;
    {
        ReadLock lock(m->mutex);
        open = m->active_path;
    }
    // Nothing open is a failure like any other: the caller's reference stays invalid, so
    // a caller that tests the reference has nothing to release.
    if (open.empty()) return SU_ERROR_NO_DATA;
    auto* path = new InstancePathObj;
    path->instances = std::move(open);
    RegisterHandle(HandleKind::InstancePath, path);
    out->ptr = path;
    return SU_ERROR_NONE;
}

// Gives the collection being edited: the root when nothing is open, otherwise the contents of the
// innermost open instance's definition. Those contents belong to the definition, so other
// instances of it share them.
SUResult SUModelGetActiveEntities(SUModelRef mref, SUEntitiesRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    Model* m = model(mref.ptr);
    if (!m) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(m->mutex);
    // The last entry of active_path is the innermost open instance. The emptiness test has to come
    // first, because back() on an empty vector is undefined.
    out->ptr = m->active_path.empty() ? m->root : m->active_path.back()->definition->entities;
    return SU_ERROR_NONE;
}

// Resolves a text of persistent ids joined by dots, outermost first, into a path object. For
// "12.40", id 12 must lie in the root and id 40 directly inside the definition of 12. Parsing is
// finished before the model is locked, and the output is written only once the whole path has been
// resolved.
SUResult SUModelGetInstancePathByPid(SUModelRef mref, SUStringRef pid_path, SUInstancePathRef* out) {
    Model* m = model(mref.ptr);
    StringObj* text_obj = stringObj(pid_path.ptr);
    if (!m || !text_obj) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    // Unlike the Create functions, this one accepts a reference that is already set, provided it
    // is a live path; that path is then refilled. Anything else non-null is refused before the
    // text is parsed.
    if (out->ptr && !IsLiveHandle(HandleKind::InstancePath, out->ptr)) return SU_ERROR_INVALID_OUTPUT;
    const std::string text = text_obj->utf8;
    std::vector<int64_t> pids;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('.', pos);
        // The last id has no dot after it, so the end of the text closes it. The break at the
        // bottom of the loop relies on end being the text size in that case.
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(pos, end - pos);
        // Digits only, and within range: a number too large for a persistent id is bad
        // input, never an exception out of a C function.
        int64_t pid = 0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), pid);
        // The digit search is needed besides from_chars, which accepts a leading minus and stops
        // quietly at the first other character. It refuses "-5" and "12a", while ec catches a
        // number beyond the int64_t range.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || ec != std::errc() || ptr != part.data() + part.size())
            return SU_ERROR_INVALID_INPUT;
        pids.push_back(pid);
        pos = end + 1;
        if (end == text.size()) break;
    }
    if (pids.empty()) return SU_ERROR_NO_DATA;  // an empty text names no path: nothing created
    // The path is built in a local object, so an id that fails halfway returns without having
    // changed the caller's existing path or created a new one.
    InstancePathObj resolved;
    {
        ReadLock lock(m->mutex);
        // The collection in which the next id must lie. It starts at the root and steps into the
        // definition's entities after each group or component instance.
        Entities* where = m->root;
        for (size_t i = 0; i < pids.size(); ++i) {
            Entity* e = m->findByPid(pids[i]);
            DrawingElement* d = e && isDrawingKind(e->kind) ? static_cast<DrawingElement*>(e) : nullptr;
            // findByPid searches by id alone, so an existing element in the wrong place has to be
            // refused here. In "12.40", an element 40 that sits in the root and not inside 12
            // fails this test, as does an unknown id or the id of a material.
            if (!d || d->parent != where) return SU_ERROR_INVALID_INPUT;
            // An image is an instance kind, but the path does not continue inside it, so it is
            // handled by the leaf branch with the other drawing elements. When the text ends on a
            // group or component instance, that instance is the last list entry and leaf stays
            // unset.
            if (isInstanceKind(d->kind) && d->kind != Kind::Image) {
                resolved.instances.push_back(static_cast<Instance*>(d));
                where = static_cast<Instance*>(d)->definition->entities;
            } else if (i + 1 == pids.size()) {
                resolved.leaf = d;  // a face or image ends the path
            } else {
                return SU_ERROR_INVALID_INPUT;
            }
        }
    }
    // An existing path is refilled in place, so its address and registration stay valid and the
    // caller still releases it once. A new one is registered before it is handed out.
    if (out->ptr) {
        *static_cast<InstancePathObj*>(out->ptr) = std::move(resolved);
    } else {
        auto* p = new InstancePathObj(std::move(resolved));
        RegisterHandle(HandleKind::InstancePath, p);
        out->ptr = p;
    }
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- entities

SUResult SUEntitiesGetParent(SUEntitiesRef eref, SUEntitiesParent* parent) {
    auto* e = as<Entities>(eref.ptr, Kind::Entities);
    if (!e) return SU_ERROR_INVALID_INPUT;
    if (!parent) return SU_ERROR_NULL_POINTER_OUTPUT;
    // Exactly one side is set. The contents of a definition have an owner and report that
    // definition; the root contents have none and report the model. A caller tells the two apart
    // by which reference is not null.
    parent->model.ptr = e->owner ? nullptr : e->model;
    parent->definition.ptr = e->owner;
    return SU_ERROR_NONE;
}

// The counterpart of the model lists for one entities collection, with the same truncating copy.
// The lock is the one of the model the collection belongs to, so the contents of a definition are
// guarded together with the rest of that model.
#define ENTITIES_LIST(Fn, NumFn, Ref, member)                                                       \
    SUResult NumFn(SUEntitiesRef eref, size_t* count) {                                            \
        auto* e = as<Entities>(eref.ptr, Kind::Entities);                                          \
        if (!e) return SU_ERROR_INVALID_INPUT;                                                     \
        if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;                                           \
        ReadLock lock(e->model->mutex);                                                            \
        *count = e->member.size();                                                                 \
        return SU_ERROR_NONE;                                                                      \
    }                                                                                              \
    SUResult Fn(SUEntitiesRef eref, size_t len, Ref out[], size_t* count) {                        \
        auto* e = as<Entities>(eref.ptr, Kind::Entities);                                          \
        if (!e) return SU_ERROR_INVALID_INPUT;                                                     \
        ReadLock lock(e->model->mutex);                                                            \
        return listOut(e->member, len, out, count);                                                \
    }

// Groups, images and component instances are kept in separate vectors, although they are all
// Instance objects. Walking a collection completely therefore takes the four lists; the instance
// list alone leaves out groups and images.
ENTITIES_LIST(SUEntitiesGetFaces, SUEntitiesGetNumFaces, SUFaceRef, faces)
ENTITIES_LIST(SUEntitiesGetInstances, SUEntitiesGetNumInstances, SUComponentInstanceRef, instances)
ENTITIES_LIST(SUEntitiesGetGroups, SUEntitiesGetNumGroups, SUGroupRef, groups)
ENTITIES_LIST(SUEntitiesGetImages, SUEntitiesGetNumImages, SUImageRef, images)
#undef ENTITIES_LIST

// ---------------------------------------------------------------- entity, drawing element

SURefType SUEntityGetType(SUEntityRef ref) {
    Entity* e = entity(ref.ptr);
    if (!e) return SURefType_Unknown;
    // A null or non-entity handle was answered with SURefType_Unknown above, and an entity kind
    // without a case here gets the same answer. A new entity kind needs a case of its own, or
    // callers cannot recognise it.
    switch (e->kind) {
        case Kind::Face: return SURefType_Face;
        case Kind::ComponentInstance: return SURefType_ComponentInstance;
        case Kind::Group: return SURefType_Group;
        case Kind::Image: return SURefType_Image;
        case Kind::ComponentDefinition: return SURefType_ComponentDefinition;
        case Kind::Material: return SURefType_Material;
        case Kind::Texture: return SURefType_Texture;
        case Kind::Layer: return SURefType_Layer;
        case Kind::Scene: return SURefType_Scene;
        case Kind::AttributeDictionary: return SURefType_AttributeDictionary;
        default: return SURefType_Unknown;
    }
}

SUResult SUEntityGetID(SUEntityRef ref, int32_t* id) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    if (!id) return SU_ERROR_NULL_POINTER_OUTPUT;
    *id = e->id;  // fixed at creation: no lock needed
    return SU_ERROR_NONE;
}

SUResult SUEntityGetPersistentID(SUEntityRef ref, int64_t* pid) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    if (!pid) return SU_ERROR_NULL_POINTER_OUTPUT;
    *pid = e->pid;
    return SU_ERROR_NONE;
}

SUResult SUEntityGetModel(SUEntityRef ref, SUModelRef* out) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, e->model);
}

// Tells in which collection an element is placed. Materials, layers and other entities that are
// not drawing elements have no such place and give SU_ERROR_NO_DATA, the same answer as for a
// drawing element without a parent.
SUResult SUEntityGetParentEntities(SUEntityRef ref, SUEntitiesRef* out) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(e->model->mutex);
    // The kind is tested before the cast because only a DrawingElement has a parent member;
    // reading it through a material or a layer would read unrelated memory.
    Entities* p = isDrawingKind(e->kind) ? static_cast<DrawingElement*>(e)->parent : nullptr;
    if (!p) return SU_ERROR_NO_DATA;
    out->ptr = p;
    return SU_ERROR_NONE;
}

SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef ref, size_t* count) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(e->model->mutex);
    *count = e->dictionaries.size();
    return SU_ERROR_NONE;
}

SUResult SUEntityGetAttributeDictionaries(SUEntityRef ref, size_t len, SUAttributeDictionaryRef out[], size_t* count) {
    Entity* e = entity(ref.ptr);
    if (!e) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(e->model->mutex);
    return listOut(e->dictionaries, len, out, count);
}

// Finds a dictionary by its exact, case-sensitive name with a linear search, and returns the first
// match. The name is an input, so a null name counts as invalid input and not as a null output.
SUResult SUEntityGetAttributeDictionary(SUEntityRef ref, const char* name, SUAttributeDictionaryRef* out) {
    Entity* e = entity(ref.ptr);
    if (!e || !name) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(e->model->mutex);
    for (AttributeDictionary* d : e->dictionaries)
        if (d->name == name) {
            out->ptr = d;
            return SU_ERROR_NONE;
        }
    return SU_ERROR_NO_DATA;
}

SUResult SUDrawingElementGetHidden(SUDrawingElementRef ref, bool* hidden) {
    DrawingElement* d = drawing(ref.ptr);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!hidden) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    *hidden = d->hidden;
    return SU_ERROR_NONE;
}

// The output is written after the null test on the layer, so an element without one gives
// SU_ERROR_NO_DATA instead of a null reference with a success code.
SUResult SUDrawingElementGetLayer(SUDrawingElementRef ref, SULayerRef* out) {
    DrawingElement* d = drawing(ref.ptr);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    if (!d->layer) return SU_ERROR_NO_DATA;
    out->ptr = d->layer;
    return SU_ERROR_NONE;
}

SUResult SUDrawingElementGetMaterial(SUDrawingElementRef ref, SUMaterialRef* out) {
    DrawingElement* d = drawing(ref.ptr);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    // A face keeps its materials per side, so its front material stands for the element's
    // material. The back one is available through SUFaceGetBackMaterial.
    Material* m = d->kind == Kind::Face ? static_cast<Face*>(d)->front : d->material;
    if (!m) return SU_ERROR_NO_DATA;
    out->ptr = m;
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- casts

#define UP(Fn, From, To) \
    To Fn(From r) { return To{r.ptr}; }
// Narrowing casts check the kind and return a null reference on a mismatch, with no error code;
// the caller has to test the result. The test expression is pasted into the body and refers to the
// local variable o, so a new use must keep that name. The widening casts above copy the pointer
// unchecked.
#define DOWN(Fn, From, To, test) \
    To Fn(From r) {              \
        Object* o = obj(r.ptr);  \
        To out{nullptr};         \
        if (o && (test)) out.ptr = o; \
        return out;              \
    }

// The widening direction holds because each source type is a kind of its target, and a null
// reference stays null. SUComponentInstanceFromEntity accepts groups and images as well, so a
// caller that must separate them should try the group and image casts first.
UP(SUDrawingElementToEntity, SUDrawingElementRef, SUEntityRef)
DOWN(SUDrawingElementFromEntity, SUEntityRef, SUDrawingElementRef, isDrawingKind(o->kind))
UP(SUFaceToEntity, SUFaceRef, SUEntityRef)
DOWN(SUFaceFromEntity, SUEntityRef, SUFaceRef, o->kind == Kind::Face)
UP(SUFaceToDrawingElement, SUFaceRef, SUDrawingElementRef)
UP(SUComponentInstanceToEntity, SUComponentInstanceRef, SUEntityRef)
DOWN(SUComponentInstanceFromEntity, SUEntityRef, SUComponentInstanceRef, isInstanceKind(o->kind))
UP(SUComponentInstanceToDrawingElement, SUComponentInstanceRef, SUDrawingElementRef)
UP(SUGroupToEntity, SUGroupRef, SUEntityRef)
DOWN(SUGroupFromEntity, SUEntityRef, SUGroupRef, o->kind == Kind::Group)
UP(SUGroupToDrawingElement, SUGroupRef, SUDrawingElementRef)
UP(SUGroupToComponentInstance, SUGroupRef, SUComponentInstanceRef)
DOWN(SUGroupFromComponentInstance, SUComponentInstanceRef, SUGroupRef, o->kind == Kind::Group)
UP(SUImageToEntity, SUImageRef, SUEntityRef)
DOWN(SUImageFromEntity, SUEntityRef, SUImageRef, o->kind == Kind::Image)
UP(SUImageToDrawingElement, SUImageRef, SUDrawingElementRef)
UP(SUImageToComponentInstance, SUImageRef, SUComponentInstanceRef)
DOWN(SUImageFromComponentInstance, SUComponentInstanceRef, SUImageRef, o->kind == Kind::Image)
UP(SUComponentDefinitionToEntity, SUComponentDefinitionRef, SUEntityRef)
DOWN(SUComponentDefinitionFromEntity, SUEntityRef, SUComponentDefinitionRef, o->kind == Kind::ComponentDefinition)
UP(SUMaterialToEntity, SUMaterialRef, SUEntityRef)
DOWN(SUMaterialFromEntity, SUEntityRef, SUMaterialRef, o->kind == Kind::Material)
UP(SUTextureToEntity, SUTextureRef, SUEntityRef)
UP(SULayerToEntity, SULayerRef, SUEntityRef)
UP(SUSceneToEntity, SUSceneRef, SUEntityRef)
#undef UP
#undef DOWN

// ---------------------------------------------------------------- faces and mesh helper

// The frame in which a face inside an open definition is reported (see edit_context.cpp).
static Transform FaceFrame(const Face& f) { return f.model->contextFrame(f.parent ? f.parent->owner : nullptr); }

// Makes a temporary face whose outline and holes are moved into the reported frame, for measuring
// its normal and area. The other fields, such as the model pointer and the materials, are not
// copied from f, so the result is fit for geometry alone. The caller holds the model's read lock.
static Face ReportedFace(const Face& f) {
    const Transform frame = FaceFrame(f);
    Face r;
    for (const Vec3& p : f.outer) r.outer.push_back(frame.apply(p));
    for (const auto& hole : f.holes) {
        r.holes.emplace_back();
        for (const Vec3& p : hole) r.holes.back().push_back(frame.apply(p));
    }
    return r;
}

// Positions and normals move into the reported frame; the texture coordinates stay those of
// the face, which keeps its mapping while it is edited.
static void ToReportedFrame(const Face& f, FaceMesh& mesh) {
    // Nothing open: every frame is the identity.
    if (f.model->active_path.empty()) return;
    const Transform frame = FaceFrame(f);
    if (frame.m == Transform{}.m) return;
    const Transform inv = Transform::Inverse(frame);
    for (Vec3& p : mesh.vertices) p = frame.apply(p);
    // Transforming a normal like a point would tilt it when the frame scales unevenly. With x
    // doubled, inv.m[0] is 0.5 and the normal (0.707, 0.707, 0) becomes (0.354, 0.707, 0), which
    // is (0.447, 0.894, 0) after normalising and is again at right angles to the stretched
    // surface.
    for (Vec3& n : mesh.normals) {
        // Normals go by the inverse transpose of the linear part.
        const Vec3 t{n.x * inv.m[0] + n.y * inv.m[1] + n.z * inv.m[2], n.x * inv.m[4] + n.y * inv.m[5] + n.z * inv.m[6],
                     n.x * inv.m[8] + n.y * inv.m[9] + n.z * inv.m[10]};
        const double len = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
        // Rescales to unit length, since the inverse changes it under any scaling. A zero normal
        // is kept as it is, which avoids a division by zero.
        n = len > 0 ? Vec3{t.x / len, t.y / len, t.z / len} : t;
    }
}

// Both sides share this body. A side without a material gives SU_ERROR_NO_DATA and leaves the
// output as it was, so an unpainted side can be told from a bad handle.
static SUResult faceMaterial(SUFaceRef ref, SUMaterialRef* out, bool front) {
    auto* f = as<Face>(ref.ptr, Kind::Face);
    if (!f) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(f->model->mutex);
    Material* m = front ? f->front : f->back;
    if (!m) return SU_ERROR_NO_DATA;
    out->ptr = m;
    return SU_ERROR_NONE;
}
SUResult SUFaceGetFrontMaterial(SUFaceRef f, SUMaterialRef* out) { return faceMaterial(f, out, true); }
SUResult SUFaceGetBackMaterial(SUFaceRef f, SUMaterialRef* out) { return faceMaterial(f, out, false); }

// Computed on demand from the outer loop, after the loop has been moved into the reported frame.
// It therefore agrees with the vertices a mesh helper returns for the same face while an instance
// is open.
SUResult SUFaceGetNormal(SUFaceRef ref, SUVector3D* normal) {
    auto* f = as<Face>(ref.ptr, Kind::Face);
    if (!f) return SU_ERROR_INVALID_INPUT;
    if (!normal) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(f->model->mutex);
    const Vec3 n = LoopNormal(ReportedFace(*f).outer);
    *normal = {n.x, n.y, n.z};
    return SU_ERROR_NONE;
}

// The area is measured after the face has been moved into the reported frame, so a scaling frame
// changes it: a frame that doubles x and y turns a 1 by 1 square in that plane into an area of 4.
SUResult SUFaceGetArea(SUFaceRef ref, double* area) {
    auto* f = as<Face>(ref.ptr, Kind::Face);
    if (!f) return SU_ERROR_INVALID_INPUT;
    if (!area) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(f->model->mutex);
    *area = FaceArea(ReportedFace(*f));
    return SU_ERROR_NONE;
}

SUResult SUFaceGetNumInnerLoops(SUFaceRef ref, size_t* count) {
    auto* f = as<Face>(ref.ptr, Kind::Face);
    if (!f) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(f->model->mutex);
    *count = f->holes.size();
    return SU_ERROR_NONE;
}

// Faces are meshed one after another by the thousand: a released helper keeps its arrays
// for the thread's next one, so that meshing a face allocates nothing once they have
// grown. The registry still refuses a released helper, whatever its memory holds later.
// A helper of a face with very many corners is freed, not kept.
namespace {
// Limit on the capacity of the vertex array, not on its current size, since it is the grown
// allocation that would stay in memory.
constexpr size_t kSpareHelperVertices = 1024;
// A small stack per thread: the entries below count are filled and the rest are null. Release
// pushes and Create pops, so the helper returned last is the first to be used again. A fifth
// helper released while four are kept is freed.
struct SpareHelpers {
    std::array<std::unique_ptr<MeshHelperObj>, 4> items;  // fixed, so that keeping one cannot fail
    size_t count = 0;
};
// The thread's own, not a thread_local with a destructor, whose registration at a worker's
// first face could end the process with no memory left.
using ThreadSpareHelpers = platform::ThreadOwned<SpareHelpers>;
}  // namespace

// Meshes a face into a helper that the caller reads through the SUMeshHelperGet functions and then
// releases. The mesh is a snapshot: it is computed in full here, so the getters need no model lock
// and later edits of the face do not reach it.
SUResult SUMeshHelperCreate(SUMeshHelperRef* out, SUFaceRef ref) {
    auto* f = as<Face>(ref.ptr, Kind::Face);
    if (!f) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    SpareHelpers& spare = ThreadSpareHelpers::get();
    // Taking a spare lowers count first, which makes it the index of the top entry; the move
    // leaves that slot null. When the stack is empty a new helper is allocated.
    std::unique_ptr<MeshHelperObj> h = spare.count ? std::move(spare.items[--spare.count]) : std::make_unique<MeshHelperObj>();
    {
        ReadLock lock(f->model->mutex);
        // A reused helper still holds the arrays of its previous face, and nothing here clears
        // them, so TriangulateFaceInto has to replace the content. The frame step must follow, as
        // it edits the fresh vertices and normals in place; both run under one lock so that face
        // and frame belong to the same state.
        TriangulateFaceInto(*f, h->mesh);
        ToReportedFrame(*f, h->mesh);
    }
    // The unique_ptr keeps ownership until registration has succeeded, so a failure to register
    // frees the helper.
    RegisterHandle(HandleKind::MeshHelper, h.get());
    out->ptr = h.release();
    return SU_ERROR_NONE;
}

// Takes the helper out of the registry and then either keeps its memory for this thread or frees
// it. It goes to the thread that releases it, which need not be the one that created it. In both
// cases the handle is dead afterwards.
SUResult SUMeshHelperRelease(SUMeshHelperRef* ref) {
    if (!ref) return SU_ERROR_NULL_POINTER_INPUT;
    if (!ref->ptr || !UnregisterHandle(HandleKind::MeshHelper, ref->ptr)) return SU_ERROR_INVALID_INPUT;
    // The helper is owned by a local from here on. If it is not moved onto the spare stack below,
    // it is deleted when the function returns, which covers a missing stack, a full one and an
    // oversized mesh.
    std::unique_ptr<MeshHelperObj> h(static_cast<MeshHelperObj*>(ref->ptr));
    SpareHelpers* spare = ThreadSpareHelpers::find();
    if (spare && spare->count < spare->items.size() && h->mesh.vertices.capacity() <= kSpareHelperVertices)
        spare->items[spare->count++] = std::move(h);
    ref->ptr = nullptr;
    return SU_ERROR_NONE;
}

// Common check of the mesh getters: null for a handle that is not a live helper. The pointer leads
// into the helper and is valid until that helper is released.
static FaceMesh* mesh(SUMeshHelperRef r) {
    auto* h = owned<MeshHelperObj>(HandleKind::MeshHelper, r.ptr);
    return h ? &h->mesh : nullptr;
}

SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef r, size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    *count = m->vertices.size();
    return SU_ERROR_NONE;
}

// The index array holds three entries per triangle, so 12 indices mean 4 triangles. A caller needs
// room for three times this count in SUMeshHelperGetVertexIndices.
SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef r, size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    *count = m->indices.size() / 3;
    return SU_ERROR_NONE;
}

// Here len counts indices, not triangles. A len that is not a multiple of three and smaller than
// the total cuts a triangle in half: with 6 indices and len 4, one whole triangle and one index of
// the next are written.
SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef r, size_t len, size_t indices[], size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!count || (len && !indices)) return SU_ERROR_NULL_POINTER_OUTPUT;
    const size_t n = std::min(len, m->indices.size());
    std::copy_n(m->indices.begin(), n, indices);
    *count = n;
    return SU_ERROR_NONE;
}


// This and the three getters below copy separate arrays through copyPoints, each cut off at len.
// The count returned is the one to use when reading the output, not the len passed in.
SUResult SUMeshHelperGetVertices(SUMeshHelperRef r, size_t len, SUPoint3D out[], size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return copyPoints(m->vertices, len, out, count);
}
SUResult SUMeshHelperGetNormals(SUMeshHelperRef r, size_t len, SUVector3D out[], size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return copyPoints(m->normals, len, out, count);
}
SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef r, size_t len, SUPoint3D out[], size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return copyPoints(m->front_stq, len, out, count);
}
SUResult SUMeshHelperGetBackSTQCoords(SUMeshHelperRef r, size_t len, SUPoint3D out[], size_t* count) {
    FaceMesh* m = mesh(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    return copyPoints(m->back_stq, len, out, count);
}

// ---------------------------------------------------------------- definitions and instances

static Definition* definition(SUComponentDefinitionRef r) { return as<Definition>(r.ptr, Kind::ComponentDefinition); }

// The name goes into a string the caller has created beforehand. The lock is held until setString
// has copied the text.
SUResult SUComponentDefinitionGetName(SUComponentDefinitionRef r, SUStringRef* name) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(d->model->mutex);
    return setString(name, d->name);
}

SUResult SUComponentDefinitionGetGuid(SUComponentDefinitionRef r, SUStringRef* guid) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(d->model->mutex);
    return setString(guid, d->guid);
}

SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef r, SUEntitiesRef* out) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, d->entities);
}

// The stored type is converted through its number, so the enum in the model and SUComponentType
// must keep equal values for equal meanings. Adding or reordering an entry on one side alone would
// change what callers see.
SUResult SUComponentDefinitionGetType(SUComponentDefinitionRef r, SUComponentType* type) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!type) return SU_ERROR_NULL_POINTER_OUTPUT;
    *type = SUComponentType(int(d->type));
    return SU_ERROR_NONE;
}

// Only the face-camera flag comes from the model; the other two members are reported as false for
// every definition.
SUResult SUComponentDefinitionGetBehavior(SUComponentDefinitionRef r, SUComponentBehavior* behavior) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!behavior) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    *behavior = SUComponentBehavior{d->always_face_camera, false, false};
    return SU_ERROR_NONE;
}

SUResult SUComponentDefinitionGetNumInstances(SUComponentDefinitionRef r, size_t* count) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    *count = d->instances.size();
    return SU_ERROR_NONE;
}

SUResult SUComponentDefinitionGetInstances(SUComponentDefinitionRef r, size_t len, SUComponentInstanceRef out[], size_t* count) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(d->model->mutex);
    return listOut(d->instances, len, out, count);
}

// SUComponentDefinitionGetNumInstances gives the size of the definition's own list, while this
// number is worked out by the model. The lock stays held during that computation, because it reads
// model state.
SUResult SUComponentDefinitionGetNumUsedInstances(SUComponentDefinitionRef r, size_t* count) {
    Definition* d = definition(r);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    *count = d->model->usedInstanceCount(d);
    return SU_ERROR_NONE;
}

SUResult SUComponentInstanceGetName(SUComponentInstanceRef r, SUStringRef* name) {
    Instance* i = instance(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(i->model->mutex);
    return setString(name, i->name);
}

SUResult SUComponentInstanceGetDefinition(SUComponentInstanceRef r, SUComponentDefinitionRef* out) {
    Instance* i = instance(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, i->definition);
}

// Reports the transform as seen from the current editing context, not simply the stored one:
// reportedTransform takes the instance and works it out under the lock. The copy writes the matrix
// in the same element order in which it is stored.
SUResult SUComponentInstanceGetTransform(SUComponentInstanceRef r, SUTransformation* t) {
    Instance* i = instance(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    if (!t) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(i->model->mutex);
    const Transform reported = i->model->reportedTransform(i);
    std::copy(reported.m.begin(), reported.m.end(), t->values);
    return SU_ERROR_NONE;
}

// The group variants narrow the handle to Kind::Group and pass it on. For any other kind the
// narrowed pointer is null, which the instance function refuses as invalid input, so no separate
// check is needed here.
SUResult SUGroupGetName(SUGroupRef r, SUStringRef* name) { return SUComponentInstanceGetName({as<Instance>(r.ptr, Kind::Group)}, name); }
SUResult SUGroupGetDefinition(SUGroupRef r, SUComponentDefinitionRef* out) { return SUComponentInstanceGetDefinition({as<Instance>(r.ptr, Kind::Group)}, out); }
SUResult SUGroupGetTransform(SUGroupRef r, SUTransformation* t) { return SUComponentInstanceGetTransform({as<Instance>(r.ptr, Kind::Group)}, t); }
// Returns the contents of the group's definition. They are shared with the other instances of that
// definition, if there are any, and are expressed in the definition's own coordinates.
SUResult SUGroupGetEntities(SUGroupRef r, SUEntitiesRef* out) {
    auto* g = as<Instance>(r.ptr, Kind::Group);
    if (!g) return SU_ERROR_INVALID_INPUT;
    return makeRef(out, g->definition->entities);
}

// ---------------------------------------------------------------- images

SUResult SUImageGetFileName(SUImageRef r, SUStringRef* name) {
    auto* i = as<Instance>(r.ptr, Kind::Image);
    if (!i) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(i->model->mutex);
    return setString(name, i->file_name);
}

SUResult SUImageGetTransform(SUImageRef r, SUTransformation* t) { return SUComponentInstanceGetTransform({as<Instance>(r.ptr, Kind::Image)}, t); }

SUResult SUImageGetPixelDimensions(SUImageRef r, size_t* w, size_t* h) {
    auto* i = as<Instance>(r.ptr, Kind::Image);
    if (!i) return SU_ERROR_INVALID_INPUT;
    if (!w || !h) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(i->model->mutex);
    *w = size_t(i->width);
    *h = size_t(i->height);
    return SU_ERROR_NONE;
}

// Copies the pixels into an image rep the caller made with SUImageRepCreate, replacing what it
// held. The rep is then independent of the model, which is why the functions below work on it
// without a lock.
SUResult SUImageGetImageRep(SUImageRef r, SUImageRepRef rep) {
    auto* i = as<Instance>(r.ptr, Kind::Image);
    auto* o = repObj(rep.ptr);
    if (!i || !o) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(i->model->mutex);
    // An image without decoded pixels gives SU_ERROR_NO_DATA before the rep is touched, so size
    // and pixels in the rep keep belonging together.
    if (i->rgba.empty()) return SU_ERROR_NO_DATA;
    o->width = i->width;
    o->height = i->height;
    o->rgba = i->rgba;
    return SU_ERROR_NONE;
}

// Create a rep, fill it through SUImageGetImageRep, then save and release it. The reference must
// be null on entry, as with the other Create functions, so that a held handle is not lost.
SUResult SUImageRepCreate(SUImageRepRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* o = new ImageRepObj;
    RegisterHandle(HandleKind::ImageRep, o);
    out->ptr = o;
    return SU_ERROR_NONE;
}

// Unregistering also serves as the check: it fails for a pointer that is not a live rep, which
// makes a second release through a copied reference return an error instead of freeing twice. The
// caller's own reference is set to null, but copies of it are not.
SUResult SUImageRepRelease(SUImageRepRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::ImageRep, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<ImageRepObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

SUResult SUImageRepGetPixelDimensions(SUImageRepRef r, size_t* w, size_t* h) {
    auto* o = repObj(r.ptr);
    if (!o) return SU_ERROR_INVALID_INPUT;
    if (!w || !h) return SU_ERROR_NULL_POINTER_OUTPUT;
    *w = size_t(o->width);
    *h = size_t(o->height);
    return SU_ERROR_NONE;
}

SUResult SUImageRepSaveToFile(SUImageRepRef r, const char* path) {
    auto* o = repObj(r.ptr);
    if (!o || !path) return SU_ERROR_INVALID_INPUT;
    if (o->rgba.empty()) return SU_ERROR_NO_DATA;
    // The test hook is evaluated first, so a simulated failure writes no file. It shares its
    // result code with a real write failure.
    if (ShouldFail(FailPoint::ImageRepSave) || !WriteImageFile(path, o->width, o->height, o->rgba)) return SU_ERROR_SERIALIZATION;
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- materials and textures

static Material* material(SUMaterialRef r) { return as<Material>(r.ptr, Kind::Material); }

SUResult SUMaterialGetName(SUMaterialRef r, SUStringRef* name) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(m->model->mutex);
    return setString(name, m->name);
}

SUResult SUMaterialGetType(SUMaterialRef r, SUMaterialType* type) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!type) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(m->model->mutex);
    *type = SUMaterialType(int(m->type));
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetColor(SUMaterialRef r, SUColor* color) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!color) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(m->model->mutex);
    *color = SUColor{m->color[0], m->color[1], m->color[2], m->color[3]};
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetOpacity(SUMaterialRef r, double* opacity) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!opacity) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(m->model->mutex);
    *opacity = m->opacity;
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetUseOpacity(SUMaterialRef r, bool* use) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!use) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(m->model->mutex);
    *use = m->use_opacity;
    return SU_ERROR_NONE;
}

SUResult SUMaterialGetTexture(SUMaterialRef r, SUTextureRef* out) {
    Material* m = material(r);
    if (!m) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(m->model->mutex);
    if (!m->texture) return SU_ERROR_NO_DATA;
    out->ptr = m->texture;
    return SU_ERROR_NONE;
}

SUResult SUTextureGetFileName(SUTextureRef r, SUStringRef* name) {
    auto* t = as<Texture>(r.ptr, Kind::Texture);
    if (!t) return SU_ERROR_INVALID_INPUT;
    return setString(name, t->file_name);
}

// The four outputs are required together, unlike in SUGetAPIVersion; a single null one makes the
// call fail with nothing written. The first two are pixels, the last two the scale factors stored
// with the texture.
SUResult SUTextureGetDimensions(SUTextureRef r, size_t* w, size_t* h, double* s, double* tt) {
    auto* t = as<Texture>(r.ptr, Kind::Texture);
    if (!t) return SU_ERROR_INVALID_INPUT;
    if (!w || !h || !s || !tt) return SU_ERROR_NULL_POINTER_OUTPUT;
    *w = size_t(t->width);
    *h = size_t(t->height);
    *s = t->s_scale;
    *tt = t->t_scale;
    return SU_ERROR_NONE;
}

SUResult SUTextureGetUseAlphaChannel(SUTextureRef r, bool* used) {
    auto* t = as<Texture>(r.ptr, Kind::Texture);
    if (!t) return SU_ERROR_INVALID_INPUT;
    if (!used) return SU_ERROR_NULL_POINTER_OUTPUT;
    *used = t->use_alpha;
    return SU_ERROR_NONE;
}

namespace {

// Copies an opened source over `path` (created or replaced). A destination that is the
// source itself is refused, as it would be emptied before it is read, and so is a source
// that grows past the limit while it is copied.
bool CopyFileTo(InputFile& source, const char* path) {
    // Without O_NONBLOCK a FIFO at the destination would wait for a reader.
    const int out = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (out < 0) return false;
    struct stat from {}, to {};
    // The order of these tests matters. O_TRUNC is left out of the open call because it would
    // empty the file before it could be compared with the source; truncation comes last, after the
    // destination has proved to be a regular file with a different device and inode pair.
    bool ok = ::fstat(source.fd(), &from) == 0 && ::fstat(out, &to) == 0 && S_ISREG(to.st_mode) &&
              !(from.st_dev == to.st_dev && from.st_ino == to.st_ino) && ::ftruncate(out, 0) == 0;
    std::vector<char> chunk(1 << 16);
    // Copies in chunks of 65536 bytes, with ok false or a read of 0 bytes ending the loop. The
    // offset is kept here and passed to ReadAt, and it advances after the chunk has been handled.
    for (uint64_t at = 0; ok;) {
        const size_t n = source.ReadAt(at, chunk.data(), chunk.size());
        if (n == 0) break;
        // The size was checked when the source was opened, but the file can grow afterwards, so
        // the running total is checked again before each chunk is written.
        if (at + n > kMaxModelFileBytes) {
            ok = false;
            break;
        }
        // write may take fewer bytes than offered. If it accepts 40000 of 65536, the next round
        // offers the remaining 25536 from that position.
        for (size_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, chunk.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            // A result of 0 counts as failure too; otherwise done would not advance and the loop
            // would not end. An interrupted call was already repeated by the line above.
            ok = w > 0;
            if (ok) done += size_t(w);
        }
        at += n;
    }
    // close stands first so that it runs even after a failure. Its own result counts, because some
    // file systems report a write error only at that point. A false result can leave a partly
    // written file at path.
    return ::close(out) == 0 && ok;
}

}  // namespace

// Writes the texture either by copying its source file or by drawing a checkerboard in its place.
// The generated image is used when the formats differ, when no source is named, or when the source
// cannot be opened for a reason other than its size.
SUResult SUTextureWriteToFile(SUTextureRef r, const char* path) {
    auto* t = as<Texture>(r.ptr, Kind::Texture);
    if (!t || !path) return SU_ERROR_INVALID_INPUT;
    if (ShouldFail(FailPoint::TextureWrite)) return SU_ERROR_SERIALIZATION;
    // The file is written in the format its extension names: the shipped file is copied
    // when it already is in that format, otherwise pixels are encoded.
    if (!t->source_path.empty() && ImageFormatOf(t->source_path) == ImageFormatOf(path)) {
        // The source is named by the model file: only a regular file is copied, and only
        // one within the limit on every file the host reads for a model.
        InputFile source = InputFile::Open(t->source_path, kMaxModelFileBytes);
        if (source) return CopyFileTo(source, path) ? SU_ERROR_NONE : SU_ERROR_SERIALIZATION;
        // A source above the limit ends in an error instead of the generated image, and the reason
        // goes to the debug output. Falling through would give the caller a picture that silently
        // differs from the texture.
        if (source.tooLarge()) {
            platform::DebugOutput("host: texture file " + t->source_path + " is not read: " + source.error() + "\n");
            return SU_ERROR_SERIALIZATION;
        }
    }
    // The size is kept between 1 and 4096 on both sides. The lower bound avoids an empty buffer
    // and the division by zero in the pattern below; the upper one caps the buffer at 4096 * 4096
    // * 4 = 67108864 bytes, whatever size the texture states.
    const int w = std::max(1, std::min(t->width, 4096)), h = std::max(1, std::min(t->height, 4096));
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Divides the image into 8 by 8 cells and darkens those whose column and row add up to
            // an odd number. At a width of 64, x = 8 gives column 1, so in the top row pixels 0 to
            // 7 are light and 8 to 15 dark.
            const bool dark = ((x * 8 / w) + (y * 8 / h)) & 1;
            p[0] = p[1] = p[2] = dark ? 90 : 220;
            // With the alpha flag set, the dark cells are half transparent, so the written file
            // really contains an alpha channel that varies. Without it each pixel is opaque.
            p[3] = t->use_alpha && dark ? 128 : 255;
        }
    return WriteImageFile(path, w, h, px) ? SU_ERROR_NONE : SU_ERROR_SERIALIZATION;
}

// ---------------------------------------------------------------- layers

SUResult SULayerGetName(SULayerRef r, SUStringRef* name) {
    auto* l = as<Layer>(r.ptr, Kind::Layer);
    if (!l) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(l->model->mutex);
    return setString(name, l->name);
}

SUResult SULayerGetVisibility(SULayerRef r, bool* visible) {
    auto* l = as<Layer>(r.ptr, Kind::Layer);
    if (!l) return SU_ERROR_INVALID_INPUT;
    if (!visible) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(l->model->mutex);
    *visible = l->visible;
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- attribute dictionaries, typed values

SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef r, SUStringRef* name) {
    auto* d = as<AttributeDictionary>(r.ptr, Kind::AttributeDictionary);
    if (!d) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(d->model->mutex);
    return setString(name, d->name);
}

SUResult SUAttributeDictionaryGetNumKeys(SUAttributeDictionaryRef r, size_t* count) {
    auto* d = as<AttributeDictionary>(r.ptr, Kind::AttributeDictionary);
    if (!d) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    ReadLock lock(d->model->mutex);
    *count = d->values.size();
    return SU_ERROR_NONE;
}

// Looks a key up and copies its value into a typed value the caller created. The lock covers both
// the lookup and the copy, since find returns a pointer into the dictionary.
SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef r, const char* key, SUTypedValueRef* value) {
    auto* d = as<AttributeDictionary>(r.ptr, Kind::AttributeDictionary);
    if (!d || !key) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(d->model->mutex);
    return copyValue(d->find(key), value);
}

// The new value can be filled by one of the Set functions or by a dictionary or shadow info
// lookup, and can be reused for several lookups, as each successful one replaces the content.
SUResult SUTypedValueCreate(SUTypedValueRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    if (ShouldFail(FailPoint::TypedValueCreate)) return SU_ERROR_GENERIC;
    auto* v = new TypedValueObj;
    RegisterHandle(HandleKind::TypedValue, v);
    out->ptr = v;
    return SU_ERROR_NONE;
}

SUResult SUTypedValueRelease(SUTypedValueRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::TypedValue, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<TypedValueObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

// Check shared by the typed value functions: null for a handle that is not live. No lock is
// involved, because the value belongs to the caller; two threads using the same one have to
// coordinate themselves.
static Value* tv(SUTypedValueRef r) {
    TypedValueObj* o = valueObj(r.ptr);
    return o ? &o->value : nullptr;
}

// Tells the caller which getter will succeed. The type is converted through its number, so
// ValueType and SUTypedValueType must list their entries with equal values.
SUResult SUTypedValueGetType(SUTypedValueRef r, SUTypedValueType* type) {
    Value* v = tv(r);
    if (!v) return SU_ERROR_INVALID_INPUT;
    if (!type) return SU_ERROR_NULL_POINTER_OUTPUT;
    *type = SUTypedValueType(int(v->type));
    return SU_ERROR_NONE;
}

// Generates a getter and a setter for one scalar type. The getter does not convert: after storing
// the Int32 value 5, asking for a Double gives SU_ERROR_NO_DATA and leaves the output alone. The
// setter resets the whole value first, so a string or number of an earlier type does not remain
// beside the new one.
#define TV_GETSET(Name, CType, vt, field)                                 \
    SUResult SUTypedValueGet##Name(SUTypedValueRef r, CType* out) {       \
        Value* v = tv(r);                                                 \
        if (!v) return SU_ERROR_INVALID_INPUT;                            \
        if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;                    \
        if (v->type != ValueType::vt) return SU_ERROR_NO_DATA;            \
        *out = v->field;                                                  \
        return SU_ERROR_NONE;                                             \
    }                                                                     \
    SUResult SUTypedValueSet##Name(SUTypedValueRef r, CType in) {         \
        Value* v = tv(r);                                                 \
        if (!v) return SU_ERROR_INVALID_INPUT;                            \
        *v = Value{};                                                     \
        v->type = ValueType::vt;                                          \
        v->field = in;                                                    \
        return SU_ERROR_NONE;                                             \
    }
// The third argument names the ValueType entry and the fourth the member of Value that holds it.
// The two must match, because the getter trusts the type tag when it picks the member.
TV_GETSET(Int32, int32_t, Int32, i)
TV_GETSET(Double, double, Double, d)
TV_GETSET(Bool, bool, Bool, b)
TV_GETSET(Time, int64_t, Time, time)
#undef TV_GETSET

SUResult SUTypedValueGetString(SUTypedValueRef r, SUStringRef* out) {
    Value* v = tv(r);
    if (!v) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    // The output string is checked before the type, so an invalid output is reported even when the
    // value holds no string. This makes the error for a bad handle independent of the data.
    if (!stringObj(out->ptr)) return SU_ERROR_INVALID_OUTPUT;
    if (v->type != ValueType::String) return SU_ERROR_NO_DATA;
    return setString(out, v->s);
}

// Replaces type and text together. A null text is refused before the old value is touched.
SUResult SUTypedValueSetString(SUTypedValueRef r, const char* utf8) {
    Value* v = tv(r);
    if (!v || !utf8) return SU_ERROR_INVALID_INPUT;
    *v = Value::Str(utf8);
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- scenes, cameras, shadow info

SUResult SUSceneGetName(SUSceneRef r, SUStringRef* name) {
    auto* s = as<Scene>(r.ptr, Kind::Scene);
    if (!s) return SU_ERROR_INVALID_INPUT;
    ReadLock lock(s->model->mutex);
    return setString(name, s->name);
}

SUResult SUSceneGetCamera(SUSceneRef r, SUCameraRef* out) {
    auto* s = as<Scene>(r.ptr, Kind::Scene);
    if (!s) return SU_ERROR_INVALID_INPUT;
    // The camera belongs to the scene, so the reference is borrowed and has no release function.
    // Whether the scene applies it is a separate flag, read through SUSceneGetUseCamera.
    return makeRef(out, s->camera);
}

SUResult SUSceneGetUseCamera(SUSceneRef r, bool* use) {
    auto* s = as<Scene>(r.ptr, Kind::Scene);
    if (!s) return SU_ERROR_INVALID_INPUT;
    if (!use) return SU_ERROR_NULL_POINTER_OUTPUT;
    *use = s->use_camera;
    return SU_ERROR_NONE;
}

SUResult SUSceneGetShadowInfo(SUSceneRef r, SUShadowInfoRef* out) {
    auto* s = as<Scene>(r.ptr, Kind::Scene);
    if (!s) return SU_ERROR_INVALID_INPUT;
    // As with the camera, the object is returned whether or not the scene uses it;
    // SUSceneGetUseShadowInfo tells that.
    return makeRef(out, s->shadow);
}

SUResult SUSceneGetUseShadowInfo(SUSceneRef r, bool* use) {
    auto* s = as<Scene>(r.ptr, Kind::Scene);
    if (!s) return SU_ERROR_INVALID_INPUT;
    if (!use) return SU_ERROR_NULL_POINTER_OUTPUT;
    *use = s->use_shadow_info;
    return SU_ERROR_NONE;
}

static Camera* camera(SUCameraRef r) { return as<Camera>(r.ptr, Kind::Camera); }

// Returns the stored eye, target and up as they are. The up vector is neither normalised nor made
// perpendicular to the view; SUCameraGetViewTransformation does that for its axes.
SUResult SUCameraGetOrientation(SUCameraRef r, SUPoint3D* pos, SUPoint3D* target, SUVector3D* up) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!pos || !target || !up) return SU_ERROR_NULL_POINTER_OUTPUT;
    *pos = {c->eye.x, c->eye.y, c->eye.z};
    *target = {c->target.x, c->target.y, c->target.z};
    *up = {c->up.x, c->up.y, c->up.z};
    return SU_ERROR_NONE;
}


// The unit vector from eye to target, obtained by turning the backward z axis round again. When
// eye and target coincide it is a zero vector and the call still succeeds.
SUResult SUCameraGetDirection(SUCameraRef r, SUVector3D* dir) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!dir) return SU_ERROR_NULL_POINTER_OUTPUT;
    Vec3 x, y, z;
    cameraAxes(*c, x, y, z);
    *dir = {-z.x, -z.y, -z.z};
    return SU_ERROR_NONE;
}

SUResult SUCameraGetViewTransformation(SUCameraRef r, SUTransformation* t) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!t) return SU_ERROR_NULL_POINTER_OUTPUT;
    // Camera to world has rows x, y, z and the eye; world to camera is its inverse.
    Vec3 x, y, z;
    cameraAxes(*c, x, y, z);
    const Vec3 e = c->eye;
    // The axes are orthonormal, so the inverse is the transposed rotation with the eye's negated
    // dot products as translation, stored in elements 12 to 14. With the eye at (0,-10,0) looking
    // at the origin and up (0,0,1), the origin maps to (0, 0, -10): ten units ahead, as the camera
    // looks along negative z.
    const double v[16] = {x.x, y.x, z.x, 0, x.y, y.y, z.y, 0, x.z, y.z, z.z, 0,
                          -(e.x * x.x + e.y * x.y + e.z * x.z), -(e.x * y.x + e.y * y.y + e.z * y.z), -(e.x * z.x + e.y * z.y + e.z * z.z), 1};
    std::copy(v, v + 16, t->values);
    return SU_ERROR_NONE;
}

// Generates a getter for one camera field. The expression is pasted into the body and refers to
// the local variable c. It is evaluated after the handle and output checks, so it may follow c
// without testing it.
#define CAM_GET(Fn, CType, expr)                       \
    SUResult Fn(SUCameraRef r, CType* out) {           \
        Camera* c = camera(r);                         \
        if (!c) return SU_ERROR_INVALID_INPUT;         \
        if (!out) return SU_ERROR_NULL_POINTER_OUTPUT; \
        *out = (expr);                                 \
        return SU_ERROR_NONE;                          \
    }
// In the SUPoint3D entry the additional parentheses are required: braces do not protect commas
// from the preprocessor, which would otherwise split the expression into several macro arguments.
CAM_GET(SUCameraGetPerspective, bool, c->perspective)
CAM_GET(SUCameraGetFOVIsHeight, bool, c->fov_is_height)
CAM_GET(SUCameraGet2D, bool, c->two_d)
CAM_GET(SUCameraGetScale2D, double, c->scale_2d)
CAM_GET(SUCameraGetCenter2D, SUPoint3D, (SUPoint3D{c->center_2d.x, c->center_2d.y, c->center_2d.z}))
#undef CAM_GET

SUResult SUCameraGetPerspectiveFrustumFOV(SUCameraRef r, double* fov) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!fov) return SU_ERROR_NULL_POINTER_OUTPUT;
    // A field of view has no meaning for a parallel projection, so the call gives
    // SU_ERROR_NO_DATA. Such a camera answers SUCameraGetOrthographicFrustumHeight instead; for
    // each camera exactly one of the two succeeds.
    if (!c->perspective) return SU_ERROR_NO_DATA;
    *fov = c->fov;
    return SU_ERROR_NONE;
}

SUResult SUCameraGetAspectRatio(SUCameraRef r, double* ratio) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!ratio) return SU_ERROR_NULL_POINTER_OUTPUT;
    // Zero stands for a camera with no aspect ratio of its own. It is reported as missing data, so
    // a caller does not divide by it.
    if (c->aspect_ratio == 0) return SU_ERROR_NO_DATA;
    *ratio = c->aspect_ratio;
    return SU_ERROR_NONE;
}

SUResult SUCameraGetOrthographicFrustumHeight(SUCameraRef r, double* height) {
    Camera* c = camera(r);
    if (!c) return SU_ERROR_INVALID_INPUT;
    if (!height) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (c->perspective) return SU_ERROR_NO_DATA;
    *height = c->ortho_height;
    return SU_ERROR_NONE;
}

// Works like an attribute dictionary lookup, with the key passed as text and the result copied
// into the caller's typed value. An unknown key gives SU_ERROR_NO_DATA.
SUResult SUShadowInfoGetValue(SUShadowInfoRef r, const char* key, SUTypedValueRef* value) {
    auto* s = as<ShadowInfo>(r.ptr, Kind::ShadowInfo);
    if (!s || !key) return SU_ERROR_INVALID_INPUT;
    return copyValue(s->find(key), value);
}

// ---------------------------------------------------------------- selection, entity lists

SUResult SUSelectionGetNumElements(SUSelectionRef r, size_t* count) {
    auto* s = as<SelectionObject>(r.ptr, Kind::Selection);
    if (!s) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    // The selection object holds no items itself; it leads to its model, where the selected
    // entities are kept. The same reference therefore shows the current selection on each call.
    ReadLock lock(s->model->mutex);
    *count = s->model->selection.size();
    return SU_ERROR_NONE;
}

// Copies the current selection into a list the caller created, replacing its earlier content. The
// list is a snapshot, so a later change of the selection does not alter it. It holds pointers to
// the entities and does not keep them alive.
SUResult SUSelectionGetEntityList(SUSelectionRef r, SUEntityListRef* list) {
    auto* s = as<SelectionObject>(r.ptr, Kind::Selection);
    if (!s) return SU_ERROR_INVALID_INPUT;
    if (!list) return SU_ERROR_NULL_POINTER_OUTPUT;
    EntityListObj* lo = listObj(list->ptr);
    if (!lo) return SU_ERROR_INVALID_OUTPUT;
    ReadLock lock(s->model->mutex);
    lo->items = s->model->selection;
    return SU_ERROR_NONE;
}

SUResult SUEntityListCreate(SUEntityListRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* l = new EntityListObj;
    RegisterHandle(HandleKind::EntityList, l);
    out->ptr = l;
    return SU_ERROR_NONE;
}

SUResult SUEntityListRelease(SUEntityListRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::EntityList, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<EntityListObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

SUResult SUEntityListSize(SUEntityListRef r, size_t* count) {
    EntityListObj* lo = listObj(r.ptr);
    if (!lo) return SU_ERROR_INVALID_INPUT;
    if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
    *count = lo->items.size();
    return SU_ERROR_NONE;
}

// Points an iterator made with SUEntityListIteratorCreate at the first item of the list. The
// iterator must exist already; a null or released one is an invalid output. Calling this again
// restarts the iteration.
SUResult SUEntityListBegin(SUEntityListRef r, SUEntityListIteratorRef* it) {
    EntityListObj* lo = listObj(r.ptr);
    if (!lo) return SU_ERROR_INVALID_INPUT;
    if (!it) return SU_ERROR_NULL_POINTER_OUTPUT;
    auto* i = iterObj(it->ptr);
    if (!i) return SU_ERROR_INVALID_OUTPUT;
    // The iterator takes its own copy of the items, so the list may be refilled or released while
    // the iteration goes on.
    i->items = lo->items;
    i->pos = 0;
    return SU_ERROR_NONE;
}

SUResult SUEntityListIteratorCreate(SUEntityListIteratorRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* i = new IteratorObj;
    RegisterHandle(HandleKind::EntityListIterator, i);
    out->ptr = i;
    return SU_ERROR_NONE;
}

SUResult SUEntityListIteratorRelease(SUEntityListIteratorRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::EntityListIterator, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<IteratorObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

// Reads the current item without moving on. Past the end it returns SU_ERROR_OUT_OF_RANGE, which
// also happens at once for an empty list.
SUResult SUEntityListIteratorGetEntity(SUEntityListIteratorRef r, SUEntityRef* out) {
    auto* i = iterObj(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (i->pos >= i->items.size()) return SU_ERROR_OUT_OF_RANGE;
    out->ptr = i->items[i->pos];
    return SU_ERROR_NONE;
}

// Stepping from the last item succeeds and leaves the iterator one past the end. With two items
// the position goes 0, 1, 2, and a third call is refused. Success therefore does not mean that an
// item is available; SUEntityListIteratorIsInRange tells that.
SUResult SUEntityListIteratorNext(SUEntityListIteratorRef r) {
    auto* i = iterObj(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    if (i->pos >= i->items.size()) return SU_ERROR_OUT_OF_RANGE;
    ++i->pos;
    return SU_ERROR_NONE;
}

SUResult SUEntityListIteratorIsInRange(SUEntityListIteratorRef r, bool* in_range) {
    auto* i = iterObj(r.ptr);
    if (!i) return SU_ERROR_INVALID_INPUT;
    if (!in_range) return SU_ERROR_NULL_POINTER_OUTPUT;
    *in_range = i->pos < i->items.size();
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- instance paths

static InstancePathObj* ipath(SUInstancePathRef r) { return owned<InstancePathObj>(HandleKind::InstancePath, r.ptr); }

// Creates an empty path to be filled by SUInstancePathPushInstance, outermost instance first, and
// optionally closed with SUInstancePathSetLeaf. It is released in the same way as a path returned
// by the model functions.
SUResult SUInstancePathCreate(SUInstancePathRef* out) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* p = new InstancePathObj;
    RegisterHandle(HandleKind::InstancePath, p);
    out->ptr = p;
    return SU_ERROR_NONE;
}

SUResult SUInstancePathRelease(SUInstancePathRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::InstancePath, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<InstancePathObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

// Appends one level at the inner end. The path stores the pointer and does not own the instance,
// so the model must outlive the use of the path.
SUResult SUInstancePathPushInstance(SUInstancePathRef r, SUComponentInstanceRef inst) {
    InstancePathObj* p = ipath(r);
    Instance* i = instance(inst.ptr);
    if (!p || !i) return SU_ERROR_INVALID_INPUT;
    p->instances.push_back(i);
    return SU_ERROR_NONE;
}

// Sets the entity at the end of the path, replacing an earlier one. A null leaf is refused, so a
// leaf once set can be exchanged but not removed.
SUResult SUInstancePathSetLeaf(SUInstancePathRef r, SUEntityRef leaf) {
    InstancePathObj* p = ipath(r);
    Entity* e = entity(leaf.ptr);
    if (!p || !e) return SU_ERROR_INVALID_INPUT;
    p->leaf = e;
    return SU_ERROR_NONE;
}

SUResult SUInstancePathIsEmpty(SUInstancePathRef r, bool* empty) {
    InstancePathObj* p = ipath(r);
    if (!p) return SU_ERROR_INVALID_INPUT;
    if (!empty) return SU_ERROR_NULL_POINTER_OUTPUT;
    *empty = p->instances.empty() && !p->leaf;
    return SU_ERROR_NONE;
}

// Counts the leaf as a level of its own. Two instances and a face give 3 here and 2 from
// SUInstancePathGetPathDepth; without a leaf both functions give 2.
SUResult SUInstancePathGetFullDepth(SUInstancePathRef r, size_t* depth) {
    InstancePathObj* p = ipath(r);
    if (!p) return SU_ERROR_INVALID_INPUT;
    if (!depth) return SU_ERROR_NULL_POINTER_OUTPUT;
    *depth = p->instances.size() + (p->leaf ? 1 : 0);
    return SU_ERROR_NONE;
}

SUResult SUInstancePathGetPathDepth(SUInstancePathRef r, size_t* depth) {
    InstancePathObj* p = ipath(r);
    if (!p) return SU_ERROR_INVALID_INPUT;
    if (!depth) return SU_ERROR_NULL_POINTER_OUTPUT;
    *depth = p->instances.size();
    return SU_ERROR_NONE;
}

// Depth 0 is the outermost instance. Valid values end at the path depth minus one, so the leaf,
// which only the full depth counts, cannot be fetched here.
SUResult SUInstancePathGetInstanceAtDepth(SUInstancePathRef r, size_t depth, SUComponentInstanceRef* out) {
    InstancePathObj* p = ipath(r);
    if (!p) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (depth >= p->instances.size()) return SU_ERROR_OUT_OF_RANGE;
    if (ShouldFail(FailPoint::InstanceAtDepth)) return SU_ERROR_GENERIC;
    out->ptr = p->instances[depth];
    return SU_ERROR_NONE;
}

SUResult SUInstancePathGetLeaf(SUInstancePathRef r, SUEntityRef* out) {
    InstancePathObj* p = ipath(r);
    if (!p) return SU_ERROR_INVALID_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    // Without an explicit leaf the innermost instance ends the path and is returned instead. Only
    // a path with neither gives SU_ERROR_NO_DATA.
    Entity* leaf = p->leaf ? p->leaf : p->instances.empty() ? nullptr : p->instances.back();
    if (!leaf) return SU_ERROR_NO_DATA;
    out->ptr = leaf;
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- strings

SUResult SUStringCreate(SUStringRef* out) { return SUStringCreateFromUTF8(out, ""); }

// Copies the text, so the caller's buffer may go away afterwards. SUStringCreate comes through
// here as well. The three checks run before the allocation, so a refused call creates nothing that
// would need releasing.
SUResult SUStringCreateFromUTF8(SUStringRef* out, const char* utf8) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (!utf8) return SU_ERROR_NULL_POINTER_INPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* s = new StringObj{utf8};
    RegisterHandle(HandleKind::String, s);
    out->ptr = s;
    return SU_ERROR_NONE;
}

// The text is converted once and stored as UTF-8, the single form a string object keeps. The input
// must end with a zero unit, as no length is passed.
SUResult SUStringCreateFromUTF16(SUStringRef* out, const char16_t* utf16) {
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (!utf16) return SU_ERROR_NULL_POINTER_INPUT;
    if (out->ptr) return SU_ERROR_OVERWRITE_VALID;
    auto* s = new StringObj{platform::Utf16ToUtf8(utf16)};
    RegisterHandle(HandleKind::String, s);
    out->ptr = s;
    return SU_ERROR_NONE;
}

SUResult SUStringRelease(SUStringRef* r) {
    if (!r) return SU_ERROR_NULL_POINTER_INPUT;
    if (!r->ptr || !UnregisterHandle(HandleKind::String, r->ptr)) return SU_ERROR_INVALID_INPUT;
    delete static_cast<StringObj*>(r->ptr);
    r->ptr = nullptr;
    return SU_ERROR_NONE;
}

SUResult SUStringSetUTF8(SUStringRef r, const char* utf8) {
    StringObj* so = stringObj(r.ptr);
    if (!so || !utf8) return SU_ERROR_INVALID_INPUT;
    so->utf8 = utf8;
    return SU_ERROR_NONE;
}

// The length is in bytes and leaves out the terminating zero, so a buffer for SUStringGetUTF8
// needs one more than this.
SUResult SUStringGetUTF8Length(SUStringRef r, size_t* length) {
    StringObj* so = stringObj(r.ptr);
    if (!so) return SU_ERROR_INVALID_INPUT;
    if (!length) return SU_ERROR_NULL_POINTER_OUTPUT;
    *length = so->utf8.size();
    return SU_ERROR_NONE;
}

// Converts the whole text to count its UTF-16 units, without the terminating zero. The result can
// differ from the UTF-8 length: a character outside the basic plane takes 4 bytes there and 2
// units here.
SUResult SUStringGetUTF16Length(SUStringRef r, size_t* length) {
    StringObj* so = stringObj(r.ptr);
    if (!so) return SU_ERROR_INVALID_INPUT;
    if (!length) return SU_ERROR_NULL_POINTER_OUTPUT;
    *length = platform::Utf8ToUtf16(so->utf8).size();
    return SU_ERROR_NONE;
}

// Copies as much as fits and terminates it. With the text "hello" and out_length 4 it writes "hel"
// and a zero, sets count to 3 and reports success, so a caller detects a cut by comparing count
// with the length function.
SUResult SUStringGetUTF8(SUStringRef r, size_t out_length, char* out, size_t* count) {
    StringObj* so = stringObj(r.ptr);
    if (!so) return SU_ERROR_INVALID_INPUT;
    if (!out || !count) return SU_ERROR_NULL_POINTER_OUTPUT;
    // With no room even for the terminator, the subtraction below would wrap round to a huge size,
    // so this check has to come before it.
    if (out_length == 0) return SU_ERROR_INSUFFICIENT_SIZE;
    const std::string& s = so->utf8;
    const size_t n = std::min(out_length - 1, s.size());
    std::memcpy(out, s.data(), n);
    out[n] = 0;
    *count = n;
    return SU_ERROR_NONE;
}

// The same rule as the UTF-8 version, with out_length counted in 16-bit units and not in bytes.
// The conversion is made anew on each call, since the string keeps UTF-8 only.
SUResult SUStringGetUTF16(SUStringRef r, size_t out_length, char16_t* out, size_t* count) {
    StringObj* so = stringObj(r.ptr);
    if (!so) return SU_ERROR_INVALID_INPUT;
    if (!out || !count) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (out_length == 0) return SU_ERROR_INSUFFICIENT_SIZE;
    const std::u16string s = platform::Utf8ToUtf16(so->utf8);
    const size_t n = std::min(out_length - 1, s.size());
    std::copy_n(s.begin(), n, out);
    out[n] = 0;
    *count = n;
    return SU_ERROR_NONE;
}

// ---------------------------------------------------------------- geometry

SUResult SUTransformationMultiply(const SUTransformation* t1, const SUTransformation* t2, SUTransformation* out) {
    if (!t1 || !t2) return SU_ERROR_NULL_POINTER_INPUT;
    if (!out) return SU_ERROR_NULL_POINTER_OUTPUT;
    // The inputs are copied into locals and the output is written last, so out may be the same
    // object as t1 or t2.
    Transform a, b;
    std::copy(t1->values, t1->values + 16, a.m.begin());
    std::copy(t2->values, t2->values + 16, b.m.begin());
    const Transform r = Transform::Then(b, a);  // t2 applies first
    std::copy(r.m.begin(), r.m.end(), out->values);
    return SU_ERROR_NONE;
}

// Computes the sixteen cofactors, already transposed, and divides them by the determinant. For a
// uniform scale of 2 with m[15] = 1, r[0] is 2 * 2 * 1 = 4 and the determinant 2 * 4 = 8, so the
// first element of the inverse is 0.5. A singular matrix is invalid input.
SUResult SUTransformationGetInverse(const SUTransformation* t, SUTransformation* inv) {
    if (!t) return SU_ERROR_NULL_POINTER_INPUT;
    if (!inv) return SU_ERROR_NULL_POINTER_OUTPUT;
    // General 4x4 inverse by cofactors (the host's transforms may carry a homogeneous scale).
    const double* m = t->values;
    // The results are gathered here and not in inv, because the formulas go on reading t. This
    // allows inv and t to be the same object, and leaves inv unchanged when the matrix turns out
    // to have no inverse.
    double r[16];
    r[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    r[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    r[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    r[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    r[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    r[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    r[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    r[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    r[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    r[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    r[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    r[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    r[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    r[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    r[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    r[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expands along the elements m[0] to m[3], reusing the four cofactors that belong to them, so
    // the determinant needs no products beyond those already computed.
    const double det = m[0] * r[0] + m[1] * r[4] + m[2] * r[8] + m[3] * r[12];
    // The limit is tiny so that a small but regular scale still passes: 0.001 on three axes gives
    // a determinant of 1e-9. The finite test is needed separately, since a NaN is not smaller than
    // the limit and would slip through.
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return SU_ERROR_INVALID_INPUT;
    for (int i = 0; i < 16; ++i) inv->values[i] = r[i] / det;
    return SU_ERROR_NONE;
}

// Transforms the point in place, translation included. On an error the point keeps its value.
SUResult SUPoint3DTransform(const SUTransformation* t, SUPoint3D* p) {
    if (!t) return SU_ERROR_NULL_POINTER_INPUT;
    if (!p) return SU_ERROR_NULL_POINTER_OUTPUT;
    Transform tr;
    std::copy(t->values, t->values + 16, tr.m.begin());
    const Vec3 r = tr.apply({p->x, p->y, p->z});
    *p = {r.x, r.y, r.z};
    return SU_ERROR_NONE;
}

// Applies the 3 by 3 linear part alone: elements 12 to 14, the translation, are left out, so a
// pure move does not change a vector. The result is not normalised, and a scale changes its
// length.
SUResult SUVector3DTransform(const SUTransformation* t, SUVector3D* v) {
    if (!t) return SU_ERROR_NULL_POINTER_INPUT;
    if (!v) return SU_ERROR_NULL_POINTER_OUTPUT;
    const double* m = t->values;
    const SUVector3D in = *v;
    *v = {in.x * m[0] + in.y * m[4] + in.z * m[8], in.x * m[1] + in.y * m[5] + in.z * m[9], in.x * m[2] + in.y * m[6] + in.z * m[10]};
    return SU_ERROR_NONE;
}

}  // extern "C"
