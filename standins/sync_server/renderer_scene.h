#pragma once
// The renderer's copy of the scene, kept as the renderer keeps it: a set message updates
// entities by path and assets by id, a delete message removes entities by path and
// materials by id, and a new session starts from nothing. Tests compare this copy with
// the model to show that nothing an edit changed was lost on the way.
//
// Everything is copied out of the messages: the log may drop a message (and the buffer
// its arrays view) long before the copy forgets what it said.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "converter/ms/entity.h"

namespace ms {
class SetMessage;
class DeleteMessage;
}  // namespace ms

namespace syncserver {

struct SceneGeometry {
    std::vector<std::array<float, 3>> points;
    std::vector<std::int32_t> counts;   // corners per face; empty: all triangles
    std::vector<std::int32_t> indices;
    std::vector<std::int32_t> materialIds;
    // The channels the renderer draws with, as they came: one value per point or, when as
    // long as the indices, one per corner.
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<float, 2>> uv0;

    // Faces of n corners count n - 2 triangles.
    std::uint64_t triangleCount() const;
    // Smallest and largest coordinates of the points (zeros when there are none).
    std::array<float, 3> boundsMin() const;
    std::array<float, 3> boundsMax() const;
};

// One corner of a triangle as the renderer draws it, after refining the mesh as it does.
struct SceneCorner {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};  // zeros when the mesh has no normals
    std::array<float, 2> uv{};      // zeros when it has no texture coordinates
    std::int32_t materialId = 0;
};

// The triangles of a geometry, three corners each, in the order the refined mesh lists them.
std::vector<SceneCorner> TriangleCorners(const SceneGeometry& geometry);

struct SceneEntity {
    ms::Entity::Type type = ms::Entity::Type::Transform;
    std::int32_t id = -1;
    std::int32_t hostId = -1;
    std::string path;
    // A field stays unset until a message carries it, and keeps its value while later
    // messages leave it out.
    std::optional<std::array<float, 3>> position;
    std::optional<std::array<float, 4>> rotation;  // x, y, z, w
    std::optional<std::array<float, 3>> scale;
    std::optional<std::uint32_t> visibility;
    std::optional<std::string> reference;
    // Meshes: the geometry of the last message that carried one (a new one replaces it).
    std::optional<SceneGeometry> geometry;

    // Scale, then rotation, then translation, as 16 floats with the translation last
    // (unset fields count as identity).
    std::array<double, 16> localMatrix() const;
};

struct SceneMaterial {
    std::int32_t id = -1;
    std::string name;
    std::int32_t index = 0;
    // Text parameters without their terminating NUL; other kinds by their raw bytes.
    std::map<std::string, std::string> params;
    std::map<std::string, bool> toggles;

    // The value of a text parameter, or nullopt.
    std::optional<std::string> param(const std::string& name) const;
};

struct SceneAsset {
    std::int32_t type = 0;
    std::int32_t id = -1;
    std::string name;
};

struct SceneSnapshot {
    // Session of the last message applied; nullopt while nothing has arrived.
    std::optional<std::int32_t> sessionId;
    std::map<std::string, SceneEntity> entities;  // by path
    std::map<std::int32_t, SceneMaterial> materials;  // by id
    std::map<std::int32_t, SceneAsset> assets;  // assets other than materials, by id
    std::uint64_t setsApplied = 0;
    std::uint64_t deletesApplied = 0;
};

class RendererScene {
public:
    // A message of another session than the copy's empties the copy first.
    void applySet(const ms::SetMessage& message);
    void applyDelete(const ms::DeleteMessage& message);
    // The renderer went away: the next session starts from nothing.
    void reset();

    SceneSnapshot snapshot() const;
    nlohmann::json toJson() const;

private:
    void enterSessionLocked(std::int32_t sessionId);

    mutable std::mutex mutex_;
    SceneSnapshot scene_;
};

// The copy as the control path /_control/scene shows it. Paths, references, names and
// parameter keys are JSON strings of the bytes received (EscapedUtf8): a name arrives
// there as the model has it, whatever script, marks, quotes or control characters it holds.
nlohmann::json SceneJson(const SceneSnapshot& scene);

// Texts from a client are bytes of any kind, and JSON holds UTF-8 only (the JSON writer
// throws on anything else). Well-formed UTF-8 passes as it is; every byte that does not
// start or continue a well-formed sequence (stray continuation bytes, overlong forms,
// surrogates, code points past U+10FFFF, cut sequences) is written as the four characters
// \xHH (upper-case hexadecimal digits).
std::string EscapedUtf8(const std::string& in);

}  // namespace syncserver
