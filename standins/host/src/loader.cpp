// Model files: our own JSON format (see examples/models/README.md). A file is read whole,
// checked as it is built into a fresh model, and either yields the complete model or
// nothing: any error discards the partly built model and reports one message.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "import_assimp.h"
#include "input_file.h"
#include "load_limits.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"

namespace orvex_host {
namespace {

using json = nlohmann::ordered_json;

// Turns JSON text into a Model in two stages. DocumentBuilder turns parser events into a JSON
// tree, and Loader walks that tree in a fixed order: numbers given in the file are reserved, then
// layers and materials are made, then empty definitions, then their contents and the root's, and
// last what refers back to those, such as selection and active path. The name tables and refs
// filled by earlier steps are what later steps look things up in, so the order matters. Any check
// that fails throws this type through fail(), and LoadModelText catches it at the top, drops the
// model and reports the text.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Limits on what a file of a few bytes could otherwise make the loader build (see
// examples/models/README.md).
using load_limits::kMaxImageSide;
// That is 4,194,304 pixels, or 16 MiB at four bytes each; four images of this size use up the
// total for a file.
constexpr size_t kMaxImagePixels = size_t(2048) * 2048;  // generated pixels of one image
using load_limits::kMaxTotalImagePixels;                 // and of all images of a file
constexpr size_t kMaxScenes = 10000;                     // each scene holds a camera and shadow settings
using load_limits::kMaxNesting;
// JSON nesting: room for kMaxNesting levels of groups (three levels each) and what a face
// or an attribute adds inside the deepest.
constexpr size_t kMaxJsonDepth = 3 * kMaxNesting + 64;
using load_limits::kMaxCoordinate;
// Texture repeats in inches; below the least, texture coordinates would leave the range of
// a double on ordinary faces.
constexpr double kMinRepeat = 1e-6, kMaxRepeat = 1e12;

// Being noreturn, it can end a function such as value() that has no return after it. The message
// leads with the place, as in "materials[0].color: expected ...".
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw LoadError(where + ": " + what); }

// Takes integers as well as fractions; an integer too long for a double's 53 bits of precision is
// rounded.
double num(const json& j, const std::string& where) {
    if (!j.is_number()) fail(where, "expected a number");
    const double v = j.get<double>();
    if (!std::isfinite(v)) fail(where, "number out of range");
    return v;
}

// The bound itself is accepted: 1e12 passes, and so does -1e12.
double coordinate(const json& j, const std::string& where) {
    const double v = num(j, where);
    if (std::fabs(v) > kMaxCoordinate) fail(where, "number out of range");
    return v;
}

// An error in one of the three numbers is reported under the point's own place, without saying
// which axis it was.
Vec3 point(const json& j, const std::string& where) {
    if (!j.is_array() || j.size() != 3) fail(where, "expected [x, y, z]");
    return {coordinate(j[0], where), coordinate(j[1], where), coordinate(j[2], where)};
}

// Builds the document as nlohmann's own parser would (a repeated key keeps its last value),
// but finds repeated keys through a hash, where inserting into an ordered object searches
// it whole, and refuses nesting beyond kMaxJsonDepth before it is built.
class DocumentBuilder {
public:
    // The tree is built in place inside `root`, which must outlive the builder: open_ holds
    // pointers into it.
    explicit DocumentBuilder(json& root) : root_(root) {}
    const std::string& error() const { return error_; }

