// The package summary the command-line reader prints.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "bounded_json.h"
#include "orvex_plugin/package.h"

namespace orvex_plugin {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson Number(float f) {
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    return static_cast<double>(f);
}

OrderedJson MatrixJson(const Matrix& m) {
    OrderedJson out = OrderedJson::array();
    for (float f : m) out.push_back(Number(f));
    return out;
}

// An object whose keys arrive in any number and order: the library's ordered object looks
// each key up by walking its list, so 100 000 distinct material names took a minute. Keys
// keep the order of their first appearance, as in the ordered object.
class KeyedObject {
public:
    OrderedJson& operator[](const std::string& key) {
        auto [it, added] = index_.try_emplace(key, items_.size());
        if (added) items_.emplace_back(key, OrderedJson());
        return items_[it->second].second;
    }

    OrderedJson take() {
        OrderedJson::object_t object;
        object.reserve(items_.size());
        // Keys are distinct already; the vector beneath the ordered object takes them as they are.
        for (auto& [key, value] : items_) object.emplace_back(key, std::move(value));
        items_.clear();
        index_.clear();
        return OrderedJson(std::move(object));
    }

private:
    std::vector<std::pair<std::string, OrderedJson>> items_;
    std::unordered_map<std::string, size_t> index_;
};

void AddCount(KeyedObject& counts, const std::string& key, uint64_t n) {
    OrderedJson& slot = counts[key];
    slot = (slot.is_null() ? uint64_t{0} : slot.get<uint64_t>()) + n;
}

// A text that holds JSON as that JSON, anything else (deeper than the bound included) as
// the text itself.
OrderedJson JsonOrText(const std::string& text) {
    try {
        return ParseBoundedJson<OrderedJson>(text.begin(), text.end());
    } catch (const OrderedJson::exception&) {
    } catch (const JsonTooDeep&) {
    }
    return OrderedJson(text);
}

struct Bounds {
    double min[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    double max[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
    bool empty = true;

    // Vertices are placed as row vectors: (x, y, z, 1) times the matrix. A coordinate that
    // placing makes infinite or NaN is left out.
    void place(double x, double y, double z, const Matrix& m) {
        for (int c = 0; c < 3; ++c) {
            double w = x * m[0 + c] + y * m[4 + c] + z * m[8 + c] + m[12 + c];
            if (!std::isfinite(w)) continue;
            min[c] = std::min(min[c], w);
            max[c] = std::max(max[c], w);
            empty = false;
        }
    }

    void add(const Node& geometry, const Matrix& m) {
        for (const auto& b : geometry.batches)
            for (size_t v = 0; v + 2 < b.positions.size(); v += 3)
                place(b.positions[v], b.positions[v + 1], b.positions[v + 2], m);
    }

    // The box a node's own vertices span, before its matrix. A vertex with a coordinate that
    // is not finite cannot be placed anywhere finite, so it is left out here already.
    static Bounds Local(const Node& geometry) {
        Bounds box;
        for (const auto& b : geometry.batches)
            for (size_t v = 0; v + 2 < b.positions.size(); v += 3) {
                const double p[3] = {b.positions[v], b.positions[v + 1], b.positions[v + 2]};
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
                for (int c = 0; c < 3; ++c) {
                    box.min[c] = std::min(box.min[c], p[c]);
                    box.max[c] = std::max(box.max[c], p[c]);
                }
                box.empty = false;
            }
        return box;
    }

    // A box placed by a matrix, through its eight corners: exactly the placed vertices'
    // bounds when the matrix moves, scales or swaps axes, and a box around them when it
    // rotates.
    void addBox(const Bounds& local, const Matrix& m) {
        if (local.empty) return;
        for (int corner = 0; corner < 8; ++corner)
            place(corner & 1 ? local.max[0] : local.min[0], corner & 2 ? local.max[1] : local.min[1],
                  corner & 4 ? local.max[2] : local.min[2], m);
    }

    OrderedJson json() const {
        if (empty) return nullptr;
        return {{"min", {min[0], min[1], min[2]}}, {"max", {max[0], max[1], max[2]}}};
    }
};

OrderedJson PackageJson(const Package& package) {
    const Scene& scene = package.scene;
    OrderedJson out;
    out["material_version"] = scene.materialVersion;
    out["metadata"] = JsonOrText(scene.metadata);
    out["thumbnail"] = package.thumbnailEntry.empty() ? OrderedJson(nullptr) : OrderedJson(package.thumbnailEntry);

    OrderedJson materials = OrderedJson::array();
    for (const auto& m : scene.materials) {
        KeyedObject props;
        for (const auto& p : m.properties) {
            switch (p.value.type) {
                case PropertyValue::Type::Int: props[p.key] = p.value.i; break;
                case PropertyValue::Type::Float: props[p.key] = Number(p.value.f); break;
                case PropertyValue::Type::String: props[p.key] = p.value.s; break;
            }
        }
        OrderedJson jm = {{"name", m.name}, {"type", m.type}, {"properties", props.take()}};
        if (!m.xml.empty()) jm["xml"] = m.xml;
        OrderedJson textures = OrderedJson::array();
        for (const auto& t : m.textures) textures.push_back(t.entry.empty() ? OrderedJson(nullptr) : OrderedJson(t.entry));
        jm["textures"] = std::move(textures);
        materials.push_back(std::move(jm));
    }
    out["materials"] = std::move(materials);

    KeyedObject perMaterial;
    uint64_t total = 0;
    Bounds bounds;
    OrderedJson nodes = OrderedJson::array();
    // The first node of each path, as Scene::findNode finds it, without a walk per duplicate.
    std::unordered_map<std::string, size_t> nodeIndex;
    for (size_t i = 0; i < scene.nodes.size(); ++i) {
        const Node& n = scene.nodes[i];
        nodeIndex.try_emplace(n.path, i);
        KeyedObject nodeMaterials;
        for (const auto& b : n.batches) {
            const uint64_t t = b.triangleCount();
            AddCount(nodeMaterials, b.material, t);
            AddCount(perMaterial, b.material, t);
            total += t;
        }
        bounds.add(n, n.matrix);
        nodes.push_back({{"path", n.path},
                         {"matrix", MatrixJson(n.matrix)},
                         {"triangles", n.triangleCount()},
                         {"triangles_per_material", nodeMaterials.take()}});
    }
    // A duplicate places its source's box, found once per source: 10 000 duplicates of a
    // node of a million triangles walked ten billion vertices.
    std::vector<std::optional<Bounds>> localBounds(scene.nodes.size());
    OrderedJson duplicates = OrderedJson::array();
    for (const auto& d : scene.duplicates) {
        if (auto it = nodeIndex.find(d.source); it != nodeIndex.end()) {
            std::optional<Bounds>& local = localBounds[it->second];
            if (!local) local = Bounds::Local(scene.nodes[it->second]);
            bounds.addBox(*local, d.matrix);
        }
        duplicates.push_back({{"path", d.path}, {"source", d.source}, {"matrix", MatrixJson(d.matrix)}});
    }
    out["nodes"] = std::move(nodes);
    out["duplicates"] = std::move(duplicates);
    out["triangles"] = total;
    out["triangles_per_material"] = perMaterial.take();
    out["bounds"] = bounds.json();
    return out;
}

// Moves the members of `from` to the end of `to`, without copying them.
void Append(OrderedJson& to, OrderedJson from) {
    for (auto it = from.begin(); it != from.end(); ++it) to[it.key()] = std::move(it.value());
}

}  // namespace

std::string SummaryJson(const Package& package) {
    OrderedJson out = {{"kind", "package"}};
    Append(out, PackageJson(package));
    return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

namespace {

// A container's summary, its parts added as they are read.
class ContainerSummary {
public:
    void part(const ContainerPart& part) {
        OrderedJson jp = {{"folder", part.folder}};
        Append(jp, PackageJson(part.package));
        parts_.push_back(std::move(jp));
    }
    std::string text(const Container& container) {
        OrderedJson out = {{"kind", "container"}};
        out["groupinfo"] = JsonOrText(container.groupInfo);
        out["icon"] = container.hasIcon;
        out["parts"] = std::move(parts_);
        return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
    }

private:
    OrderedJson parts_ = OrderedJson::array();
};

}  // namespace

std::string SummaryJson(const Container& container) {
    ContainerSummary summary;
    for (const auto& part : container.parts) summary.part(part);
    return summary.text(container);
}

std::string ContainerSummaryJson(const std::string& path) {
    ContainerSummary summary;
    const Container container = ReadContainerParts(path, [&](ContainerPart& part) { summary.part(part); });
    return summary.text(container);
}

}  // namespace orvex_plugin
