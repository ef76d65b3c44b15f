// Live sync end to end: edits made through the host stand-in and reported through the
// hooks as the scripts report them, on_sync and the main-thread drain called as the
// scripts call on_sync and on_tick, against the sync-server stand-in. Afterwards the
// renderer's copy must equal the scene worked out here from the host model alone: every
// visible instance path placed where the model puts it (its world matrix, element by
// element), each referenced mesh with the triangles and bounds of its definition's faces,
// each material's colour or texture, and the proxy set. Then again with the renderer
// failing in every way between the edits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/face_mesh.h"
#include "converter/services/live_send_mutex.h"
#include "platform/debug_output.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/asset_proxies.h"
#include "converter/services/live_update.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_plugin/testing.h"
#include "standins/sync_server/sync_server.h"
#ifdef LIVE_CONVERGENCE_WITHOUT_RUBY
#include "converter/conversion/main_thread_queue.h"
#include "tests/conversion/host_fixture.h"
#else
#include "converter/conversion/ruby_call.h"
#include "tests/conversion/host_ruby_fixture.h"
#endif
#include "tests/services/link_fixture.h"

using namespace orvex_host;
using syncserver::Fault;
using syncserver::QueryReply;
using syncserver::RequestKind;

namespace {
namespace convergence {

#ifdef LIVE_CONVERGENCE_WITHOUT_RUBY
// The same sequences where the interpreter cannot run (ThreadSanitizer): the scripts'
// calls are skipped, the model-file identifier is the default one, and the edits leave
// out opening groups for editing (the edit path is read from Ruby).
constexpr bool kWithRuby = false;
constexpr char kFile[] = "Default file name";
class LiveFixtureBase : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<Model>();
        SetActiveModel(model.get());
        SetCurrentModel(convtest::M(model.get()));
        ResetEditPath();
    }
    void TearDown() override {
        while (DrainMainThreadQueue() != 0) {
        }
        ResetEditPath();
        SetCurrentModel(SUModelRef SU_INVALID);
        SetActiveModel(nullptr);
    }
    std::unique_ptr<Model> model;
};
#else
constexpr bool kWithRuby = true;
constexpr char kFile[] = "convergence.skp";
using LiveFixtureBase = convtest::HostRubyTest;
#endif

int EditCount(int normal) {
    // Sanitizer builds run a shorter sequence.
    if (const char* v = std::getenv("ORVEX_CONVERGENCE_EDITS")) return std::max(1, std::atoi(v));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return normal / 5;
#else
    return normal;
#endif
}

struct Box3 {
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    void add(double x, double y, double z) {
        const double p[3] = {x, y, z};
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
    }
    bool empty() const { return lo[0] > hi[0]; }
};

// What the renderer must hold, from the host model's own structures.
struct ExpectedPath {
    Transform world;
    uint64_t triangles = 0;
    Box3 bounds;  // of the definition's visible faces, in world space
};

bool LayerVisible(const Layer* l) { return !l || l->visible; }

// Transforming by the result equals transforming by a, then by b (row vectors, the
// translation last).
std::array<double, 16> Then(const std::array<double, 16>& a, const std::array<double, 16>& b) {
    std::array<double, 16> c{};
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 4; ++j) c[size_t(4 * r + j)] += a[size_t(4 * r + k)] * b[size_t(4 * k + j)];
    return c;
}

bool IsProxy(const Definition* d) {
    for (const AttributeDictionary* a : d->dictionaries)
        if (a->name == "OrvexLiteModeAsset" || a->name == "OrvexLightModeAsset") return true;
    return false;
}

class Oracle {
public:
    explicit Oracle(const Model& m) {
        walk(*m.root, "/0", Transform{});
    }
    std::map<std::string, ExpectedPath> paths;
    std::map<std::string, Transform> proxies;  // by path with persistent ids

private:
    void walk(const Entities& ents, const std::string& prefix, const Transform& parent,
              const std::string& pidPrefix = "/0") {
        auto visit = [&](const Instance* i) {
            if (!i->parent || i->hidden || !LayerVisible(i->layer) || !i->definition) return;
            const Transform world = Transform::Then(i->transform, parent);
            const std::string path = prefix + "/" + std::to_string(i->id);
            const std::string pidPath = pidPrefix + "/" + std::to_string(i->pid);
            if (IsProxy(i->definition)) {
                proxies[pidPath] = world;
                return;
            }
            ExpectedPath& e = paths[path];
            e.world = world;
            for (const Face* f : i->definition->entities->faces) {
                if (f->hidden || !LayerVisible(f->layer)) continue;
                e.triangles += f->outer.size() - 2;
                for (const Vec3& v : f->outer) {
                    const Vec3 w = world.apply(v);
                    e.bounds.add(w.x, w.y, w.z);
                }
            }
            walk(*i->definition->entities, path, world, pidPath);
        };
        for (const Instance* i : ents.instances) visit(i);
        for (const Instance* g : ents.groups) visit(g);
    }
};