    // The parser calls these in document order and stops at the first false. put() returns the
    // address of the stored value, which is not null and so reads as true.
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    // The parser's interface asks for this callback, though JSON text has no binary values.
    bool binary(json::binary_t&) { return refuse("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    // The key waits in the open object until its value arrives; put() then files the value under
    // it. A key is reported only inside an object, so open_ is not empty here.
    bool key(std::string& k) {
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false ends the parse, and parseDocument() then throws the library's message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return refuse(e.what()); }

private:
    // One container whose end has not been read yet. `index` stays empty for arrays, and `key` is
    // the last key read, for the value that follows.
    struct Open {
        json* value;
        std::unordered_map<std::string, size_t> index;  // objects: key to position
        std::string key;
    };

    // Keeps the first reason, so a later failure caused by stopping cannot replace it.
    bool refuse(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    // Stores a value where the document stands now: as the root, at the end of the open array, or
    // under the pending key of the open object. The returned address holds until that container
    // next grows, which may move its elements.
    json* put(json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            auto& arr = top.value->get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = top.value->get_ref<json::object_t&>();
        // obj.size() is the position the value takes if the key is new. The index copies the key,
        // so it can still be moved into the object below. With {"a":1,"b":2,"a":3}, "a" gets 0 and
        // "b" gets 1; the second "a" finds 0 and overwrites it, giving a=3, b=2.
        auto [it, fresh] = top.index.emplace(top.key, obj.size());
        if (!fresh) {
            // An ordered object is a vector of pairs, so a position is enough to reach an entry,
            // and it stays right because nothing is erased while building.
            json& slot = (obj.begin() + long(it->second))->second;
            slot = std::move(v);
            return &slot;
        }
        obj.emplace_back(std::move(top.key), std::move(v));
        return &obj.back().second;
    }

    bool open(json v) {
        // Tested before the container is stored. With kMaxNesting at 256 the limit is 3 * 256 + 64
        // = 832: that many containers may be open at once, and the next is refused.
        if (open_.size() >= kMaxJsonDepth) return refuse("nested too deeply (more than " + std::to_string(kMaxJsonDepth) + " levels)");
        // The parent stays where it is while this value is open: nothing is added to it
        // until this one closes.
        json* at = put(std::move(v));
        // open_ may move its entries as it grows; that does no harm, since `at` points into the
        // tree and not into open_.
        open_.push_back(Open{at, {}, {}});
        return true;
    }

    // The container was put into its parent when it opened, so closing only makes the parent
    // current again.
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<Open> open_;
    std::string error_;
};

// The parser also refuses text left over after the document. The fallback message serves a parse
// that fails without the builder having recorded a reason.
json parseDocument(const std::string& text) {
    json doc;
    DocumentBuilder builder(doc);
    if (!json::sax_parse(text, &builder) || !builder.error().empty())
        throw LoadError(builder.error().empty() ? std::string("not JSON") : builder.error());
    return doc;
}

std::vector<Vec3> points(const json& j, const std::string& where) {
    if (!j.is_array()) fail(where, "expected a list of points");
    std::vector<Vec3> out;
    out.reserve(j.size());
    // Each point is reported by its index, so a bad third corner reads as "outer[2]".
    for (size_t i = 0; i < j.size(); ++i) out.push_back(point(j[i], where + "[" + std::to_string(i) + "]"));
    return out;
}

// A missing key gives the default, but a key that is present with null or another type is an
// error. The contains() test has to come first: reading a missing key of a const object is
// undefined.
std::string str(const json& obj, const char* key, const std::string& where, const std::string& def = {}) {
    if (!obj.contains(key)) return def;
    if (!obj[key].is_string()) fail(where + "." + key, "expected a string");
    return obj[key].get<std::string>();
}

bool flag(const json& obj, const char* key, const std::string& where, bool def) {
    if (!obj.contains(key)) return def;
    if (!obj[key].is_boolean()) fail(where + "." + key, "expected true or false");
    return obj[key].get<bool>();
}

// Checks against lo..hi, both included, so callers can narrow the result to int32_t or uint8_t
// without losing anything. A number written with a fraction, even 1.0, is refused.
int64_t integer(const json& j, const std::string& where, int64_t lo, int64_t hi) {
    if (!j.is_number_integer()) fail(where, "expected an integer");
    int64_t v;
    // The parser keeps non-negative integers as unsigned. Without this branch 9223372036854775808
    // would wrap to the least int64_t and could pass a range check that allows negatives.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) fail(where, "integer out of range");
        v = int64_t(u);
    } else {
        v = j.get<int64_t>();
    }
    if (v < lo || v > hi) fail(where, "integer out of range");
    return v;
}

// Takes either sixteen numbers, copied in the order of t.m, or an object with any of scale,
// rotate_z and translate. An empty object gives a default-built Transform.
Transform transform(const json& j, const std::string& where) {
    if (j.is_array()) {
        if (j.size() != 16) fail(where, "a transform has 16 numbers");
        Transform t;
        for (int i = 0; i < 16; ++i) t.m[size_t(i)] = coordinate(j[size_t(i)], where);
        return t;
    }
    if (!j.is_object()) fail(where, "expected a transform");
    // Composed in the order scale, rotation about Z, translation.
    Transform t;
    // The order shows in the result: with scale 2 and translate [10, 0, 0], the point (1, 0, 0)
    // goes to (12, 0, 0); moving first would give (22, 0, 0).
    if (j.contains("scale")) {
        const json& s = j["scale"];
        // A single number scales all three axes alike; otherwise a list of three gives each axis
        // its own.
        const Vec3 v = s.is_number() ? Vec3{coordinate(s, where), coordinate(s, where), coordinate(s, where)} : point(s, where + ".scale");
        t = Transform::Then(t, Transform::Scaling(v.x, v.y, v.z));
    }
    if (j.contains("rotate_z")) t = Transform::Then(t, Transform::RotationZ(coordinate(j["rotate_z"], where + ".rotate_z")));
    if (j.contains("translate")) {
        const Vec3 v = point(j["translate"], where + ".translate");
        t = Transform::Then(t, Transform::Translation(v.x, v.y, v.z));
    }
    return t;
}

// The JSON spelling picks the type: 5 becomes an Int and 5.0 a Dbl. An integer outside 32 bits is
// an error here and does not turn into a double. Null, lists and other objects fall through to the
// failure at the end.
Value value(const json& j, const std::string& where) {
    if (j.is_boolean()) return Value::Bool(j.get<bool>());
    if (j.is_number_integer()) return Value::Int(int32_t(integer(j, where, INT32_MIN, INT32_MAX)));
    if (j.is_number_float()) return Value::Dbl(num(j, where));
    if (j.is_string()) return Value::Str(j.get<std::string>());
    // An object with a single key names the type where plain JSON cannot: {"double": 5} gives a
    // Dbl where a bare 5 would give an Int, and {"time": n} takes the full 64 bits.
    if (j.is_object() && j.size() == 1) {
        if (j.contains("time")) return Value::Time(integer(j["time"], where + ".time", INT64_MIN, INT64_MAX));
        if (j.contains("double")) return Value::Dbl(num(j["double"], where + ".double"));
        if (j.contains("int")) return Value::Int(int32_t(integer(j["int"], where + ".int", INT32_MIN, INT32_MAX)));
    }
    fail(where, "unsupported attribute value");
}

// Reads the size from the head of a PNG file: an 8-byte signature, the length and name of the IHDR
// chunk, then width at byte 16 and height at byte 20. On a short read or other bytes it returns 0
// and leaves w and h as they were.
int readPngSize(InputFile& file, int& w, int& h) {
    unsigned char b[24];
    if (file.ReadHead(b, sizeof b) != sizeof b) return 0;
    if (b[0] != 0x89 || b[1] != 'P' || b[12] != 'I' || b[13] != 'H') return 0;
    // PNG stores numbers with the high byte first: 00 00 02 00 is 512. A size with its top bit set
    // comes out negative, which texture() refuses by its range check.
    w = int((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]);
    h = int((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23]);
    return 1;
}

// Serves one document: the name tables, refs, counters and pixel total build up during load() and
// are not reset. It keeps plain pointers to objects made through the model, so it must not be used
// after the model is gone.
class Loader {
public:
    // Layers the model already has are entered first, so an element that names no layer finds
    // "Layer0" even when the file lists none.
    Loader(Model& m, std::string base) : m_(m), base_(std::move(base)) {
        for (Layer* l : m_.layers) layer_names_[l->name] = l;
    }

    // Sections may be absent, and what they would set then keeps the model's defaults. After a
    // throw the model is left half filled, so the caller must discard it.
    void load(const json& doc) {
        if (!doc.is_object()) fail("model", "the file must hold a JSON object");
        // A file without "format" is accepted; a value of another type compares unequal and is
        // refused like a wrong name.
        if (doc.contains("format") && doc["format"] != "orvex-host-model") fail("format", "not an orvex host model");
        // Has to run before layers(), the first step that makes entities and may take automatic
        // numbers.
        reserveExplicitIds(doc);
        // Held for the rest of the load, and released on return as well as when a failure unwinds.
        std::unique_lock lock(m_.mutex);
        if (doc.contains("layers")) layers(doc["layers"]);
        if (doc.contains("materials")) materials(doc["materials"]);
        // A named empty list lets `defs` be a plain reference in both cases, without copying the
        // definitions.
        const json empty = json::array();
        const json& defs = doc.contains("definitions") ? doc["definitions"] : empty;
        if (!defs.is_array()) fail("definitions", "expected a list");
        // Shells first, so any definition may place any other, in any order.
        for (size_t i = 0; i < defs.size(); ++i) defineShell(defs[i], "definitions[" + std::to_string(i) + "]");
        for (size_t i = 0; i < defs.size(); ++i) {
            const std::string where = "definitions[" + std::to_string(i) + "]";
            // The name needs no check here: defineShell() has already required a string that is
            // not empty and entered it in the table.
            Definition* d = findDefinition(defs[i]["name"].get<std::string>());
            if (defs[i].contains("entities")) entities(defs[i]["entities"], d->entities, where + ".entities");
        }
        if (doc.contains("entities")) entities(doc["entities"], m_.root, "entities");
        // Needs the contents of all definitions in place, since those hold the instances it
        // follows. The root's own entities are not walked: no definition can place the root.
        checkAcyclic();
        // Definitions get their final GUIDs once their contents are complete.
        for (auto* list : {&m_.components, &m_.groups, &m_.images})
            for (Definition* d : *list)
                if (!fixed_guids_.count(d)) d->guid = m_.newGuid();
        if (doc.contains("camera")) camera(doc["camera"], *m_.camera, "camera");
        if (doc.contains("shadow_info")) shadow(doc["shadow_info"], *m_.shadow, "shadow_info");
        if (doc.contains("scenes")) scenes(doc["scenes"]);
        if (doc.contains("selection")) {
            const json& sel = doc["selection"];
            if (!sel.is_array()) fail("selection", "expected a list of refs");
            // A ref may name anything made by entity() or instance(), so a layer or material can
            // be selected too. The file's order is kept, and a ref listed twice is entered twice.
            for (size_t i = 0; i < sel.size(); ++i) m_.selection.push_back(ref(sel[i], "selection[" + std::to_string(i) + "]"));
        }
        if (doc.contains("active_path")) {
            const json& ap = doc["active_path"];
            if (!ap.is_array()) fail("active_path", "expected a list of refs");
            // The collection the next path element must lie in. It starts at the root and moves
            // into the definition of each instance accepted.
            Entities* expected = m_.root;
            for (size_t i = 0; i < ap.size(); ++i) {
                const std::string where = "active_path[" + std::to_string(i) + "]";
                Entity* e = ref(ap[i], where);
                auto* inst = (e->kind == Kind::ComponentInstance || e->kind == Kind::Group) ? static_cast<Instance*>(e) : nullptr;
                // `parent` was set by drawingCommon() to the collection the instance was placed
                // in, so comparing it proves the path steps down one level at a time.
                if (!inst || inst->parent != expected) fail(where, "not an instance inside the previous element");
                m_.active_path.push_back(inst);
                // Asked for after the instance has joined active_path; the two lists grow
                // together, one entry each per element.
                m_.edit_transforms.push_back(m_.editTransform());
                expected = inst->definition->entities;
            }
        }
    }

private:
    // Name lookups by hash: a file may hold many thousands of definitions, materials and
    // layers, and every placed instance and painted face names one.
    template <class T>
    static T* lookup(const std::unordered_map<std::string, T*>& names, const std::string& name) {
        // An unknown name gives null, not an error: for a reference the caller then fails, while
        // for a new definition or material null means the name is free.
        auto it = names.find(name);
        return it == names.end() ? nullptr : it->second;
    }
    Definition* findDefinition(const std::string& name) const { return lookup(def_names_, name); }
    Material* findMaterial(const std::string& name) const { return lookup(material_names_, name); }
    Layer* findLayer(const std::string& name) const { return lookup(layer_names_, name); }

    // "Group#n" after the count so far, or the next n whose name no definition has. Names
    // below `next` are taken already, so the search never looks at one twice.
    std::string freeName(const char* prefix, size_t count, size_t& next) const {
        // With two groups so far the search starts at "Group#3"; if a definition has that name,
        // "Group#4" is handed out. `next` stays at the number handed out, so callers must enter
        // the name in def_names_ before asking again.
        for (next = std::max(next, count + 1);; ++next) {
            std::string name = prefix + std::to_string(next);
            if (!findDefinition(name)) return name;
        }
    }

    // Makes an entity of type T under the numbers the file gives, or the next unused ones, and
    // records its ref. The checks on the numbers come before it is made. Zero can stand for "not
    // given" because the accepted range starts at 1.
    template <class T>
    T* entity(const json& j, const std::string& where) {
        int32_t id = 0;
        int64_t pid = 0;
        if (j.contains("id")) id = int32_t(integer(j["id"], where + ".id", 1, INT32_MAX));
        if (j.contains("pid")) pid = integer(j["pid"], where + ".pid", 1, INT64_MAX);
        if (id && m_.findById(id)) fail(where + ".id", "duplicate entity id " + std::to_string(id));
        if (pid && m_.findByPid(pid)) fail(where + ".pid", "duplicate persistent id " + std::to_string(pid));
        // Only a persistent id that fits 32 bits can equal an entity id, so the range test also
        // keeps the cast from changing the number.
        if (pid && pid <= INT32_MAX && m_.findById(int32_t(pid))) fail(where + ".pid", "persistent id " + std::to_string(pid) + " is also an entity id");
        T* e = m_.makeEntityWithIds<T>(id ? id : m_.nextId(), pid ? pid : m_.nextPid());
        if (j.contains("ref")) {
            if (!j["ref"].is_string()) fail(where + ".ref", "expected a string");
            // emplace() keeps the first entry and reports the second. Refs share one table for the
            // whole file, so a face and a layer cannot have the same one.
            if (!refs_.emplace(j["ref"].get<std::string>(), e).second) fail(where + ".ref", "duplicate ref");
        }
        return e;
    }

    // Follows the same rules for numbers and refs as entity(), so a change to them belongs in
    // both. The difference is that a number left out is passed to makeInstance() as 0.
    Instance* instance(const json& j, Kind kind, const std::string& where) {
        int32_t id = 0;
        int64_t pid = 0;
        if (j.contains("id")) id = int32_t(integer(j["id"], where + ".id", 1, INT32_MAX));
        if (j.contains("pid")) pid = integer(j["pid"], where + ".pid", 1, INT64_MAX);
        if (id && m_.findById(id)) fail(where + ".id", "duplicate entity id " + std::to_string(id));
        if (pid && m_.findByPid(pid)) fail(where + ".pid", "duplicate persistent id " + std::to_string(pid));
        if (pid && pid <= INT32_MAX && m_.findById(int32_t(pid))) fail(where + ".pid", "persistent id " + std::to_string(pid) + " is also an entity id");
        Instance* inst = m_.makeInstance(kind, id, pid);
        if (j.contains("ref")) {
            if (!j["ref"].is_string()) fail(where + ".ref", "expected a string");
            if (!refs_.emplace(j["ref"].get<std::string>(), inst).second) fail(where + ".ref", "duplicate ref");
        }
        return inst;
    }

    // Walks the document with a list of its own rather than recursion: nesting is bounded,
    // but a walk that cannot overflow the stack needs no such reasoning.
    static void collectIds(const json& doc, std::set<int64_t>& ids, std::set<int64_t>& pids) {
        // The order of the visit does not matter, because the results go into sets.
        std::vector<const json*> todo{&doc};
        while (!todo.empty()) {
            const json& j = *todo.back();
            todo.pop_back();
            if (j.is_object()) {
                if (j.contains("id") && j["id"].is_number_integer()) {
                    const json& v = j["id"];
                    // Numbers above the range are left out here; integer() refuses them where the
                    // loader reads them. Negative ones get in, and the clamping in
                    // reserveExplicitIds() keeps them from having an effect on the reservation.
                    if (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT32_MAX)) ids.insert(v.get<int64_t>());
                }
                if (j.contains("pid") && j["pid"].is_number_integer()) {
                    const json& v = j["pid"];
                    if (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX)) pids.insert(v.get<int64_t>());
                }
                // Attribute dictionaries are skipped, since an "id" in there is a user's key and
                // not the number of an entity.
                for (auto& [k, v] : j.items())
                    if (k != "attributes") todo.push_back(&v);
            } else if (j.is_array()) {
                for (const json& v : j) todo.push_back(&v);
            }
        }
    }

    // Ids the file leaves out are assigned above every id it gives, so a given id never
    // collides with an assigned one and assignment depends only on the file's order.
    void reserveExplicitIds(const json& doc) {
        std::set<int64_t> ids, pids;
        collectIds(doc, ids, pids);
        // The sets are sorted, so the last element is the greatest: ids 5 and 90 give 90.
        const int64_t maxId = ids.empty() ? 0 : *ids.rbegin();
        const int64_t maxPid = pids.empty() ? 0 : *pids.rbegin();
        // Persistent ids never meet entity ids: a file that gives one number as both is
        // refused, and assigned entity ids step over the persistent ids the file gives.
        for (int64_t pid : pids) {
            // With pid 40 and id 40 both in the file the load ends here; with pid 40 alone, 40 is
            // marked so that no assigned entity id lands on it.
            if (ids.count(pid)) fail("pid", "persistent id " + std::to_string(pid) + " is also an entity id");
            if (pid > 0 && pid <= INT32_MAX) m_.avoidId(int32_t(pid));
        }
        // A file giving only negative numbers would have a negative maximum, hence the lower bound
        // of 0. This must precede the nextId() and nextPid() calls below, which count on the
        // reservation.
        m_.reserveIds(int32_t(std::clamp<int64_t>(maxId, 0, INT32_MAX)), std::max<int64_t>(maxPid, 0));
        // "Layer0" exists before the file is read: it moves out of the way of any number
        // the file gives (the file may also give it numbers of its own, see layers()).
        Layer* layer0 = m_.layers[0];
        // All four pairings are tested, because either number of the layer can meet a given number
        // of either kind. Without a clash the layer keeps the numbers it has.
        if (ids.count(layer0->id) || pids.count(layer0->id) || pids.count(layer0->pid) || ids.count(layer0->pid))
            m_.renumber(layer0, m_.nextId(), m_.nextPid());
    }

    // Adds one dictionary per name, with the values in file order. A name cannot occur twice in
    // one object by now: the parser kept only its last value.
    void attributes(const json& j, Entity* owner, const std::string& where) {
        if (!j.is_object()) fail(where, "expected an object of dictionaries");
        for (auto& [name, dict] : j.items()) {
            if (!dict.is_object()) fail(where + "." + name, "expected an object of values");
            // The dictionary is an entity too and takes a number from the automatic ones, so the
            // order of attributes in a file affects the numbers assigned after them.
            AttributeDictionary* d = m_.makeEntity<AttributeDictionary>();
            d->name = name;
            for (auto& [key, v] : dict.items()) d->values.emplace_back(key, value(v, where + "." + name + "." + key));
            owner->dictionaries.push_back(d);
        }
    }

    void layers(const json& j) {
        if (!j.is_array()) fail("layers", "expected a list");
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string where = "layers[" + std::to_string(i) + "]";
            if (!j[i].is_object()) fail(where, "expected an object");
            const std::string name = str(j[i], "name", where);
            if (name.empty()) fail(where + ".name", "a layer needs a name");
            // A name already known is an error except for "Layer0", which the model brings along
            // and the file may describe further.
            Layer* l = findLayer(name);
            if (!l) {
                l = entity<Layer>(j[i], where);
                l->name = name;
                m_.layers.push_back(l);
                // Entered at once, so that a later entry with the same name is caught and elements
                // can find the layer.
                layer_names_[name] = l;
            } else if (name != "Layer0") {
                fail(where + ".name", "duplicate layer name");
            } else if (j[i].contains("id") || j[i].contains("pid")) {
                // Starts from the present numbers, so giving only one of the two leaves the other
                // alone.
                int32_t id = l->id;
                int64_t pid = l->pid;
                if (j[i].contains("id")) id = int32_t(integer(j[i]["id"], where + ".id", 1, INT32_MAX));
                if (j[i].contains("pid")) pid = integer(j[i]["pid"], where + ".pid", 1, INT64_MAX);
                // Finding the layer itself is fine: the file may give it the number it already
                // has.
                if (m_.findById(id) && m_.findById(id) != l) fail(where + ".id", "duplicate entity id " + std::to_string(id));
                if (m_.findByPid(pid) && m_.findByPid(pid) != l) fail(where + ".pid", "duplicate persistent id " + std::to_string(pid));
                m_.renumber(l, id, pid);
            }
            // Applies to "Layer0" as well once the file lists it; a layer without the key is
            // visible.
            l->visible = flag(j[i], "visible", where, true);
        }
    }

