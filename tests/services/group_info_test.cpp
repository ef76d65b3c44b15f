// The group-info document: its exact bytes for a small set of parts, the placement
// numbers, the grouping and collapsing of single models, and titles that need escaping,
// read back with a JSON parser.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "converter/ms/mesh.h"
#include "converter/services/group_info.h"
#include "converter/services/part_manager.h"

namespace {

// Builds a mesh from its point count alone: no faces or indices are set, so the tests here that
// expect geometry rely on points being enough. With `points` at 0 the mesh exists but is empty,
// which the geometry checks must tell apart from a filled one.
std::shared_ptr<ms::Mesh> MeshWithPoints(const std::string& path, size_t points) {
    auto mesh = ms::Mesh::create();
    mesh->path = path;
    for (size_t i = 0; i < points; ++i) mesh->points.push_back(mu::float3{float(i), 0, 0});
    return mesh;
}

// Takes transforms because meshes convert to them: `ms::Mesh` derives from `ms::Transform`, so one
// list can mix meshes and references. The order given is kept.
std::shared_ptr<ms::Scene> SceneWith(std::vector<std::shared_ptr<ms::Transform>> entities) {
    auto scene = ms::Scene::create();
    scene->entities = std::move(entities);
    return scene;
}

// Each call makes a new scene and mesh, so no two parts share one. Three points are more than
// enough to count as geometry.
std::shared_ptr<ms::Scene> GeometryScene() { return SceneWith({MeshWithPoints("/m", 3)}); }

// A quarter turn about z with row vectors: the x axis goes to (0, 1, 0), the y axis to (-1, 0, 0),
// and the translation sits in elements 12 to 14. Only the changed elements are set; the rest must
// come from the default matrix being the identity.
mu::Matrix4x4 RotZ90Then(float x, float y, float z) {
    mu::Matrix4x4 m;
    m[0] = 0, m[1] = 1, m[4] = -1, m[5] = 0;
    m[12] = x, m[13] = y, m[14] = z;
    return m;
}

// The tests fill this by position, as in {"/0/8", "Lamp", true, {}}, so the order of the fields
// matters. A placement of {} is the identity, for which the document writes no transform.
struct PartSpec {
    std::string key, name;
    bool geometry = true;
    mu::Matrix4x4 placement{};
};

// A part without geometry is still registered, only with no scene set. It then yields no model of
// its own but can still appear as a group, as "/0/5" does in ExactDocument.
void Add(PartManager& manager, const PartSpec& spec) {
    auto part = std::make_shared<PartContext>(spec.key, spec.name);
    if (spec.geometry) part->scene = GeometryScene();
    part->placement = spec.placement;
    manager.parts.emplace(spec.key, part);
}

TEST(GroupInfo, ExactDocument) {
    PartManager manager;
    // Added out of key order: the document follows the file names.
    Add(manager, {"/0/8", "Lamp", true, {}});
    Add(manager, {"/0/5/7", "Bin", true, RotZ90Then(1, 2, 3)});
    Add(manager, {"/0/5", "Shelf", false, {}});
    Add(manager, {"/0", "Default Group", true, {}});
    // The placement of "/0/5/7" as it must be written, whitespace included. The translation (1, 2,
    // 3) inches has x and y exchanged and is turned into centimetres: 2 * 2.54 = 5.08, 1 * 2.54 =
    // 2.54, 3 * 2.54 = 7.62. The quarter turn is the quaternion (0, 0, 0.707107, 0.707107),
    // written with w negated.
    const std::string transform =
        " \t\t\t\t{\n \t\t\t\t\t\"rotation\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": 0.000000,\n \t\t\t\t\t\t\"y\": 0.000000,\n"
        " \t\t\t\t\t\t\"z\": 0.707107,\n \t\t\t\t\t\t\"w\": -0.707107\n \t\t\t\t\t},\n"
        " \t\t\t\t\t\t\"translation\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": 5.080000,\n \t\t\t\t\t\t\"y\": 2.540000,\n"
        " \t\t\t\t\t\t\"z\": 7.620000\n \t\t\t\t\t},\n"
        " \t\t\t\t\t\t\"scale3D\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": 1.000000,\n \t\t\t\t\t\t\"y\": 1.000000,\n"
        " \t\t\t\t\t\t\"z\": 1.000000\n \t\t\t\t\t}\n \t\t\t\t}\n";
    // Shelf has no geometry, so it is missing from the models, yet its group stays because Bin
    // lies below it. Bin and Lamp have moved out of groups of their own into the parent's: Lamp is
    // in [G]_0, not [G]_0_8. Only Bin has a placement other than the identity, so only it has a
    // transform.
    const std::string expected =
        "{\n\"resourceDependsType\": 3,\n\"models\": [\n"
        "{\n\"id\": \"_0\",\n\"parent\": \"[G]_0\",\n\"title\": \"Default Group\",\"autoAlignToWorld\": true\n}, \n"
        "{\n\"id\": \"_0_5_7\",\n\"parent\": \"[G]_0_5\",\n\"title\": \"Bin\",\n\"transform\": " + transform +
        ",\"autoAlignToWorld\": true\n}, \n"
        "{\n\"id\": \"_0_8\",\n\"parent\": \"[G]_0\",\n\"title\": \"Lamp\",\"autoAlignToWorld\": true\n}],\n"
        "\"groups\": [\n"
        "{\n\"id\": \"[G]_0\",\n\"parent\": \"\",\n\"title\": \"Default Group\"\n}, \n"
        "{\n\"id\": \"[G]_0_5\",\n\"parent\": \"[G]_0\",\n\"title\": \"Shelf\"\n}]\n}\n";
    EXPECT_EQ(writeGroupInfoJson(manager), expected);
}

// Which models sit in which group, and which groups are written.
TEST(GroupInfo, GroupingAndCollapse) {
    using Parents = std::map<std::string, std::string>;
    // A model starts in the group named after itself, and a group holding nothing but that model
    // gives it to its parent. With "/0/5" as the only geometry, [G]_0_5 would hold one model, so
    // the model goes to [G]_0. The root has no parent to pass to and stays, even with a single
    // model. Child groups are counted before they collapse, which is why [G]_0_5 survives with
    // "/0/5" and "/0/5/7" both filled.
    const struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> parts;  // key, has geometry
        Parents models;
        std::vector<std::string> groups;
    } cases[] = {
        {"a root model alone stays under [G]_0", {{"/0", true}}, {{"_0", "[G]_0"}}, {"[G]_0"}},
        {"a single model moves up; the root group counts its child group",
         {{"/0", false}, {"/0/5", true}},
         {{"_0_5", "[G]_0"}},
         {"[G]_0"}},
        {"two models in one group stay there after their own groups collapse",
         {{"/0", false}, {"/0/5", false}, {"/0/5/7", true}, {"/0/5/8", true}},
         {{"_0_5_7", "[G]_0_5"}, {"_0_5_8", "[G]_0_5"}},
         {"[G]_0", "[G]_0_5"}},
        {"a group with a model and a child group is kept",
         {{"/0", true}, {"/0/5", true}, {"/0/5/7", true}},
         {{"_0", "[G]_0"}, {"_0_5", "[G]_0_5"}, {"_0_5_7", "[G]_0_5"}},
         {"[G]_0", "[G]_0_5"}},
        {"empty parts make no models and no groups", {{"/0", false}, {"/0/3", false}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartManager manager;
        // Created deepest first, the opposite of the document's order.
        for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) Add(manager, {it->first, "n", it->second, {}});
        const auto doc = nlohmann::json::parse(writeGroupInfoJson(manager));
        Parents models;
        for (const auto& m : doc["models"]) models[m["id"]] = m["parent"];
        EXPECT_EQ(models, c.models);
        // A vector, unlike the map of models, so the order of the groups in the document is
        // checked too.
        std::vector<std::string> groups;
        for (const auto& g : doc["groups"]) groups.push_back(g["id"]);
        EXPECT_EQ(groups, c.groups);
    }
}

// An empty mesh and an absent scene must both count as no geometry, leaving neither models nor
// groups. The text is compared rather than parsed because a parser would not notice a change in
// how the empty lists are laid out.
TEST(GroupInfo, EmptyListsAndMeshlessScenes) {
    PartManager manager;
    auto a = std::make_shared<PartContext>("/0", "Default Group");
    a->scene = SceneWith({MeshWithPoints("/empty", 0)});
    manager.parts.emplace(a->key, a);
    auto b = std::make_shared<PartContext>("/0/4", "Nothing");
    manager.parts.emplace(b->key, b);  // no scene at all
    EXPECT_EQ(writeGroupInfoJson(manager), "{\n\"resourceDependsType\": 3,\n\"models\": [\n],\n\"groups\": [\n]\n}\n");
}

TEST(GroupInfo, TransformNumbers) {
    auto scaled = [](float x, float y, float z) {
        mu::Matrix4x4 m;
        m[0] = x, m[5] = y, m[10] = z;
        m[12] = 10;  // keeps the placement away from the identity
        return m;
    };
    mu::Matrix4x4 halfTurn;
    halfTurn[0] = -1, halfTurn[5] = -1;
    // The mirror is the least obvious row. Its lengths 2, 3, 4 are all negated, which leaves
    // diag(-2, 3, 4) / (-2, -3, -4) = diag(1, -1, -1), a half turn about x. Exchanging the first
    // two axes gives the rotation (0, 1, 0) and the scales (-3, -2, -4). The shared translation of
    // 10 along x becomes 25.4 along y.
    const struct {
        const char* what;
        mu::Matrix4x4 placement;
        double rotation[4];  // as written: x, y, z, w
        double translation[3];
        double scale[3];
    } cases[] = {
        {"a half turn writes w as -0", halfTurn, {0, 0, 1, -0.0}, {0, 0, 0}, {1, 1, 1}},
        {"lengths within 1e-4 of 1 become 1", scaled(0.99995f, 0.99995f, 0.99995f), {0, 0, 0, -1}, {0, 25.4, 0}, {1, 1, 1}},
        {"one length further off keeps all three", scaled(0.99995f, 0.99995f, 0.9f), {0, 0, 0, -1}, {0, 25.4, 0},
         {0.99995, 0.99995, 0.9}},
        {"axes exchanged", scaled(2, 3, 4), {0, 0, 0, -1}, {0, 25.4, 0}, {3, 2, 4}},
        {"a mirror writes negative scales", scaled(-2, 3, 4), {0, 1, 0, -0.0}, {0, 25.4, 0}, {-3, -2, -4}},
        {"translation in centimetres", RotZ90Then(1, 2, 3), {0, 0, 0.707107, -0.707107}, {5.08, 2.54, 7.62}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartManager manager;
        Add(manager, {"/0/1", "m", true, c.placement});
        const std::string text = writeGroupInfoJson(manager);
        const auto t = nlohmann::json::parse(text)["models"][0]["transform"];
        const char* axes[] = {"x", "y", "z", "w"};
        for (int i = 0; i < 4; ++i) {
            const double got = t["rotation"][axes[i]];
            EXPECT_NEAR(got, c.rotation[i], 1e-6) << axes[i];
            // EXPECT_NEAR takes 0 and -0 as equal, so the sign needs its own check. It is made
            // only where the table expects -0.
            if (c.rotation[i] == 0 && std::signbit(c.rotation[i])) {
                EXPECT_TRUE(std::signbit(got)) << axes[i] << " in " << text;
            }
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(double(t["translation"][axes[i]]), c.translation[i], 1e-6) << axes[i];
            EXPECT_NEAR(double(t["scale3D"][axes[i]]), c.scale[i], 1e-6) << axes[i];
        }
    }
    // The identity within 1e-4 has no transform at all.
    PartManager manager;
    // 0.00009 is just under the 1e-4 tolerance, so the whole transform is left out instead of
    // being written with a tiny translation.
    mu::Matrix4x4 nearly;
    nearly[12] = 0.00009f;
    Add(manager, {"/0/1", "m", true, nearly});
    EXPECT_FALSE(nlohmann::json::parse(writeGroupInfoJson(manager))["models"][0].contains("transform"));
}

// Quotes, backslashes, control characters and multi-byte UTF-8 must survive a round trip through a
// strict parser, which rejects raw control characters below 0x20 inside a string.
TEST(GroupInfo, TitlesAreEscaped) {
    const std::string titles[] = {
        "Lamp \"big\"", "C:\\temp\\", "tab\there", "line\nbreak\r\n", std::string("\x01\x1f\x7f", 3),
        "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8f\xa0", "plain",
    };
    PartManager manager;
    int id = 1;
    for (const auto& title : titles) Add(manager, {"/0/" + std::to_string(id++), title, true, {}});
    Add(manager, {"/0/" + std::to_string(id) + "/1", "child", true, {}});  // keeps a group of a title
    const auto doc = nlohmann::json::parse(writeGroupInfoJson(manager));
    std::multiset<std::string> models, groups;
    for (const auto& m : doc["models"]) models.insert(std::string(m["title"]));
    for (const auto& title : titles) EXPECT_EQ(models.count(title), 1u) << title;
    EXPECT_EQ(EscapeJsonText("plain \xc3\xa9"), "plain \xc3\xa9");
    EXPECT_EQ(EscapeJsonText("a\"b\\c\td\x01"), "a\\\"b\\\\c\\td\\u0001");
}

TEST(SceneHasGeometry, Cases) {
    // Every reference sits at the path "/t", so ref("/t") points at itself. That case must end
    // with false rather than follow the reference round, and a missing target is simply no
    // geometry, not an error.
    auto ref = [](const std::string& to) {
        auto t = ms::Transform::create();
        t->path = "/t";
        t->reference = to;
        return t;
    };
    const struct {
        const char* what;
        std::vector<std::shared_ptr<ms::Transform>> entities;
        bool expected;
    } cases[] = {
        {"empty", {}, false},
        {"a mesh with points", {MeshWithPoints("/m", 1)}, true},
        {"only empty meshes", {MeshWithPoints("/m", 0), MeshWithPoints("/n", 0)}, false},
        {"a transform without reference", {ref("")}, false},
        {"a reference to a missing path", {ref("/gone")}, false},
        {"a reference to a mesh with points", {ref("/m"), MeshWithPoints("/m", 2)}, true},
        {"a reference to a transform", {ref("/t")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SceneHasGeometry(*SceneWith(c.entities)), c.expected) << c.what;
}

}  // namespace
