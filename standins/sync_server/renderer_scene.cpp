/*
 * Folds decoded set and delete messages into a scene copy held behind one mutex, and renders that
 * copy as JSON. applySet and applyDelete take the lock, let enterSessionLocked empty the copy when
 * the session differs, then merge placement and geometry into the entity at each path and replace
 * materials and assets by id. Readers go through snapshot(), which copies the scene under the lock
 * so that SceneJson can work on it unlocked. TriangleCorners, the bounds, triangleCount and
 * localMatrix derive values from such a copy and change nothing. Client text passes through
 * EscapedUtf8 or paramJson before it enters the JSON.
 */
#include "standins/sync_server/renderer_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "converter/ms/material.h"
#include "converter/ms/mesh.h"
#include "converter/ms/message.h"
#include "converter/ms/scene.h"

namespace syncserver {

namespace {

// T appears only in the return type, so callers must name it, as in copyOf<std::int32_t>(...). The
// result owns its elements and outlives the message array they came from.
template <class T, class A>
std::vector<T> copyOf(const A& array) {
    return std::vector<T>(array.cbegin(), array.cend());
}

// Each field is written only when its flag bit is set, which is what lets values add up over
// messages: one that carries only kHasPosition moves the entity and leaves an earlier rotation and
// scale as they were.
void applyPlacement(SceneEntity& out, const ms::Transform& in) {
    using T = ms::Transform;
    const std::uint32_t f = in.transform_flags;
    if (f & T::kHasPosition) out.position = std::array<float, 3>{in.position.x, in.position.y, in.position.z};
    if (f & T::kHasRotation)
        out.rotation = std::array<float, 4>{in.rotation.x, in.rotation.y, in.rotation.z, in.rotation.w};
    if (f & T::kHasScale) out.scale = std::array<float, 3>{in.scale.x, in.scale.y, in.scale.z};
    if (f & T::kHasVisibility) out.visibility = in.visibility;
    if (f & T::kHasReference) out.reference = in.reference;
}

// The new geometry is built aside and moved in whole, so arrays of two messages are not mixed. An
// "unchanged" mesh at a path that has no geometry yet falls through and stores the arrays it came
// with, even empty ones.
void applyGeometry(SceneEntity& out, const ms::Mesh& mesh) {
    // "Unchanged" means the sender left the geometry out: the earlier one stands.
    if (mesh.data_flags.unchanged && out.geometry) return;
    SceneGeometry g;
    g.points.reserve(mesh.points.size());
    for (const auto& p : mesh.points) g.points.push_back({p.x, p.y, p.z});
    g.counts = copyOf<std::int32_t>(mesh.counts);
    g.indices = copyOf<std::int32_t>(mesh.indices);
    g.materialIds = copyOf<std::int32_t>(mesh.material_ids);
    g.normals.reserve(mesh.normals.size());
    for (const auto& n : mesh.normals) g.normals.push_back({n.x, n.y, n.z});
    // Only the first texture coordinate set is copied; the entity keeps nothing of the others.
    g.uv0.reserve(mesh.m_uv[0].size());
    for (const auto& t : mesh.m_uv[0]) g.uv0.push_back({t.x, t.y});
    out.geometry = std::move(g);
}

// Builds a fresh material from the message, with no merge into an older one. When two parameters
// or toggles share a name, the later one wins.
SceneMaterial materialOf(const ms::Material& m) {
    SceneMaterial out;
    out.id = m.id;
    out.name = m.name;
    out.index = m.index;
    for (const auto& p : m.params) {
        std::string bytes(p.data.cbegin(), p.data.cend());
        // A text ends at its first NUL: the five bytes of "Wood" and its terminator become a
        // four-character string. Other types keep every byte, since a zero is ordinary data in a
        // number.
        if (p.type == ms::MaterialParam::kText) {
            const auto nul = bytes.find('\0');
            if (nul != std::string::npos) bytes.resize(nul);
        }
        out.params[p.name] = std::move(bytes);
    }
    for (const auto& t : m.toggles) out.toggles[t.name] = t.value;
    return out;
}

nlohmann::json floats(const auto& a) {
    nlohmann::json j = nlohmann::json::array();
    for (auto v : a) j.push_back(v);
    return j;
}

// Parameter bytes are the client's: show them as text only when they are printable.
nlohmann::json paramJson(const std::string& bytes) {
    // An empty value counts as printable, because all_of is true for an empty range, and comes out
    // as "". A single tab, newline or byte from 0x7F up sends the whole value to the byte form.
    const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
    if (printable) return bytes;
    nlohmann::json hex = nlohmann::json::array();
    // Bytes become JSON numbers from 0 to 255. Without the cast, 0xFF would come out as -1 where
    // char is signed.
    for (char c : bytes) hex.push_back(static_cast<unsigned char>(c));
    return {{"bytes", hex}};
}

}  // namespace

// Walks the input once. The first byte fixes the length of a sequence and the range allowed for
// its second byte; whatever fits no branch is escaped. C3 A9 passes as it is, while C3 followed by
// "a" gives \xC3 and then "a".
std::string EscapedUtf8(const std::string& in) {
    // A position past the end answers false, so a sequence cut off at the end of the input falls
    // through to the escape branch without reading outside the string.
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        if (i >= in.size()) return false;
        const unsigned b = static_cast<unsigned char>(in[i]);
        return b >= lo && b <= hi;
    };
    std::string out;
    std::size_t i = 0;
    auto keep = [&](std::size_t n) {
        out.append(in, i, n);
        i += n;
    };
    while (i < in.size()) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        // The narrowed second bytes hold the rules of UTF-8: E0 needs A0 or more and F0 needs 90
        // or more (else overlong), ED stops at 9F (surrogates follow), F4 stops at 8F (the last
        // code point is U+10FFFF). C0 and C1 start nothing, as they could only begin overlong
        // forms.
        if (b < 0x80)
            keep(1);
        else if (b >= 0xC2 && b <= 0xDF && cont(i + 1))
            keep(2);
        else if (b == 0xE0 && cont(i + 1, 0xA0) && cont(i + 2))
            keep(3);
        else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && cont(i + 1) && cont(i + 2))
            keep(3);
        else if (b == 0xED && cont(i + 1, 0x80, 0x9F) && cont(i + 2))
            keep(3);
        else if (b == 0xF0 && cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3))
            keep(4);
        else if (b >= 0xF1 && b <= 0xF3 && cont(i + 1) && cont(i + 2) && cont(i + 3))
            keep(4);
        else if (b == 0xF4 && cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3))
            keep(4);
        else {
            // Only one byte is consumed here, and the next is judged afresh as a possible start.
            // The surrogate ED A0 80 therefore becomes \xED\xA0\x80, twelve characters in all.
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
        }
    }
    return out;
}

