// A test-only extension that reads the plug-in library stand-in in-process: the sessions
// Pellicor fills are inspected through the stand-in's own testing interface, which shares
// no code with Pellicor.
#include <ruby.h>

#include <string>
#include <vector>

#include "orvex_host/testing.h"
#include "orvex_plugin/orvex_plugin.h"
#include "orvex_plugin/testing.h"
#include "platform/process_marker.h"

namespace {

using namespace orvex_plugin;

// Gives Ruby scripts a PluginProbe module for creating and destroying plug-in sessions and for
// looking at what was recorded in them. Each module function converts its argument, calls a C++
// interface and turns the result into plain Ruby values through a few small helpers. A session
// comes back as nested hashes and arrays copied from a snapshot, so the result does not follow
// later changes to the session.
VALUE Str(const std::string& s) { return rb_utf8_str_new(s.data(), static_cast<long>(s.size())); }

// Floats widen to Ruby's doubles without rounding, so 0.1f appears as 0.10000000149011612;
// comparisons with decimal literals need a tolerance.
VALUE Floats(const float* data, std::size_t n) {
    VALUE out = rb_ary_new_capa(static_cast<long>(n));
    for (std::size_t i = 0; i < n; ++i) rb_ary_push(out, DBL2NUM(data[i]));
    return out;
}

// Keys are strings, not symbols: h["kind"] finds the value and h[:kind] gives nil.
void Set(VALUE hash, const char* key, VALUE value) { rb_hash_aset(hash, Str(key), value); }

// The array lengths come from the vectors themselves and not from count, so a script can check one
// against the other.
VALUE BatchHash(const TriangleBatch& b) {
    VALUE h = rb_hash_new();
    Set(h, "material", Str(b.material));
    Set(h, "mode", INT2NUM(b.mode));
    Set(h, "count", UINT2NUM(b.count));
    Set(h, "positions", Floats(b.positions.data(), b.positions.size()));
    Set(h, "normals", Floats(b.normals.data(), b.normals.size()));
    Set(h, "uvs", Floats(b.uvs.data(), b.uvs.size()));
    return h;
}

VALUE SceneHash(const SessionSnapshot& snap) {
    VALUE h = rb_hash_new();
    // Indexed by the numeric value of the session kind, so the order must match that enum, and a
    // new kind needs its name added here or the lookup runs past the end.
    static const char* const kinds[] = {"fresh", "package", "push", "proxy"};
    Set(h, "kind", Str(kinds[static_cast<int>(snap.kind)]));
    Set(h, "gen_mat_instances", snap.genMatInstances ? Qtrue : Qfalse);
    // nil means that no node is open, which stays distinct from an open node whose text is empty.
    Set(h, "open_node", snap.openNode ? Str(*snap.openNode) : Qnil);
    // Half-built arrays and hashes are kept in locals because Ruby's collector scans the C stack;
    // that keeps them alive through the allocations made while filling them.
    VALUE nodes = rb_ary_new();
    for (const Node& n : snap.scene.nodes) {
        VALUE node = rb_hash_new();
        Set(node, "path", Str(n.path));
        Set(node, "name", Str(n.name));
        Set(node, "matrix", Floats(n.matrix.data(), 16));
        VALUE batches = rb_ary_new();
        for (const TriangleBatch& b : n.batches) rb_ary_push(batches, BatchHash(b));
        Set(node, "batches", batches);
        rb_ary_push(nodes, node);
    }
    Set(h, "nodes", nodes);
    VALUE dups = rb_ary_new();
    // Duplicates are listed apart from the nodes: each has its own matrix and names its source,
    // but carries no batches.
    for (const Duplicate& d : snap.scene.duplicates) {
        VALUE dup = rb_hash_new();
        Set(dup, "path", Str(d.path));
        Set(dup, "source", Str(d.source));
        Set(dup, "name", Str(d.name));
        Set(dup, "matrix", Floats(d.matrix.data(), 16));
        rb_ary_push(dups, dup);
    }
    Set(h, "duplicates", dups);
    VALUE materials = rb_ary_new();
    for (const Material& m : snap.scene.materials) {
        VALUE mat = rb_hash_new();
        Set(mat, "name", Str(m.name));
        Set(mat, "xml", Str(m.xml));
        rb_ary_push(materials, mat);
    }
    Set(h, "materials", materials);
    VALUE deleted = rb_ary_new();
    for (const std::string& p : snap.deletedPaths) rb_ary_push(deleted, Str(p));
    Set(h, "deleted", deleted);
    VALUE calls = rb_ary_new();
    for (const std::string& c : snap.calls) rb_ary_push(calls, Str(c));
    Set(h, "calls", calls);
    return h;
}

// Handles travel as unsigned 64-bit integers, so large ones survive the round trip through Ruby.
VALUE probe_create_session(VALUE) { return ULL2NUM(CreateSession()); }

VALUE probe_destroy_session(VALUE, VALUE s) {
    // A value that is not numeric, such as nil, raises a TypeError here before any session is
    // touched.
    DestroySession(NUM2ULL(s));
    return Qnil;
}

// The session's scene and call record as plain Ruby values; nil for a handle not live.
VALUE probe_session(VALUE, VALUE s) {
    auto snap = InspectSession(NUM2ULL(s));
    return snap ? SceneHash(*snap) : Qnil;
}

// [[kind, function, detail], ...] of every contract violation so far.
VALUE probe_violations(VALUE) {
    VALUE out = rb_ary_new();
    for (const Violation& v : Violations()) {
        rb_ary_push(out, rb_ary_new_from_args(3, Str(ViolationKindName(v.kind)), Str(v.function), Str(v.detail)));
    }
    return out;
}

// Violations and call counts go together, so a script must read both before calling this; sessions
// are not destroyed.
VALUE probe_clear(VALUE) {
    ClearViolations();
    ResetCallCounts();
    return Qnil;
}

// A non-string name raises a TypeError, and one with an embedded NUL an ArgumentError.
VALUE probe_call_count(VALUE, VALUE name) { return ULL2NUM(CallCount(StringValueCStr(name))); }

// Handles created through the host's C API and not released yet.
VALUE probe_live_host_handles(VALUE) { return ULL2NUM(orvex_host::TotalLiveHandles()); }

// Whether a process holds the named process marker.
VALUE probe_process_marker(VALUE, VALUE name) {
    return platform::ProcessMarkerExists(StringValueCStr(name)) ? Qtrue : Qfalse;
}

}  // namespace