    void materials(const json& j) {
        if (!j.is_array()) fail("materials", "expected a list");
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string where = "materials[" + std::to_string(i) + "]";
            const json& mj = j[i];
            if (!mj.is_object()) fail(where, "expected an object");
            const std::string name = str(mj, "name", where);
            if (name.empty()) fail(where + ".name", "a material needs a name");
            if (findMaterial(name)) fail(where + ".name", "duplicate material name \"" + name + "\"");
            Material* m = entity<Material>(mj, where);
            m->name = name;
            material_names_[name] = m;
            if (mj.contains("color")) {
                const json& c = mj["color"];
                if (!c.is_array() || (c.size() != 3 && c.size() != 4)) fail(where + ".color", "expected [r, g, b] or [r, g, b, a]");
                // With three numbers the fourth component keeps the value a new Material has.
                for (size_t k = 0; k < c.size(); ++k) m->color[k] = uint8_t(integer(c[k], where + ".color", 0, 255));
            }
            if (mj.contains("opacity")) {
                m->opacity = num(mj["opacity"], where + ".opacity");
                if (m->opacity < 0 || m->opacity > 1) fail(where + ".opacity", "must lie in 0..1");
            }
            // Derived, not read from the file: 0.5 turns it on, exactly 1 leaves it off.
            m->use_opacity = m->opacity < 1.0;
            // Without a "type", the presence of a "texture" key decides. A material explicitly
            // "colored" keeps to its colour, and a texture given with it is not read.
            const std::string type = str(mj, "type", where, mj.contains("texture") ? "textured" : "colored");
            if (type == "colored") m->type = MaterialType::Colored;
            else if (type == "textured") m->type = MaterialType::Textured;
            else if (type == "colorized") m->type = MaterialType::ColorizedTexture;
            else fail(where + ".type", "unknown material type \"" + type + "\"");
            if (m->type != MaterialType::Colored) {
                if (!mj.contains("texture") || !mj["texture"].is_object()) fail(where + ".texture", "a textured material needs a texture");
                // May set the type back to Colored when the image file is too large, so the type
                // is not final before this call returns.
                texture(mj["texture"], m, where + ".texture");
            }
            if (mj.contains("attributes")) attributes(mj["attributes"], m, where + ".attributes");
            m_.materials.push_back(m);
        }
    }

