// The renderer's copy of the scene kept by the sync-server stand-in, fed by the project's
// own client over real sockets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <map>

#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/message.h"
#include "converter/ms/scene.h"
#include "converter/ms/sync_client.h"
#include "standins/sync_server/sync_server.h"
#include "tests/sync_server/raw_client.h"

using namespace syncserver;
using rawclient::jsonBody;
using rawclient::rawExchange;

namespace {

// Session id that Client::set sends unless told otherwise and that Client::erase is tied to. A
// test needing a second session passes kSession + 1 to set.
constexpr std::int32_t kSession = 77;

// Builds a row of right triangles in the z = 0 plane, triangle t running from x = t * size to (t +
// 1) * size. With 2 triangles of size 3 it yields 6 points, indices 0 to 5, counts {3, 3} and a
// largest corner of (6, 3, 0), so the triangle count and the bounds both tell one mesh from
// another.
std::shared_ptr<ms::Mesh> meshOf(const std::string& path, int triangles, float size) {
    auto m = ms::Mesh::create();
    m->path = path;
    std::vector<mu::float3> points;
    std::vector<std::int32_t> indices, counts;
    for (int t = 0; t < triangles; ++t) {
        const float x = float(t) * size;
        for (mu::float3 p : {mu::float3{x, 0, 0}, mu::float3{x + size, 0, 0}, mu::float3{x, size, 0}}) {
            // Taken before the push, so the index is that of the point about to be added;
            // neighbouring triangles share no points.
            indices.push_back(std::int32_t(points.size()));
            points.push_back(p);
        }
        counts.push_back(3);
    }
    m->points = mu::BorrowingArray<mu::float3>(points.data(), points.size());
    m->indices = mu::BorrowingArray<std::int32_t>(indices.data(), indices.size());
    m->counts = mu::BorrowingArray<std::int32_t>(counts.data(), counts.size());
    m->position = {0, 0, 0};
    m->rotation = {0, 0, 0, 1};
    m->scale = {1, 1, 1};
    // Comes after the fields are filled, since the flags are worked out from what the object holds
    // at this moment.
    m->updateDataFlags();
    return m;
}

// Fills every placement field, with a scale of 2 and a reference that differ from plain defaults,
// so a later partial update can be seen to have kept them.
std::shared_ptr<ms::Transform> transformOf(const std::string& path, mu::float3 position, std::uint32_t visibility) {
    auto t = ms::Transform::create();
    t->path = path;
    t->position = position;
    t->rotation = {0, 0, 0, 1};
    t->scale = {2, 2, 2};
    t->visibility = visibility;
    t->reference = "/[Mesh]1";
    t->updateDataFlags();
    return t;
}

std::shared_ptr<ms::Material> materialOf(std::int32_t id, const std::string& color) {
    auto m = ms::Material::create();
    m->id = id;
    m->name = "m" + std::to_string(id);
    ms::MaterialParam p("diffuse_color");
    // The value goes out with a closing zero byte that is counted in its size: "#FF0000" is passed
    // as 8 bytes, yet the scene is expected to give back the 7 characters alone.
    const std::string bytes = color + std::string(1, '\0');
    p.setString(bytes.data(), bytes.size());
    m->addParam(std::move(p));
    return m;
}

// Wraps the project's client so that each call builds one message, sends it and returns the
// client's own verdict, which can differ from what the server took in.
struct Client {
    explicit Client(std::uint16_t port) : client(settings(port)) {}
    // Static because the constructor calls it in the initializer list, before the client member
    // exists.
    static ms::ClientSettings settings(std::uint16_t port) {
        ms::ClientSettings cs;
        cs.port = port;
        return cs;
    }
    // Meshes travel in the entities list next to plain transforms; assets may be left out, which
    // sends a set with no materials.
    bool set(std::vector<std::shared_ptr<ms::Transform>> entities, std::vector<std::shared_ptr<ms::Asset>> assets = {},
             std::int32_t session = kSession) {
        ms::SetMessage m;
        m.session_id = session;
        m.scene->entities = std::move(entities);
        m.scene->assets = std::move(assets);
        return client.sendSet(m);
    }
    bool erase(std::vector<ms::NamedId> entities, std::vector<ms::NamedId> materials = {}) {
        ms::DeleteMessage m;
        m.session_id = kSession;
        m.entities = std::move(entities);
        m.materials = std::move(materials);
        return client.sendDelete(m);
    }
    ms::SyncClient client;
};

}  // namespace