class LiveConvergenceTest : public LiveFixtureBase {
protected:
    void SetUp() override {
        LiveFixtureBase::SetUp();
        server = std::make_unique<syncserver::SyncServer>();
        server->setDefaultQueryReply(QueryReply{{"OK"}});
        linktest::AnnouncePort(server->port());
#ifndef LIVE_CONVERGENCE_WITHOUT_RUBY
        ruby_test::Eval(std::string("OrvexScripts.model_file_identifier = '") + kFile + "'");
#endif
        orvex_plugin::ClearProxySets();
        // Faults cost the bounded waits, not minutes.
        RendererLinkSettings link = GetRendererLinkSettings();
        savedLink = link;
        link.afterSendLimit = std::chrono::seconds(5);
        SetRendererLinkSettings(link);

        Model& m = *model;
        layer = m.addLayer("Furniture");
        for (int i = 0; i < 4; ++i) {
            MaterialSpec spec;
            spec.name = "Paint" + std::to_string(i);
            spec.color = {uint8_t(40 * i), uint8_t(200 - 30 * i), 90, 255};
            materials.push_back(m.addMaterial(spec));
        }
        auto quad = [&](Definition* d, double x, double y, double z, double s, Layer* l = nullptr) {
            FaceSpec face;
            face.outer = {{x, y, z}, {x + s, y, z}, {x + s, y + s, z}, {x, y + s, z}};
            face.layer = l;
            m.addFace(d->entities, face);
        };
        Definition* box = m.addDefinition("Box");
        quad(box, 0, 0, 0, 10);
        quad(box, 0, 0, 10, 10, layer);
        Definition* plank = m.addDefinition("Plank");
        quad(plank, 0, 0, 0, 30);
        Definition* chair = m.addDefinition("Chair");
        quad(chair, 0, 0, 20, 15);
        m.addInstance(chair->entities, box, Transform::Translation(1, 1, 0));
        m.addInstance(chair->entities, plank, Transform::Translation(0, 0, 40));
        Definition* sofa = m.addDefinition("Sofa");
        m.setValue(m.addDictionary(sofa, "OrvexLiteModeAsset"), "furniture_id", Value::Str("sofa-1"));
        definitions = {box, plank, chair};
        proxyDefinition = sofa;

        for (int i = 0; i < 4; ++i) add(m.root, definitions[i % 3], Transform::Translation(50 * i, 0, 0));
        Instance* g = m.addGroup(m.root, Transform::Translation(0, 100, 0), "Shelf");
        quad(g->definition, 0, 0, 0, 5);
        groups.push_back(g);
        instances.push_back(g);
        add(g->definition->entities, box, Transform::Translation(3, 0, 0));
        add(m.root, sofa, Transform::Translation(1, 2, 3));
        // One placement on the layer that the edits hide and show (set before any thread runs).
        instances[1]->layer = layer;

        texDir = ::testing::TempDir() + "live_convergence_textures_" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(texDir);
        context = std::make_unique<msSuContext>();
        context->model = convtest::M(model.get());
        context->textureFolderFromScripts = false;
        context->meshManager->setTextureFolder(texDir);
        ASSERT_EQ(context->onPreStart(), "");
        // What a start does for the update.
        context->meshManager->onStart();
        context->allowWaits();
        context->started = true;
        ++context->editCounter;
    }

    void TearDown() override {
        if (context) {
            if (auto f = context->updateFuture(); f.valid()) {
                while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
            }
            context->sender.wait();
            context->started = false;
            context.reset();
        }
        if (!texDir.empty()) std::filesystem::remove_all(texDir);
        SetRendererLinkSettings(savedLink);
        server.reset();
        LiveFixtureBase::TearDown();
    }

    Instance* add(Entities* where, Definition* d, const Transform& t) {
        Instance* i = model->addInstance(where, d, t);
        instances.push_back(i);
        return i;
    }

    void sync() { context->onSync(); }

    void converge() {
        server->clearFaults();
        server->setDefaultQueryReply(QueryReply{{"OK"}});
        sync();
        DrainMainThreadQueue();
    }

    // The renderer's copy against the model, as far as a test can say it.
    void expectConverged() {
        const Oracle oracle(*model);
        const syncserver::SceneSnapshot scene = server->scene();

        // Placements the renderer shows: transforms visible by their own bit and by every
        // ancestor, named by instance path (an instance's own transform may carry the
        // suffix "/Instance").
        std::map<std::string, const syncserver::SceneEntity*> shown;
        for (const auto& [path, e] : scene.entities) {
            if (e.type != ms::Entity::Type::Transform) continue;
            std::string p = path;
            const std::string suffix = "/Instance";
            if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                p.resize(p.size() - suffix.size());
            // A placement that never said otherwise is shown.
            if (e.visibility && !(*e.visibility & 4u)) continue;
            shown[p] = &e;
        }
        std::set<std::string> want, have;
        for (const auto& [p, e] : oracle.paths) want.insert(p);
        for (const auto& [p, e] : shown) have.insert(p);
        EXPECT_EQ(have, want);

        for (const auto& [p, expected] : oracle.paths) {
            auto it = shown.find(p);
            if (it == shown.end()) continue;
            SCOPED_TRACE(p);
            const syncserver::SceneEntity& t = *it->second;
            const std::array<double, 16> m = t.localMatrix();
            // The placement the renderer draws the path with: the mesh's own matrix (the part
            // of a placement baked into a shared variant), then the transform's.
            const syncserver::SceneEntity* placed = nullptr;
            if (t.reference) {
                auto mesh = scene.entities.find(*t.reference);
                if (mesh != scene.entities.end() && mesh->second.geometry) placed = &mesh->second;
            }
            const std::array<double, 16> world = placed ? Then(placed->localMatrix(), m) : m;
            for (size_t k = 0; k < 16; ++k)
                EXPECT_NEAR(world[k], expected.world.m[k], 1e-5 * (1 + std::abs(expected.world.m[k]))) << "element " << k;
            if (expected.triangles == 0) continue;
            ASSERT_NE(placed, nullptr) << t.reference.value_or("no reference");
            EXPECT_EQ(placed->geometry->triangleCount(), expected.triangles);
            // The mesh's points through the placement cover the faces' world bounds.
            const auto mesh = scene.entities.find(*t.reference);
            const std::array<double, 16> ml = mesh->second.localMatrix();
            Box3 got;
            for (const auto& q : mesh->second.geometry->points) {
                double a[3];
                for (int c = 0; c < 3; ++c) a[c] = q[0] * ml[c] + q[1] * ml[4 + c] + q[2] * ml[8 + c] + ml[12 + c];
                double w[3];
                for (int c = 0; c < 3; ++c) w[c] = a[0] * m[c] + a[1] * m[4 + c] + a[2] * m[8 + c] + m[12 + c];
                got.add(w[0], w[1], w[2]);
            }
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(got.lo[c], expected.bounds.lo[c], 1e-3 * (1 + std::abs(expected.bounds.lo[c])));
                EXPECT_NEAR(got.hi[c], expected.bounds.hi[c], 1e-3 * (1 + std::abs(expected.bounds.hi[c])));
            }
        }