    // Works out the name, path, pixel size and repeat of the texture, and attaches it to the
    // material as its last step. It reads no pixels, only the head of the image file.
    void texture(const json& tj, Material* m, const std::string& where) {
        Texture* t = entity<Texture>(tj, where);
        const std::string file = str(tj, "file", where);
        // Only the leaf name counts, after either kind of separator: a texture file always
        // lies beside the model (a file made elsewhere may still name the folder it came
        // from). A name that climbs out of a folder is refused, and so is one with a control
        // character: a NUL ends the name where the file system reads it, so "..\0" would
        // pass for a leaf and open the parent folder.
        for (unsigned char c : file)
            if (c < 0x20 || c == 0x7f) fail(where + ".file", "control character in the texture file name");
        // Checks the name part by part, leaving `from` at the start of the last one. For
        // "tex/wood.png" the parts are "tex" and then "wood.png" from position 4. Testing whole
        // parts refuses "a/../b.png" but lets "a..b.png" through.
        size_t from = 0;
        for (size_t sep = 0; sep != std::string::npos; from = sep + 1) {
            sep = file.find_first_of("/\\", from);
            if (file.compare(from, sep == std::string::npos ? std::string::npos : sep - from, "..") == 0)
                fail(where + ".file", "a texture file lies beside the model, not above it");
            // Leaves before the loop's `from = sep + 1`, which would wrap to 0 and make the whole
            // name the leaf.
            if (sep == std::string::npos) break;
        }
        const std::string leaf = file.substr(from);
        // A name that ends in a separator, such as "tex/", has an empty last part and ends here.
        if (leaf.empty() || leaf == ".") fail(where + ".file", "a texture needs a file name");
        t->file_name = leaf;
        // A model path without a folder gives an empty base, which means the current directory.
        t->source_path = (std::filesystem::path(base_.empty() ? "." : base_) / leaf).string();
        // Zero stands for a size not known: a missing file or one that is not a PNG leaves both at
        // 0, and the load goes on.
        int w = 0, h = 0;
        {
            // The texture's name comes from the model file: only a regular file's header is
            // read, and a file past the model file's limit is not taken at all (it would be
            // copied whole wherever the texture is written).
            InputFile source = InputFile::Open(t->source_path, kMaxModelFileBytes);
            if (source.tooLarge()) {
                platform::DebugOutput("host: texture file " + t->source_path + " is not read: " + source.error() +
                                      "; the material keeps its colour\n");
                // Returns before m->texture is set, so the material is plain coloured. The Texture
                // entity has been made by then, and its numbers and ref stay taken.
                m->type = MaterialType::Colored;
                return;
            }
            readPngSize(source, w, h);
        }
        // A size in the model file overrides the one found in the image.
        if (tj.contains("width")) w = int(integer(tj["width"], where + ".width", 0, kMaxImageSide));
        if (tj.contains("height")) h = int(integer(tj["height"], where + ".height", 0, kMaxImageSide));
        // Meant for sizes from the PNG header; those from the model file have passed the same
        // range in integer().
        if (w < 0 || h < 0 || w > kMaxImageSide || h > kMaxImageSide) fail(where, "texture size out of range");
        t->width = w;
        t->height = h;
        double rw = 1, rh = 1;
        if (tj.contains("repeat")) {
            const json& r = tj["repeat"];
            if (!r.is_array() || r.size() != 2) fail(where + ".repeat", "expected [width, height] in inches");
            rw = num(r[0], where + ".repeat");
            rh = num(r[1], where + ".repeat");
            if (rw <= 0 || rh <= 0) fail(where + ".repeat", "must be positive");
            if (rw < kMinRepeat || rh < kMinRepeat || rw > kMaxRepeat || rh > kMaxRepeat) fail(where + ".repeat", "out of range");
        }
        // The scales are the inverse of the repeat: [10, 20] inches gives 0.1 and 0.05. Without a
        // repeat both are 1.
        t->s_scale = 1.0 / rw;
        t->t_scale = 1.0 / rh;
        t->use_alpha = flag(tj, "alpha", where, false);
        m->texture = t;
    }

