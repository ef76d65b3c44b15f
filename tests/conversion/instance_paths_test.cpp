// Every instance path of whole models, checked against paths, materials, visibility,
// selection and world transformations worked out here from the model file itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/selection_snapshot.h"
#include "host_ruby_fixture.h"
#include "tests/build_kind.h"

using namespace convtest;
using json = nlohmann::json;

namespace {

// A transform of the model file: 16 numbers, or scale, then rotation about Z, then translation.
Mat TransformOf(const json& node) {
    if (!node.contains("transform")) return kIdentity;
    const json& t = node["transform"];
    if (t.is_array()) {
        Mat m;
        for (size_t i = 0; i < 16; ++i) m[i] = t[i].get<double>();
        return m;
    }
    Mat m = kIdentity;
    if (t.contains("scale")) {
        Mat s = kIdentity;
        for (int k = 0; k < 3; ++k) s[size_t(5 * k)] = t["scale"].is_array() ? t["scale"][size_t(k)].get<double>() : t["scale"].get<double>();
        m = Mul(m, s);
    }
    if (t.contains("rotate_z")) {
        const double a = t["rotate_z"].get<double>() * M_PI / 180;
        Mat r = kIdentity;
        r[0] = std::cos(a), r[1] = std::sin(a), r[4] = -std::sin(a), r[5] = std::cos(a);
        m = Mul(m, r);
    }
    if (t.contains("translate")) {
        Mat tr = kIdentity;
        for (size_t k = 0; k < 3; ++k) tr[12 + k] = t["translate"][k].get<double>();
        m = Mul(m, tr);
    }
    return m;
}

struct Expected {
    std::vector<void*> path;
    Mat world;
    std::string material;
    bool visible, selected;
};

// Walks the model file from the root, enumerating every instance path. The loaded model is
// used only to name the objects (the file keeps its lists in the model's order).
class Oracle {
public:
    Oracle(const json& doc, Model& m) : doc_(doc) {
        layers_["Layer0"] = true;
        for (const json& l : doc.value("layers", json::array())) layers_[l["name"]] = l.value("visible", true);
        if (doc.contains("definitions"))
            for (const json& d : doc["definitions"]) defs_[d["name"]] = &d;
        for (const json& r : doc.value("selection", json::array())) selection_.insert(r.get<std::string>());
        Expected root{{}, kIdentity, "", true, false};
        Walk(doc.value("entities", json::object()), m.root, true, root);
    }
    std::map<void*, std::vector<Expected>> paths;

private:
    void Walk(const json& ents, Entities* where, bool at_root, const Expected& parent) {
        static const json kNone = json::array();
        auto member = [](const json& node, const char* key) -> const json& {
            const auto it = node.find(key);
            return it == node.end() ? kNone : *it;
        };
        const std::pair<const char*, std::vector<Instance*>*> kinds[] = {
            {"instances", &where->instances}, {"groups", &where->groups}, {"images", &where->images}};
        for (const auto& [kind, objects] : kinds) {
            const json& list = member(ents, kind);
            EXPECT_EQ(list.size(), objects->size());
            for (size_t i = 0; i < list.size() && i < objects->size(); ++i) {
                const json& node = list[i];
                Instance* obj = (*objects)[i];
                const std::string layer = node.value("layer", "Layer0");
                const bool own_visible = !node.value("hidden", false) && ((layer == "Layer0" && !at_root) || layers_.at(layer));
                const auto ref = node.find("ref");
                const auto material = node.find("material");
                Expected rec{parent.path, Mul(TransformOf(node), parent.world),
                             material != node.end() ? material->get<std::string>() : parent.material, parent.visible && own_visible,
                             parent.selected || (ref != node.end() && selection_.count(ref->get<std::string>()))};
                rec.path.push_back(obj);
                const json* inner = nullptr;
                if (kind == std::string_view("instances")) inner = &member(*defs_.at(node["definition"]), "entities");
                if (kind == std::string_view("groups"))
                    inner = node.contains("definition") ? &member(*defs_.at(node["definition"]), "entities") : &member(node, "entities");
                if (inner && !inner->is_array()) Walk(*inner, obj->definition->entities, false, rec);
                paths[obj].push_back(std::move(rec));
            }
        }
    }
    const json& doc_;
    std::map<std::string, bool> layers_;
    std::map<std::string, const json*> defs_;
    std::set<std::string> selection_;
};

class InstancePathsTest : public HostRubyTest {
protected:
    // Loads the file text as the active model, takes the selection snapshot and compares
    // CollectInstancePaths of every placed instance, group and image with the oracle.
    // Gives the number of paths.
    size_t Check(const std::string& text, const std::string& base_dir) {
        std::string error;
        loaded = orvex_host::LoadModelText(text, base_dir, &error);
        EXPECT_TRUE(loaded) << error;
        if (!loaded) return 0;
        SetActiveModel(loaded.get());
        SetCurrentModel(M(loaded.get()));
        CollectSelection();
        const json doc = json::parse(text);
        Oracle oracle(doc, *loaded);

        size_t count = 0;
        for (auto& [object, expected] : oracle.paths) {
            const auto actual = CollectInstancePaths(M(loaded.get()), E(static_cast<Object*>(object)), true);
            EXPECT_EQ(actual.size(), expected.size());
            std::map<std::vector<void*>, const InstancePathInfo*> by_path;
            for (const InstancePathInfo& r : actual) {
                std::vector<void*> key;
                for (SUEntityRef e : r.path) key.push_back(e.ptr);
                by_path[key] = &r;
            }
            for (const Expected& want : expected) {
                auto it = by_path.find(want.path);
                if (it == by_path.end()) {
                    ADD_FAILURE() << "a path of " << want.path.size() << " elements is missing";
                    continue;
                }
                const InstancePathInfo& got = *it->second;
                const std::string material = got.material.ptr ? static_cast<Material*>(got.material.ptr)->name : "";
                EXPECT_EQ(material, want.material);
                EXPECT_EQ(got.visible, want.visible);
                EXPECT_EQ(got.selected, want.selected);
                for (size_t i = 0; i < 16; ++i)
                    if (std::fabs(got.transformation.values[i] - want.world[i]) > 1e-9 * (1 + std::fabs(want.world[i]))) {
                        ADD_FAILURE() << "element " << i << ": " << got.transformation.values[i] << " != " << want.world[i];
                        break;
                    }
                ++count;
            }
        }
        return count;
    }