        // Materials by name: the colour of each host material, or its texture (written to
        // the texture folder under its own name) once it has one.
        std::map<std::string, const syncserver::SceneMaterial*> byName;
        for (const auto& [id, mat] : scene.materials) byName[mat.name] = &mat;
        for (const Material* mat : model->materials) {
            SCOPED_TRACE(mat->name);
            auto it = byName.find(mat->name);
            ASSERT_NE(it, byName.end());
            const syncserver::SceneMaterial& got = *it->second;
            if (mat->texture) {
                // Named after the texture entity, so a new texture never reuses a file.
                const std::string file = texDir + std::to_string(mat->texture->id) + "_" + mat->texture->file_name;
                EXPECT_EQ(got.param("diffuse_map"), std::optional<std::string>(file));
                EXPECT_TRUE(std::filesystem::is_regular_file(file));
                continue;
            }
            static const char hex[] = "0123456789ABCDEF";
            std::string text = "#";
            for (int c = 0; c < 3; ++c) text += {hex[mat->color[size_t(c)] >> 4], hex[mat->color[size_t(c)] & 15]};
            EXPECT_EQ(got.param("diffuse_color"), std::optional<std::string>(text));
            EXPECT_FALSE(got.param("diffuse_map").has_value());
        }

        // The proxy set.
        auto proxies = orvex_plugin::ProxySet(kFile);
        std::set<std::string> wantProxies, haveProxies;
        for (const auto& [p, t] : oracle.proxies) wantProxies.insert(p);
        for (const auto& [p, t] : proxies) haveProxies.insert(p);
        EXPECT_EQ(haveProxies, wantProxies);
        for (const auto& [p, t] : oracle.proxies) {
            auto it = proxies.find(p);
            if (it == proxies.end()) continue;
            // x and y exchanged, centimetres.
            EXPECT_NEAR(it->second.matrix[12], t.m[13] * 2.54, 1e-3) << p;
            EXPECT_NEAR(it->second.matrix[13], t.m[12] * 2.54, 1e-3) << p;
            EXPECT_NEAR(it->second.matrix[14], t.m[14] * 2.54, 1e-3) << p;
        }
    }

    // One random edit, reported as the scripts report it.
    void randomEdit(std::mt19937& rng) {
        Model& m = *model;
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
        auto live = [&] {
            std::vector<Instance*> alive;
            for (Instance* i : instances)
                if (i->parent) alive.push_back(i);
            return alive;
        };
        auto somewhere = [&] { return Transform::Translation(double(pick(400)), double(pick(400)), double(pick(50))); };
        const std::vector<Instance*> alive = live();
        switch (pick(10)) {
            case 0: {  // add, at the root, in a group, or in a definition
                Entities* where = m.root;
                const size_t w = pick(3);
                if (w == 1 && !groups.empty() && groups[0]->parent) where = groups[0]->definition->entities;
                Definition* d = definitions[pick(w == 2 ? 2 : definitions.size())];
                if (w == 2) where = definitions[2]->entities;  // inside the chair
                if (pick(6) == 0) d = proxyDefinition, where = m.root;
                Instance* i = add(where, d, somewhere());
                context->onNodeModified(i->id);
                break;
            }
            case 1:
            case 2: {  // move
                if (alive.empty()) break;
                Instance* i = alive[pick(alive.size())];
                Transform t = somewhere();
                if (pick(3) == 0) t = Transform::Then(Transform::RotationZ(double(pick(360))), t);
                m.moveInstance(i, t);
                context->onNodeModified(i->id);
                break;
            }
            case 3: {  // hide or show
                if (alive.empty()) break;
                Instance* i = alive[pick(alive.size())];
                m.setHidden(i, !i->hidden);
                context->onNodeModified(i->id);
                break;
            }
            case 4: {  // delete (never the last few)
                if (alive.size() < 4) break;
                Instance* i = alive[pick(alive.size())];
                if (std::find(groups.begin(), groups.end(), i) != groups.end()) break;
                m.deleteEntity(i);
                context->onNodeDeleted();
                break;
            }
            case 5: {  // an instance's material
                if (alive.empty()) break;
                Instance* i = alive[pick(alive.size())];
                m.setMaterial(i, pick(4) == 0 ? nullptr : materials[pick(materials.size())]);
                context->onNodeModified(i->id);
                break;
            }
            case 6: {  // a material's colour or texture
                Material* mat = materials[pick(materials.size())];
                const std::array<uint8_t, 4> colour{uint8_t(pick(256)), uint8_t(pick(256)), uint8_t(pick(256)), 255};
                // Texture edits draw from a generator of their own, so the rest of the
                // sequence stays what it was.
                auto texturePick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(textureRng); };
                if (texturePick(3) == 0) {
                    // A texture of its own, a new one, or none again.
                    MaterialSpec spec;
                    if (texturePick(3) != 0) {
                        spec.type = MaterialType::Textured;
                        spec.texture_file = "grain" + std::to_string(++textureEdits) + ".png";
                        spec.texture_width = spec.texture_height = 2 + int(texturePick(3));
                    }
                    m.setMaterialTexture(mat, spec);
                } else {
                    m.setMaterialColor(mat, colour);
                }
                context->onMaterialModified(mat->id);
                break;
            }
            case 7: {  // a definition's faces
                Definition* d = definitions[pick(definitions.size())];
                FaceSpec face;
                const double x = double(pick(30)), z = double(pick(30));
                face.outer = {{x, 0, z}, {x + 5, 0, z}, {x + 5, 5, z}};
                if (pick(4) == 0) face.front = materials[pick(materials.size())];
                m.addFace(d->entities, face);
                m.touchDefinition(d);
                context->onMeshModified(d->id, false);
                break;
            }
            case 8: {  // a layer
                m.setLayerVisible(layer, !layer->visible);
                context->onLayersChange({layer->id});
                break;
            }
            case 9: {  // open or close a group for editing
                if (!kWithRuby) break;
                if (m.active_path.empty()) {
                    if (groups.empty() || !groups[0]->parent) break;
                    m.openForEdit(groups[0]);
                } else {
                    m.closeEdit();
                }
                UpdateEditPath();
                context->onPathChanged();
                ++context->editCounter;
                break;
            }
        }
    }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;
    RendererLinkSettings savedLink;
    std::string texDir;
    Layer* layer = nullptr;
    std::vector<Material*> materials;
    std::vector<Definition*> definitions;
    Definition* proxyDefinition = nullptr;
    std::vector<Instance*> instances, groups;
    int textureEdits = 0;
    std::mt19937 textureRng{42};
};

