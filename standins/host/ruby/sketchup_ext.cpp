// The host's Ruby API over the stand-in's in-memory model: `require "sketchup"` defines
// Sketchup, Sketchup::Model, the entity classes, Sketchup::InstancePath and
// Geom::Transformation, so the Ruby side and the C API see one model.
//
// A Ruby error unwinds with longjmp, so every function converts its Ruby arguments
// first, does its C++ work in an inner scope whose objects are gone before it builds
// Ruby values, and raises only from frames that hold no C++ objects.
#include <ruby.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvex_host/building_generator.h"
#include "orvex_host/model.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

using namespace orvex_host;

namespace {

// Ruby methods enter through Guarded, which turns C++ exceptions into Ruby errors. Each wrapper
// holds a borrowed pointer to a model object, and the unwrap helpers check that object's kind
// before casting it. Reads of changeable state mostly copy it under the model's shared mutex,
// while changes go to methods of Model; results are then wrapped afresh. The class handles below
// are set by Init_sketchup and must be set before anything is wrapped. Transformations are the
// exception to borrowing: each owns sixteen numbers that Ruby frees.
VALUE mSketchup, mGeom, cModel, cEntity, cDrawingElement, cFace, cComponentInstance, cGroup, cImage, cDefinition, cMaterial,
    cLayer, cEntities, cSelection, cInstancePath, cTransformation, cDefinitionList, cMaterials, cLayers;

// Shared by the whole process, not kept per model. It has to be 64 bits wide: the default already
// exceeds 2147483647, the largest 32-bit signed value.
int64_t g_version_number = 2300000418;

// ---------------------------------------------------------------- wrapping

// Built field by field: the function table differs between Ruby releases.
rb_data_type_t MakeDataType(const char* name, RUBY_DATA_FUNC dfree, size_t (*dsize)(const void*)) {
    // Value-initialised, so every field not set below is zero: no mark function, no parent type
    // and no flags.
    rb_data_type_t t{};
    t.wrap_struct_name = name;
    t.function.dfree = dfree;
    t.function.dsize = dsize;
    return t;
}

// One data type serves all model objects, so passing its check proves only that a value holds an
// Object; the object's kind must still be tested. The null free function keeps Ruby's collector
// from touching the model's memory.
const rb_data_type_t kObjectType = MakeDataType("orvex_host_object", nullptr, nullptr);

// The numbers stand in the same order as Transform::m, with the translation at indices 12 to 14.
// Unlike model objects, this block belongs to its Ruby wrapper.
struct TransformData {
    double m[16];
};
// Runs when the wrapper is collected, so blocks given to kTransformType must come from plain new.
void FreeTransform(void* p) { delete static_cast<TransformData*>(p); }
size_t SizeTransform(const void*) { return sizeof(TransformData); }
const rb_data_type_t kTransformType = MakeDataType("orvex_host_transformation", FreeTransform, SizeTransform);

// Picks the Ruby class from the kind tag. A kind without a case of its own becomes a plain Entity,
// so a new kind needs a case here before its specific methods can be reached.
VALUE ClassFor(const Object* o) {
    switch (o->kind) {
        case Kind::Face: return cFace;
        case Kind::ComponentInstance: return cComponentInstance;
        case Kind::Group: return cGroup;
        case Kind::Image: return cImage;
        case Kind::ComponentDefinition: return cDefinition;
        case Kind::Material: return cMaterial;
        case Kind::Layer: return cLayer;
        case Kind::Entities: return cEntities;
        case Kind::Selection: return cSelection;
        case Kind::Model: return cModel;
        default: return cEntity;
    }
}

// The model owns every object for as long as the process may use it, so the wrappers
// borrow and never free.
VALUE Wrap(Object* o) {
    // Null becomes nil here, so callers can pass an absent layer, material or active model
    // straight through.
    if (!o) return Qnil;
    // A new wrapper is made on each call, so one model object may be seen through several Ruby
    // objects. Equality and hashing therefore go by the pointer inside, not by the wrapper.
    return TypedData_Wrap_Struct(ClassFor(o), &kObjectType, o);
}

// The type test also answers false for nil, numbers and other plain Ruby values, so DATA_PTR is
// read only from a wrapper made by this extension. A failure raises, so call this before taking a
// lock or creating C++ objects that need destroying.
Object* Unwrap(VALUE v) {
    if (!rb_typeddata_is_kind_of(v, &kObjectType)) rb_raise(rb_eTypeError, "expected a Sketchup object");
    return static_cast<Object*>(DATA_PTR(v));
}

// The cast is unchecked, so `kinds` may list only kinds whose objects really are a T. `what`
// completes the error message.
template <class T>
T* UnwrapAs(VALUE v, std::initializer_list<Kind> kinds, const char* what) {
    Object* o = Unwrap(v);
    for (Kind k : kinds)
        if (o->kind == k) return static_cast<T*>(o);
    // rb_raise does not return, which is why no value follows it.
    rb_raise(rb_eTypeError, "expected %s", what);
}

Entity* UnwrapEntity(VALUE v) {
    Object* o = Unwrap(v);
    // Relies on the order of Kind: values up to AttributeDictionary count as entities and later
    // ones are refused. A kind inserted in the wrong place would get past this test and be cast to
    // the wrong type.
    if (o->kind > Kind::AttributeDictionary) rb_raise(rb_eTypeError, "expected a Sketchup::Entity");
    return static_cast<Entity*>(o);
}

// Images are accepted along with components and groups, since all three are stored as Instance and
// place a definition.
Instance* UnwrapInstance(VALUE v) {
    return UnwrapAs<Instance>(v, {Kind::ComponentInstance, Kind::Group, Kind::Image}, "a component instance, group or image");
}

Model* UnwrapModel(VALUE v) { return UnwrapAs<Model>(v, {Kind::Model}, "a Sketchup::Model"); }

// Copies the matrix into a block of its own, so later changes to the model do not alter a
// transformation Ruby already holds.
VALUE WrapTransform(const Transform& t) {
    auto* d = new TransformData;
    std::copy(t.m.begin(), t.m.end(), d->m);
    return TypedData_Wrap_Struct(cTransformation, &kTransformType, d);
}

// Accepts a Geom::Transformation, an array of 16 numbers or a point of 3. It raises on anything
// else, so callers run it before they take a lock.
Transform ToTransform(VALUE v) {
    Transform t;
    if (rb_typeddata_is_kind_of(v, &kTransformType)) {
        auto* d = static_cast<TransformData*>(DATA_PTR(v));
        std::copy(d->m, d->m + 16, t.m.begin());
        return t;
    }
    // nil and other non-arrays raise TypeError here, before their length is read.
    Check_Type(v, T_ARRAY);
    // A point sets only the translation and leaves the other elements as Transform's constructor
    // made them: [10, 0, 5] gives m[12] = 10, m[13] = 0 and m[14] = 5.
    if (RARRAY_LEN(v) == 3) {
        t.m[12] = NUM2DBL(rb_ary_entry(v, 0));
        t.m[13] = NUM2DBL(rb_ary_entry(v, 1));
        t.m[14] = NUM2DBL(rb_ary_entry(v, 2));
        return t;
    }
    if (RARRAY_LEN(v) != 16) rb_raise(rb_eArgError, "a transformation takes 16 numbers or a point");
    // Elements are taken in storage order, the order tr_to_a gives out. A non-numeric entry raises
    // from NUM2DBL.
    for (long i = 0; i < 16; ++i) t.m[size_t(i)] = NUM2DBL(rb_ary_entry(v, i));
    return t;
}

// Keeps the order of the list; an empty list gives an empty array, not nil. It allocates Ruby
// objects, so it is called after the model's lock has been released.
VALUE ToRubyArray(const std::vector<Object*>& items) {
    VALUE a = rb_ary_new_capa(long(items.size()));
    for (Object* o : items) rb_ary_push(a, Wrap(o));
    return a;
}

// Copies by length, so embedded zero bytes survive. The bytes are labelled UTF-8 without being
// checked.
VALUE Str(const std::string& s) { return rb_utf8_str_new(s.data(), long(s.size())); }

// Reads under the model's reader lock and hands back a copy, so the Ruby calls that
// follow (which may raise and unwind) run with no lock held.
template <class F>
auto ReadShared(Model* m, F&& read) {
    // The lock lasts until the result has been made. The plain `auto` return type drops
    // references, so a value comes back rather than a view into the model. `read` must not call
    // anything that can raise, as the jump would skip the unlock.
    std::shared_lock lock(m->mutex);
    return read();
}

template <class T>
std::vector<Object*> EntityListOf(Model* m, const std::vector<T*>& src) {
    // Copies the pointers, not the objects, converting each to Object* for Wrap. The list is a
    // snapshot: later insertions or removals in the model do not disturb it.
    return ReadShared(m, [&] { return std::vector<Object*>(src.begin(), src.end()); });
}

// ---------------------------------------------------------------- Sketchup

std::vector<std::unique_ptr<Model>>& OpenedModels() {
    // A model opened from Ruby stays alive until the process ends: handles the converter
    // took from it may still be in use after another model becomes active. Never freed,
    // not even at exit: an export that did not end by the interpreter's exit bound may
    // still read it while the process tears itself down, as the host's own models outlive
    // every plug-in thread.
    static auto* const models = new std::vector<std::unique_ptr<Model>>();
    // The function-local static is created on first use, and the reference lets sk_open_file add
    // to the one list.
    return *models;
}

VALUE sk_active_model(VALUE) { return Wrap(ActiveModel()); }

VALUE sk_open_file(VALUE, VALUE path) {
    // Raises for a non-string or a string with an embedded zero byte, while no C++ object exists
    // yet in this frame.
    const char* p = StringValueCStr(path);
    Model* loaded = nullptr;
    {
        std::unique_ptr<Model> m = LoadModelFile(p);
        if (m) {
            loaded = m.get();
            // Ownership moves into the lasting list before the model becomes active. If growing
            // the list throws, the active model is still the earlier one and does not point at a
            // freed model.
            OpenedModels().push_back(std::move(m));
            SetActiveModel(loaded);
        }
    }
    // A failed load gives false, not an error, and leaves the previously active model in place.
    return loaded ? Qtrue : Qfalse;
}

// For tests that need a model of some weight: writes the furnished building of the given
// size (floors, apartments per floor, furniture detail; the rest as the small test
// building) as a model file into `dir` and returns the file's path, for open_file.
VALUE sk_write_building_model(VALUE, VALUE dir, VALUE floors, VALUE apartments, VALUE detail) {
    // All arguments are converted before the spec and path exist, because any of these conversions
    // can raise.
    const int floorCount = NUM2INT(floors), perFloor = NUM2INT(apartments);
    const double furnitureDetail = NUM2DBL(detail);
    const char* folder = StringValueCStr(dir);
    VALUE written = Qnil;
    {
        BuildingSpec spec = SmallBuilding();
        spec.floors = floorCount;
        spec.apartments_per_floor = perFloor;
        spec.detail = furnitureDetail;
        // An exception thrown here unwinds normally and reaches Ruby as a RuntimeError through
        // Guarded.
        const std::string path = WriteBuildingModel(spec, folder);
        written = Str(path);
    }
    return written;
}

VALUE sk_version_number(VALUE) { return LL2NUM(g_version_number); }
// A value that is not a number raises in NUM2LL before the assignment, so the earlier version
// number stays.
VALUE sk_set_version_number(VALUE, VALUE v) {
    g_version_number = NUM2LL(v);
    return v;
}

// ---------------------------------------------------------------- Model

VALUE model_entities(VALUE self) { return Wrap(UnwrapModel(self)->root); }
VALUE model_selection(VALUE self) { return Wrap(UnwrapModel(self)->selection_object); }
// Registered with a variable argument count, so Ruby does not check the count and this function
// must. One optional argument is accepted and ignored.
VALUE model_skpdoc(int argc, VALUE*, VALUE self) {
    if (argc > 1) rb_raise(rb_eArgError, "wrong number of arguments (given %d, expected 0..1)", argc);
    // Hands out the model's address as an unsigned integer, so native code in the same process can
    // turn it back into a pointer. The number means nothing in another process.
    return ULL2NUM(reinterpret_cast<uintptr_t>(UnwrapModel(self)));
}

// An empty path is reported as nil, not as an empty array, so callers must test for nil before
// iterating.
VALUE model_active_path(VALUE self) {
    Model* m = UnwrapModel(self);
    const auto path = EntityListOf(m, m->active_path);
    return path.empty() ? Qnil : ToRubyArray(path);
}

VALUE model_set_active_path(VALUE self, VALUE path) {
    Model* m = UnwrapModel(self);
    if (!NIL_P(path)) {
        Check_Type(path, T_ARRAY);
        // First pass: checks every element and may raise, so it runs before the vector exists. The
        // second pass can then read the pointers without checks.
        for (long i = 0; i < RARRAY_LEN(path); ++i) UnwrapInstance(rb_ary_entry(path, i));
    }
    bool ok;
    {
        // For nil this stays empty, so setActivePath receives an empty list.
        std::vector<Instance*> items;
        if (!NIL_P(path))
            for (long i = 0; i < RARRAY_LEN(path); ++i) items.push_back(static_cast<Instance*>(DATA_PTR(rb_ary_entry(path, i))));
        // The result is carried out of the scope in `ok`, so the vector is already destroyed when
        // a refused path raises below.
        ok = m->setActivePath(items);
    }
    if (!ok) rb_raise(rb_eArgError, "invalid active path: each element must lie in the previous one");
    return path;
}

VALUE model_close_active(VALUE self) {
    UnwrapModel(self)->closeEdit();
    return Qtrue;
}

VALUE model_edit_transform(VALUE self) {
    Model* m = UnwrapModel(self);
    // reportedEditTransform runs with the reader lock already held; only the finished copy is
    // wrapped, after the lock is released.
    return WrapTransform(ReadShared(m, [&] { return m->reportedEditTransform(); }));
}

// The model drawn from its current camera, as a PNG file: true when it was written.
VALUE model_save_thumbnail(VALUE self, VALUE path) {
    Model* m = UnwrapModel(self);
    const char* p = StringValueCStr(path);
    // A path that cannot be written gives false rather than a Ruby error.
    return SaveModelThumbnail(*m, p) ? Qtrue : Qfalse;
}

// Makes a new list object on each call. It keeps only the model and reads the contents anew on
// each to_a, so a list held by Ruby follows later changes.
VALUE model_definitions(VALUE self) { return rb_funcall(cDefinitionList, rb_intern("new"), 1, self); }
VALUE model_materials(VALUE self) { return rb_funcall(cMaterials, rb_intern("new"), 1, self); }
VALUE model_layers(VALUE self) { return rb_funcall(cLayers, rb_intern("new"), 1, self); }

// The type test comes first because DATA_PTR may be read only from a wrapper. Comparing with nil
// or a foreign object therefore gives false instead of raising.
VALUE model_eq(VALUE self, VALUE other) {
    return rb_typeddata_is_kind_of(other, &kObjectType) && DATA_PTR(other) == DATA_PTR(self) ? Qtrue : Qfalse;
}

// Collections of a model by name: definitions, materials, layers.
VALUE named_list(VALUE self, int which) {
    // A list whose @model was never set, or holds something other than a model, raises TypeError
    // here, before the vector and the lock exist.
    Model* m = UnwrapModel(rb_iv_get(self, "@model"));
    std::vector<Object*> items;
    {
        std::shared_lock lock(m->mutex);
        if (which == 0) {
            // Definitions are listed as components, then groups, then images, so callers that want
            // only components must filter.
            for (auto* list : {&m->components, &m->groups, &m->images}) items.insert(items.end(), list->begin(), list->end());
        } else if (which == 1) {
            items.assign(m->materials.begin(), m->materials.end());
        } else {
            items.assign(m->layers.begin(), m->layers.end());
        }
    }
    // Wrapping starts after the inner scope has released the lock; only the copied pointers are
    // used.
    return ToRubyArray(items);
}
VALUE list_init(VALUE self, VALUE model) {
    // The argument is stored unchecked; a wrong object raises at the first to_a. Holding the
    // wrapper in an instance variable also keeps it from being collected.
    rb_iv_set(self, "@model", model);
    return self;
}
VALUE defs_to_a(VALUE self) { return named_list(self, 0); }
VALUE mats_to_a(VALUE self) { return named_list(self, 1); }
VALUE layers_to_a(VALUE self) { return named_list(self, 2); }
// A linear search that wraps the whole list and asks each item for its name. With duplicate names
// the first in list order wins. An integer is compared with the names like any other value, so it
// does not act as an index and gives nil.
VALUE list_lookup(VALUE self, VALUE name) {
    VALUE all = rb_funcall(self, rb_intern("to_a"), 0);
    for (long i = 0; i < RARRAY_LEN(all); ++i) {
        VALUE item = rb_ary_entry(all, i);
        if (rb_equal(rb_funcall(item, rb_intern("name"), 0), name)) return item;
    }
    return Qnil;
}

// ---------------------------------------------------------------- entities

VALUE entity_id(VALUE self) { return INT2NUM(UnwrapEntity(self)->id); }
VALUE entity_pid(VALUE self) { return LL2NUM(UnwrapEntity(self)->pid); }
// Also serves as eql?, so two wrappers of one entity are the same Hash key.
VALUE entity_eq(VALUE self, VALUE other) {
    return rb_typeddata_is_kind_of(other, &kObjectType) && DATA_PTR(other) == DATA_PTR(self) ? Qtrue : Qfalse;
}
// Derived from the object's address, so equal wrappers hash alike. The shift drops the three low
// bits, which are zero in an address aligned to 8 bytes: 0x1000 gives 0x200.
VALUE entity_hash(VALUE self) { return LL2NUM(int64_t(reinterpret_cast<uintptr_t>(DATA_PTR(self)) >> 3)); }
VALUE entity_model(VALUE self) { return Wrap(UnwrapEntity(self)->model); }
VALUE entity_valid(VALUE self) {
    Entity* e = UnwrapEntity(self);
    // Kinds after Image, such as definitions and materials, have no parent to test and always
    // count as valid. The test also makes the cast below legal.
    if (e->kind > Kind::Image) return Qtrue;
    std::shared_lock lock(e->model->mutex);
    // A drawing element is valid while it has a parent. The parent is read under the lock because
    // edits to the model can change it.
    return static_cast<DrawingElement*>(e)->parent ? Qtrue : Qfalse;
}

DrawingElement* UnwrapDrawing(VALUE v) {
    Object* o = Unwrap(v);
    // Relies on Image being the last drawing element kind in the enum; later kinds are entities
    // without a layer, parent or hidden flag to read through this type.
    if (o->kind > Kind::Image) rb_raise(rb_eTypeError, "expected a Sketchup::Drawingelement");
    return static_cast<DrawingElement*>(o);
}

VALUE de_hidden(VALUE self) {
    // Unwrapped before the lock is taken: a raise under the lock would jump over its destructor
    // and leave the mutex locked.
    DrawingElement* d = UnwrapDrawing(self);
    std::shared_lock lock(d->model->mutex);
    return d->hidden ? Qtrue : Qfalse;
}
VALUE de_set_hidden(VALUE self, VALUE v) {
    // Ruby truth decides: only nil and false show the element, so 0 hides it.
    UnwrapDrawing(self)->model->setHidden(UnwrapDrawing(self), RTEST(v));
    return v;
}
VALUE de_layer(VALUE self) {
    DrawingElement* d = UnwrapDrawing(self);
    // The lambda names Object* as its return type because Wrap takes that base pointer. An element
    // without a layer gives nil.
    return Wrap(ReadShared(d->model, [&]() -> Object* { return d->layer; }));
}
VALUE de_material(VALUE self) {
    DrawingElement* d = UnwrapDrawing(self);
    return Wrap(ReadShared(d->model, [&]() -> Object* {
        // A face reports its front material only; other drawing elements report the material set
        // on themselves, not one inherited from an enclosing instance.
        return d->kind == Kind::Face ? static_cast<Face*>(d)->front : d->material;
    }));
}
VALUE de_set_material(VALUE self, VALUE v) {
    DrawingElement* d = UnwrapDrawing(self);
    // nil becomes a null material. Anything else must be a material wrapper, or this raises before
    // the model is changed.
    Material* mat = NIL_P(v) ? nullptr : UnwrapAs<Material>(v, {Kind::Material}, "a Sketchup::Material");
    d->model->setMaterial(d, mat);
    return v;
}
VALUE de_erase(VALUE self) {
    DrawingElement* d = UnwrapDrawing(self);
    // The Ruby wrapper outlives this call and can still be asked valid?, which looks at the
    // element's parent.
    d->model->deleteEntity(d);
    return Qnil;
}

VALUE inst_definition(VALUE self) { return Wrap(UnwrapInstance(self)->definition); }
VALUE inst_name(VALUE self) {
    Instance* i = UnwrapInstance(self);
    return Str(ReadShared(i->model, [&] { return i->name; }));
}
VALUE inst_transformation(VALUE self) {
    Instance* i = UnwrapInstance(self);
    // Gives the transform as the model reports it, which need not equal the stored one;
    // inst_set_transformation converts the other way.
    return WrapTransform(ReadShared(i->model, [&] { return i->model->reportedTransform(i); }));
}
VALUE inst_set_transformation(VALUE self, VALUE tv) {
    Instance* i = UnwrapInstance(self);
    // Parsed first, since a malformed argument raises and must not do so under the lock.
    const Transform reported = ToTransform(tv);
    // The incoming matrix is in reported form, so it is converted for the instance's parent and
    // definition before being stored. The reader lock ends with this statement, ahead of the
    // change made by moveInstance.
    const Transform t = ReadShared(i->model, [&] { return i->model->localFromReported(i->parent, i->definition, reported); });
    i->model->moveInstance(i, t);
    return tv;
}
// The contents belong to the definition, so a change made through one group shows in every other
// placement of that definition.
VALUE group_entities(VALUE self) { return Wrap(UnwrapInstance(self)->definition->entities); }
VALUE image_path(VALUE self) {
    Instance* i = UnwrapAs<Instance>(self, {Kind::Image}, "a Sketchup::Image");
    return Str(i->file_name);
}

Definition* UnwrapDefinition(VALUE v) { return UnwrapAs<Definition>(v, {Kind::ComponentDefinition}, "a Sketchup::ComponentDefinition"); }
VALUE def_name(VALUE self) {
    Definition* d = UnwrapDefinition(self);
    return Str(ReadShared(d->model, [&] { return d->name; }));
}
VALUE def_guid(VALUE self) {
    Definition* d = UnwrapDefinition(self);
    return Str(ReadShared(d->model, [&] { return d->guid; }));
}
VALUE def_entities(VALUE self) { return Wrap(UnwrapDefinition(self)->entities); }
VALUE def_instances(VALUE self) {
    Definition* d = UnwrapDefinition(self);
    return ToRubyArray(EntityListOf(d->model, d->instances));
}
// True for group definitions only; an image's definition answers false, like a component's.
VALUE def_is_group(VALUE self) { return UnwrapDefinition(self)->type == DefinitionType::Group ? Qtrue : Qfalse; }

Material* UnwrapMaterial(VALUE v) { return UnwrapAs<Material>(v, {Kind::Material}, "a Sketchup::Material"); }
VALUE mat_name(VALUE self) {
    Material* m = UnwrapMaterial(self);
    return Str(ReadShared(m->model, [&] { return m->name; }));
}
VALUE mat_color(VALUE self) {
    Material* m = UnwrapMaterial(self);
    // All four components are copied under one lock, so the result cannot mix an old colour with a
    // new one.
    const auto c = ReadShared(m->model, [&] { return m->color; });
    return rb_ary_new_from_args(4, INT2NUM(c[0]), INT2NUM(c[1]), INT2NUM(c[2]), INT2NUM(c[3]));
}
VALUE mat_set_color(VALUE self, VALUE v) {
    Material* m = UnwrapMaterial(self);
    Check_Type(v, T_ARRAY);
    const long n = RARRAY_LEN(v);
    if (n != 3 && n != 4) rb_raise(rb_eArgError, "a colour is [r, g, b] or [r, g, b, a]");
    // Alpha starts at 255, so three components give an opaque colour: [200, 10, 0] becomes 200,
    // 10, 0, 255.
    std::array<uint8_t, 4> c{0, 0, 0, 255};
    for (long i = 0; i < n; ++i) {
        const int x = NUM2INT(rb_ary_entry(v, i));
        // Tested before narrowing to 8 bits, where 256 would wrap to 0 and -1 to 255.
        if (x < 0 || x > 255) rb_raise(rb_eRangeError, "colour components lie in 0..255");
        c[size_t(i)] = uint8_t(x);
    }
    // Reached only when every component has passed, so a bad entry leaves the material's colour as
    // it was.
    m->model->setMaterialColor(m, c);
    return v;
}

Layer* UnwrapLayer(VALUE v) { return UnwrapAs<Layer>(v, {Kind::Layer}, "a Sketchup::Layer"); }
VALUE layer_name(VALUE self) { return Str(UnwrapLayer(self)->name); }
VALUE layer_visible(VALUE self) {
    Layer* l = UnwrapLayer(self);
    std::shared_lock lock(l->model->mutex);
    return l->visible ? Qtrue : Qfalse;
}
VALUE layer_set_visible(VALUE self, VALUE v) {
    Layer* l = UnwrapLayer(self);
    // As with hidden=, any value but nil and false counts as true.
    l->model->setLayerVisible(l, RTEST(v));
    return v;
}

Entities* UnwrapEntities(VALUE v) { return UnwrapAs<Entities>(v, {Kind::Entities}, "a Sketchup::Entities"); }
VALUE ents_to_a(VALUE self) {
    Entities* e = UnwrapEntities(self);
    std::vector<Object*> items;
    {
        std::shared_lock lock(e->model->mutex);
        // The order is fixed: faces, component instances, groups, images. The one lock covers all
        // four lists, so they show the same state of the model.
        items.insert(items.end(), e->faces.begin(), e->faces.end());
        items.insert(items.end(), e->instances.begin(), e->instances.end());
        items.insert(items.end(), e->groups.begin(), e->groups.end());
        items.insert(items.end(), e->images.begin(), e->images.end());
    }
    // Ruby's each iterates over this array, so a block may erase or add entities without
    // disturbing its own loop.
    return ToRubyArray(items);
}
VALUE ents_add_instance(VALUE self, VALUE defv, VALUE tv) {
    Entities* e = UnwrapEntities(self);
    Definition* d = UnwrapDefinition(defv);
    // Group and image definitions are refused here; they cannot be placed through this method.
    if (d->type != DefinitionType::Component) rb_raise(rb_eArgError, "only components can be placed");
    // An instance must share its definition's model, because locks and edits go through that one
    // model.
    if (d->model != e->model) rb_raise(rb_eArgError, "the definition belongs to another model");
    const Transform reported = ToTransform(tv);
    // The same conversion as for transformation=, with this collection as the parent. The lock is
    // released before addInstance changes the model.
    const Transform t = ReadShared(e->model, [&] { return e->model->localFromReported(e, d, reported); });
    return Wrap(e->model->addInstance(e, d, t));
}

// ---------------------------------------------------------------- Selection

Model* SelectionModel(VALUE self) { return UnwrapAs<SelectionObject>(self, {Kind::Selection}, "a Sketchup::Selection")->model; }
VALUE sel_count(VALUE self) {
    Model* m = SelectionModel(self);
    std::shared_lock lock(m->mutex);
    return SIZET2NUM(m->selection.size());
}
VALUE sel_to_a(VALUE self) {
    Model* m = SelectionModel(self);
    return ToRubyArray(EntityListOf(m, m->selection));
}
VALUE sel_at(VALUE self, VALUE index) {
    Model* m = SelectionModel(self);
    const long i = NUM2LONG(index);
    return Wrap(ReadShared(m, [&]() -> Object* {
        // A negative index gives nil and does not count from the end as in a Ruby array. An index
        // past the end gives nil as well.
        return i >= 0 && size_t(i) < m->selection.size() ? m->selection[size_t(i)] : nullptr;
    }));
}
VALUE sel_add(int argc, VALUE* argv, VALUE self) {
    Model* m = SelectionModel(self);
    // Adds without clearing; accepts entities, arrays of them, or nil.
    VALUE flat = rb_ary_new();
    // Flattens one level only. A nil argument is skipped, but a nil or an array inside an array
    // argument reaches UnwrapEntity and raises.
    for (int i = 0; i < argc; ++i) {
        if (RB_TYPE_P(argv[i], T_ARRAY)) rb_ary_concat(flat, argv[i]);
        else if (!NIL_P(argv[i])) rb_ary_push(flat, argv[i]);
    }
    // Entries are checked and selected one after another, so when one raises, those before it are
    // already selected.
    for (long i = 0; i < RARRAY_LEN(flat); ++i) {
        Entity* e = UnwrapEntity(rb_ary_entry(flat, i));
        if (e->model != m) rb_raise(rb_eArgError, "the entity belongs to another model");
        m->select(e);
    }
    // Counts the entries passed, whether or not they were selected before: add(a, nil, [b, c])
    // returns 3.
    return LONG2NUM(RARRAY_LEN(flat));
}
VALUE sel_clear(VALUE self) {
    SelectionModel(self)->clearSelection();
    return Qnil;
}

// ---------------------------------------------------------------- InstancePath

VALUE ipath_init(VALUE self, VALUE path) {
    Check_Type(path, T_ARRAY);
    // Only checks that each element is an entity; whether they form a connected path is left to
    // valid?. The methods below read the pointers on the strength of this check.
    for (long i = 0; i < RARRAY_LEN(path); ++i) UnwrapEntity(rb_ary_entry(path, i));
    // A private copy, so changing the caller's array later cannot slip unchecked values into the
    // path.
    rb_iv_set(self, "@path", rb_ary_dup(path));
    return self;
}
// Gives out a copy for the same reason: the stored array must keep holding only checked entities.
VALUE ipath_to_a(VALUE self) { return rb_ary_dup(rb_iv_get(self, "@path")); }
VALUE ipath_size(VALUE self) { return LONG2NUM(RARRAY_LEN(rb_iv_get(self, "@path"))); }
VALUE ipath_leaf(VALUE self) {
    VALUE p = rb_iv_get(self, "@path");
    // An empty path has no leaf and gives nil.
    return RARRAY_LEN(p) ? rb_ary_entry(p, RARRAY_LEN(p) - 1) : Qnil;
}
// The persistent ids of the elements joined by ".", outermost first: the text that
// SUModelGetInstancePathByPid resolves.
VALUE ipath_pid_path(VALUE self) {
    VALUE p = rb_iv_get(self, "@path");
    for (long i = 0; i < RARRAY_LEN(p); ++i) UnwrapEntity(rb_ary_entry(p, i));  // may raise: before any C++ object
    VALUE out;
    {
        std::string text;
        for (long i = 0; i < RARRAY_LEN(p); ++i) {
            // The separator goes before every element but the first: ids 12, 40 and 7 give
            // "12.40.7", and an empty path gives an empty string.
            if (i) text += '.';
            text += std::to_string(static_cast<Entity*>(DATA_PTR(rb_ary_entry(p, i)))->pid);
        }
        out = Str(text);
    }
    return out;
}
// Walks from the model's root and requires each element to lie directly in the contents of the one
// before. For [group, face], the group must be in the root entities and the face in the entities
// of the group's definition.
VALUE ipath_valid(VALUE self) {
    VALUE p = rb_iv_get(self, "@path");
    if (RARRAY_LEN(p) == 0) return Qfalse;
    Entity* first = UnwrapEntity(rb_ary_entry(p, 0));
    // The first element decides which model is locked and walked. An element of another model
    // fails the parent comparison, as its parent cannot be one of this model's collections.
    Model* m = first->model;
    bool ok = true;
    {
        std::shared_lock lock(m->mutex);
        Entities* expected = m->root;
        for (long i = 0; ok && i < RARRAY_LEN(p); ++i) {
            auto* e = static_cast<Entity*>(DATA_PTR(rb_ary_entry(p, i)));
            // Definitions, materials and other kinds without a parent end the walk before the cast
            // to DrawingElement.
            if (e->kind > Kind::Image) { ok = false; break; }
            auto* d = static_cast<DrawingElement*>(e);
            // An element that has lost its parent fails here, because null never equals the
            // expected collection.
            ok = d->parent == expected;
            // Only component instances and groups can be entered. A face or an image is accepted
            // as the last element alone, so [face, group] is invalid even when both lie at the
            // root.
            if (ok && (d->kind == Kind::ComponentInstance || d->kind == Kind::Group)) expected = static_cast<Instance*>(d)->definition->entities;
            else if (i + 1 < RARRAY_LEN(p)) ok = false;
        }
    }
    return ok ? Qtrue : Qfalse;
}

// ---------------------------------------------------------------- Geom::Transformation

VALUE tr_alloc(VALUE klass) {
    // Filled with a default Transform straight away, so the object holds defined numbers even if
    // initialize is never called or raises.
    auto* d = new TransformData;
    Transform t;
    std::copy(t.m.begin(), t.m.end(), d->m);
    return TypedData_Wrap_Struct(klass, &kTransformType, d);
}
VALUE tr_init(int argc, VALUE* argv, VALUE self) {
    if (argc > 1) rb_raise(rb_eArgError, "wrong number of arguments (given %d, expected 0..1)", argc);
    if (argc == 1) {
        // The whole argument is parsed before anything is written, so a bad one leaves the
        // existing numbers untouched. Without an argument the values from tr_alloc stay.
        const Transform t = ToTransform(argv[0]);
        std::copy(t.m.begin(), t.m.end(), static_cast<TransformData*>(DATA_PTR(self))->m);
    }
    return self;
}
VALUE tr_to_a(VALUE self) {
    // Raises TypeError unless self really carries a transformation block.
    auto* d = static_cast<TransformData*>(rb_check_typeddata(self, &kTransformType));
    VALUE a = rb_ary_new_capa(16);
    // Written in storage order, so passing the array to Transformation.new gives the same matrix
    // back.
    for (double v : d->m) rb_ary_push(a, DBL2NUM(v));
    return a;
}
VALUE tr_origin(VALUE self) {
    auto* d = static_cast<TransformData*>(rb_check_typeddata(self, &kTransformType));
    // The translation part, as a plain array of three numbers.
    return rb_ary_new_from_args(3, DBL2NUM(d->m[12]), DBL2NUM(d->m[13]), DBL2NUM(d->m[14]));
}

// Every method runs behind this: a C++ exception (allocation, file system) must not cross
// into Ruby's frames, so it becomes a RuntimeError raised once the exception is gone.
template <auto Fn>
struct Guarded;
// The argument types are deduced from the function itself, so each wrapper has exactly the
// signature of the function it guards, including the argc and argv form.
template <class... A, VALUE (*Fn)(A...)>
struct Guarded<Fn> {
    static VALUE call(A... args) {
        // A plain buffer, because the message must outlive the exception and rb_raise would skip
        // the destructor of a std::string. Messages longer than 511 characters are cut.
        char msg[512] = "";
        try {
            // Ruby errors raised inside pass this frame as a jump and are not caught below; only
            // C++ exceptions are.
            return Fn(args...);
        } catch (const std::exception& e) {
            std::snprintf(msg, sizeof msg, "%s", e.what());
        } catch (...) {
            std::snprintf(msg, sizeof msg, "unknown C++ exception");
        }
        // Raised outside the handlers, after the exception object has been destroyed. The "%s"
        // format keeps a percent sign in the message from being read as a directive.
        rb_raise(rb_eRuntimeError, "%s", msg);
    }
};
// The cast hides the signature from the compiler, so the count given at registration must match by
// hand: the number of arguments after self, or -1 for functions taking argc and argv.
#define GUARD(fn) RUBY_METHOD_FUNC((Guarded<fn>::call))

}  // namespace