    // Makes a definition with an empty collection and no contents; load() fills it in a second
    // pass, when the names of all listed definitions can be found.
    void defineShell(const json& dj, const std::string& where) {
        if (!dj.is_object()) fail(where, "expected an object");
        const std::string name = str(dj, "name", where);
        if (name.empty()) fail(where + ".name", "a definition needs a name");
        if (findDefinition(name)) fail(where + ".name", "duplicate definition name \"" + name + "\"");
        const std::string type = str(dj, "type", where, "component");
        DefinitionType t;
        if (type == "component") t = DefinitionType::Component;
        else if (type == "group") t = DefinitionType::Group;
        else if (type == "image") t = DefinitionType::Image;
        else fail(where + ".type", "unknown definition type \"" + type + "\"");
        Definition* d = entity<Definition>(dj, where);
        d->name = name;
        def_names_[name] = d;
        d->type = t;
        d->entities = m_.make<Entities>();
        d->entities->model = &m_;
        // The link back from the collection to the definition that owns it.
        d->entities->owner = d;
        d->always_face_camera = flag(dj, "always_face_camera", where, false);
        if (dj.contains("guid")) {
            d->guid = str(dj, "guid", where);
            // Remembered so that load() does not replace the file's GUID with a new one when it
            // hands them out at the end.
            fixed_guids_.insert(d);
        }
        if (dj.contains("attributes")) attributes(dj["attributes"], d, where + ".attributes");
        (t == DefinitionType::Component ? m_.components : t == DefinitionType::Group ? m_.groups : m_.images).push_back(d);
    }

