#include "converter/services/plugin_scene_writer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "converter/ms/entity_converter.h"
#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/scene.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"
#include "converter/mu/text.h"

namespace {

constexpr char16_t kTinyNodePrefix[] = u"/[tiny]";
constexpr std::uint32_t kVisibleBit = 4;
constexpr float kTinyExtent = 1e-4f;
constexpr float kMetresToCentimetres = 100.0f;
constexpr float kTinyFraction = 0.001f;
// A window of meshes prepared at once holds at most this many corners (before refinement)
// or this many meshes, unless its first mesh alone is larger: a large scene's meshes are
// still converted a few at a time.
constexpr std::size_t kWindowCorners = std::size_t(1) << 20;
constexpr std::size_t kWindowMeshes = 256;
// A mesh prepared beside others is done on one thread when its corners lie in this range:
// smaller ones spread nothing of note, larger ones gain from every core.
constexpr std::size_t kOneThreadFromCorners = std::size_t(1) << 15;
constexpr std::size_t kOneThreadBelowCorners = std::size_t(1) << 17;

const std::u16string kEmptyName;

// Runs fn with every loop it starts on this thread alone.
template <class Fn>
void OnThisThreadOnly(Fn&& fn) {
#if defined(__SANITIZE_THREAD__)
    // The loops run on plain threads there, whatever the arena.
    fn();
#else
    tbb::task_arena one(1);
    one.execute(fn);
#endif
}

bool IsVisible(const ms::Transform& t) { return (t.visibility & kVisibleBit) != 0; }

// Fields a producer left unset carry +inf: they place nothing, so they read as the neutral
// value rather than poisoning the whole matrix.
float Or(float v, float neutral) { return std::isfinite(v) ? v : neutral; }

mu::Matrix4x4 QuaternionToMatrix(float x, float y, float z, float w) {
    mu::Matrix4x4 r;
    const float m[16] = {
        1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w,     2 * x * z + 2 * y * w,     0,
        2 * x * y + 2 * z * w,     1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w,     0,
        2 * x * z - 2 * y * w,     2 * y * z + 2 * x * w,     1 - 2 * x * x - 2 * y * y, 0,
        0,                         0,                         0,                         1,
    };
    std::memcpy(r.m, m, sizeof m);
    return r;
}

// A point or direction in the renderer's axes (its first two axes are the scene's third and
// first, negated), times `scale`: centimetres for points, 1 for normals.
void ToRendererAxes(const mu::float3& v, float scale, float* out) {
    out[0] = -v.z * scale;
    out[1] = -v.x * scale;
    out[2] = v.y * scale;
}

// The entity's placement in the renderer's axes: the scale and rotation re-ordered to them,
// the position remapped like every point and given in centimetres.
void NodeMatrix(const ms::Transform& t, float out[16]) {
    const float px = Or(t.position.x, 0), py = Or(t.position.y, 0), pz = Or(t.position.z, 0);
    const bool hasRotation = std::isfinite(t.rotation.x) && std::isfinite(t.rotation.y) &&
                             std::isfinite(t.rotation.z) && std::isfinite(t.rotation.w);
    const mu::Quaternion q = hasRotation ? t.rotation : mu::Quaternion{};
    mu::Matrix4x4 S;
    S[0] = Or(t.scale.z, 1);
    S[5] = Or(t.scale.x, 1);
    S[10] = Or(t.scale.y, 1);
    const mu::Matrix4x4 M = mu::MultiplyMatrices(S, QuaternionToMatrix(q.z, q.x, -q.y, q.w));
    std::memcpy(out, M.m, 12 * sizeof(float));
    ToRendererAxes({px, py, pz}, kMetresToCentimetres, out + 12);
    out[15] = 1;
}

bool IsMesh(const ms::Transform* e) { return e && e->getType() == ms::Entity::Type::Mesh; }

template <class Array>
void Release(Array& a) {
    a.clear();
    a.shrinkToFit();
}

// Drops the channels of a mesh that the session is never given, for a scene that goes once
// written. Only channels with one value per point go: those play no part in how the
// refinement splits vertices, so the triangles handed over stay the same, while one value
// per corner may split a vertex and stays.
void ReleaseUnwrittenChannels(ms::Mesh& m) {
    Release(m.tangents);
    Release(m.velocities);
    if (!m.isPerCorner(m.colors)) Release(m.colors);
    for (int ch = 1; ch < ms::Mesh::kUvChannels; ++ch)
        if (!m.isPerCorner(m.m_uv[ch])) Release(m.m_uv[ch]);
}

bool HasTriangles(const ms::Mesh& m) { return m.indices.size() >= 3; }

bool IsPlacementMesh(const ms::Transform* e) {
    if (!IsMesh(e)) return false;
    const mu::float3& ext = static_cast<const ms::Mesh*>(e)->bounds.extents;
    const bool tiny = std::fabs(ext.x) < kTinyExtent && std::fabs(ext.y) < kTinyExtent && std::fabs(ext.z) < kTinyExtent;
    return !tiny;
}

// A text value as C code sees it: the bytes up to the first zero.
std::string TextUpToZero(const char* bytes, std::size_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    return std::string(bytes, zero ? static_cast<const char*>(zero) - bytes : size);
}

// Per-point channels of a mesh as the batches read them: normals and the first texture
// coordinates are taken only when they hold one value per point.
struct MeshChannels {
    const mu::float3* points;
    const mu::float3* normals;
    const mu::float2* uvs;
    std::size_t pointCount;
    explicit MeshChannels(const ms::Mesh& m)
        : points(m.points.cdata()),
          normals(m.normals.size() == m.points.size() ? m.normals.cdata() : nullptr),
          uvs(m.m_uv[0].size() == m.points.size() ? m.m_uv[0].cdata() : nullptr),
          pointCount(m.points.size()) {}
    bool valid(std::int32_t i) const { return i >= 0 && std::size_t(i) < pointCount; }
};

void Reserve(PluginTriangleBatch& b, std::size_t vertices, bool normals) {
    b.positions.reserve(vertices * 3);
    if (normals) b.normals.reserve(vertices * 3);
    b.uvs.reserve(vertices * 2);
}

void AppendUv(PluginTriangleBatch& b, const MeshChannels& ch, std::int32_t i) {
    if (ch.uvs) {
        b.uvs.push_back(ch.uvs[i].x);
        b.uvs.push_back(ch.uvs[i].y);
    } else {
        b.uvs.push_back(0);
        b.uvs.push_back(0);
    }
}

// Faces keep the values of the scene (the refined mesh's own frame).
void AppendCornerAsIs(PluginTriangleBatch& b, const MeshChannels& ch, std::int32_t i) {
    const mu::float3& p = ch.points[i];
    b.positions.insert(b.positions.end(), {p.x, p.y, p.z});
    if (ch.normals) {
        const mu::float3& n = ch.normals[i];
        b.normals.insert(b.normals.end(), {n.x, n.y, n.z});
    }
    AppendUv(b, ch, i);
}

// A name as a package holds it: "/" and "\" replaced by "_" as the scene's import does
// to every asset name, read up to its first zero byte as the library reads it. Throws
// std::range_error for a name that is not UTF-8.
std::u16string PackageForm(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '_');
    std::replace(name.begin(), name.end(), '/', '_');
    return Utf8ToWide(name);
}