// Rebuilds an ms::Mesh from the stored arrays, lets it refine itself, then walks the triangle
// submeshes and writes out one corner per index. The geometry passed in is left untouched.
std::vector<SceneCorner> TriangleCorners(const SceneGeometry& g) {
    // Refined as the renderer refines what it receives: the mesh read as the wire gives it.
    auto mesh = ms::Mesh::create();
    for (const auto& p : g.points) mesh->points.push_back({p[0], p[1], p[2]});
    mesh->counts.assign(g.counts.data(), g.counts.size());
    mesh->indices.assign(g.indices.data(), g.indices.size());
    mesh->material_ids.assign(g.materialIds.data(), g.materialIds.size());
    for (const auto& n : g.normals) mesh->normals.push_back({n[0], n[1], n[2]});
    for (const auto& t : g.uv0) mesh->m_uv[0].push_back({t[0], t[1]});
    // Empty counts stand for triangles only, so they are written out before refining: 12 indices
    // give four faces of 3. The division drops a remainder of one or two indices.
    if (mesh->counts.empty() && !mesh->indices.empty()) {
        mesh->counts.resize(mesh->indices.size() / 3);
        for (auto& c : mesh->counts) c = 3;
    }
    mesh->cornerChannelsFromLengths();
    mesh->refine();
    std::vector<SceneCorner> out;
    // Taken after refine(), because the indices and channels read below belong to the refined
    // mesh, whose point count may differ from that of g.
    const std::size_t P = mesh->points.size();
    for (const ms::SubmeshData& sm : mesh->submeshes) {
        if (sm.topology != ms::SubmeshData::kTriangles) continue;
        for (std::int32_t k = 0; k < sm.index_count; ++k) {
            const std::int32_t v = mesh->indices[std::size_t(sm.index_offset + k)];
            if (v < 0 || std::size_t(v) >= P) continue;
            SceneCorner c;
            const auto& p = mesh->points[std::size_t(v)];
            c.position = {p.x, p.y, p.z};
            // A channel is read only when it holds one value per refined point, which makes v a
            // valid index into it. Otherwise the corner keeps the zeros it was created with.
            if (mesh->normals.size() == P) {
                const auto& n = mesh->normals[std::size_t(v)];
                c.normal = {n.x, n.y, n.z};
            }
            if (mesh->m_uv[0].size() == P) {
                const auto& t = mesh->m_uv[0][std::size_t(v)];
                c.uv = {t.x, t.y};
            }
            c.materialId = sm.material_id;
            out.push_back(c);
        }
    }
    return out;
}