// The steps run against one server and build on each other: the two sets leave the state that the
// unchanged mesh, the deletes and the JSON check start from.
TEST(RendererScene, SetsMergeByPathAndFlagsDeletesRemove) {
    SyncServer server;
    Client c(server.port());
    ASSERT_TRUE(c.set({transformOf("/0/5", {1, 2, 3}, 1), meshOf("/[Mesh]1", 4, 1.0f)},
                      {materialOf(3, "#FF0000"), materialOf(4, "#00FF00")}));

    // A placement that carries only its position keeps the rest; a new geometry replaces
    // the old one whole; a changed material replaces the one of its id.
    auto moved = ms::Transform::create();
    // Built by hand because transformOf would fill in the scale, visibility and reference that
    // must be absent here.
    moved->path = "/0/5";
    moved->position = {7, 8, 9};
    moved->updateDataFlags();
    // Guards the premise: if visibility were flagged as sent, finding it still 1 below would not
    // show that the old value was kept.
    ASSERT_EQ(moved->transform_flags & ms::Transform::kHasVisibility, 0u);
    ASSERT_TRUE(c.set({moved, meshOf("/[Mesh]1", 2, 3.0f)}, {materialOf(3, "#0000FF")}));

    // A snapshot held by value; t and mesh below refer into it and must not be used once s is
    // assigned again after the deletes.
    SceneSnapshot s = server.scene();
    ASSERT_EQ(s.entities.size(), 2u);
    const SceneEntity& t = s.entities.at("/0/5");
    EXPECT_EQ(*t.position, (std::array<float, 3>{7, 8, 9}));
    EXPECT_EQ(*t.scale, (std::array<float, 3>{2, 2, 2}));
    EXPECT_EQ(*t.visibility, 1u);
    EXPECT_EQ(*t.reference, "/[Mesh]1");
    const SceneEntity& mesh = s.entities.at("/[Mesh]1");
    ASSERT_TRUE(mesh.geometry);
    EXPECT_EQ(mesh.geometry->triangleCount(), 2u);
    // Two triangles of size 3 end at x = 6, y = 3. The first mesh, four of size 1, would give (4,
    // 1, 0), so leftovers or a mix of the two would show.
    EXPECT_EQ(mesh.geometry->boundsMax(), (std::array<float, 3>{6, 3, 0}));
    EXPECT_EQ(s.materials.at(3).param("diffuse_color"), "#0000FF");
    EXPECT_EQ(s.materials.at(4).param("diffuse_color"), "#00FF00");

    // A mesh sent as unchanged keeps the geometry it had.
    auto same = meshOf("/[Mesh]1", 9, 1.0f);
    // Set after meshOf has computed its flags. The mesh still carries 9 triangles, so a server
    // that ignored the flag would report 9 instead of 2.
    same->data_flags.unchanged = 1;
    ASSERT_TRUE(c.set({same}));
    EXPECT_EQ(server.scene().entities.at("/[Mesh]1").geometry->triangleCount(), 2u);

    // Deletes: entities by path, materials by id; unknown names change nothing.
    ASSERT_TRUE(c.erase({ms::NamedId("/0/5", -1), ms::NamedId("/0/404", -1)}, {ms::NamedId("", 3)}));
    s = server.scene();
    EXPECT_EQ(s.entities.count("/0/5"), 0u);
    EXPECT_EQ(s.entities.count("/[Mesh]1"), 1u);
    EXPECT_EQ(s.materials.count(3), 0u);
    EXPECT_EQ(s.materials.count(4), 1u);

    // The same copy as JSON under the control paths.
    auto j = jsonBody(rawExchange(server.port(), "GET /_control/scene HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(j["session_id"], kSession);
    ASSERT_EQ(j["entities"].size(), 1u);
    EXPECT_EQ(j["entities"][0]["path"], "/[Mesh]1");
    EXPECT_EQ(j["entities"][0]["triangles"], 2);
    ASSERT_EQ(j["materials"].size(), 1u);
    EXPECT_EQ(j["materials"][0]["params"]["diffuse_color"], "#00FF00");
}

TEST(RendererScene, ANewSessionOrARestartStartsEmpty) {
    SyncServer server;
    Client c(server.port());
    ASSERT_TRUE(c.set({transformOf("/0/1", {0, 0, 0}, 1)}, {materialOf(1, "#FFFFFF")}));
    // The second set carries no materials, so an empty material map afterwards means the first
    // session's material was dropped, not replaced.
    ASSERT_TRUE(c.set({transformOf("/0/2", {0, 0, 0}, 1)}, {}, kSession + 1));
    SceneSnapshot s = server.scene();
    EXPECT_EQ(s.sessionId, kSession + 1);
    ASSERT_EQ(s.entities.size(), 1u);
    EXPECT_EQ(s.entities.begin()->first, "/0/2");
    EXPECT_TRUE(s.materials.empty());

    server.restart();
    EXPECT_TRUE(server.scene().entities.empty());
}

// What a fault does to the copy: a refusal by status leaves it as it was; a message that
// arrived whole is taken in even when its reply never reaches the client (the client
// then reports a failure for something the renderer holds).
TEST(RendererScene, FaultsDecideWhetherTheRendererTookTheMessage) {
    // The two outcomes are listed apart because they can disagree: after a garbage reply the
    // client reports failure while the entity is in the scene.
    struct Case {
        const char* name;
        Fault fault;
        bool clientSucceeds;
        bool applied;
    };
    const Case cases[] = {
        {"status 500", Fault::withStatus(500), false, false},
        {"status 503", Fault::withStatus(503), false, false},
        {"garbage", Fault::of(Fault::Action::Garbage), false, true},
        {"truncated", Fault::of(Fault::Action::Truncated), false, true},
        {"closed at once", Fault::of(Fault::Action::CloseAtOnce), false, true},
        {"closed before the body", Fault::of(Fault::Action::CloseBeforeBody), false, false},
        {"delayed", Fault::delay(50), true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each case, since "/0/9" left by an earlier case would make a refused
        // message look applied.
        SyncServer server;
        Client c(server.port());
        // Has to be in place before the set is sent, or that request would be answered normally.
        server.injectFault(RequestKind::Set, 0, k.fault);
        EXPECT_EQ(c.set({transformOf("/0/9", {1, 1, 1}, 1)}), k.clientSucceeds);
        EXPECT_EQ(server.scene().entities.count("/0/9"), k.applied ? 1u : 0u);
    }
}

// Names under the control paths as the client sent them: any script, combining marks,
// quotes, backslashes and control characters as JSON strings of the same text; only
// bytes that are not UTF-8 are written as \xHH.
TEST(RendererScene, NamesShowAsTheyArrived) {
    // The first six names must come back unchanged, including the literal backslash text \x41. In
    // the last three only the invalid bytes are escaped: in "\xC3(" the bracket cannot continue
    // the sequence, so \xC3 is written out and "(" stays.
    const struct {
        std::string sent, shown;
    } names[] = {
        {"Brick \xF0\x9F\xA7\xB1", "Brick \xF0\x9F\xA7\xB1"},                          // emoji
        {"\xD7\x98\xD7\x99\xD7\x97 \xD8\xAC\xD8\xB5", "\xD7\x98\xD7\x99\xD7\x97 \xD8\xAC\xD8\xB5"},  // right to left
        {"O\xCC\x88l e\xCC\x81", "O\xCC\x88l e\xCC\x81"},                                // combining marks
        {"say \"hi\"", "say \"hi\""},
        {"C:\\dir\\x41\\", "C:\\dir\\x41\\"},
        {"tab\there\nnul\x01\x1F\x7F", "tab\there\nnul\x01\x1F\x7F"},
        {"bad \xFF\xC3(", "bad \\xFF\\xC3("},
        {"overlong \xC0\xAF, surrogate \xED\xA0\x80", "overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
    };
    SyncServer server;
    Client c(server.port());
    std::vector<std::shared_ptr<ms::Transform>> entities;
    std::vector<std::shared_ptr<ms::Asset>> materials;
    std::int32_t id = 0;
    for (const auto& n : names) {
        // Ids rise from 1 in table order; the check by position below relies on the JSON listing
        // the materials in that same order.
        auto m = materialOf(++id, "#102030");
        m->name = n.sent;
        materials.push_back(m);
        auto t = transformOf("/0/" + n.sent, {0, 0, 0}, 1);
        // Replaces the reference transformOf had already set and flagged, so the flags need no
        // second update.
        t->reference = n.sent;
        entities.push_back(t);
    }
    ASSERT_TRUE(c.set(entities, materials));

    const auto j = jsonBody(rawExchange(server.port(), "GET /_control/scene HTTP/1.0\r\n\r\n"));
    // Keyed by path so that the check does not depend on the order in which the JSON lists the
    // entities.
    std::map<std::string, std::string> pathToReference;
    for (const auto& e : j["entities"]) pathToReference[e["path"]] = e["reference"];
    ASSERT_EQ(j["materials"].size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i].shown);
        EXPECT_EQ(j["materials"][i]["name"], names[i].shown);
        EXPECT_EQ(pathToReference["/0/" + names[i].shown], names[i].shown);
    }
    // Checked after the lookups because operator[] inserts a missing path: a name shown
    // differently would push the size past nine, and two paths merged into one would also leave a
    // mismatch.
    EXPECT_EQ(pathToReference.size(), std::size(names));
}