// One fault of the renderer or the network, scripted on the server stand-in.
void InjectRandomFault(syncserver::SyncServer& server, std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    static const RequestKind kinds[] = {RequestKind::Set, RequestKind::Delete, RequestKind::Fence, RequestKind::Query,
                                        RequestKind::AnyMessage};
    const RequestKind kind = kinds[pick(5)];
    switch (pick(8)) {
        case 0: server.injectFault(kind, pick(2), Fault::withStatus(500)); break;
        case 1: server.injectFault(kind, 0, Fault::delay(450)); break;  // past the client's timeout
        case 2: server.injectFault(kind, pick(2), Fault::of(Fault::Action::Garbage)); break;
        case 3: server.injectFault(kind, pick(2), Fault::of(Fault::Action::CloseBeforeBody)); break;
        case 4: server.injectFault(kind, pick(2), Fault::of(Fault::Action::CloseAtOnce)); break;
        case 5: server.injectFault(kind, pick(2), Fault::of(Fault::Action::Truncated)); break;
        default:
            // Busy rendering for a while.
            for (size_t i = 0, n = 1 + pick(4); i < n; ++i) server.queueQueryReply(QueryReply{{"RENDERING"}});
            break;
    }
}

TEST_F(LiveConvergenceTest, RandomEditsConverge) {
    std::mt19937 rng(20261212);
    const int edits = EditCount(600);
    int syncs = 0;
    for (int n = 0; n < edits; ++n) {
        randomEdit(rng);
        DrainMainThreadQueue();  // on_tick
        if (rng() % 4 == 0) {
            sync();
            DrainMainThreadQueue();
            // Nothing fails here, so every on_sync leaves the renderer with the model.
            if (++syncs % 10 == 0) {
                SCOPED_TRACE("after edit " + std::to_string(n));
                expectConverged();
                if (HasFailure()) return;
            }
        }
    }
    converge();
    expectConverged();
}

TEST_F(LiveConvergenceTest, RandomEditsConvergeThroughFaults) {
    context->sender.clientSettings.timeoutMs = 300;
    RendererLinkSettings link = GetRendererLinkSettings();
    link.afterSendLimit = std::chrono::milliseconds(800);
    link.retryPause = std::chrono::milliseconds(20);
    SetRendererLinkSettings(link);

    std::mt19937 rng(777);
    const int edits = EditCount(500);
    bool restarted = false;
    for (int n = 0; n < edits; ++n) {
        randomEdit(rng);
        DrainMainThreadQueue();
        if (rng() % 4 != 0) continue;
        if (rng() % 2 == 0) InjectRandomFault(*server, rng);
        if (!restarted && n >= edits / 2) {
            // The renderer restarts and the scripts connect again.
            restarted = true;
            server->clearFaults();
            server->restart();
            ASSERT_EQ(context->onPreStart(), "");
            context->sender.clientSettings.timeoutMs = 300;
        }
        sync();
        DrainMainThreadQueue();
    }
    ASSERT_TRUE(restarted);
    // The last edit meets a busy renderer and then a failed send: neither may wait for
    // another edit to reach the renderer.
    Instance* last = nullptr;
    for (Instance* i : instances)
        if (i->parent == model->root && !i->hidden && i->definition != proxyDefinition && LayerVisible(i->layer)) last = i;
    if (!last) last = add(model->root, definitions[1], Transform{});
    model->moveInstance(last, Transform::Translation(-70, -70, 0));
    context->onNodeModified(last->id);
    server->queueQueryReply(QueryReply{{"RENDERING"}});
    sync();
    server->injectFault(RequestKind::Set, 0, Fault::withStatus(500));
    sync();
    // The faults stop; one more on_sync.
    converge();
    expectConverged();
}