    // A missing key and an explicit null both mean "no material". A name that matches nothing is
    // an error and does not fall back to null.
    Material* materialRef(const json& obj, const char* key, const std::string& where) {
        if (!obj.contains(key) || obj[key].is_null()) return nullptr;
        const std::string name = str(obj, key, where);
        Material* m = findMaterial(name);
        if (!m) fail(where + "." + key, "unknown material \"" + name + "\"");
        return m;
    }

    // The last step shared by faces and placed instances. The parent it sets is what load() later
    // compares when it follows the active path.
    void drawingCommon(const json& j, DrawingElement* e, Entities* where_, const std::string& where) {
        e->parent = where_;
        e->hidden = flag(j, "hidden", where, false);
        // An element that names no layer goes on "Layer0", which the constructor has entered in
        // the table.
        const std::string layer = str(j, "layer", where, "Layer0");
        e->layer = findLayer(layer);
        if (!e->layer) fail(where + ".layer", "unknown layer \"" + layer + "\"");
        if (j.contains("attributes")) attributes(j["attributes"], e, where + ".attributes");
    }

    // Only this function recurses, once per level of nested groups (up to kMaxNesting): what
    // else a collection holds is read by functions of their own, kept out of line, so that
    // the frame repeated at every level stays small enough for a thread's stack to hold
    // them all, under the address sanitizer too.
    void entities(const json& ej, Entities* into, const std::string& where, int depth = 0) {
        // A top collection is depth 0, so 256 levels of groups inside it are read and the next is
        // refused. The count starts again for each listed definition; chains that run through
        // definitions are bounded by checkAcyclic().
        if (depth > kMaxNesting) fail(where, "groups nested too deeply");
        if (!ej.is_object()) fail(where, "expected an object with faces, instances, groups and images");
        // The order of faces, instances, groups with their contents, and images fixes which
        // automatic numbers each element gets.
        facesAndInstances(ej, into, where);
        if (const json* groups = listAt(ej, "groups", where))
            for (size_t i = 0; i < groups->size(); ++i) {
                std::string w = where + ".groups[" + std::to_string(i) + "]";
                const json& gj = (*groups)[i];
                Definition* d = group(gj, into, w);
                // The group is already placed in its parent when its contents are read. `w` is
                // extended in place because this is its last use in the round. Contents given with
                // a named definition are added to that definition, so all its placements share
                // them.
                if (gj.contains("entities")) entities(gj["entities"], d->entities, w.append(".entities"), depth + 1);
            }
        images(ej, into, where);
    }

    // The list under `key` of a collection; null when there is none.
    [[gnu::noinline]] const json* listAt(const json& ej, const char* key, const std::string& where) {
        if (!ej.contains(key)) return nullptr;
        if (!ej[key].is_array()) fail(where + "." + key, "expected a list");
        return &ej[key];
    }

    [[gnu::noinline]] void facesAndInstances(const json& ej, Entities* into, const std::string& where) {
        if (const json* faces = listAt(ej, "faces", where))
            for (size_t i = 0; i < faces->size(); ++i) face((*faces)[i], into, where + ".faces[" + std::to_string(i) + "]");
        if (const json* insts = listAt(ej, "instances", where))
            for (size_t i = 0; i < insts->size(); ++i) {
                const std::string w = where + ".instances[" + std::to_string(i) + "]";
                const json& ij = (*insts)[i];
                if (!ij.is_object()) fail(w, "expected an object");
                const std::string dn = str(ij, "definition", w);
                // The name may belong to a definition listed later in the file, since all the
                // shells exist by now.
                Definition* d = findDefinition(dn);
                if (!d) fail(w + ".definition", "unknown definition \"" + dn + "\"");
                // Group definitions are placed through the "groups" list instead, and image
                // definitions are made by image().
                if (d->type != DefinitionType::Component) fail(w + ".definition", "\"" + dn + "\" is not a component");
                Instance* inst = instance(ij, Kind::ComponentInstance, w);
                inst->definition = d;
                placeCommon(ij, inst, into, w);
            }
    }

    // The group placed in `into`; its definition, whose entities the caller reads.
    [[gnu::noinline]] Definition* group(const json& gj, Entities* into, const std::string& w) {
        if (!gj.is_object()) fail(w, "expected an object");
        Definition* d = nullptr;
        if (gj.contains("definition")) {
            const std::string dn = str(gj, "definition", w);
            d = findDefinition(dn);
            if (!d || d->type != DefinitionType::Group) fail(w + ".definition", "unknown group definition \"" + dn + "\"");
        } else {
            // A group without a named definition gets one of its own under a generated name, which
            // has to be entered in the table for freeName() to step over it next time.
            d = m_.addDefinitionLocked(freeName("Group#", m_.groups.size(), next_group_), DefinitionType::Group);
            def_names_[d->name] = d;
        }
        Instance* g = instance(gj, Kind::Group, w);
        g->definition = d;
        placeCommon(gj, g, into, w);
        return d;
    }

    [[gnu::noinline]] void images(const json& ej, Entities* into, const std::string& where) {
        if (const json* found = listAt(ej, "images", where))
            for (size_t i = 0; i < found->size(); ++i) image((*found)[i], into, where + ".images[" + std::to_string(i) + "]");
    }

    // Shared by instances, groups and images. The caller must have set inst->definition, because
    // the last line enters the instance in that definition's list.
    void placeCommon(const json& j, Instance* inst, Entities* into, const std::string& where) {
        inst->name = str(j, "name", where);
        if (j.contains("transform")) inst->transform = transform(j["transform"], where + ".transform");
        inst->material = materialRef(j, "material", where);
        drawingCommon(j, inst, into, where);
        // `kind` decides which list of the collection takes the instance; checkAcyclic() later
        // follows the instances and groups lists.
        switch (inst->kind) {
            case Kind::Group: into->groups.push_back(inst); break;
            case Kind::Image: into->images.push_back(inst); break;
            default: into->instances.push_back(inst); break;
        }
        // The definition keeps track of its placements, so both directions can be followed.
        inst->definition->instances.push_back(inst);
    }

