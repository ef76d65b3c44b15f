/*
 * Builds the group document in two phases: one pass over the parts collects models and groups into
 * two maps keyed by id, then the groups are counted, thinned out and printed. The hierarchy is
 * read from the file names alone: cutting a name at its last underscore gives its parent, so
 * "_0_3" lies under "_0". Counts must be final before lone models move up a level, and the moves
 * must be done before printing, because a group whose count is 0 is left out.
 */
#include "converter/services/group_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "converter/ms/mesh.h"
#include "converter/mu/matrix.h"
#include "converter/mu/text.h"
#include "converter/services/part_manager.h"

namespace {

constexpr char kGroupPrefix[] = "[G]";
constexpr char kRootGroup[] = "[G]_0";

// The text up to (not including) its last "_"; "" when it has none.
std::string UpToLastUnderscore(const std::string& text) {
    const size_t at = text.rfind('_');
    return at == std::string::npos ? std::string() : text.substr(0, at);
}

// Gives "[G]_0" for "_0_3" and "" for "_0", whose head is empty. The empty id stands for no parent
// and is never printed as a group.
std::string ParentGroupId(const std::string& fileName) {
    const std::string head = UpToLastUnderscore(fileName);
    return head.empty() ? std::string() : kGroupPrefix + head;
}

// x and y change places in all three blocks, and the blocks must keep the same swap to agree with
// each other. Swapping two axes mirrors space and so reverses the sense of turning, which is why w
// is negated: the quaternion (0, 0, 0.707, 0.707) comes out with z 0.707 and w -0.707, the
// opposite turn about z.
std::string TransformText(const mu::Matrix4x4& p) {
    const mu::Quaternion q = RotationToQuaternion(p);
    const float s = DeterminantSign(p);
    float len[3];
    for (int g = 0; g < 3; ++g) {
        const float* r = &p.m[4 * g];
        // The length of row g is the scale along axis g. The sign goes on all three lengths,
        // because negating three axes is a reflection while negating two would only be a rotation.
        len[g] = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]) * s;
    }
    // Snaps rounding noise away: 0.99997 on all axes prints as exactly 1. The lengths are compared
    // with their sign, so -1 is 2 away from 1 and negative scales are kept.
    if (std::all_of(len, len + 3, [](float l) { return std::fabs(l - 1.0f) < 1e-4f; })) len[0] = len[1] = len[2] = 1;

    std::string t;
    t += " \t\t\t\t{\n \t\t\t\t\t\"rotation\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": " + mu::FixedText(q.y);
    t += ",\n \t\t\t\t\t\t\"y\": " + mu::FixedText(q.x);
    t += ",\n \t\t\t\t\t\t\"z\": " + mu::FixedText(q.z);
    t += ",\n \t\t\t\t\t\t\"w\": " + mu::FixedText(-q.w);
    // Widened before the multiplication, so the product is not rounded to float ahead of the text;
    // p[13] = 10 gives x 25.4.
    t += "\n \t\t\t\t\t},\n \t\t\t\t\t\t\"translation\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": " + mu::FixedText(double(p[13]) * 2.54);
    t += ",\n \t\t\t\t\t\t\"y\": " + mu::FixedText(double(p[12]) * 2.54);
    t += ",\n \t\t\t\t\t\t\"z\": " + mu::FixedText(double(p[14]) * 2.54);
    t += "\n \t\t\t\t\t},\n \t\t\t\t\t\t\"scale3D\":\n \t\t\t\t\t{\n \t\t\t\t\t\t\"x\": " + mu::FixedText(len[1]);
    t += ",\n \t\t\t\t\t\t\"y\": " + mu::FixedText(len[0]);
    t += ",\n \t\t\t\t\t\t\"z\": " + mu::FixedText(len[2]);
    t += "\n \t\t\t\t\t}\n \t\t\t\t}\n";
    return t;
}

struct ModelEntry {
    std::string id, title, parent, transform;
    std::vector<std::string> members;
};

// An entry can exist for a parent that no part has described; its text stays empty and it is not
// printed. A count of 0 marks an empty group as well as one whose only model has moved up.
struct GroupEntry {
    std::string text;
    std::string parent;
    int32_t models = 0;
    int32_t count = 0;
};

// A parent id has one underscore less than its child, 1 in "[G]_0" against 2 in "[G]_0_3", so
// sorting by this number puts children ahead of their parents.
size_t Depth(const std::string& id) { return size_t(std::count(id.begin(), id.end(), '_')); }

}  // namespace

std::string EscapeJsonText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the
        // control-character test below; as unsigned it is 195 and is copied through.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", u);
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