// Ruby's require looks for Init_ followed by the library's file name, so the function needs an
// unmangled, exported symbol and must be renamed along with the library.
extern "C" __attribute__((visibility("default"))) void Init_plugin_probe(void) {
    VALUE m = rb_define_module("PluginProbe");
    // The last number is the argument count without self and must match the C function: "session"
    // with 1 calls probe_session(self, s). RUBY_METHOD_FUNC casts the pointer, so the compiler may
    // not notice a mismatch.
    rb_define_module_function(m, "create_session", RUBY_METHOD_FUNC(probe_create_session), 0);
    rb_define_module_function(m, "destroy_session", RUBY_METHOD_FUNC(probe_destroy_session), 1);
    rb_define_module_function(m, "session", RUBY_METHOD_FUNC(probe_session), 1);
    rb_define_module_function(m, "violations", RUBY_METHOD_FUNC(probe_violations), 0);
    rb_define_module_function(m, "clear", RUBY_METHOD_FUNC(probe_clear), 0);
    rb_define_module_function(m, "call_count", RUBY_METHOD_FUNC(probe_call_count), 1);
    rb_define_module_function(m, "process_marker?", RUBY_METHOD_FUNC(probe_process_marker), 1);
    rb_define_module_function(m, "live_host_handles", RUBY_METHOD_FUNC(probe_live_host_handles), 0);
}