// A face of 4 corners splits into 2 triangles, so counts {4, 3, 2} give 2 + 1 + 0 = 3. Faces with
// fewer than 3 corners, negative counts included, add nothing.
std::uint64_t SceneGeometry::triangleCount() const {
    if (counts.empty()) return indices.size() / 3;
    std::uint64_t n = 0;
    for (std::int32_t c : counts)
        if (c > 2) n += std::uint64_t(c - 2);
    return n;
}

namespace {
// Works on each axis by itself, starting from the first point, so the result need not be one of
// the points: the smallest of (1, 5, 0) and (3, 2, 4) is (1, 2, 0).
template <class Pick>
std::array<float, 3> extreme(const std::vector<std::array<float, 3>>& points, Pick pick) {
    if (points.empty()) return {0, 0, 0};
    std::array<float, 3> e = points.front();
    for (const auto& p : points)
        for (int i = 0; i < 3; ++i) e[i] = pick(e[i], p[i]);
    return e;
}
}  // namespace

std::array<float, 3> SceneGeometry::boundsMin() const {
    return extreme(points, [](float a, float b) { return std::min(a, b); });
}

std::array<float, 3> SceneGeometry::boundsMax() const {
    return extreme(points, [](float a, float b) { return std::max(a, b); });
}

// The quaternion is used as it came, without normalising, so the rotation part is a pure rotation
// only for a unit quaternion. A turn of 90 degrees about z, (0, 0, 0.7071, 0.7071), gives about
// (0, 1, 0) as first row: x goes to y.
std::array<double, 16> SceneEntity::localMatrix() const {
    const std::array<float, 3> t = position.value_or(std::array<float, 3>{0, 0, 0});
    const std::array<float, 4> q = rotation.value_or(std::array<float, 4>{0, 0, 0, 1});
    const std::array<float, 3> s = scale.value_or(std::array<float, 3>{1, 1, 1});
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // Rows are the images of the axes (row vectors times the matrix), then the translation.
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                            {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
                            {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};
    std::array<double, 16> m{};
    // Multiplying a whole row by its axis scale applies the scale before the rotation. With x
    // scaled by 2, the first row of that turn becomes (0, 2, 0). Column 3 of these rows keeps the
    // zero from the initialiser.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) m[row * 4 + col] = r[row][col] * s[row];
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
    return m;
}

// Looks among parameters of every kind; for one that is not text, the raw bytes come back. An
// empty string means the parameter is there with no content, nullopt that it is not there.
std::optional<std::string> SceneMaterial::param(const std::string& key) const {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// The caller must hold mutex_. The two counters are carried over because they count messages over
// the life of the object, not of a session. The first message also takes this path, since
// sessionId is still unset.
void RendererScene::enterSessionLocked(std::int32_t sessionId) {
    if (scene_.sessionId && *scene_.sessionId == sessionId) return;
    const std::uint64_t sets = scene_.setsApplied, deletes = scene_.deletesApplied;
    scene_ = SceneSnapshot{};
    scene_.setsApplied = sets;
    scene_.deletesApplied = deletes;
    scene_.sessionId = sessionId;
}

// message.scene must be set, as it is dereferenced unchecked; null entries inside its lists are
// skipped.
void RendererScene::applySet(const ms::SetMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    enterSessionLocked(message.session_id);
    const ms::Scene& scene = *message.scene;
    for (const auto& a : scene.assets) {
        if (!a) continue;
        if (auto m = std::dynamic_pointer_cast<ms::Material>(a)) {
            // Materials and assets are replaced whole, unlike entities: a parameter that the new
            // message leaves out is gone afterwards.
            scene_.materials[m->id] = materialOf(*m);
        } else {
            scene_.assets[a->id] = SceneAsset{std::int32_t(a->getAssetType()), a->id, a->name};
        }
    }
    // Both lists feed the same map. An entity present in both is applied twice, and the fields
    // given in solo_entities stand.
    for (const auto* list : {&scene.entities, &scene.solo_entities}) {
        for (const auto& e : *list) {
            if (!e) continue;
            // The lookup creates the entity at the first message for its path and otherwise
            // returns the existing one, so the optional fields below build on what it already
            // holds.
            SceneEntity& out = scene_.entities[e->path];
            out.path = e->path;
            out.type = e->getType();
            out.id = e->id;
            out.hostId = e->hostId;
            applyPlacement(out, *e);
            if (auto mesh = std::dynamic_pointer_cast<ms::Mesh>(e)) applyGeometry(out, *mesh);
        }
    }
    ++scene_.setsApplied;
}

// Entities are found by the name field, which has to hold the full path. Only that exact key goes:
// deleting "/a" leaves "/a/b" in place. Unknown keys are ignored, and the message still counts as
// applied.
void RendererScene::applyDelete(const ms::DeleteMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    enterSessionLocked(message.session_id);
    for (const auto& e : message.entities) scene_.entities.erase(e.name);
    for (const auto& m : message.materials) scene_.materials.erase(m.id);
    ++scene_.deletesApplied;
}

// Clears the session id too, so the next message starts a fresh copy even when it comes from the
// same session as before.
void RendererScene::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t sets = scene_.setsApplied, deletes = scene_.deletesApplied;
    scene_ = SceneSnapshot{};
    scene_.setsApplied = sets;
    scene_.deletesApplied = deletes;
}

SceneSnapshot RendererScene::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scene_;
}