    std::unique_ptr<Model> loaded;
};

TEST_F(InstancePathsTest, SampleHouse) {
    std::ifstream in(ORVEX_SAMPLE_MODELS "/house.json");
    std::stringstream text;
    text << in.rdbuf();
    // Seven placements at the root, the four chairs of each of the two dining sets, three
    // groups and the crate inside one of them, and the image.
    EXPECT_EQ(Check(text.str(), ORVEX_SAMPLE_MODELS), 7u + 4u * 2u + 3u + 1u + 1u);
}

TEST_F(InstancePathsTest, ChainFiftyDeep) {
    // L0 placed twice at the root, L25 placing L26 twice (one of them hidden), materials at
    // levels 10 and 30 (the inner one wins below it), a turn, a shift and a slight scale at
    // every level, and one root placement selected.
    json doc = {{"format", "orvex-host-model"}, {"version", 1}};
    doc["materials"] = {{{"name", "Red"}, {"color", {200, 0, 0}}}, {{"name", "Blue"}, {"color", {0, 0, 200}}}};
    json defs = json::array();
    for (int k = 0; k < 50; ++k) {
        json def = {{"name", "L" + std::to_string(k)}};
        if (k == 49) {
            def["entities"]["faces"] = {{{"outer", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}}}};
        } else {
            json inst = {{"definition", "L" + std::to_string(k + 1)},
                         {"transform", {{"scale", 1.01}, {"rotate_z", 7.5 + k}, {"translate", {1.5, -2.0 + k * 0.1, 0.25}}}}};
            if (k == 10) inst["material"] = "Red";
            if (k == 30) inst["material"] = "Blue";
            def["entities"]["instances"] = json::array({inst});
            if (k == 25) {
                json hidden = inst;
                hidden["hidden"] = true;
                hidden["transform"]["translate"] = {0, 0, 40};
                def["entities"]["instances"].push_back(hidden);
            }
        }
        defs.push_back(def);
    }
    doc["definitions"] = defs;
    doc["entities"]["instances"] = {{{"definition", "L0"}, {"ref", "first"}, {"transform", {{"translate", {10, 0, 0}}}}},
                                    {{"definition", "L0"}, {"transform", {{"rotate_z", 90}}}}};
    doc["selection"] = {"first"};
    // The two root placements; the placements of L1..L25, reached twice each; the two of
    // L26, twice each; those of L27..L49, four times each.
    EXPECT_EQ(Check(doc.dump(), "."), 2u + 25u * 2u + 2u * 2u + 23u * 4u);
}

TEST_F(InstancePathsTest, GridOf150By150) {
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    // Written as text: building 22 500 JSON objects one by one costs seconds in a debug build.
    std::string cells, selection;
    for (int r = 0; r < 150; ++r)
        for (int c = 0; c < 150; ++c) {
            cells += (cells.empty() ? "" : ",") + std::string(R"({"definition": "Cell", "transform": {"rotate_z": )") +
                     std::to_string((r * 7 + c) % 360) + R"(, "translate": [)" + std::to_string(c * 40) + ", " +
                     std::to_string(r * 40) + ", 0]}";
            if ((r + c) % 11 == 0) cells += R"(, "material": "Accent")";
            if ((r * c) % 13 == 5) cells += R"(, "layer": "Off")";
            if (r % 17 == 3 && c % 19 == 4) {
                const std::string ref = "\"s" + std::to_string(r) + "_" + std::to_string(c) + "\"";
                cells += R"(, "ref": )" + ref;
                selection += (selection.empty() ? "" : ",") + ref;
            }
            cells += "}";
        }
    const std::string text = R"({"format": "orvex-host-model", "version": 1,
      "layers": [{"name": "Layer0", "visible": true}, {"name": "Off", "visible": false}],
      "materials": [{"name": "Cell"}, {"name": "Accent"}],
      "definitions": [{"name": "Cell", "entities": {"faces": [{"outer": [[0, 0, 0], [20, 0, 0], [20, 20, 0]], "front": "Cell"}]}}],
      "entities": {"instances": [)" + cells + R"(]}, "selection": [)" + selection + "]}";
    EXPECT_EQ(Check(text, "."), 22500u);
}

}  // namespace
