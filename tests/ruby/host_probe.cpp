// A test-only extension that reads the stand-in's model through the C API alone, so the
// Ruby suite can check that Ruby and C see the same objects and the same edits.
#include <ruby.h>

#include <string>
#include <vector>

#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"

namespace {

// Backs the Ruby module HostProbe: its functions read a model through the C API and return plain
// Ruby values. Except for the handle count, they take the model's handle as an integer, which is
// turned back into a reference here; one that is not live raises ArgumentError. Shared helpers
// fetch entity lists and copy API strings into C++ strings. The strings, paths, lists and
// iterators a function obtains are released before it builds its Ruby result, while model objects
// are only borrowed.
SUModelRef ModelOf(VALUE skpdoc) {
    SUModelRef m = SUModelFromExisting(uintptr_t(NUM2ULL(skpdoc)));
    if (SUIsInvalid(m)) rb_raise(rb_eArgError, "not a live model");
    return m;
}

SUEntitiesRef Root(SUModelRef m) {
    SUEntitiesRef e = SU_INVALID;
    SUModelGetEntities(m, &e);
    return e;
}

// The persistent id has 64 bits and needs LL2NUM; the entity id fits INT2NUM.
VALUE IdPair(SUEntityRef e) {
    int32_t id = 0;
    int64_t pid = 0;
    SUEntityGetID(e, &id);
    SUEntityGetPersistentID(e, &pid);
    return rb_ary_new_from_args(2, INT2NUM(id), LL2NUM(pid));
}

// Asks for the count, makes room for that many, then lets the API fill the array and report how
// many it delivered. If 3 were counted and 2 delivered, the result has 2. An empty list skips the
// fill, since data() may then be null.
template <class Ref, class CountFn, class ListFn>
std::vector<Ref> List(SUEntitiesRef e, CountFn count, ListFn list) {
    size_t n = 0;
    count(e, &n);
    std::vector<Ref> out(n);
    if (n) list(e, n, out.data(), &n);
    out.resize(n);
    return out;
}

// [[id, pid], ...] of the root's faces, instances, groups and images, in host order.
VALUE probe_root_ids(VALUE, VALUE doc) {
    SUEntitiesRef root = Root(ModelOf(doc));
    // Converted to the common entity type so that one vector can hold all four kinds. The order by
    // kind is fixed by the loops below.
    std::vector<SUEntityRef> all;
    for (auto f : List<SUFaceRef>(root, SUEntitiesGetNumFaces, SUEntitiesGetFaces)) all.push_back(SUFaceToEntity(f));
    for (auto i : List<SUComponentInstanceRef>(root, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) all.push_back(SUComponentInstanceToEntity(i));
    for (auto g : List<SUGroupRef>(root, SUEntitiesGetNumGroups, SUEntitiesGetGroups)) all.push_back(SUGroupToEntity(g));
    for (auto i : List<SUImageRef>(root, SUEntitiesGetNumImages, SUEntitiesGetImages)) all.push_back(SUImageToEntity(i));
    VALUE out = rb_ary_new();
    for (SUEntityRef e : all) rb_ary_push(out, IdPair(e));
    return out;
}

// Entity ids along the resolved path (instances, then the leaf if any), or the result code.
VALUE probe_resolve(VALUE, VALUE doc, VALUE text) {
    SUModelRef m = ModelOf(doc);
    // This and ModelOf can raise, and a Ruby exception jumps over the rest of the function. Both
    // therefore come before the API string is created, which would otherwise never be released.
    const char* t = StringValueCStr(text);
    SUStringRef s = SU_INVALID;
    SUStringCreateFromUTF8(&s, t);
    SUInstancePathRef path = SU_INVALID;
    const SUResult r = SUModelGetInstancePathByPid(m, s, &path);
    SUStringRelease(&s);
    // A failure returns an Integer and a success an Array, so the Ruby side can tell them apart by
    // class. The path is released on this branch as well.
    if (r != SU_ERROR_NONE) {
        SUInstancePathRelease(&path);
        return INT2NUM(int(r));
    }
    size_t depth = 0, full = 0;
    SUInstancePathGetPathDepth(path, &depth);
    SUInstancePathGetFullDepth(path, &full);
    std::vector<int32_t> ids;
    for (size_t i = 0; i < depth; ++i) {
        SUComponentInstanceRef inst = SU_INVALID;
        SUInstancePathGetInstanceAtDepth(path, i, &inst);
        int32_t id = 0;
        SUEntityGetID(SUComponentInstanceToEntity(inst), &id);
        ids.push_back(id);
    }
    // The depth counts instances only, while the full depth includes a leaf. Two instances ending
    // in a face give 2 and 3, so a third id is added; a path that ends in an instance gives equal
    // values and no leaf.
    if (full > depth) {
        SUEntityRef leaf = SU_INVALID;
        SUInstancePathGetLeaf(path, &leaf);
        int32_t id = 0;
        SUEntityGetID(leaf, &id);
        ids.push_back(id);
    }
    SUInstancePathRelease(&path);
    VALUE out = rb_ary_new();
    for (int32_t id : ids) rb_ary_push(out, INT2NUM(id));
    return out;
}

VALUE probe_active_path_ids(VALUE, VALUE doc) {
    SUInstancePathRef path = SU_INVALID;
    SUModelGetActivePath(ModelOf(doc), &path);
    // Starts at 0, so an active path without instances gives an empty array.
    size_t depth = 0;
    SUInstancePathGetPathDepth(path, &depth);
    std::vector<int32_t> ids;
    for (size_t i = 0; i < depth; ++i) {
        SUComponentInstanceRef inst = SU_INVALID;
        SUInstancePathGetInstanceAtDepth(path, i, &inst);
        int32_t id = 0;
        SUEntityGetID(SUComponentInstanceToEntity(inst), &id);
        ids.push_back(id);
    }
    SUInstancePathRelease(&path);
    VALUE out = rb_ary_new();
    for (int32_t id : ids) rb_ary_push(out, INT2NUM(id));
    return out;
}

VALUE probe_selection_ids(VALUE, VALUE doc) {
    SUSelectionRef sel = SU_INVALID;
    SUModelGetSelection(ModelOf(doc), &sel);
    SUEntityListRef list = SU_INVALID;
    // The list has to exist before the selection can be copied into it. List and iterator are
    // created here and released here; the selection itself is not.
    SUEntityListCreate(&list);
    SUSelectionGetEntityList(sel, &list);
    SUEntityListIteratorRef it = SU_INVALID;
    SUEntityListIteratorCreate(&it);
    SUEntityListBegin(list, &it);
    std::vector<int32_t> ids;
    bool in = false;
    // The range check runs before the first element and again after each step, so an empty
    // selection never enters the body.
    for (SUEntityListIteratorIsInRange(it, &in); in; SUEntityListIteratorNext(it), SUEntityListIteratorIsInRange(it, &in)) {
        SUEntityRef e = SU_INVALID;
        SUEntityListIteratorGetEntity(it, &e);
        int32_t id = 0;
        SUEntityGetID(e, &id);
        ids.push_back(id);
    }
    SUEntityListIteratorRelease(&it);
    SUEntityListRelease(&list);
    VALUE out = rb_ary_new();
    for (int32_t id : ids) rb_ary_push(out, INT2NUM(id));
    return out;
}

// The 16 transform values of the root instance with this entity id, or nil.
VALUE probe_instance_transform(VALUE, VALUE doc, VALUE idv) {
    const int32_t want = NUM2INT(idv);
    SUEntitiesRef root = Root(ModelOf(doc));
    std::vector<SUComponentInstanceRef> all = List<SUComponentInstanceRef>(root, SUEntitiesGetNumInstances, SUEntitiesGetInstances);
    // Groups are added as instances, so a single search by entity id finds either kind.
    for (auto g : List<SUGroupRef>(root, SUEntitiesGetNumGroups, SUEntitiesGetGroups)) all.push_back(SUGroupToComponentInstance(g));
    for (auto inst : all) {
        int32_t id = 0;
        SUEntityGetID(SUComponentInstanceToEntity(inst), &id);
        if (id != want) continue;
        SUTransformation t;
        SUComponentInstanceGetTransform(inst, &t);
        bool hidden = false;
        SUDrawingElementGetHidden(SUComponentInstanceToDrawingElement(inst), &hidden);
        // The result is a pair: the array of transform values, then whether the instance is
        // hidden.
        VALUE a = rb_ary_new();
        for (double v : t.values) rb_ary_push(a, DBL2NUM(v));
        return rb_ary_new_from_args(2, a, hidden ? Qtrue : Qfalse);
    }
    // Only the root's own entities are searched, so the id of an instance nested deeper also ends
    // here.
    return Qnil;
}

std::string Text(SUStringRef s) {
    size_t len = 0, n = 0;
    SUStringGetUTF8Length(s, &len);
    // One byte more than the length, for the terminator: a four-byte name needs a buffer of 5. The
    // resize then keeps only what the call reports as written.
    std::string out(len + 1, '\0');
    SUStringGetUTF8(s, len + 1, out.data(), &n);
    out.resize(n);
    return out;
}

// name => [guid, used instance count] for every component definition.
VALUE probe_definitions(VALUE, VALUE doc) {
    SUModelRef m = ModelOf(doc);
    size_t n = 0;
    SUModelGetNumComponentDefinitions(m, &n);
    // Counts and fills the same way as List, which does not fit here because it takes an entities
    // reference and definitions belong to the model.
    std::vector<SUComponentDefinitionRef> defs(n);
    if (n) SUModelGetComponentDefinitions(m, n, defs.data(), &n);
    // Holds copies of the texts, so both API strings can be released within each pass, before any
    // Ruby object is made.
    std::vector<std::pair<std::string, std::pair<std::string, size_t>>> rows;
    for (auto d : defs) {
        SUStringRef name = SU_INVALID, guid = SU_INVALID;
        SUStringCreate(&name);
        SUStringCreate(&guid);
        SUComponentDefinitionGetName(d, &name);
        SUComponentDefinitionGetGuid(d, &guid);
        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(d, &used);
        rows.push_back({Text(name), {Text(guid), used}});
        SUStringRelease(&name);
        SUStringRelease(&guid);
    }
    VALUE h = rb_hash_new();
    // The name is the key, so of two definitions with the same name the later one remains.
    for (auto& [name, v] : rows)
        rb_hash_aset(h, rb_utf8_str_new_cstr(name.c_str()), rb_ary_new_from_args(2, rb_utf8_str_new_cstr(v.first.c_str()), SIZET2NUM(v.second)));
    return h;
}

// name => [visible, [r, g, b, a]] for layers (colour nil) and materials (visible nil).
VALUE probe_layers_and_materials(VALUE, VALUE doc) {
    SUModelRef m = ModelOf(doc);
    VALUE h = rb_hash_new();
    size_t n = 0;
    SUModelGetNumLayers(m, &n);
    std::vector<SULayerRef> layers(n);
    if (n) SUModelGetLayers(m, n, layers.data(), &n);
    for (auto l : layers) {
        SUStringRef s = SU_INVALID;
        SUStringCreate(&s);
        SULayerGetName(l, &s);
        bool vis = false;
        SULayerGetVisibility(l, &vis);
        // Copied out before the API string is released on the next line.
        const std::string name = Text(s);
        SUStringRelease(&s);
        rb_hash_aset(h, rb_utf8_str_new_cstr(name.c_str()), rb_ary_new_from_args(2, vis ? Qtrue : Qfalse, Qnil));
    }
    SUModelGetNumMaterials(m, &n);
    std::vector<SUMaterialRef> mats(n);
    if (n) SUModelGetMaterials(m, n, mats.data(), &n);
    for (auto mat : mats) {
        SUStringRef s = SU_INVALID;
        SUStringCreate(&s);
        SUMaterialGetName(mat, &s);
        SUColor c{};
        SUMaterialGetColor(mat, &c);
        const std::string name = Text(s);
        SUStringRelease(&s);
        // Materials go into the same hash after the layers, so a material replaces a layer of the
        // same name.
        rb_hash_aset(h, rb_utf8_str_new_cstr(name.c_str()),
                     rb_ary_new_from_args(2, Qnil, rb_ary_new_from_args(4, INT2NUM(c.red), INT2NUM(c.green), INT2NUM(c.blue), INT2NUM(c.alpha))));
    }
    return h;
}

VALUE probe_is_active(VALUE, VALUE doc) {
    SUModelRef active = SU_INVALID;
    SUApplicationGetActiveModel(&active);
    // Compares the underlying pointers, so two references to one model count as equal. A handle
    // that is not live raises in ModelOf instead of giving false.
    return active.ptr == ModelOf(doc).ptr ? Qtrue : Qfalse;
}

VALUE probe_live_handles(VALUE) { return SIZET2NUM(orvex_host::TotalLiveHandles()); }

}  // namespace

// Ruby finds this function by name when it loads the library: Init_ followed by the library's base
// name. It therefore needs C linkage and default visibility. The last number in each line is the
// count of Ruby arguments without the receiver, so probe_resolve has three C parameters but is
// registered with 2.
extern "C" __attribute__((visibility("default"))) void Init_host_probe() {
    VALUE m = rb_define_module("HostProbe");
    rb_define_module_function(m, "root_ids", RUBY_METHOD_FUNC(probe_root_ids), 1);
    rb_define_module_function(m, "resolve", RUBY_METHOD_FUNC(probe_resolve), 2);
    rb_define_module_function(m, "active_path_ids", RUBY_METHOD_FUNC(probe_active_path_ids), 1);
    rb_define_module_function(m, "selection_ids", RUBY_METHOD_FUNC(probe_selection_ids), 1);
    rb_define_module_function(m, "instance_transform", RUBY_METHOD_FUNC(probe_instance_transform), 2);
    rb_define_module_function(m, "definitions", RUBY_METHOD_FUNC(probe_definitions), 1);
    rb_define_module_function(m, "layers_and_materials", RUBY_METHOD_FUNC(probe_layers_and_materials), 1);
    rb_define_module_function(m, "active?", RUBY_METHOD_FUNC(probe_is_active), 1);
    rb_define_module_function(m, "live_handles", RUBY_METHOD_FUNC(probe_live_handles), 0);
}