// Whether the name is its own package form.
bool KeepsItsName(const std::string& name) { return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos; }

}  // namespace

std::unordered_map<std::int32_t, std::u16string> PackageMaterialNames(
    const std::vector<std::pair<std::int32_t, std::string>>& materials, const MaterialKeyTable& keys) {
    auto keyOf = [&](const std::pair<std::int32_t, std::string>& m) -> const std::string& {
        const auto it = keys.find(m.first);
        return it == keys.end() ? m.second : it->second;
    };
    // Every key once with its package form, grouped by form; a group's keys in byte order.
    std::map<std::string, std::u16string> forms;
    auto add = [&](const std::string& key) {
        if (forms.count(key)) return;
        try {
            forms.emplace(key, PackageForm(key));
        } catch (const std::range_error&) {
            // Names no material of a package that can be written.
        }
    };
    for (const auto& entry : keys) add(entry.second);
    for (const auto& m : materials) add(keyOf(m));
    std::map<std::u16string, std::vector<const std::string*>> byForm;
    for (const auto& [key, form] : forms) byForm[form].push_back(&key);

    std::unordered_map<std::string, std::u16string> nameOf;
    std::unordered_set<std::u16string> taken;
    for (const auto& entry : byForm) taken.insert(entry.first);
    for (auto& [form, group] : byForm) {
        std::stable_partition(group.begin(), group.end(), [](const std::string* key) { return KeepsItsName(*key); });
        nameOf.emplace(*group.front(), form);
        int n = 2;
        for (std::size_t i = 1; i < group.size(); ++i) {
            std::u16string name;
            do {
                const std::string number = std::to_string(n++);
                name = form + u'#' + std::u16string(number.begin(), number.end());
            } while (taken.count(name));
            taken.insert(name);
            nameOf.emplace(*group[i], std::move(name));
        }
    }
    std::unordered_map<std::int32_t, std::u16string> names;
    for (const auto& m : materials)
        if (const auto it = nameOf.find(keyOf(m)); it != nameOf.end()) names.emplace(m.first, it->second);
    return names;
}

std::mutex& PluginSaveMutex() {
    static std::mutex mutex;
    return mutex;
}

