// Comparisons and look-ups of the scene records. Floats compare bit for bit: a package
// read back must hold exactly what the session was given, NaN payloads and signed zeros
// included.
#include <cstring>

#include "orvex_plugin/package.h"

namespace orvex_plugin {
namespace {

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // The size test comes first so memcmp stays inside both arrays; two empty vectors are equal
    // without calling it, since their data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool SameBits(const Matrix& a, const Matrix& b) { return std::memcmp(a.data(), b.data(), sizeof(Matrix)) == 0; }

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

}  // namespace

bool PropertyValue::operator==(const PropertyValue& o) const {
    // An Int 1 and a Float 1.0 differ here; past this test only the member that the type selects
    // is compared, so leftovers in the others don't count.
    if (type != o.type) return false;
    switch (type) {
        case Type::Int: return i == o.i;
        case Type::Float: return SameBits(f, o.f);
        case Type::String: return s == o.s;
    }
    return false;
}

const MaterialProperty* Material::find(const std::string& key) const {
    // The first match wins if a key repeats. The result points into this material, so it must not
    // be used after its properties change.
    for (const auto& p : properties)
        if (p.key == key) return &p;
    return nullptr;
}

bool TriangleBatch::operator==(const TriangleBatch& o) const {
    return material == o.material && mode == o.mode && count == o.count && SameBits(positions, o.positions) &&
           SameBits(normals, o.normals) && SameBits(uvs, o.uvs);
}

uint32_t Node::triangleCount() const {
    uint32_t total = 0;
    // The sum is 32-bit and wraps past 4294967295; hintTriangles plays no part in it.
    for (const auto& b : batches) total += b.triangleCount();
    return total;
}

bool Node::operator==(const Node& o) const {
    return path == o.path && name == o.name && SameBits(matrix, o.matrix) && hintTriangles == o.hintTriangles &&
           batches == o.batches;
}

bool Duplicate::operator==(const Duplicate& o) const {
    // The source is compared as a path only: equal duplicates may still stand for different
    // geometry in two scenes.
    return path == o.path && source == o.source && name == o.name && SameBits(matrix, o.matrix);
}

const Material* Scene::findMaterial(const std::string& name) const {
    for (const auto& m : materials)
        if (m.name == name) return &m;
    return nullptr;
}

const Node* Scene::findNode(const std::string& path) const {
    // Duplicates are not searched, so a path held by one gives null here and needs findDuplicate.
    for (const auto& n : nodes)
        if (n.path == path) return &n;
    return nullptr;
}

const Duplicate* Scene::findDuplicate(const std::string& path) const {
    for (const auto& d : duplicates)
        if (d.path == path) return &d;
    return nullptr;
}

}  // namespace orvex_plugin