    void face(const json& fj, Entities* into, const std::string& where) {
        if (!fj.is_object()) fail(where, "expected an object");
        Face* f = entity<Face>(fj, where);
        if (!fj.contains("outer")) fail(where, "a face needs an outer loop");
        f->outer = points(fj["outer"], where + ".outer");
        if (fj.contains("holes")) {
            const json& hs = fj["holes"];
            if (!hs.is_array()) fail(where + ".holes", "expected a list of loops");
            for (size_t k = 0; k < hs.size(); ++k) f->holes.push_back(points(hs[k], where + ".holes[" + std::to_string(k) + "]"));
        }
        f->front = materialRef(fj, "front", where);
        f->back = materialRef(fj, "back", where);
        // Counts the corners of all loops together: an outer loop of 4 and one hole of 3 need 7
        // triples in each stq list that is given.
        size_t nverts = f->outer.size();
        for (auto& h : f->holes) nverts += h.size();
        for (const char* key : {"front_stq", "back_stq"}) {
            if (!fj.contains(key)) continue;
            std::vector<Vec3> stq = points(fj[key], where + "." + key);
            if (stq.size() != nverts) fail(where + "." + key, "needs one (s, t, q) per loop vertex");
            // q is the divisor in s/q and t/q, so a zero has no texture position.
            for (const Vec3& c : stq)
                if (c.z == 0) fail(where + "." + key, "q must not be 0");
            (std::string(key) == "front_stq" ? f->front_stq : f->back_stq) = std::move(stq);
        }
        drawingCommon(fj, f, into, where);
        // Reached only when all parts of the face have passed, so the collection does not receive
        // a face that failed a check.
        into->faces.push_back(f);
    }

    // Each image gets a definition of its own, with a generated name, and its pixels are a
    // computed test pattern; the file named is not opened here.
    void image(const json& ij, Entities* into, const std::string& where) {
        if (!ij.is_object()) fail(where, "expected an object");
        Definition* d = m_.addDefinitionLocked(freeName("Image#", m_.images.size(), next_image_), DefinitionType::Image);
        def_names_[d->name] = d;
        Instance* img = instance(ij, Kind::Image, where);
        img->definition = d;
        img->file_name = str(ij, "file", where);
        if (img->file_name.empty()) fail(where + ".file", "an image needs a file name");
        const int64_t w = ij.contains("width") ? integer(ij["width"], where + ".width", 0, kMaxImageSide) : 0;
        const int64_t h = ij.contains("height") ? integer(ij["height"], where + ".height", 0, kMaxImageSide) : 0;
        img->width = int(w);
        img->height = int(h);
        // Without a size, or with "no_data", rgba is left as it is and the image counts nothing
        // toward the total.
        if (!flag(ij, "no_data", where, false) && w > 0 && h > 0) {
            const size_t pixels = size_t(w) * size_t(h);
            // The side limit alone would allow 16384 x 16384. This one allows 16384 x 256, exactly
            // 4,194,304 pixels, and refuses one more row.
            if (pixels > kMaxImagePixels) fail(where, "image too large (more than " + std::to_string(kMaxImagePixels) + " pixels)");
            // Subtracting from the limit cannot wrap, because image_pixels_ is raised only after
            // this test and so stays within the total.
            if (pixels > kMaxTotalImagePixels - image_pixels_)
                fail(where, "images too large together (more than " + std::to_string(kMaxTotalImagePixels) + " pixels)");
            image_pixels_ += pixels;
            img->rgba.resize(size_t(w) * size_t(h) * 4);
            for (int64_t y = 0; y < h; ++y)
                for (int64_t x = 0; x < w; ++x) {
                    uint8_t* p = &img->rgba[size_t(y * w + x) * 4];
                    // Red rises from 0 at the left edge to 255 at the right, and green does the
                    // same from the first row to the last: at width 256, x = 128 gives 128. The
                    // max() avoids dividing by zero for an image one pixel wide or high.
                    p[0] = uint8_t(x * 255 / std::max<int64_t>(1, w - 1));
                    p[1] = uint8_t(y * 255 / std::max<int64_t>(1, h - 1));
                    // Blue forms a checkerboard of 8-pixel squares: pixel (8, 0) gives 1 + 0,
                    // which is odd, so 200; (8, 8) gives 2, so 60.
                    p[2] = ((x / 8 + y / 8) & 1) ? 200 : 60;
                    p[3] = 255;
                }
        }
        placeCommon(ij, img, into, where);
    }

    // Used for the model's camera and for those of scenes. A key left out keeps what `c` holds,
    // except "projection" and "fov_is_height", whose defaults are written even when the file is
    // silent.
    void camera(const json& cj, Camera& c, const std::string& where) {
        if (!cj.is_object()) fail(where, "expected an object");
        if (cj.contains("eye")) c.eye = point(cj["eye"], where + ".eye");
        if (cj.contains("target")) c.target = point(cj["target"], where + ".target");
        if (cj.contains("up")) c.up = point(cj["up"], where + ".up");
        // "two_point" is a perspective view with two_d set in addition.
        const std::string proj = str(cj, "projection", where, "perspective");
        if (proj == "perspective") c.perspective = true;
        else if (proj == "parallel") c.perspective = false;
        else if (proj == "two_point") c.perspective = true, c.two_d = true;
        else fail(where + ".projection", "unknown projection \"" + proj + "\"");
        if (cj.contains("fov")) c.fov = num(cj["fov"], where + ".fov");
        c.fov_is_height = flag(cj, "fov_is_height", where, true);
        if (cj.contains("aspect_ratio")) c.aspect_ratio = num(cj["aspect_ratio"], where + ".aspect_ratio");
        if (cj.contains("height")) c.ortho_height = num(cj["height"], where + ".height");
        if (cj.contains("center_2d")) c.center_2d = point(cj["center_2d"], where + ".center_2d");
        if (cj.contains("scale_2d")) c.scale_2d = num(cj["scale_2d"], where + ".scale_2d");
    }

    // Merges the file's keys into the values already there. Keys it does not know are accepted and
    // stored under their own names.
    void shadow(const json& sj, ShadowInfo& s, const std::string& where) {
        if (!sj.is_object()) fail(where, "expected an object");
        for (auto& [key, v] : sj.items()) {
            Value val;
            // The time and the shadow switch have fixed types. Other numbers are stored as doubles
            // even when written whole, so 80 becomes Dbl 80, where value() would have made an Int.
            if (key == "ShadowTime") val = Value::Time(integer(v, where + "." + key, INT64_MIN, INT64_MAX));
            else if (key == "DisplayShadows") val = Value::Bool(v.is_boolean() ? v.get<bool>() : (fail(where + "." + key, "expected true or false"), false));
            else if (v.is_number()) val = Value::Dbl(num(v, where + "." + key));
            else val = value(v, where + "." + key);
            // A key already present is overwritten where it stands, and a new one goes to the end,
            // so loading adds no second entry for a key.
            bool set = false;
            for (auto& [k, old] : s.values)
                if (k == key) old = val, set = true;
            if (!set) s.values.emplace_back(key, val);
        }
    }