std::int32_t MaterialTemplateIndex(const std::string& templateName) {
    static const std::unordered_map<std::string, std::int32_t> table = {
        {"template_custom", 0},       {"template_transparent", 1}, {"template_water", 2},
        {"template_car_paint", 3},    {"template_displacement", 4}, {"template_cloth", 5},
        {"template_custom_alpha", 6}, {"template_foliage", 7},     {"template_video", 8},
        {"template_grass", 9},
    };
    const auto it = table.find(templateName);
    return it == table.end() ? 0 : it->second;
}

void WriteSceneToPluginSession(OrvexSession& session, const std::shared_ptr<ms::Scene>& scene, bool keepEntities,
                               const MeshFill& fill, const MaterialKeyTable& keys) {
    if (session != 0) DestroySession(session);
    session = 0;
    session = CreateSession();
    if (!scene || scene->entities.empty()) return;
    PluginSceneWriter(session, keepEntities, fill, &keys).write(*scene);
}

void PluginSceneWriter::write(ms::Scene& scene) {
    OrvexSetMaterialVersion(session_, 1);
    {
        std::vector<std::pair<std::int32_t, std::string>> named;
        for (const auto& asset : scene.assets)
            if (asset && asset->getAssetType() == ms::Asset::Type::Material) named.emplace_back(asset->id, asset->name);
        packageNames_ = PackageMaterialNames(named, keys_ ? *keys_ : MaterialKeyTable{});
    }
    ms::SceneImportSettings importSettings;
    importSettings.flags = 0;
    importSettings.split_vertex_limit = -1;
    importSettings.max_bone_influence = 4;
    importSettings.zup_correction = 0;
    if (keepEntities_) {
        if (fill_)
            for (const auto& e : scene.entities)
                if (IsMesh(e.get())) fill_(static_cast<ms::Mesh&>(*e));
        scene.import(importSettings);
        scene.buildHierarchy();
        writeImported(scene);
        return;
    }
    // The scene goes once written: each mesh is refined and converted just before it is
    // handed over and cleared right after, so the converted form of the whole scene is
    // never held beside the session's copy.
    importSettings_ = importSettings;
    converters_ = scene.beginImport(importSettings, false);
    streaming_ = true;
    for (const auto& e : scene.entities)
        if (IsMesh(e.get())) ReleaseUnwrittenChannels(static_cast<ms::Mesh&>(*e));
    try {
        writeImported(scene);
    } catch (...) {
        scene.entities.clear();
        scene.solo_entities.clear();
        throw;
    }
    scene.endImport();
    scene.buildHierarchy();
}

void PluginSceneWriter::ensureImported(ms::Transform* entity) {
    // One mesh at a time: a large scene's merged meshes are big, and each one's refinement
    // needs about as much again while it runs.
    if (streaming_ && IsMesh(entity) && !imported_.count(entity)) {
        fillMesh(entity);
        imported_.insert(entity);
        ms::Scene::importEntity(*entity, importSettings_, converters_);
    }
}

void PluginSceneWriter::fillMesh(ms::Transform* entity) {
    if (!fill_ || !IsMesh(entity) || imported_.count(entity)) return;
    auto& mesh = static_cast<ms::Mesh&>(*entity);
    fill_(mesh);
    if (streaming_) ReleaseUnwrittenChannels(mesh);
}

std::shared_ptr<ms::Transform> PluginSceneWriter::findEntity(const ms::Scene& scene, const std::string& path) {
    // The scene's own lookup walks every entity; a scene of many instances asks it once per
    // instance. The paths are indexed once instead, and a candidate still has to carry the
    // path (a written entity is cleared), so the answer is the walk's.
    if (indexedScene_ != &scene) {
        entityIndex_.clear();
        for (std::size_t i = 0; i < scene.entities.size(); ++i)
            if (const auto& e = scene.entities[i]) entityIndex_[e->path].push_back(i);
        indexedScene_ = &scene;
    }
    if (!path.empty()) {
        if (const auto it = entityIndex_.find(path); it != entityIndex_.end())
            for (const std::size_t i : it->second)
                if (i < scene.entities.size() && scene.entities[i] && scene.entities[i]->path == path)
                    return scene.entities[i];
    }
    return scene.findEntity(path);
}

PluginSceneWriter::Placement PluginSceneWriter::findPlacement(ms::Scene& scene, bool import) {
    // The first visible mesh of a useful size, itself or through a reference. Every mesh
    // looked at on the way is imported first: its size is the imported one's.
    Placement found;
    auto ready = [&](ms::Transform* mesh) {
        if (!streaming_ || !IsMesh(mesh) || imported_.count(mesh)) return true;
        if (!import) {
            found.pending = mesh;
            return false;
        }
        ensureImported(mesh);
        return true;
    };
    for (const auto& e : scene.entities) {
        if (!e || !IsVisible(*e)) continue;
        if (!ready(e.get())) return found;
        if (IsPlacementMesh(e.get())) {
            found.node = e.get();
            found.mesh = static_cast<const ms::Mesh*>(e.get());
            return found;
        }
        if (e->getType() == ms::Entity::Type::Transform && !e->reference.empty()) {
            const auto target = findEntity(scene, e->reference);
            if (!ready(target.get())) return found;
            if (IsPlacementMesh(target.get())) {
                found.node = e.get();
                found.mesh = static_cast<const ms::Mesh*>(target.get());
                return found;
            }
        }
    }
    return found;
}