// The renderer's render-state answer failing in each way the stand-in can fail it, for
// as long as the fault lasts. on_sync holds the main thread until its update ends, and
// the update's waits for the render state, before and after its send, share the one live
// wait: whatever the answer, on_sync returns within it. An answer that is no render state
// (an error status, a cut or unreadable reply, a closed or refused connection) ends each
// wait at its first query and reaches the scripts as the failure it is; only a renderer
// that has not answered yet, or answers without a state, is waited for. Once the renderer
// is well again, the next on_sync brings it up to date.
TEST_F(LiveConvergenceTest, EveryRenderStateFaultEndsWithinTheLiveWait) {
    using namespace std::chrono_literals;
    sync();
    DrainMainThreadQueue();
    expectConverged();

    constexpr auto kWait = 1000ms;
    RendererLinkSettings link = GetRendererLinkSettings();
    link.liveUpdateWait = kWait;
    SetRendererLinkSettings(link);
    const std::uint16_t port = context->sender.clientSettings.port;
    const std::uint16_t deadPort = linktest::DeadPort();

    // Faults for every query of the case (each injected fault serves one request).
    auto everyQuery = [&](Fault f) {
        return [f](syncserver::SyncServer& s) {
            for (std::uint64_t n = 0; n < 64; ++n) s.injectFault(RequestKind::Query, n, f);
        };
    };
    auto answer = [](QueryReply q) { return [q](syncserver::SyncServer& s) { s.setDefaultQueryReply(q); }; };
    const std::string kAnyFailure = "";
    const struct {
        const char* name;
        std::function<void(syncserver::SyncServer&)> inject;
        // What the scripts hear instead of "OK" (kAnyFailure: the network library's text,
        // whatever it is); nothing for a renderer slow within the wait, which converges.
        std::optional<std::string> reported;
        // A failure: one query per wait, no more.
        bool failure;
    } cases[] = {
        {"HTTP 500", answer({.texts = {"OK"}, .status = 500}), ms::kServerStoppedText, true},
        {"HTTP 404", everyQuery(Fault::withStatus(404)), ms::kServerStoppedText, true},
        {"truncated reply", answer({.texts = {"OK"}, .body = QueryReply::Body::Truncated}), ms::kMalformedInputText, true},
        {"truncated HTTP", everyQuery(Fault::of(Fault::Action::Truncated)), kAnyFailure, true},
        {"garbage reply", answer({.texts = {"OK"}, .body = QueryReply::Body::Garbage}), ms::kProtocolVersionText, true},
        {"garbage for HTTP", everyQuery(Fault::of(Fault::Action::Garbage)), kAnyFailure, true},
        {"impossible count", answer({.texts = {"OK"}, .body = QueryReply::Body::HugeCount}), ms::kMalformedInputText, true},
        {"other protocol version", answer({.texts = {"OK"}, .version = 125}), ms::kProtocolVersionText, true},
        {"empty body", everyQuery(Fault::withStatus(200)), ms::kMalformedInputText, true},
        {"closed at once", everyQuery(Fault::of(Fault::Action::CloseAtOnce)), kAnyFailure, true},
        {"closed before the body", everyQuery(Fault::of(Fault::Action::CloseBeforeBody)), kAnyFailure, true},
        {"renderer absent", [&](syncserver::SyncServer&) { context->sender.clientSettings.port = deadPort; },
         kRenderStateServerNotAvailable, true},
        {"no state yet", answer({}), kRenderStateNull, false},
        {"no answer", everyQuery(Fault::of(Fault::Action::NoAnswer)), kRenderStateNull, false},
        {"answer past the wait", answer({.texts = {"OK"}, .delayMs = 3000}), kRenderStateNull, false},
        {"slow answer within the wait", answer({.texts = {"OK"}, .delayMs = 150}), std::nullopt, false},
    };
    Instance* moved = instances[0];
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->moveInstance(moved, Transform::Translation(10.0 * ++step, 3, 0));
        context->onNodeModified(moved->id);
        server->clearLog();
        c.inject(*server);
        std::string log;
        double block = 0;
        {
            platform::ScopedDebugCapture capture;
            const auto t0 = std::chrono::steady_clock::now();
            sync();
            block = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            log = capture.joined();
        }
        std::printf("%-28s on_sync held the main thread %.3f s\n", c.name, block);
        // A hang guard, three times the live wait: the faults held it for two minutes.
        EXPECT_LE(block, 3 * std::chrono::duration<double>(kWait).count());
        DrainMainThreadQueue();

        const std::uint64_t queries = server->count(RequestKind::Query);
        if (c.failure) {
            // Asked once before the send and once after it (not sent: none after).
            EXPECT_LE(queries, 2u);
            const std::string traced = c.reported == kRenderStateServerNotAvailable
                                           ? std::string("Server not available. error log: ")
                                           : "Request render state: " + *c.reported;
            EXPECT_NE(log.find(traced), std::string::npos) << log;
        }
        if (c.reported) {
            EXPECT_EQ(server->count(RequestKind::Set), 0u) << "nothing is sent without an OK";
#ifndef LIVE_CONVERGENCE_WITHOUT_RUBY
            VALUE heard = ruby_test::Eval("OrvexScripts.calls_to('OrvexRizuVizo', 'stop_on_exception').last&.first.to_s");
            const std::string got(RSTRING_PTR(heard), size_t(RSTRING_LEN(heard)));
            if (*c.reported == kAnyFailure) {
                EXPECT_NE(got, "");
                EXPECT_NE(got, kRenderStateOk);
                EXPECT_NE(got, kRenderStateNull);
            } else {
                EXPECT_EQ(got, *c.reported);
            }
#endif
        } else {
            expectConverged();
        }

        // The renderer is well again: the next on_sync sends what the fault held back.
        context->sender.clientSettings.port = port;
        converge();
        expectConverged();
        if (HasFailure()) return;
    }
}