    void scenes(const json& j) {
        if (!j.is_array()) fail("scenes", "expected a list");
        // Tested before the first scene is made, so an overlong list costs nothing.
        if (j.size() > kMaxScenes) fail("scenes", "more than " + std::to_string(kMaxScenes) + " scenes");
        for (size_t i = 0; i < j.size(); ++i) {
            const std::string where = "scenes[" + std::to_string(i) + "]";
            const json& sj = j[i];
            if (!sj.is_object()) fail(where, "expected an object");
            Scene* s = entity<Scene>(sj, where);
            s->name = str(sj, "name", where);
            // Each scene starts from a new camera and new shadow settings, not from the model's
            // current ones, so keys it leaves out take the defaults.
            s->camera = m_.make<Camera>();
            s->shadow = m_.make<ShadowInfo>();
            if (sj.contains("camera")) camera(sj["camera"], *s->camera, where + ".camera");
            if (sj.contains("shadow_info")) shadow(sj["shadow_info"], *s->shadow, where + ".shadow_info");
            // On unless the file says otherwise, even when the scene has no "camera" of its own.
            s->use_camera = flag(sj, "use_camera", where, true);
            s->use_shadow_info = flag(sj, "use_shadow_info", where, true);
            if (sj.contains("attributes")) attributes(sj["attributes"], s, where + ".attributes");
            m_.scenes.push_back(s);
        }
    }

    // Finds only what has been made so far, which is why load() reads selection and active path
    // after all entities.
    Entity* ref(const json& j, const std::string& where) {
        if (!j.is_string()) fail(where, "expected a ref");
        auto it = refs_.find(j.get<std::string>());
        if (it == refs_.end()) fail(where, "unknown ref \"" + j.get<std::string>() + "\"");
        return it->second;
    }

    // Finds each definition's height: 0 when it places nothing, otherwise one more than the
    // tallest definition it places. If A places B and B places C, C has 0, B has 1 and A has 2.
    void checkAcyclic() {
        // A definition that (through others) places itself would make every walk endless,
        // and a very deep chain would overflow the stack of any recursive walk: both are
        // refused. Heights are memoised, and the walk keeps a list of its own.
        std::map<const Definition*, int> height;  // -1 while being visited
        // Stands for one call of a recursive walk: the definition and how far through its two
        // lists the walk has come.
        struct Step {
            const Definition* definition;
            size_t list = 0;  // the instances, then the groups
            size_t next = 0;
            int height = 0;
        };
        for (auto* list : {&m_.components, &m_.groups})
            for (const Definition* start : *list) {
                // Already measured while walking from an earlier start, so each definition is
                // walked once.
                if (height.count(start)) continue;
                height[start] = -1;
                std::vector<Step> stack{{start}};
                while (!stack.empty()) {
                    // This reference dies when the stack grows below, so that branch goes straight
                    // to the next round without touching it.
                    Step& step = stack.back();
                    const std::vector<Instance*>* placed[2] = {&step.definition->entities->instances,
                                                               &step.definition->entities->groups};
                    if (step.list == 2) {
                        // Needed besides the test on the stack's size: a definition measured
                        // earlier is not walked again. Placing one of height 256 gives 257 here,
                        // though the stack holds a single entry.
                        if (step.height > kMaxNesting) fail("definitions", "definitions nested too deeply");
                        height[step.definition] = step.height;
                        stack.pop_back();
                        continue;
                    }
                    if (step.next == placed[step.list]->size()) {
                        ++step.list;
                        step.next = 0;
                        continue;
                    }
                    const Definition* inner = (*placed[step.list])[step.next]->definition;
                    auto it = height.find(inner);
                    if (it == height.end()) {
                        // Counted once its own height is known, when the walk is back here.
                        if (stack.size() > size_t(kMaxNesting)) fail("definitions", "definitions nested too deeply");
                        height[inner] = -1;
                        // `next` is not advanced, so when the walk returns it meets the same
                        // instance again and now finds its height.
                        stack.push_back({inner});
                        continue;
                    }
                    // A height of -1 means the definition is still on the stack: with A placing B
                    // and B placing A, the walk from A reaches A again and stops here.
                    if (it->second < 0) fail("definitions", "\"" + inner->name + "\" contains itself");
                    step.height = std::max(step.height, it->second + 1);
                    ++step.next;
                }
            }
    }

    Model& m_;
    // The folder texture files are looked for in; it may be empty.
    std::string base_;
    std::unordered_map<std::string, Definition*> def_names_;
    std::unordered_map<std::string, Material*> material_names_;
    std::unordered_map<std::string, Layer*> layer_names_;
    // Lower bounds for the numbers in generated names; freeName() moves them up and does not lower
    // them.
    size_t next_group_ = 1, next_image_ = 1;
    // Generated pixels of all images so far, kept at or below kMaxTotalImagePixels.
    size_t image_pixels_ = 0;
    std::map<std::string, Entity*> refs_;
    std::set<const Definition*> fixed_guids_;
};

}  // namespace

// Returns the model, or null with the message in *error when `error` is given; on success *error
// is not touched. The base folder matters only for finding textures.
std::unique_ptr<Model> LoadModelText(const std::string& text, const std::string& base_dir, std::string* error) {
    auto model = std::make_unique<Model>();
    try {
        // Stays alive until load() is done, since the loader works on references into it.
        const json doc = parseDocument(text);
        Loader(*model, base_dir).load(doc);
        return model;
    } catch (const std::exception& e) {
        const std::string msg = std::string("host: malformed model file: ") + e.what();
        platform::DebugOutput(msg + "\n");
        if (error) *error = msg;
        return nullptr;
    }
}

// Formats recognised by IsImportedFormat() go to the importer, and the rest is read as this JSON
// format. Failures give null and a message in both places below.
std::unique_ptr<Model> LoadModelFile(const std::string& path, std::string* error) {
    if (IsImportedFormat(path)) return ImportModelFile(path, error);
    try {
        InputFile file = InputFile::Open(path, kMaxModelFileBytes);
        std::string text;
        // Covers a file that did not open as well as one that opened but could not be read whole;
        // both report the reason the file object gives.
        if (!file || !file.ReadAll(text)) {
            const std::string msg = "host: cannot open model file " + path + ": " + file.error();
            platform::DebugOutput(msg + "\n");
            if (error) *error = msg;
            return nullptr;
        }
        // The text is in memory now, so the file is let go before the parsing begins.
        file = InputFile();
        // For a bare file name the parent path is empty, and texture() then looks in the current
        // directory. A malformed file has its message set inside this call, and null is passed on.
        std::unique_ptr<Model> m = LoadModelText(text, std::filesystem::path(path).parent_path().string(), error);
        if (m) m->path = path;
        return m;
    } catch (const std::exception& e) {
        // Callers are C API functions and Ruby methods: nothing may leave as an exception.
        const std::string msg = "host: cannot open model file " + path + ": " + e.what();
        platform::DebugOutput(msg + "\n");
        if (error) *error = msg;
        return nullptr;
    }
}

}  // namespace orvex_host