void PluginSceneWriter::writeHead(ms::Scene& scene, const Placement& placement,
                                  const std::vector<const ms::Material*>& materials) {
    // The one-triangle node of every material sits inside the placement mesh, so the
    // renderer keeps the materials without showing anything.
    const mu::float3 c = placement.mesh->bounds.center, ext = placement.mesh->bounds.extents;
    NodeMatrix(*placement.node, tinyMatrix_);
    float P[3], E[3];
    ToRendererAxes(c, kMetresToCentimetres, P);
    ToRendererAxes(ext, kMetresToCentimetres, E);
    const float dx = E[0] * kTinyFraction, dy = E[1] * kTinyFraction, dz = E[2] * kTinyFraction;
    const float tiny[9] = {P[0], P[1], P[2], P[0] + dx, P[1] + dy, P[2], P[0] + dx, P[1] + dy, P[2] + dz};
    std::memcpy(tinyPositions_, tiny, sizeof tiny);

    for (const auto& info : scene.property_infos) {
        if (!info || info->name != "DCC_CONFIG") continue;
        const std::string text = TextUpToZero(info->data.cdata(), info->data.size());
        if (!text.empty()) OrvexSetMetaData(session_, Utf8ToWide(text).c_str());
        break;
    }
    for (const ms::Material* material : materials) writeMaterialCalls(*material, packageName(*material));
}

std::u16string PluginSceneWriter::packageName(const ms::Material& material) const {
    const auto it = packageNames_.find(material.id);
    return it != packageNames_.end() ? it->second : Utf8ToWide(material.name);
}

void PluginSceneWriter::writeImported(ms::Scene& scene) {
    // Every material's name first: the batches prepared below point into the table.
    std::vector<const ms::Material*> materials;
    for (const auto& asset : scene.assets) {
        if (!asset || asset->getAssetType() != ms::Asset::Type::Material) continue;
        materials.push_back(static_cast<const ms::Material*>(asset.get()));
        materialNameTable_[materials.back()->id] = packageName(*materials.back());
    }
    // Nothing is handed over before the placement is known (with none, nothing at all).
    // It is mostly the first mesh: that mesh is refined as one piece of the first window's
    // work, and as soon as it is, the materials' calls into the library (a model may have
    // hundreds) are made on its thread while the rest of the window is prepared on the
    // other cores. Only when it is too small to place them are they made after the window.
    Placement placement = findPlacement(scene, false);
    const std::size_t count = scene.entities.size();
    std::size_t firstEnd = 0;
    bool firstPrepared = false, headWritten = false;
    if (streaming_ && placement.pending) {
        firstPrepared = true;
        firstEnd = prepareWindow(scene, 0, placement.pending, [&] {
            placement = findPlacement(scene, false);
            if (!placement.node) return;
            writeHead(scene, placement, materials);
            headWritten = true;
        });
    }
    if (!headWritten) {
        placement = findPlacement(scene, true);
        if (!placement.node) return;
        writeHead(scene, placement, materials);
    }
    for (std::size_t i = 0; i < count;) {
        mu::ExportStopPoint();
        const std::size_t end = i == 0 && firstPrepared ? firstEnd : streaming_ ? prepareWindow(scene, i) : count;
        for (; i < end; ++i)
            if (const auto& e = scene.entities[i]) WritePluginNodes(scene, *e);
        prepared_.clear();
    }
}