TEST_F(LiveConvergenceTest, FirstUpdate) {
    sync();
    DrainMainThreadQueue();
    expectConverged();
}

// Updates after edits that only onNodeModified reported visit just those placements:
// what such a visit shows or hides reaches the renderer, and a change that no hook
// reported beside them (the counter moved further than the reports explain) still gets
// the walk over the whole model.
TEST_F(LiveConvergenceTest, ReportedEditsAloneAndUnreportedOnesBesideThem) {
    sync();
    DrainMainThreadQueue();
    Instance* chair = instances[2];
    ASSERT_EQ(chair->definition, definitions[2]);
    const struct {
        const char* what;
        std::function<void()> edit;
    } steps[] = {
        {"move", [&] { model->moveInstance(chair, Transform::Translation(7, 8, 9)); }},
        {"hide", [&] { model->setHidden(chair, true); }},
        {"show again with what it holds", [&] { model->setHidden(chair, false); }},
        {"a material inherited below", [&] { model->setMaterial(chair, materials[1]); }},
    };
    for (const auto& step : steps) {
        step.edit();
        context->onNodeModified(chair->id);
        sync();
        DrainMainThreadQueue();
        SCOPED_TRACE(step.what);
        expectConverged();
    }

    Instance* gone = instances[0];
    model->deleteEntity(gone);
    ++context->editCounter;
    model->moveInstance(chair, Transform::Translation(1, 2, 3));
    context->onNodeModified(chair->id);
    sync();
    DrainMainThreadQueue();
    expectConverged();
}

// A long session that keeps adding placements and erasing them keeps what it knows of
// the model to what stands in it: once the first cycles have run, the node states and the
// sender's path ids count the same after every further cycle, no deletion waits, and the
// renderer still shows the model.
TEST_F(LiveConvergenceTest, AddedAndErasedPlacementsLeaveNothingBehind) {
    sync();
    DrainMainThreadQueue();
    Instance* added = nullptr;
    size_t nodes = 0, ids = 0;
    for (int cycle = 0; cycle < 12; ++cycle) {
        // A chair (two placements inside it) at the root.
        Instance* next = model->addInstance(model->root, definitions[2], Transform::Translation(20.0 * cycle, -60, 0));
        context->onNodeModified(next->id);
        sync();
        if (added) {
            model->deleteEntity(added);
            context->onNodeDeleted();
            sync();
        }
        DrainMainThreadQueue();
        added = next;
        EXPECT_TRUE(context->meshManager->entityManager().getDeleted().empty()) << "cycle " << cycle;
        if (cycle == 1) {
            nodes = context->nodeCount();
            ids = context->sender.idTable.size();
        } else if (cycle > 1) {
            EXPECT_EQ(context->nodeCount(), nodes) << "cycle " << cycle;
            EXPECT_EQ(context->sender.idTable.size(), ids) << "cycle " << cycle;
        }
    }
    expectConverged();
}

#ifndef LIVE_CONVERGENCE_WITHOUT_RUBY
// The cases of one update: no edit, busy renderer, refused send, the scripts' callback,
// an export's selection scope at the same time.
TEST_F(LiveConvergenceTest, UpdatesStartWhenSomethingIsLeftToSend) {
    sync();
    DrainMainThreadQueue();
    const auto sets = server->count(RequestKind::Set);
    // No edit, nothing left: no update.
    sync();
    EXPECT_EQ(server->count(RequestKind::Set), sets);

    // Busy: the scripts hear the state, nothing is sent, and the next on_sync sends the
    // edit without another one.
    Instance* moved = instances[0];
    model->moveInstance(moved, Transform::Translation(5, 5, 5));
    context->onNodeModified(moved->id);
    server->queueQueryReply(QueryReply{{"RENDERING"}});
    sync();
    DrainMainThreadQueue();
    EXPECT_EQ(server->count(RequestKind::Set), sets);
    EXPECT_EQ(ruby_test::Eval("OrvexScripts.calls_to('OrvexRizuVizo', 'stop_on_exception') == [['RENDERING']]"), Qtrue);
    sync();
    DrainMainThreadQueue();
    expectConverged();

    // Refused: logged as an error, dirty state kept, sent by the next on_sync.
    model->moveInstance(moved, Transform::Translation(9, 9, 9));
    context->onNodeModified(moved->id);
    server->injectFault(RequestKind::Set, 0, Fault::withStatus(500));
    {
        platform::ScopedDebugCapture log;
        sync();
        EXPECT_NE(log.joined().find("MeshManager: async_send_on_error!"), std::string::npos);
        EXPECT_NE(log.joined().find("Async send complete! Cost time: "), std::string::npos);
    }
    EXPECT_FALSE(LiveSendMutex::Instance().held());
    sync();
    DrainMainThreadQueue();
    expectConverged();

    // Every update tells the scripts how long it took; a nil command object hears nothing.
    EXPECT_EQ(ruby_test::Eval("$orvexConverter_cmdImplement.last_start_done.is_a?(Float)"), Qtrue);
    ruby_test::Eval("$saved_cmd = $orvexConverter_cmdImplement; $orvexConverter_cmdImplement = nil");
    ++context->editCounter;
    sync();
    DrainMainThreadQueue();
    ruby_test::Eval("$orvexConverter_cmdImplement = $saved_cmd");
}

