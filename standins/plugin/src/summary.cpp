// The package summary the command-line reader prints.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "orvex_plugin/package.h"

namespace orvex_plugin {
namespace {

using Json = nlohmann::ordered_json;

Json Number(float f) {
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    return static_cast<double>(f);
}

Json MatrixJson(const Matrix& m) {
    Json out = Json::array();
    for (float f : m) out.push_back(Number(f));
    return out;
}

struct Bounds {
    double min[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    double max[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
    bool empty = true;

    // Vertices are placed as row vectors: (x, y, z, 1) times the matrix.
    void add(const Node& geometry, const Matrix& m) {
        for (const auto& b : geometry.batches) {
            for (size_t v = 0; v + 2 < b.positions.size(); v += 3) {
                const double x = b.positions[v], y = b.positions[v + 1], z = b.positions[v + 2];
                for (int c = 0; c < 3; ++c) {
                    double w = x * m[0 + c] + y * m[4 + c] + z * m[8 + c] + m[12 + c];
                    if (!std::isfinite(w)) continue;
                    min[c] = std::min(min[c], w);
                    max[c] = std::max(max[c], w);
                    empty = false;
                }
            }
        }
    }

    Json json() const {
        if (empty) return nullptr;
        return {{"min", {min[0], min[1], min[2]}}, {"max", {max[0], max[1], max[2]}}};
    }
};

Json PackageJson(const Package& package) {
    const Scene& scene = package.scene;
    Json out;
    out["material_version"] = scene.materialVersion;
    Json metadata = Json::parse(scene.metadata, nullptr, false);
    out["metadata"] = metadata.is_discarded() ? Json(scene.metadata) : metadata;
    out["thumbnail"] = package.thumbnailEntry.empty() ? Json(nullptr) : Json(package.thumbnailEntry);

    Json materials = Json::array();
    for (const auto& m : scene.materials) {
        Json props = Json::object();
        for (const auto& p : m.properties) {
            switch (p.value.type) {
                case PropertyValue::Type::Int: props[p.key] = p.value.i; break;
                case PropertyValue::Type::Float: props[p.key] = Number(p.value.f); break;
                case PropertyValue::Type::String: props[p.key] = p.value.s; break;
            }
        }
        Json jm = {{"name", m.name}, {"type", m.type}, {"properties", std::move(props)}};
        if (!m.xml.empty()) jm["xml"] = m.xml;
        Json textures = Json::array();
        for (const auto& t : m.textures) textures.push_back(t.entry.empty() ? Json(nullptr) : Json(t.entry));
        jm["textures"] = std::move(textures);
        materials.push_back(std::move(jm));
    }
    out["materials"] = std::move(materials);

    Json perMaterial = Json::object();
    uint64_t total = 0;
    Bounds bounds;
    Json nodes = Json::array();
    for (const auto& n : scene.nodes) {
        Json nodeMaterials = Json::object();
        for (const auto& b : n.batches) {
            const uint64_t t = b.triangleCount();
            nodeMaterials[b.material] = nodeMaterials.value(b.material, uint64_t{0}) + t;
            perMaterial[b.material] = perMaterial.value(b.material, uint64_t{0}) + t;
            total += t;
        }
        bounds.add(n, n.matrix);
        nodes.push_back({{"path", n.path},
                         {"matrix", MatrixJson(n.matrix)},
                         {"triangles", n.triangleCount()},
                         {"triangles_per_material", std::move(nodeMaterials)}});
    }
    Json duplicates = Json::array();
    for (const auto& d : scene.duplicates) {
        if (const Node* source = scene.findNode(d.source)) bounds.add(*source, d.matrix);
        duplicates.push_back({{"path", d.path}, {"source", d.source}, {"matrix", MatrixJson(d.matrix)}});
    }
    out["nodes"] = std::move(nodes);
    out["duplicates"] = std::move(duplicates);
    out["triangles"] = total;
    out["triangles_per_material"] = std::move(perMaterial);
    out["bounds"] = bounds.json();
    return out;
}

}  // namespace

std::string SummaryJson(const Package& package) {
    Json out = {{"kind", "package"}};
    out.update(PackageJson(package));
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string SummaryJson(const Container& container) {
    Json out = {{"kind", "container"}};
    Json groupInfo = Json::parse(container.groupInfo, nullptr, false);
    out["groupinfo"] = groupInfo.is_discarded() ? Json(container.groupInfo) : groupInfo;
    out["icon"] = container.hasIcon;
    Json parts = Json::array();
    for (const auto& part : container.parts) {
        Json jp = {{"folder", part.folder}};
        jp.update(PackageJson(part.package));
        parts.push_back(std::move(jp));
    }
    out["parts"] = std::move(parts);
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace orvex_plugin