std::size_t PluginSceneWriter::prepareWindow(ms::Scene& scene, std::size_t begin, ms::Transform* lead,
                                             const std::function<void()>& afterLead) {
    // What the nodes of the window will import: their own meshes, and the meshes that
    // references not yet written point to. Taking one more than needed only refines a mesh
    // early; one missed is refined when its node is written.
    std::vector<ms::Transform*> toImport;
    std::unordered_map<const ms::Transform*, ms::Transform*> targets;  // reference -> its mesh
    std::unordered_map<std::string, ms::Transform*> meshOf;  // referenced path -> its mesh
    std::unordered_set<const ms::Transform*> chosen;
    std::size_t corners = 0;
    std::size_t end = begin;
    for (; end < scene.entities.size(); ++end) {
        ms::Transform* e = scene.entities[end].get();
        if (!e || !IsVisible(*e)) continue;
        ms::Transform* mesh = nullptr;
        if (IsMesh(e)) {
            mesh = e;
        } else if (e->getType() == ms::Entity::Type::Transform && !e->reference.empty() &&
                   !isDuplicateSource(e->reference)) {
            // Looked up once per window: many instances may name the same mesh.
            auto [found, fresh] = meshOf.try_emplace(e->reference, nullptr);
            if (fresh) {
                const auto target = findEntity(scene, e->reference);
                if (IsMesh(target.get())) found->second = target.get();
            }
            if (found->second) mesh = targets[e] = found->second;
        }
        if (!mesh) continue;
        const bool fresh = !imported_.count(mesh) && !chosen.count(mesh);
        // Made here, one at a time, so that its size counts towards the window: the one
        // that does not fit is then made already and waits for the next window, the only
        // one made ahead.
        if (fresh) fillMesh(mesh);
        const std::size_t size = static_cast<ms::Mesh*>(mesh)->indices.size();
        if (fresh && !toImport.empty() && (corners + size > kWindowCorners || toImport.size() >= kWindowMeshes)) break;
        if (fresh) {
            chosen.insert(mesh);
            toImport.push_back(mesh);
            corners += size;
        }
    }
    // The nodes of the window that WritePluginNodes will write with triangles of their own,
    // decided as it will decide in turn: a mesh, and a reference to a mesh that no node
    // written before it has made a duplicate source of. They are decided before the meshes
    // are refined, taking every mesh of the window to be refined and to have triangles: a
    // mesh that fails to refine (out of memory, say) or turns out to have no triangles only
    // leaves its nodes unprepared, and WritePluginNodes makes them at their turn, as it
    // would anyway. Their batches are what it would make of the mesh then: a mesh does not
    // change before its own node is written, and after that every reference to it is a
    // duplicate.
    struct Job {
        const ms::Transform* node;
        ms::Transform* mesh;
    };
    std::vector<Job> jobs;
    std::unordered_map<std::string, bool> sources;  // written here: path -> has a node path
    auto willBeRefined = [&](const ms::Transform* mesh) { return imported_.count(mesh) || chosen.count(mesh); };
    for (std::size_t i = begin; i < end; ++i) {
        ms::Transform* e = scene.entities[i].get();
        if (!e || !IsVisible(*e)) continue;
        if (IsMesh(e)) {
            if (!willBeRefined(e)) break;
            jobs.push_back({e, e});
            sources[e->path] = !e->path.empty();
            continue;
        }
        if (e->getType() != ms::Entity::Type::Transform || e->reference.empty()) continue;
        if (const auto it = sources.find(e->reference);
            it != sources.end() ? it->second : isDuplicateSource(e->reference))
            continue;
        const auto target = targets.find(e);
        if (target == targets.end()) continue;
        if (!willBeRefined(target->second)) break;
        jobs.push_back({e, target->second});
        sources[e->reference] = !e->path.empty();
    }

    // One piece of work per mesh: refine it if it is new, then convert the triangles of
    // its nodes. Taken largest first by whichever core is free, so that one large mesh does
    // not start last and hold up the window; each mesh's refinement and conversion follow
    // each other without a wait for the whole window in between.
    struct Work {
        ms::Transform* mesh;
        bool refine;
        std::vector<std::size_t> jobs;
        char refined = 0;
    };
    std::vector<Work> work;
    std::unordered_map<const ms::Transform*, std::size_t> workOf;
    for (ms::Transform* mesh : toImport) {
        workOf.emplace(mesh, work.size());
        work.push_back({mesh, true, {}});
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        auto [it, fresh] = workOf.try_emplace(jobs[j].mesh, work.size());
        if (fresh) work.push_back({jobs[j].mesh, false, {}});
        work[it->second].jobs.push_back(j);
    }
    std::vector<std::size_t> order(work.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    auto sizeOf = [&](std::size_t k) { return static_cast<const ms::Mesh*>(work[k].mesh)->indices.size(); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return sizeOf(a) != sizeOf(b) ? sizeOf(a) > sizeOf(b) : a < b;
    });

    std::vector<std::vector<PluginTriangleBatch>> batches(jobs.size());
    std::vector<char> ready(jobs.size(), 0);
    // A window of several meshes keeps the cores busy with whole meshes: one of moderate
    // size that is not most of the window is then done on one thread, its passes without a
    // wait for the other cores at every step, which cost it more than they save while the
    // others run. A large one, or one the rest of the window cannot match, still spreads
    // its own passes. With one thread there is nothing to keep apart.
    std::size_t windowCorners = 0;
    if (mu::ThreadsAvailable() > 1)
        for (const Work& w : work) windowCorners += static_cast<const ms::Mesh*>(w.mesh)->indices.size();
    auto prepareMesh = [&](Work& w) {
        try {
            if (w.refine) ms::Scene::importEntity(*w.mesh, importSettings_, converters_);
            w.refined = 1;
            const auto& mesh = static_cast<const ms::Mesh&>(*w.mesh);
            if (!HasTriangles(mesh)) return;
            for (const std::size_t j : w.jobs) {
                batches[j] = WriteMeshTriangles(mesh);
                ready[j] = 1;
            }
        } catch (...) {
            // Left to the node's own write, which converts it again and reports a failure
            // there: a job marked ready here would hand over its emptied batches, and the
            // node would go out without its triangles.
            for (const std::size_t j : w.jobs) {
                batches[j] = {};
                ready[j] = 0;
            }
        }
    };
    auto run = [&](Work& w) {
        const std::size_t corners = static_cast<const ms::Mesh*>(w.mesh)->indices.size();
        if (corners >= kOneThreadFromCorners && corners < kOneThreadBelowCorners && corners <= windowCorners / 2)
            OnThisThreadOnly([&] { prepareMesh(w); });
        else
            prepareMesh(w);
    };
    // The lead's piece of work is taken apart from the others, and once it is done
    // afterLead runs on the same thread while the others go on.
    const auto leadWork = workOf.find(lead);
    const bool leading = lead && afterLead && leadWork != workOf.end() && work[leadWork->second].refine;
    if (leading) order.erase(std::find(order.begin(), order.end(), leadWork->second));
    std::atomic<std::size_t> next{0};
    auto runOthers = [&] {
        const std::size_t workers = std::min<std::size_t>(order.size(), mu::ThreadsAvailable());
        mu::ParallelFor(workers, [&](std::size_t) {
            for (std::size_t n; (n = next.fetch_add(1)) < order.size();) run(work[order[n]]);
        });
    };
    if (leading) {
        mu::IsolatedInvoke(
            [&] {
                Work& w = work[leadWork->second];
                run(w);
                if (w.refined) imported_.insert(w.mesh);
                afterLead();
            },
            runOthers);
    } else {
        runOthers();
    }
    for (const Work& w : work)
        if (w.refine && w.refined) imported_.insert(w.mesh);
    for (std::size_t j = 0; j < jobs.size(); ++j)
        if (ready[j])
            prepared_.insert_or_assign(jobs[j].node,
                                       Prepared{static_cast<const ms::Mesh*>(jobs[j].mesh), std::move(batches[j])});
    return end;
}