// Ruby looks this function up by name when the library is required, hence the C linkage and the
// default visibility. Parent classes are defined before the classes that inherit from them.
extern "C" __attribute__((visibility("default"))) void Init_sketchup() {
    mSketchup = rb_define_module("Sketchup");
    mGeom = rb_define_module("Geom");
    rb_define_module_function(mSketchup, "active_model", GUARD(sk_active_model), 0);
    rb_define_module_function(mSketchup, "open_file", GUARD(sk_open_file), 1);
    rb_define_module_function(mSketchup, "version_number", GUARD(sk_version_number), 0);
    rb_define_module_function(mSketchup, "write_building_model", GUARD(sk_write_building_model), 4);
    // For tests: the number version_number reports.
    rb_define_module_function(mSketchup, "version_number=", GUARD(sk_set_version_number), 1);

    cModel = rb_define_class_under(mSketchup, "Model", rb_cObject);
    // Without an allocator, Model.new raises, so Ruby cannot make a model object that has no
    // native pointer behind it.
    rb_undef_alloc_func(cModel);
    rb_define_method(cModel, "entities", GUARD(model_entities), 0);
    rb_define_method(cModel, "selection", GUARD(model_selection), 0);
    rb_define_method(cModel, "active_path", GUARD(model_active_path), 0);
    rb_define_method(cModel, "active_path=", GUARD(model_set_active_path), 1);
    rb_define_method(cModel, "close_active", GUARD(model_close_active), 0);
    rb_define_method(cModel, "edit_transform", GUARD(model_edit_transform), 0);
    rb_define_method(cModel, "save_thumbnail", GUARD(model_save_thumbnail), 1);
    rb_define_method(cModel, "skpdoc", GUARD(model_skpdoc), -1);
    rb_define_method(cModel, "definitions", GUARD(model_definitions), 0);
    rb_define_method(cModel, "materials", GUARD(model_materials), 0);
    rb_define_method(cModel, "layers", GUARD(model_layers), 0);
    rb_define_method(cModel, "==", GUARD(model_eq), 1);

    cDefinitionList = rb_define_class_under(mSketchup, "DefinitionList", rb_cObject);
    cMaterials = rb_define_class_under(mSketchup, "Materials", rb_cObject);
    cLayers = rb_define_class_under(mSketchup, "Layers", rb_cObject);
    // The three lists share everything but to_a: lookup and iteration are built on the to_a that
    // each class gets below.
    for (VALUE c : {cDefinitionList, cMaterials, cLayers}) {
        rb_define_method(c, "initialize", GUARD(list_init), 1);
        rb_define_method(c, "[]", GUARD(list_lookup), 1);
        rb_include_module(c, rb_mEnumerable);
    }
    rb_define_method(cDefinitionList, "to_a", GUARD(defs_to_a), 0);
    rb_define_method(cMaterials, "to_a", GUARD(mats_to_a), 0);
    rb_define_method(cLayers, "to_a", GUARD(layers_to_a), 0);
    // Enumerable needs each, which is added in Ruby on top of to_a; without it map, select and the
    // like would fail.
    rb_eval_string("[Sketchup::DefinitionList, Sketchup::Materials, Sketchup::Layers].each { |c| c.class_eval { def each(&b) to_a.each(&b) end } }");

    cEntity = rb_define_class_under(mSketchup, "Entity", rb_cObject);
    // Subclasses inherit this, so faces, instances, definitions, materials and layers cannot be
    // created with new either.
    rb_undef_alloc_func(cEntity);
    rb_define_method(cEntity, "entityID", GUARD(entity_id), 0);
    rb_define_method(cEntity, "persistent_id", GUARD(entity_pid), 0);
    // These three must stay consistent: entities that are equal must also hash alike, or Hash and
    // uniq would treat two wrappers of one entity as different.
    rb_define_method(cEntity, "==", GUARD(entity_eq), 1);
    rb_define_method(cEntity, "eql?", GUARD(entity_eq), 1);
    rb_define_method(cEntity, "hash", GUARD(entity_hash), 0);
    rb_define_method(cEntity, "model", GUARD(entity_model), 0);
    rb_define_method(cEntity, "valid?", GUARD(entity_valid), 0);

    cDrawingElement = rb_define_class_under(mSketchup, "Drawingelement", cEntity);
    rb_define_method(cDrawingElement, "hidden?", GUARD(de_hidden), 0);
    rb_define_method(cDrawingElement, "hidden=", GUARD(de_set_hidden), 1);
    rb_define_method(cDrawingElement, "layer", GUARD(de_layer), 0);
    rb_define_method(cDrawingElement, "material", GUARD(de_material), 0);
    rb_define_method(cDrawingElement, "material=", GUARD(de_set_material), 1);
    rb_define_method(cDrawingElement, "erase!", GUARD(de_erase), 0);

    cFace = rb_define_class_under(mSketchup, "Face", cDrawingElement);
    cComponentInstance = rb_define_class_under(mSketchup, "ComponentInstance", cDrawingElement);
    cGroup = rb_define_class_under(mSketchup, "Group", cDrawingElement);
    cImage = rb_define_class_under(mSketchup, "Image", cDrawingElement);
    // The three instance kinds have no common Ruby class below Drawingelement, so the shared
    // methods are registered on each of them.
    for (VALUE c : {cComponentInstance, cGroup, cImage}) {
        rb_define_method(c, "definition", GUARD(inst_definition), 0);
        rb_define_method(c, "name", GUARD(inst_name), 0);
        rb_define_method(c, "transformation", GUARD(inst_transformation), 0);
        rb_define_method(c, "transformation=", GUARD(inst_set_transformation), 1);
        // The same function as transformation=, so both convert from the reported form in the same
        // way.
        rb_define_method(c, "move!", GUARD(inst_set_transformation), 1);
    }
    rb_define_method(cGroup, "entities", GUARD(group_entities), 0);
    rb_define_method(cImage, "path", GUARD(image_path), 0);

    cDefinition = rb_define_class_under(mSketchup, "ComponentDefinition", cEntity);
    rb_define_method(cDefinition, "name", GUARD(def_name), 0);
    rb_define_method(cDefinition, "guid", GUARD(def_guid), 0);
    rb_define_method(cDefinition, "entities", GUARD(def_entities), 0);
    rb_define_method(cDefinition, "instances", GUARD(def_instances), 0);
    rb_define_method(cDefinition, "group?", GUARD(def_is_group), 0);

    cMaterial = rb_define_class_under(mSketchup, "Material", cEntity);
    rb_define_method(cMaterial, "name", GUARD(mat_name), 0);
    rb_define_method(cMaterial, "color", GUARD(mat_color), 0);
    rb_define_method(cMaterial, "color=", GUARD(mat_set_color), 1);

    cLayer = rb_define_class_under(mSketchup, "Layer", cEntity);
    rb_define_method(cLayer, "name", GUARD(layer_name), 0);
    rb_define_method(cLayer, "visible?", GUARD(layer_visible), 0);
    rb_define_method(cLayer, "visible=", GUARD(layer_set_visible), 1);

    cEntities = rb_define_class_under(mSketchup, "Entities", rb_cObject);
    rb_undef_alloc_func(cEntities);
    rb_define_method(cEntities, "to_a", GUARD(ents_to_a), 0);
    rb_define_method(cEntities, "add_instance", GUARD(ents_add_instance), 2);
    rb_include_module(cEntities, rb_mEnumerable);
    // As for the lists above, each runs over the snapshot that to_a returns.
    rb_eval_string("class Sketchup::Entities; def each(&b) to_a.each(&b) end; end");

    cSelection = rb_define_class_under(mSketchup, "Selection", rb_cObject);
    rb_undef_alloc_func(cSelection);
    // count, length and size are one function, which reads the current selection on each call.
    rb_define_method(cSelection, "count", GUARD(sel_count), 0);
    rb_define_method(cSelection, "length", GUARD(sel_count), 0);
    rb_define_method(cSelection, "size", GUARD(sel_count), 0);
    rb_define_method(cSelection, "at", GUARD(sel_at), 1);
    rb_define_method(cSelection, "[]", GUARD(sel_at), 1);
    rb_define_method(cSelection, "to_a", GUARD(sel_to_a), 0);
    rb_define_method(cSelection, "add", GUARD(sel_add), -1);
    rb_define_method(cSelection, "clear", GUARD(sel_clear), 0);

    // Keeps Ruby's ordinary allocator, since its state is an instance variable and no native
    // block.
    cInstancePath = rb_define_class_under(mSketchup, "InstancePath", rb_cObject);
    rb_define_method(cInstancePath, "initialize", GUARD(ipath_init), 1);
    rb_define_method(cInstancePath, "to_a", GUARD(ipath_to_a), 0);
    rb_define_method(cInstancePath, "size", GUARD(ipath_size), 0);
    rb_define_method(cInstancePath, "leaf", GUARD(ipath_leaf), 0);
    rb_define_method(cInstancePath, "persistent_id_path", GUARD(ipath_pid_path), 0);
    rb_define_method(cInstancePath, "valid?", GUARD(ipath_valid), 0);

    cTransformation = rb_define_class_under(mGeom, "Transformation", rb_cObject);
    // Needed because initialize writes into a block that must already exist. The function is
    // registered directly, without the guard put around the methods.
    rb_define_alloc_func(cTransformation, tr_alloc);
    rb_define_method(cTransformation, "initialize", GUARD(tr_init), -1);
    rb_define_method(cTransformation, "to_a", GUARD(tr_to_a), 0);
    rb_define_method(cTransformation, "origin", GUARD(tr_origin), 0);
}
