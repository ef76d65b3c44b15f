// Models that other tools wrote, in a live session: each file of the table is opened as
// the host opens it and either loads or is refused with the host's load error and one line
// on the debugger output. Each loaded model runs a first live update against the
// sync-server stand-in, and the renderer's copy must hold what libassimp itself reports for
// the file (tests/services/imported_models_oracle.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"
#include "orvex_host/su_api.h"
#include "platform/debug_output.h"
#include "standins/sync_server/sync_server.h"
#include "tests/services/imported_models_oracle.h"
#include "tests/services/link_fixture.h"
#include "tests/services/live_model_fixture.h"

using namespace importtest;

namespace {

constexpr char kFile[] = "imported.skp";

// The same figures from the renderer's copy: every shown placement's mesh through the
// placement's matrix, each face counted under its material's colour.
Copy FromRenderer(const syncserver::SceneSnapshot& scene) {
    Copy out;
    std::map<std::string, size_t> placementsOf;
    std::set<int32_t> used;
    auto shown = [](const syncserver::SceneEntity& e) { return !e.visibility || (*e.visibility & 4u); };
    auto count = [&](const std::string& path, const syncserver::SceneEntity& mesh, const std::array<double, 16>& m) {
        const syncserver::SceneGeometry& g = *mesh.geometry;
        const std::array<double, 16> ml = mesh.localMatrix();
        for (const auto& q : g.points) {
            double a[3], w[3];
            for (int c = 0; c < 3; ++c) a[c] = q[0] * ml[c] + q[1] * ml[4 + c] + q[2] * ml[8 + c] + ml[12 + c];
            for (int c = 0; c < 3; ++c) w[c] = a[0] * m[c] + a[1] * m[4 + c] + a[2] * m[8 + c] + m[12 + c];
            out.bounds.add(w);
        }
        out.triangles += g.triangleCount();
        const size_t faces = g.counts.empty() ? g.indices.size() / 3 : g.counts.size();
        for (size_t f = 0; f < faces; ++f) {
            const uint64_t tris = g.counts.empty() ? 1 : uint64_t(std::max(0, g.counts[f] - 2));
            const int32_t id = f < g.materialIds.size() ? g.materialIds[f] : -1;
            auto mat = scene.materials.find(id);
            if (mat == scene.materials.end()) {
                ADD_FAILURE() << path << ": a face of a material the renderer does not hold";
                continue;
            }
            used.insert(id);
            out.trianglesByPaint[mat->second.param("diffuse_map") ? Paint("texture") : mat->second.param("diffuse_color").value_or("?")] += tris;
        }
    };
    // Meshes that placements show, once per placement.
    std::set<std::string> referenced;
    for (const auto& [path, t] : scene.entities) {
        if (t.type != ms::Entity::Type::Transform || !t.reference) continue;
        referenced.insert(*t.reference);
        if (!shown(t)) continue;
        auto mesh = scene.entities.find(*t.reference);
        if (mesh == scene.entities.end() || !mesh->second.geometry) {
            ADD_FAILURE() << path << " places " << *t.reference << ", which the renderer does not hold";
            continue;
        }
        if (mesh->second.geometry->triangleCount() == 0) continue;
        ++placementsOf[*t.reference];
        count(path, mesh->second, t.localMatrix());
    }
    // Meshes shown where they are (the model's own faces).
    const std::array<double, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const auto& [path, e] : scene.entities)
        if (e.type == ms::Entity::Type::Mesh && e.geometry && !referenced.count(path) && shown(e)) count(path, e, identity);
    for (auto [mesh, n] : placementsOf)
        if (n > 1) out.sharedPlacements.insert(n);
    for (int32_t id : used) {
        const syncserver::SceneMaterial& m = scene.materials.at(id);
        out.materialNames.push_back(m.name);
        if (auto map = m.param("diffuse_map")) out.textureFiles.push_back(*map);
    }
    return out;
}

class ImportedModelLiveTest : public LiveModelFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        LiveModelFixture::SetUp();
        startServer(kFile);
    }
};

TEST_P(ImportedModelLiveTest, LoadsOrIsRefusedAndTheRenderersCopyHoldsTheFile) {
    const Case& c = GetParam();
    const std::string path = kModels + "/" + c.file;
    ASSERT_TRUE(fs::exists(path)) << path;
    {
        platform::ScopedDebugCapture log;
        SUModelRef probe = SU_INVALID;
        const SUResult r = SUModelCreateFromFile(&probe, path.c_str());
        if (!c.loads) {
            EXPECT_EQ(r, SU_ERROR_MODEL_INVALID);
            EXPECT_TRUE(SUIsInvalid(probe));
            ASSERT_EQ(log.texts().size(), 1u) << log.joined();
            EXPECT_EQ(log.texts()[0].rfind("host: cannot import model file " + path + ": ", 0), 0u) << log.joined();
            return;
        }
        ASSERT_EQ(r, SU_ERROR_NONE) << log.joined();
        SUModelRelease(&probe);
    }
    std::string error;
    std::unique_ptr<Model> loaded = LoadModelFile(path, &error);
    ASSERT_TRUE(loaded) << error;
    open(std::move(loaded));

    const Expected want = FromImporter(path);
    ASSERT_GT(want.triangles, 0u);
    firstLiveUpdate();
    const Copy got = FromRenderer(server->scene());
    if (std::getenv("ORVEX_DUMP_SCENE")) std::printf("%s\n", server->sceneJson().dump(1).c_str());

    EXPECT_EQ(got.triangles, want.triangles);
    EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);
    EXPECT_EQ(got.sharedPlacements, want.sharedPlacements);
    // Names are the file's; two materials of one name are told apart by a number.
    EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
    const double tolerance = 1e-5 * want.bounds.extent() + 1e-4;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.bounds.lo[i], want.bounds.lo[i], tolerance) << "axis " << i;
        EXPECT_NEAR(got.bounds.hi[i], want.bounds.hi[i], tolerance) << "axis " << i;
    }
    // Every picture the renderer is told of is a file it can read.
    for (const std::string& file : got.textureFiles) {
        std::error_code ec;
        EXPECT_GT(fs::file_size(file, ec), 0u) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(TestModels, ImportedModelLiveTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