void PluginSceneWriter::WritePluginMaterial(const ms::Asset& asset) {
    if (asset.getAssetType() != ms::Asset::Type::Material) return;
    const auto& material = static_cast<const ms::Material&>(asset);
    const std::u16string name = Utf8ToWide(material.name);
    materialNameTable_[material.id] = name;
    writeMaterialCalls(material, name);
}

void PluginSceneWriter::writeMaterialCalls(const ms::Material& material, const std::u16string& name) {
    ZizodOddMaterial(session_, name.c_str());
    OrvexSetMaterialStringProperty(session_, name.c_str(), u"name", name.c_str());

    const std::u16string tinyPath = kTinyNodePrefix + name;
    OrvexBeginNodeHint(session_, tinyPath.c_str(), tinyMatrix_, 1, tinyPath.c_str(), true);
    MaxAddTriangles(session_, name.c_str(), 1, tinyPositions_, tinyNormals_, tinyUvs_, 0);
    OrvexEndNode(session_);

    for (const ms::MaterialParam& param : material.params) {
        const std::u16string key = Utf8ToWide(param.name);
        const char* data = param.data.cdata();
        const std::size_t size = param.data.size();
        switch (param.type) {
            case ms::MaterialParam::kInt:
                if (size >= sizeof(std::int32_t)) {
                    std::int32_t v;
                    std::memcpy(&v, data, sizeof v);
                    OrvexSetMaterialIntProperty(session_, name.c_str(), key.c_str(), v);
                }
                break;
            case ms::MaterialParam::kFloat:
                if (size == sizeof(float)) {
                    float v;
                    std::memcpy(&v, data, sizeof v);
                    OrvexSetMaterialFloatProperty(session_, name.c_str(), key.c_str(), v);
                }
                break;
            case ms::MaterialParam::kText: {
                const std::string text = TextUpToZero(data, size);
                if (key == u"type")
                    OrvexSetMaterialType(session_, name.c_str(), MaterialTemplateIndex(text));
                else
                    OrvexSetMaterialStringProperty(session_, name.c_str(), key.c_str(), Utf8ToWide(text).c_str());
                break;
            }
            default:
                break;
        }
    }
}