// A renderer with a small body limit. The sender's bound under it: the geometry goes over
// several set messages of one update and the copy equals the model. Above it: the scripts
// hear that the send was refused, and on_sync does not send the same bytes again.
TEST_F(LiveConvergenceTest, ALargeSendSplitsUnderTheRenderersLimitOrFailsAloud) {
    constexpr std::uint64_t kLimit = 1024;
    server = std::make_unique<syncserver::SyncServer>(syncserver::ServerOptions{.maxBodyBytes = kLimit});
    server->setDefaultQueryReply(QueryReply{{"OK"}});
    linktest::AnnouncePort(server->port());
    ASSERT_EQ(context->onPreStart(), "");
    auto meshMessages = [&] {
        size_t n = 0;
        for (const auto& r : server->log(RequestKind::Set))
            for (const auto& e : r.as<ms::SetMessage>()->scene->entities)
                if (e->getType() == ms::Entity::Type::Mesh) {
                    ++n;
                    break;
                }
        return n;
    };
    // What the scripts heard through stop_on_exception: the refusal once, nothing else.
    auto heardRefusalOnce = [] {
        return ruby_test::Eval(std::string("OrvexScripts.calls_to('OrvexRizuVizo', 'stop_on_exception') == [['") +
                               ms::kMessageTooLargeText + "']]") == Qtrue;
    };
    auto meshesHeld = [&] {
        size_t n = 0;
        for (const auto& [p, e] : server->scene().entities) n += e.geometry ? 1 : 0;
        return n;
    };

    // Over the limit: refused, and the scripts hear it.
    sync();
    DrainMainThreadQueue();
    ASSERT_GE(server->count(RequestKind::Set), 1u);
    EXPECT_EQ(server->log(RequestKind::Set).back().replyStatus, 413);
    EXPECT_TRUE(heardRefusalOnce());
    EXPECT_EQ(meshesHeld(), 0u);
    const auto sets = server->count(RequestKind::Set);
    const auto fences = server->count(RequestKind::Fence);
    // No edit: the refused bytes are not sent again.
    sync();
    DrainMainThreadQueue();
    EXPECT_EQ(server->count(RequestKind::Set), sets);
    EXPECT_EQ(server->count(RequestKind::Fence), fences);

    // Under the limit: an edit starts the next update, which carries everything the
    // refused one had to send, one mesh to a message, between one pair of fences.
    context->sender.maxMessageBytes = 600;
    server->clearLog();
    Instance* moved = instances[0];
    model->moveInstance(moved, Transform::Translation(4, 5, 6));
    context->onNodeModified(moved->id);
    sync();
    DrainMainThreadQueue();
    EXPECT_GE(meshMessages(), 4u);
    // Every set between one begin fence and the end fence after it: one update.
    const auto log = server->log(RequestKind::AnyMessage);
    size_t first = log.size(), last = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].kind == RequestKind::Set) first = std::min(first, i), last = i;
    ASSERT_TRUE(first > 0 && last + 1 < log.size());
    for (size_t i = first; i <= last; ++i) EXPECT_EQ(log[i].kind, RequestKind::Set) << i;
    ASSERT_TRUE(log[first - 1].as<ms::FenceMessage>() && log[last + 1].as<ms::FenceMessage>());
    EXPECT_EQ(log[first - 1].as<ms::FenceMessage>()->type, ms::FenceMessage::kBegin);
    EXPECT_EQ(log[last + 1].as<ms::FenceMessage>()->type, ms::FenceMessage::kEnd);
    for (const auto& r : server->log(RequestKind::Set)) {
        EXPECT_EQ(r.replyStatus, 200);
        EXPECT_LE(r.receivedLength, kLimit);
    }
    expectConverged();
    EXPECT_TRUE(heardRefusalOnce());
}

TEST_F(LiveConvergenceTest, AnExportsSelectionScopeNeverFiltersLiveConversion) {
    FaceSpec floor;
    floor.outer = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    model->addFace(model->root, floor);
    // An export of the (empty) selection runs at the same time.
    SUEntitiesRef root = SU_INVALID;
    SUModelGetEntities(convtest::M(model.get()), &root);
    SelectionScopeEntities = root;
    ActiveExportRange = 1;
    sync();
    SelectionScopeEntities = SUEntitiesRef SU_INVALID;
    ActiveExportRange = 0;
    DrainMainThreadQueue();
    const auto scene = server->scene();
    ASSERT_TRUE(scene.entities.count("/0"));
    ASSERT_TRUE(scene.entities.at("/0").geometry);
    EXPECT_EQ(scene.entities.at("/0").geometry->triangleCount(), 2u);
}

