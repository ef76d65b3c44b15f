// Fuzz target of the host stand-in's model loader: model files are untrusted input to every
// test and demo that opens one. A file either loads whole or is refused with the load
// error; what loads holds finite geometry that triangulates into valid indices, and names
// no texture file outside the model's folder.
#include "tests/fuzz/host_model_target.h"

#include <cmath>
#include <filesystem>
#include <string>

#include "orvex_host/model.h"
#include "orvex_host/testing.h"
#include "standins/host/src/triangulate.h"

namespace msfuzz {

namespace {

// False for infinities as well as NaN, in one coordinate or several.
bool finite(const orvex_host::Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Large faces are left to the tests: ear clipping is quadratic in the corners.
constexpr size_t kMaxCornersToTriangulate = 200;

// Corners of the outline and of the holes are added up while their coordinates are checked, so a
// face too large to triangulate still has its input points verified. A square with one square hole
// counts 4 + 4 = 8.
void checkFace(const orvex_host::Face& f) {
    size_t corners = f.outer.size();
    for (const auto& p : f.outer) check(finite(p), "a face corner is not finite");
    for (const auto& h : f.holes) {
        corners += h.size();
        for (const auto& p : h) check(finite(p), "a hole corner is not finite");
    }
    // The limit is inclusive: 200 corners are triangulated, 201 are not.
    if (corners > kMaxCornersToTriangulate) return;
    const orvex_host::FaceMesh mesh = orvex_host::TriangulateFace(f);
    check(mesh.indices.size() % 3 == 0, "a mesh with a partial triangle");
    for (size_t i : mesh.indices) check(i < mesh.vertices.size(), "a mesh index past its vertices");
    // The vertex list is in this loop for the finiteness check; its length trivially matches
    // itself. The other three must run parallel to it, because one index addresses all four lists.
    for (const auto* list : {&mesh.vertices, &mesh.normals, &mesh.front_stq, &mesh.back_stq}) {
        check(list->size() == mesh.vertices.size(), "mesh lists of different lengths");
        for (const auto& p : *list) check(finite(p), "a mesh value is not finite");
    }
}

// Looks at the faces directly in this collection and does not follow instances or groups. The
// loops over the definition lists in loadHostModel reach the contents of definitions, so one
// placed many times is not checked once per placement.
void checkEntities(const orvex_host::Entities& e) {
    for (const orvex_host::Face* f : e.faces) checkFace(*f);
}

}  // namespace

// A null model is the one form of refusal accepted here. Nothing is caught, so an exception
// leaving the loader passes on to the caller and ends a fuzz run.
void loadHostModel(const std::uint8_t* data, std::size_t size) {
    // A folder that does not exist: textures are looked for there and found nowhere.
    const std::filesystem::path base = "/nonexistent-orvex-fuzz/models";
    std::string error;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto m = orvex_host::LoadModelText(text, base.string(), &error);
    if (!m) {
        // rfind with position 0 can match only at the start, which makes this a prefix test: the
        // detail after the prefix is free to vary.
        check(error.rfind("host: malformed model file: ", 0) == 0, "a refused file without the load error");
        return;
    }
    checkEntities(*m->root);
    for (auto* list : {&m->components, &m->groups, &m->images})
        for (const orvex_host::Definition* d : *list) {
            // The use count that follows is discarded; the call is there so that a crash or
            // endless loop inside it would show.
            checkEntities(*d->entities);
            (void)m->usedInstanceCount(d);
            // Pointers are compared, not contents, so two definitions sharing an id would fail for
            // at least one of them.
            check(m->findById(d->id) == d && m->findByPid(d->pid) == d, "a definition not found by its ids");
        }
    for (const orvex_host::Layer* l : m->layers) check(m->findById(l->id) == l && m->findByPid(l->pid) == l, "a layer not found by its ids");
    for (const orvex_host::Material* mat : m->materials) {
        check(m->findById(mat->id) == mat, "a material not found by its id");
        if (mat->texture) {
            // The comparison is purely lexical and needs no folder on disk. A path of
            // base/brick.png passes, while base/../brick.png has the parent base/.. and fails, as
            // does a file in a subfolder.
            check(std::filesystem::path(mat->texture->source_path).parent_path() == base, "a texture file outside the model's folder");
            check(std::isfinite(mat->texture->s_scale) && std::isfinite(mat->texture->t_scale), "a texture scale is not finite");
        }
    }
}

// The first text touches most kinds of content at once. The second is aimed at triangulation: its
// outline has a corner in the middle of a straight edge, (5,0,0), and its two holes meet at
// (4,4,0). It gives 13 front_stq entries for 5 + 4 + 4 corners. The third has A use B twice before
// B is defined, a transform given as 16 numbers, and two empty groups.
std::vector<Input> hostModelSeeds() {
    const char* texts[] = {
        R"({"format": "orvex-host-model", "version": 1,
            "layers": [{"name": "Layer0", "id": 3}, {"name": "Walls", "visible": false}],
            "materials": [{"name": "Brick", "texture": {"file": "brick.png", "repeat": [20, 10]}, "attributes": {"d": {"k": 1, "t": {"time": 5}}}},
                          {"name": "Red", "color": [255, 0, 0, 128], "opacity": 0.5}],
            "definitions": [{"name": "Chair", "entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]]}]}},
                            {"name": "Room", "type": "group", "guid": "g-1"}],
            "entities": {
              "faces": [{"outer": [[0,0,0],[0,0,96],[240,0,96],[240,0,0]], "holes": [[[30,0,36],[30,0,72],[78,0,72],[78,0,36]]],
                         "front": "Brick", "back": "Red", "layer": "Walls", "id": 7, "pid": 70}],
              "instances": [{"definition": "Chair", "ref": "c", "transform": {"scale": 2, "rotate_z": 30, "translate": [1, 2, 3]}}],
              "groups": [{"definition": "Room", "entities": {"groups": [{"name": "inner", "entities": {"instances": [{"definition": "Chair"}]}}]}}],
              "images": [{"file": "photo.png", "width": 4, "height": 3}]},
            "camera": {"eye": [0, -100, 50], "projection": "parallel", "height": 80},
            "shadow_info": {"DisplayShadows": true, "ShadowTime": 1700000000, "Latitude": 47.5},
            "scenes": [{"name": "Front", "camera": {"projection": "two_point"}, "use_shadow_info": false}],
            "selection": ["c"], "active_path": []})",
        R"({"entities": {"faces": [{"outer": [[0,0,0],[5,0,0],[10,0,0],[10,10,0],[0,10,0]],
            "holes": [[[2,2,0],[4,2,0],[4,4,0],[2,4,0]], [[4,4,0],[6,4,0],[6,6,0],[4,6,0]]],
            "front_stq": [[0,0,1],[1,0,1],[2,0,1],[2,2,1],[0,2,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1],[0,0,1]]}]}})",
        R"({"definitions": [{"name": "A", "entities": {"instances": [{"definition": "B"}, {"definition": "B"}]}}, {"name": "B"}],
            "entities": {"instances": [{"definition": "A", "transform": [1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1]}], "groups": [{}, {}]}})",
    };
    std::vector<Input> out;
    // The range stops before the terminating null, so the seed holds the JSON text alone.
    for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
    return out;
}

}  // namespace msfuzz