nlohmann::json RendererScene::toJson() const { return SceneJson(snapshot()); }

// An optional field that no message has carried gets no key at all, which tells it apart from a
// zero value. Geometry is summed up as counts and bounds, and the maps give a stable order by path
// or id.
nlohmann::json SceneJson(const SceneSnapshot& scene) {
    nlohmann::json entities = nlohmann::json::array();
    for (const auto& [path, e] : scene.entities) {
        nlohmann::json j = {{"path", EscapedUtf8(path)}, {"type", int(e.type)}, {"id", e.id}, {"host_id", e.hostId}};
        if (e.position) j["position"] = floats(*e.position);
        if (e.rotation) j["rotation"] = floats(*e.rotation);
        if (e.scale) j["scale"] = floats(*e.scale);
        if (e.visibility) j["visibility"] = *e.visibility;
        if (e.reference) j["reference"] = EscapedUtf8(*e.reference);
        if (e.geometry) {
            j["points"] = e.geometry->points.size();
            j["triangles"] = e.geometry->triangleCount();
            j["bounds_min"] = floats(e.geometry->boundsMin());
            j["bounds_max"] = floats(e.geometry->boundsMax());
        }
        entities.push_back(std::move(j));
    }
    nlohmann::json materials = nlohmann::json::array();
    for (const auto& [id, m] : scene.materials) {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [k, v] : m.params) params[EscapedUtf8(k)] = paramJson(v);
        materials.push_back({{"id", id}, {"name", EscapedUtf8(m.name)}, {"index", m.index}, {"params", params}});
    }
    nlohmann::json assets = nlohmann::json::array();
    for (const auto& [id, a] : scene.assets) assets.push_back({{"id", id}, {"type", a.type}, {"name", EscapedUtf8(a.name)}});
    nlohmann::json out = {{"entities", entities},     {"materials", materials},
                          {"assets", assets},         {"sets_applied", scene.setsApplied},
                          {"deletes_applied", scene.deletesApplied}};
    out["session_id"] = scene.sessionId ? nlohmann::json(*scene.sessionId) : nlohmann::json(nullptr);
    return out;
}

}  // namespace syncserver