void PluginSceneWriter::WritePluginNodes(ms::Scene& scene, ms::Transform& entity) {
    if (!IsVisible(entity)) return;
    const ms::Entity::Type type = entity.getType();
    if (type == ms::Entity::Type::Mesh) {
        ensureImported(&entity);
        auto& mesh = static_cast<ms::Mesh&>(entity);
        if (!HasTriangles(mesh)) return;
        const std::string entityPath = mesh.path;
        const std::u16string path = Utf8ToWide(entityPath);
        float M[16];
        NodeMatrix(mesh, M);
        const auto hint = static_cast<std::uint32_t>(mesh.indices.size() / 3);
        std::vector<PluginTriangleBatch> batches = takeBatches(mesh, mesh);
        // The batches hold everything the node needs: releasing the mesh before they are
        // handed over keeps the scene's geometry from being held twice.
        if (!keepEntities_) mesh.clear();
        writeNode(path, M, hint, std::move(batches));
        nodePathTable_[entityPath] = path;
        return;
    }
    if (type != ms::Entity::Type::Transform || entity.reference.empty()) return;

    const std::string reference = entity.reference;
    const std::u16string path = Utf8ToWide(entity.path);
    float M[16];
    NodeMatrix(entity, M);
    if (const auto it = nodePathTable_.find(reference); it != nodePathTable_.end() && !it->second.empty()) {
        OrvexDuplicateNode(session_, it->second.c_str(), path.c_str(), M, path.c_str(), true);
        return;
    }
    const auto target = findEntity(scene, reference);
    if (!IsMesh(target.get())) return;
    ensureImported(target.get());
    const auto& mesh = static_cast<const ms::Mesh&>(*target);
    if (!HasTriangles(mesh)) return;
    writeNode(path, M, static_cast<std::uint32_t>(mesh.indices.size() / 3), takeBatches(entity, mesh));
    nodePathTable_[reference] = path;
    if (!keepEntities_) entity.clear();
}

bool PluginSceneWriter::isDuplicateSource(const std::string& path) const {
    const auto it = nodePathTable_.find(path);
    return it != nodePathTable_.end() && !it->second.empty();
}

std::vector<PluginTriangleBatch> PluginSceneWriter::takeBatches(const ms::Transform& node, const ms::Mesh& mesh) {
    const auto ready = prepared_.find(&node);
    if (ready == prepared_.end()) return WriteMeshTriangles(mesh);
    Prepared prepared = std::move(ready->second);
    prepared_.erase(ready);
    return prepared.mesh == &mesh ? std::move(prepared.batches) : WriteMeshTriangles(mesh);
}

void PluginSceneWriter::writeNode(const std::u16string& path, const float matrix[16], std::uint32_t triangleHint,
                                  std::vector<PluginTriangleBatch>&& batches) {
    OrvexBeginNodeHint(session_, path.c_str(), matrix, triangleHint, path.c_str(), true);
    for (PluginTriangleBatch& b : batches) {
        if (b.count != 0)
            MaxAddTriangles(session_, b.material->c_str(), b.count, b.positions.data(),
                            b.normals.empty() ? nullptr : b.normals.data(), b.uvs.data(), b.mode);
        PluginFloats().swap(b.positions);
        PluginFloats().swap(b.normals);
        PluginFloats().swap(b.uvs);
    }
    OrvexEndNode(session_);
}

const std::u16string& PluginSceneWriter::materialName(std::int32_t id) const {
    // Read from many threads at once: a lookup that never inserts.
    const auto it = materialNameTable_.find(id);
    return it == materialNameTable_.end() ? kEmptyName : it->second;
}

std::vector<PluginTriangleBatch> PluginSceneWriter::WriteMeshTriangles(const ms::Mesh& mesh) const {
    std::vector<PluginTriangleBatch> batches;
    if (mesh.data_flags.has_submeshes) {
        const std::size_t n = mesh.submeshes.size();
        batches.resize(n);
        const ms::SubmeshData* submeshes = mesh.submeshes.cdata();
        // Converted in parallel, handed over in submesh order: the package does not depend
        // on which submesh finished first.
        if (n == 1)
            batches[0] = WriteSubmeshTriangles(mesh, submeshes[0]);
        else
            mu::ParallelFor(n, [&](std::size_t i) { batches[i] = WriteSubmeshTriangles(mesh, submeshes[i]); });
        return batches;
    }
    if (!mesh.data_flags.has_counts) return batches;

    const MeshChannels ch(mesh);
    const std::int32_t* counts = mesh.counts.cdata();
    const std::int32_t* indices = mesh.indices.cdata();
    const std::size_t faceCount = mesh.counts.size(), indexCount = mesh.indices.size();
    const std::int32_t* materialIds = mesh.material_ids.cdata();
    const std::size_t materialIdCount = mesh.material_ids.size();

    // Walks the faces in order, giving `corner` each corner a face contributes with the
    // number of the batch it goes into and that batch's material: a batch ends where the
    // material id changes. A face of three or four corners gives the usual triangles; a
    // larger one is fanned from its first corner so none of its geometry is lost. Faces
    // naming points the mesh does not have are left out, and the walk stops where the
    // counts run past the indices.
    auto walk = [&](auto&& corner) {
        std::int32_t current = 0;
        std::size_t batch = 0;
        bool pending = false;
        std::size_t base = 0;
        for (std::size_t f = 0; f < faceCount; ++f) {
            const std::int32_t c = counts[f];
            if (c < 0 || std::size_t(c) > indexCount - base) break;
            const std::int32_t id = f < materialIdCount ? materialIds[f] : 0;
            if (id != current) {
                if (pending) ++batch;
                pending = false;
                current = id;
            }
            const std::int32_t* face = indices + base;
            base += std::size_t(c);
            if (c < 3) continue;
            bool ok = true;
            for (std::int32_t k = 0; k < c && ok; ++k) ok = ch.valid(face[k]);
            if (!ok) continue;
            if (c == 4) {
                for (int k : {0, 1, 2, 2, 3, 0}) corner(batch, current, face[k]);
            } else {
                for (std::int32_t k = 1; k + 1 < c; ++k) {
                    corner(batch, current, face[0]);
                    corner(batch, current, face[k]);
                    corner(batch, current, face[k + 1]);
                }
            }
            pending = true;
        }
    };

    // First pass: the material and vertex count of every batch, so each is allocated once.
    struct Run {
        std::int32_t material;
        std::size_t vertices;
    };
    std::vector<Run> runs;
    walk([&](std::size_t batch, std::int32_t material, std::int32_t) {
        if (runs.size() <= batch) runs.push_back({material, 0});
        ++runs[batch].vertices;
    });
    batches.resize(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        batches[r].material = &materialName(runs[r].material);
        batches[r].mode = 4;
        batches[r].count = static_cast<std::uint32_t>(runs[r].vertices);
        Reserve(batches[r], runs[r].vertices, ch.normals != nullptr);
    }
    walk([&](std::size_t batch, std::int32_t, std::int32_t i) { AppendCornerAsIs(batches[batch], ch, i); });
    return batches;
}

