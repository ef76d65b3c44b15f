#pragma once
// Scenes for the package-writer suites, built the way the export builds them, and reading
// a written session back through the plug-in library's own package reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/property_info.h"
#include "converter/ms/scene.h"
#include "converter/services/plugin_scene_writer.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/testing.h"
#include "tests/plugin/plugin_test_util.h"

namespace writer_test {

namespace fs = std::filesystem;
using plugin_test::ScratchDir;
using plugin_test::U16;

// The export's own convention (right-handed, Z up, inches); `metres` gives a scene that
// already is in the renderer's convention, so import leaves its values alone.
inline std::shared_ptr<ms::Scene> NewScene(bool metres) {
    auto scene = ms::Scene::create();
    if (metres) {
        scene->settings = {ms::Handedness::LeftYUp, 1.0f};
    } else {
        scene->settings = {ms::Handedness::RightZUp, 39.3700787f};
    }
    return scene;
}

inline void Place(ms::Transform& t, const std::string& path, mu::float3 position = {0, 0, 0},
                  mu::Quaternion rotation = {0, 0, 0, 1}, mu::float3 scale = {1, 1, 1}) {
    t.path = path;
    t.position = position;
    t.rotation = rotation;
    t.scale = scale;
    t.visibility = 0xFFFFFFFFu;
}

struct Submesh {
    std::int32_t offset, count, material;
    std::int32_t topology = ms::SubmeshData::kTriangles;
};

// A mesh as refinement leaves it (so import keeps its arrays as they are): one normal and
// one texture coordinate per point, triangles grouped into submeshes.
inline std::shared_ptr<ms::Mesh> SubmeshMesh(const std::string& path, const std::vector<mu::float3>& points,
                                             const std::vector<std::int32_t>& indices,
                                             const std::vector<Submesh>& submeshes) {
    auto m = ms::Mesh::create();
    Place(*m, path);
    m->points.assign(points.data(), points.size());
    std::vector<mu::float3> normals;
    std::vector<mu::float2> uvs;
    for (std::size_t i = 0; i < points.size(); ++i) {
        normals.push_back({float(i % 3 == 0), float(i % 3 == 1), float(i % 3 == 2)});
        uvs.push_back({0.25f * float(i), 1.0f - 0.125f * float(i)});
    }
    m->normals.assign(normals.data(), normals.size());
    m->m_uv[0].assign(uvs.data(), uvs.size());
    m->indices.assign(indices.data(), indices.size());
    std::vector<ms::SubmeshData> sd;
    for (const Submesh& s : submeshes) sd.push_back({s.count, s.offset, s.topology, s.material});
    m->submeshes.assign(sd.data(), sd.size());
    m->refine_settings.flags.refined = true;
    m->updateBounds();
    m->updateDataFlags();
    return m;
}

// A refined mesh that still has its faces (no submeshes).
inline std::shared_ptr<ms::Mesh> FaceMesh(const std::string& path, const std::vector<mu::float3>& points,
                                          const std::vector<std::int32_t>& counts,
                                          const std::vector<std::int32_t>& indices,
                                          const std::vector<std::int32_t>& materialIds) {
    auto m = SubmeshMesh(path, points, indices, {});
    m->counts.assign(counts.data(), counts.size());
    m->material_ids.assign(materialIds.data(), materialIds.size());
    m->updateDataFlags();
    return m;
}

inline std::shared_ptr<ms::Transform> Instance(const std::string& path, const std::string& reference,
                                               mu::float3 position = {0, 0, 0}, mu::Quaternion rotation = {0, 0, 0, 1},
                                               mu::float3 scale = {1, 1, 1}) {
    auto t = ms::Transform::create();
    Place(*t, path, position, rotation, scale);
    t->reference = reference;
    return t;
}

inline std::shared_ptr<ms::Material> NewMaterial(const std::string& name, std::int32_t id) {
    auto m = ms::Material::create();
    m->name = name;
    m->id = id;
    return m;
}

inline ms::MaterialParam Param(const std::string& name, std::int32_t type, const void* bytes, std::size_t size) {
    ms::MaterialParam p;
    p.name = name;
    p.type = type;
    p.data.assign(static_cast<const char*>(bytes), size);
    return p;
}

inline ms::MaterialParam TextParam(const std::string& name, const std::string& text) {
    return Param(name, ms::MaterialParam::kText, text.data(), text.size());
}

inline std::shared_ptr<ms::PropertyInfo> DccConfig(const std::string& json) {
    auto p = ms::PropertyInfo::create();
    p->name = "DCC_CONFIG";
    p->setString(json.data(), json.size());
    return p;
}

// Saves the session as a package file and reads it back with the library's reader.
inline orvex_plugin::Scene SaveAndRead(OrvexSession session, const fs::path& file) {
    EXPECT_TRUE(OrvexSaveRawToZizodo(session, file.u16string().c_str()));
    return orvex_plugin::ReadPackage(file.string()).scene;
}

// Writes the scene into a fresh session, reads it back and destroys the session.
inline orvex_plugin::Scene WriteAndRead(const std::shared_ptr<ms::Scene>& scene, const fs::path& file,
                                        bool keepEntities = false) {
    OrvexSession s = 0;
    WriteSceneToPluginSession(s, scene, keepEntities);
    orvex_plugin::Scene out = SaveAndRead(s, file);
    DestroySession(s);
    return out;
}

inline std::vector<float> Floats(std::initializer_list<float> v) { return v; }

// Every suite checks that the writer kept the library's calling contract.
class WriterTest : public plugin_test::PluginTest {
protected:
    void TearDown() override {
        for (const auto& v : orvex_plugin::Violations())
            ADD_FAILURE() << orvex_plugin::ViolationKindName(v.kind) << " in " << v.function << ": " << v.detail;
        PluginTest::TearDown();
    }
    ScratchDir dir;
};

}  // namespace writer_test