bool SceneHasGeometry(const ms::Scene& scene) {
    auto meshWithPoints = [](const ms::Transform* e) {
        if (!e || e->getType() != ms::Entity::Type::Mesh) return false;
        return !static_cast<const ms::Mesh*>(e)->points.empty();
    };
    for (const auto& e : scene.entities) {
        if (!e) continue;
        // One step of reference is followed: a transform that points to another transform does not
        // count as geometry through it.
        if (e->getType() == ms::Entity::Type::Transform && !e->reference.empty())
            if (meshWithPoints(scene.findEntity(e->reference).get())) return true;
        if (meshWithPoints(e.get())) return true;
    }
    return false;
}

std::string writeGroupInfoJson(const PartManager& manager) {
    std::map<std::string, ModelEntry> models;
    std::map<std::string, GroupEntry> groups;

    for (const auto& part : manager.partsInOrder()) {
        const std::string k = kGroupPrefix + part->fileName;
        const std::string j = ParentGroupId(part->fileName);
        GroupEntry& group = groups[k];
        group.parent = j;
        // A recorded releasedWithGeometry wins over the scene, even when it is false. Without one,
        // a part that has no scene counts as empty.
        const bool hasGeometry =
            part->releasedWithGeometry ? *part->releasedWithGeometry : part->scene && SceneHasGeometry(*part->scene);
        if (hasGeometry) {
            ModelEntry& model = models[part->fileName];
            model.id = part->fileName;
            model.title = part->name;
            model.parent = k;
            model.transform = ms::NearlyEqualMatrix(part->placement, mu::Matrix4x4::identity(), 1e-4f)
                                  ? std::string()
                                  : TransformText(part->placement);
            model.members.push_back("\"autoAlignToWorld\": true");
            ++group.models;
        }
        group.text = "{\n\"id\": \"" + k + "\",\n\"parent\": \"" + j + "\",\n\"title\": \"" +
                     EscapeJsonText(part->name) + "\"\n}";
        // Gives the parent an entry to be counted in, whichever of the two is visited first; an
        // entry already filled is left as it is.
        groups.try_emplace(j);
    }

    // A group counts its models and its non-empty child groups. Counted from the deepest
    // groups up, so the counts never depend on the order the parts were visited in.
    std::vector<std::map<std::string, GroupEntry>::iterator> byDepth;
    for (auto it = groups.begin(); it != groups.end(); ++it) byDepth.push_back(it);
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const auto& a, const auto& b) { return Depth(a->first) > Depth(b->first); });
    for (auto& it : byDepth) it->second.count += it->second.models;
    // A child needs its final count before it is tested here. With a single model in "_0_3_1",
    // that group's 1 raises "[G]_0_3" to 1, which raises "[G]_0" to 1; going from the top down,
    // "[G]_0" would be tested too early and stay 0.
    for (auto& it : byDepth)
        if (it->second.count != 0 && !it->first.empty()) {
            if (auto parent = groups.find(it->second.parent); parent != groups.end()) ++parent->second.count;
        }

    // A group holding just one model gives the model to its own parent group. A group of
    // count 1 holds that model alone, so no other model's decision depends on this one.
    for (auto& [id, model] : models) {
        // Moving up from the root would give the parent "[G]", which is not the root's parent id.
        if (model.parent == kRootGroup) continue;
        GroupEntry& group = groups[model.parent];
        if (group.count == 1) {
            group.count = 0;
            // The receiving group's count stays right without a change: the 1 it held for this
            // group now stands for the model itself. Each model moves up one level at most.
            model.parent = UpToLastUnderscore(model.parent);
        }
    }

    std::string out = "{\n\"resourceDependsType\": 3,\n\"models\": [\n";
    bool first = true;
    // Map order is byte order, not numeric order: "_0_10" comes before "_0_2".
    for (const auto& [id, m] : models) {
        if (!first) out += ", \n";
        first = false;
        out += "{\n\"id\": \"" + m.id + "\",\n\"parent\": \"" + m.parent + "\",\n\"title\": \"" + EscapeJsonText(m.title) +
               "\"";
        if (!m.transform.empty()) out += ",\n\"transform\": " + m.transform;
        for (const auto& member : m.members) out += "," + member;
        out += "\n}";
    }
    out += "],\n\"groups\": [\n";
    first = true;
    for (const auto& [id, g] : groups) {
        if (g.count == 0 || g.text.empty()) continue;
        if (!first) out += ", \n";
        first = false;
        out += g.text;
    }
    out += "]\n}\n";
    return out;
}