// Groups and components open for editing: the host reports the content of an open
// definition in the frame of its edit transform, and the converter's correction must still
// place everything where the model puts it. The shelf stands at y = 100.
TEST_F(LiveConvergenceTest, OpenPathsArePlacedWhereTheModelPutsThem) {
    Instance* shelf = groups[0];
    Instance* inner = shelf->definition->entities->instances.at(0);  // a Box at x = 3 in the shelf
    const std::string shelfPath = "/0/" + std::to_string(shelf->id);
    const std::string innerPath = shelfPath + "/" + std::to_string(inner->id);
    auto open = [&](Instance* i) {
        ASSERT_TRUE(model->openForEdit(i));
        UpdateEditPath();  // what on_path_changed does first
        context->onPathChanged();
        ++context->editCounter;
    };
    auto move = [&](Instance* i, const Transform& t) {
        model->moveInstance(i, t);
        context->onNodeModified(i->id);
    };
    auto placed = [&](const std::string& path) {
        const syncserver::SceneSnapshot scene = server->scene();
        for (const std::string& p : {path + "/Instance", path}) {
            auto it = scene.entities.find(p);
            if (it != scene.entities.end() && it->second.type == ms::Entity::Type::Transform) return it->second.localMatrix();
        }
        ADD_FAILURE() << "no placement " << path;
        return std::array<double, 16>{};
    };
    sync();
    DrainMainThreadQueue();

    // One level: opened at y = 100, moved to y = 150.
    open(shelf);
    move(shelf, Transform::Translation(0, 150, 0));
    converge();
    EXPECT_NEAR(placed(shelfPath)[13], 150, 1e-6);
    EXPECT_NEAR(placed(innerPath)[12], 3, 1e-6);
    EXPECT_NEAR(placed(innerPath)[13], 150, 1e-6);
    {
        SCOPED_TRACE("one level open");
        expectConverged();
    }

    // Two levels: the Box inside the shelf is opened too, turned, given a face while open
    // (its mesh is then built from what the host reports in the open frame), and the shelf
    // moves once more.
    open(inner);
    move(inner, Transform::Then(Transform::RotationZ(90), Transform::Translation(7, 2, 0)));
    FaceSpec face;
    face.outer = {{0, 0, 30}, {4, 0, 30}, {4, 4, 30}};
    model->addFace(inner->definition->entities, face);
    context->onMeshModified(inner->definition->id, false);
    move(shelf, Transform::Translation(0, 250, 5));
    converge();
    // The oracle's own product: the Box turned by 90 degrees about z and moved by (7, 2, 0)
    // inside the shelf at (0, 250, 5).
    const std::array<double, 16> m = placed(innerPath);
    EXPECT_NEAR(m[0], 0, 1e-5);  // floats on the wire
    EXPECT_NEAR(m[1], 1, 1e-5);
    EXPECT_NEAR(m[12], 7, 1e-6);
    EXPECT_NEAR(m[13], 252, 1e-6);
    EXPECT_NEAR(m[14], 5, 1e-6);
    {
        SCOPED_TRACE("two levels open");
        expectConverged();
    }

    // Closing both: the host reports plain local transforms again.
    model->closeEdit();
    model->closeEdit();
    UpdateEditPath();
    context->onPathChanged();
    ++context->editCounter;
    converge();
    EXPECT_NEAR(placed(shelfPath)[13], 250, 1e-6);
    SCOPED_TRACE("closed");
    expectConverged();
}

// SIGTERM while on_sync waits for a renderer that has no state yet: the wait ends, and
// the signal is not swallowed on the way (by a script notice that Ruby ran meanwhile)
// but still there for Ruby once on_sync returns.
TEST_F(LiveConvergenceTest, ASignalEndsTheWaitAndStillReachesRuby) {
    sync();
    DrainMainThreadQueue();
    RendererLinkSettings link = GetRendererLinkSettings();
    link.liveUpdateWait = std::chrono::seconds(60);
    SetRendererLinkSettings(link);
    server->setDefaultQueryReply(QueryReply{});  // valid replies without a state, for ever
    model->moveInstance(instances[0], Transform::Translation(-5, -5, 0));
    context->onNodeModified(instances[0]->id);

    std::thread signaller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(getpid(), SIGTERM);
    });
    const auto t0 = std::chrono::steady_clock::now();
    sync();
    const double block = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    signaller.join();
    std::printf("on_sync held the main thread %.3f s after a signal at 0.3 s of a 60 s wait\n", block);
    EXPECT_LT(block, 20.0) << "hang guard: a third of the wait";

    // Kept by the call into Ruby that caught it, or still pending in the interpreter.
    const VALUE kept = TakeKeptRubyInterruption();
    const std::string delivered =
        NIL_P(kept) ? ruby_test::ErrorOf("Thread.pass") : ruby_test::Inspect(rb_obj_class(kept)) + ": " +
                                                             ruby_test::Inspect(rb_funcall(kept, rb_intern("message"), 0));
    EXPECT_NE(delivered.find("SignalException"), std::string::npos) << delivered;
    EXPECT_NE(delivered.find("SIGTERM"), std::string::npos) << delivered;
    EXPECT_FALSE(RubySignalPending());

    // The session goes on (the scripts may trap the signal): its waits wait again.
    EXPECT_FALSE(context->waitStopToken().stop_requested());
    converge();
    expectConverged();
}

// A send that ends by an exception between its before-send and completion callbacks
// still lets the next live send go.
TEST_F(LiveConvergenceTest, TheLiveSendMutexOutlivesNoSend) {
    ms::AsyncSceneSender& sender = context->sender;
    sender.onBeforeSend = [&] { context->async_send_on_before(); };
    sender.onSuccess = [] { throw std::runtime_error("success callback failed"); };
    sender.onComplete = [&] { context->async_send_on_complete(); };
    auto t = ms::Transform::create();
    t->path = "/0/1";
    t->updateDataFlags();
    sender.transforms.push_back(t);
    sender.kick();
    sender.wait();
    EXPECT_FALSE(LiveSendMutex::Instance().held());
    sender.onSuccess = nullptr;
    sender.onComplete = nullptr;
    // A whole update goes through afterwards (the first one: everything is sent).
    const auto sets = server->count(RequestKind::Set);
    sync();
    DrainMainThreadQueue();
    EXPECT_GT(server->count(RequestKind::Set), sets);
    EXPECT_FALSE(LiveSendMutex::Instance().held());
}

#endif

}  // namespace convergence
}  // namespace