PluginTriangleBatch PluginSceneWriter::WriteSubmeshTriangles(const ms::Mesh& mesh, const ms::SubmeshData& submesh) const {
    PluginTriangleBatch b;
    b.material = &materialName(submesh.material_id);
    b.mode = 0;
    if (submesh.topology != ms::SubmeshData::kTriangles) return b;
    const std::size_t indexCount = mesh.indices.size();
    if (submesh.index_offset < 0 || submesh.index_count <= 0 || std::size_t(submesh.index_offset) >= indexCount)
        return b;
    const std::size_t first = std::size_t(submesh.index_offset);
    const std::size_t n = std::min<std::size_t>(std::size_t(submesh.index_count), indexCount - first) / 3 * 3;

    const MeshChannels ch(mesh);
    // From the last triangle down to the first: the renderer winds its triangles the other
    // way round, so output triangle t is the submesh's triangle (triangles - 1 - t), its
    // corners taken last first. A large submesh is cut into spans done in parallel: a first
    // pass counts each span's triangles that name valid points, so every span knows where
    // its output begins and the result is the same as one pass in order.
    const std::int32_t* idx = mesh.indices.cdata() + first;
    const std::size_t triangles = n / 3;
    auto corners = [&](std::size_t t) { return idx + 3 * (triangles - 1 - t); };
    auto kept = [&](std::size_t t) {
        const std::int32_t* c = corners(t);
        return ch.valid(c[0]) && ch.valid(c[1]) && ch.valid(c[2]);
    };
    constexpr std::size_t kSpan = std::size_t(1) << 15;
    const std::size_t spans = (triangles + kSpan - 1) / kSpan;
    auto forEachSpan = [&](auto&& fn) {
        if (spans == 1)
            fn(std::size_t(0));
        else if (spans > 1)
            mu::ParallelFor(spans, fn);
    };
    std::vector<std::size_t> start(spans + 1, 0);
    forEachSpan([&](std::size_t s) {
        std::size_t count = 0;
        for (std::size_t t = s * kSpan, end = std::min(triangles, t + kSpan); t < end; ++t) count += kept(t);
        start[s + 1] = count;
    });
    for (std::size_t s = 0; s < spans; ++s) start[s + 1] += start[s];
    const std::size_t total = start[spans];
    b.positions.resize(total * 9);
    if (ch.normals) b.normals.resize(total * 9);
    b.uvs.resize(total * 6);
    forEachSpan([&](std::size_t s) {
        float* p = b.positions.data() + start[s] * 9;
        float* nrm = ch.normals ? b.normals.data() + start[s] * 9 : nullptr;
        float* uv = b.uvs.data() + start[s] * 6;
        for (std::size_t t = s * kSpan, end = std::min(triangles, t + kSpan); t < end; ++t) {
            if (!kept(t)) continue;
            const std::int32_t* c = corners(t);
            for (const std::int32_t i : {c[2], c[1], c[0]}) {
                ToRendererAxes(ch.points[i], kMetresToCentimetres, p);
                p += 3;
                if (nrm) {
                    ToRendererAxes(ch.normals[i], 1.0f, nrm);
                    nrm += 3;
                }
                *uv++ = ch.uvs ? ch.uvs[i].x : 0.0f;
                *uv++ = ch.uvs ? ch.uvs[i].y : 0.0f;
            }
        }
    });
    b.count = static_cast<std::uint32_t>(total);
    return b;
}
