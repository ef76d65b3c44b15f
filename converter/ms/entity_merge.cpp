#include "converter/ms/entity_merge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "converter/ms/my_entity_manager.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/fault_injection.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"
#include "converter/mu/text.h"
#include "platform/debug_output.h"

namespace {

constexpr std::uint32_t kVisibleBit = 4;

// Local matrix divided by its last element, stored and taken apart into the placement.
void SetPlacement(ms::Transform& t, const mu::Matrix4x4& m) {
    t.local_matrix = DividedByLastElement(m);
    t.setLocalMatrix(t.local_matrix);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

template <class T>
bool PerPointOrEmpty(const mu::BorrowingArray<T>& a, std::size_t points) {
    return a.empty() || a.size() == points;
}

// Members are small (a cell, a bolt): below this many points a plain loop beats a call into
// the vector kernels.
constexpr std::size_t kSmallMember = 32;

void TransformSmall(const mu::Matrix4x4& m, const mu::float3* in, mu::float3* out, std::size_t n, bool positions) {
    const float tw = positions ? 1.0f : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const mu::float3 p = in[i];
        out[i] = {p.x * m[0] + p.y * m[4] + p.z * m[8] + tw * m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + tw * m[13],
                  p.x * m[2] + p.y * m[6] + p.z * m[10] + tw * m[14]};
    }
}

void NormalizeSmall(mu::float3* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float len = std::sqrt(v[i].x * v[i].x + v[i].y * v[i].y + v[i].z * v[i].z);
        if (len > 0.0f) v[i] = {v[i].x / len, v[i].y / len, v[i].z / len};
    }
}

float Determinant3(const mu::Matrix4x4& m) {
    return (m[1] * m[6] - m[2] * m[5]) * m[8] + (m[2] * m[4] - m[0] * m[6]) * m[9] + (m[0] * m[5] - m[1] * m[4]) * m[10];
}

// The merged layout takes the members' data as they are only when every channel is per
// point (or absent) and material ids are per face (or absent); anything else goes through
// the general append, which knows how to bring mixed layouts together.
bool FitsDirectLayout(const ms::Mesh& m) {
    const std::size_t P = m.points.size();
    bool ok = PerPointOrEmpty(m.normals, P) && PerPointOrEmpty(m.tangents, P) && PerPointOrEmpty(m.colors, P) &&
              PerPointOrEmpty(m.velocities, P) && (m.material_ids.empty() || m.material_ids.size() == m.counts.size());
    for (const auto& uv : m.m_uv) ok = ok && PerPointOrEmpty(uv, P);
    return ok && m.bones.empty() && m.blend_shapes.empty();
}

}  // namespace

mu::Matrix4x4 DividedByLastElement(const mu::Matrix4x4& m) {
    mu::Matrix4x4 out = m;
    if (m[15] != 0.0f && m[15] != 1.0f)
        for (float& v : out.m) v /= m[15];
    return out;
}

bool AxesOrthogonal(const std::array<double, 16>& m, double tolerance) {
    auto dot = [&](int a, int b) { return m[4 * a] * m[4 * b] + m[4 * a + 1] * m[4 * b + 1] + m[4 * a + 2] * m[4 * b + 2]; };
    return std::fabs(dot(0, 1)) < tolerance && std::fabs(dot(2, 0)) < tolerance && std::fabs(dot(2, 1)) < tolerance;
}

std::array<double, 16> ToDoubleMatrix(const mu::Matrix4x4& m) {
    std::array<double, 16> d{};
    for (int i = 0; i < 16; ++i) d[std::size_t(i)] = double(m[std::size_t(i)]);
    return d;
}

bool IsDecomposableTransform(const mu::Matrix4x4& m, float tolerance) {
    return AxesOrthogonal(ToDoubleMatrix(m), double(tolerance));
}

MeshBounds TransformedMeshBounds(const ms::Mesh& mesh, const mu::Matrix4x4& m) {
    MeshBounds b;
    const mu::float3* p = mesh.points.cdata();
    for (std::size_t i = 0; i < mesh.points.size(); ++i) {
        const float x = p[i].x, y = p[i].y, z = p[i].z;
        float v[4];
        for (int c = 0; c < 4; ++c) v[c] = x * m[std::size_t(c)] + y * m[std::size_t(4 + c)] + z * m[std::size_t(8 + c)] + m[std::size_t(12 + c)];
        const mu::float3 q{v[0] / v[3], v[1] / v[3], v[2] / v[3]};
        if (!b.valid) {
            b.max = b.min = q;
            b.valid = true;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            b.max[c] = std::max(b.max[c], q[c]);
            b.min[c] = std::min(b.min[c], q[c]);
        }
    }
    return b;
}

namespace {

// A channel as long as the corners that its producer did not mark per corner holds values
// by point (a mesh of as many points as corners, such as one of separate triangles): a
// receiver reads it as per corner, so it is made per corner, each corner taking its
// point's value. A channel marked per corner is one already and is left alone.
template <class T>
bool Reorderable(const mu::BorrowingArray<T>& channel, const ms::Mesh& mesh) {
    const std::size_t I = mesh.indices.size();
    if (I == 0 || channel.size() != I || mesh.markedPerCorner(channel)) return false;
    const std::int32_t* idx = mesh.indices.cdata();
    for (std::size_t i = 0; i < I; ++i)
        if (idx[i] < 0 || std::size_t(idx[i]) >= I) return false;
    return true;
}

template <class T>
void Reorder(mu::BorrowingArray<T>& channel, ms::Mesh& mesh) {
    if (!Reorderable(channel, mesh)) return;
    const std::size_t I = mesh.indices.size();
    const std::int32_t* idx = mesh.indices.cdata();
    mu::BorrowingArray<T> out;
    out.resizeDiscard(I);
    const T* in = channel.cdata();
    T* o = out.data();
    for (std::size_t i = 0; i < I; ++i) o[i] = in[idx[i]];
    channel = std::move(out);
    mesh.setPerCorner(channel, true);
}

// The channels a receiver's refinement splits vertices by: texture channel 0 and the
// normals, and with them the other texture channels and the colours, which it reads the
// same way.
template <class Fn>
void ForEachSplitChannel(ms::Mesh& mesh, Fn&& fn) {
    for (auto& uv : mesh.m_uv) fn(uv);
    fn(mesh.normals);
    fn(mesh.colors);
}

}  // namespace

bool NeedsChannelReorder(const ms::Mesh& mesh) {
    bool needed = false;
    ForEachSplitChannel(const_cast<ms::Mesh&>(mesh), [&](const auto& ch) { needed = needed || Reorderable(ch, mesh); });
    return needed;
}

void ReorderChannelsByIndices(ms::Mesh& mesh) {
    ForEachSplitChannel(mesh, [&](auto& ch) { Reorder(ch, mesh); });
}

EntityMerge::EntityMerge(ms::MyEntityManager& owner) : owner_(owner) {}

void EntityMerge::RebuildMergeMapping() {
    if (!preset_mapping_.empty()) {
        mapping_.swap(preset_mapping_);
        preset_mapping_.clear();
        return;
    }
    if (!mapping_function_) {
        mapping_.clear();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    mapping_ = mapping_function_();
    platform::DebugOutput("[OrvexConverter Log] RebuildMergeMapping: Cost time: " + mu::FixedText(Seconds(start)) + " s.\n");
}

const std::string* EntityMerge::FindMergeKey(const std::string& path) const {
    auto it = mapping_.find(path);
    return it == mapping_.end() ? nullptr : &it->second;
}

std::string EntityMerge::GetMergeKey(const std::string& path) const {
    const std::string* key = FindMergeKey(path);
    return key ? *key : std::string();
}

int EntityMerge::GetMergeRole(const std::string& path) const {
    const std::string* key = FindMergeKey(path);
    if (!key) return 0;
    return *key == path ? 2 : 1;
}

EntityMerge::MergedNodeInfo& EntityMerge::GetOrCreateMergedNode(const std::string& key) {
    auto& slot = merged_nodes_[key];
    if (!slot) {
        slot = std::make_shared<MergedNodeInfo>();
        slot->name = key + "/MergedMesh";
    }
    return *slot;
}

void EntityMerge::SetMergedNodeInfo(const std::string& key, const std::string& geometry_name, const mu::Matrix4x4& matrix) {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    MergedNodeInfo& node = GetOrCreateMergedNode(key);
    node.geometry_name = geometry_name;
    node.matrix = matrix;
}

void EntityMerge::AddMergedMember(const std::string& key, std::shared_ptr<ms::Entity> entity) {
    if (!entity) return;
    std::lock_guard<std::mutex> lock(merge_mutex_);
    MergedNodeInfo& node = GetOrCreateMergedNode(key);
    std::shared_ptr<ms::Entity>& slot = node.members[entity->path];
    if (slot != entity) node.ordered_valid = false;
    slot = std::move(entity);
    node.dirty = true;
}

void EntityMerge::MemberLinker::link(JoiningMember& entry) {
    if (entry.node.empty()) return;
    const std::string& path = entry.node.key();
    const std::string* key = entry.key;
    if (!last_key_ || !(entry.same_key || key == last_key_ || *key == *last_key_)) {
        last_key_ = key;
        node_ = &merge_.GetOrCreateMergedNode(*key);
        // No members, nothing in order: the order is known again.
        if (node_->members.empty()) {
            node_->ordered.clear();
            node_->ordered_valid = true;
        }
        next_ = node_->members.lower_bound(path);
    } else if (next_ != node_->members.end() && next_->first < path) {
        next_ = node_->members.lower_bound(path);
    }
    // `next_` is the first member not before the path; the one before it is before. A new
    // member goes right before it (and it stays next), a found one is stepped past.
    if (next_ == node_->members.end() || path < next_->first) {
        const ms::Entity* entity = entry.node.mapped().get();
        const bool last = next_ == node_->members.end();
        node_->members.insert(next_, std::move(entry.node));
        if (last && node_->ordered_valid) node_->ordered.push_back(entity);
        else node_->ordered_valid = false;
    } else {
        std::shared_ptr<ms::Entity>& slot = next_->second;
        if (slot != entry.node.mapped()) node_->ordered_valid = false;
        slot = std::move(entry.node.mapped());
        ++next_;
    }
    node_->dirty = true;
}

void EntityMerge::RemoveMergedMember(const std::string& key, const std::string& path) {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    MergedNodeInfo& node = GetOrCreateMergedNode(key);
    if (node.members.erase(path)) node.ordered_valid = false;
    node.dirty = true;
}

std::shared_ptr<ms::Mesh> EntityMerge::BuildMergedMesh(const std::string& name, const MergedNodeInfo& node) {
    std::vector<const ms::Entity*> members;
    members.reserve(node.members.size());
    for (const auto& [path, e] : node.members) members.push_back(e.get());
    return BuildMergedMeshOf(name, members, node.matrix);
}

std::shared_ptr<ms::Mesh> EntityMerge::BuildMergedMeshOf(const std::string& name, const std::vector<const ms::Entity*>& members,
                                                         const mu::Matrix4x4& matrix) {
    return std::move(BuildMergedMeshesOf({MergedPart{name, 0, members.size(), matrix}}, members).front());
}

namespace {

// How a member's points reach the merged mesh; the cheaper kinds are exact special cases
// of the general one.
enum class Placement : std::uint8_t { Identity, Translation, General };

// One member's contribution to a merged mesh. Trivially constructible: a node's list of
// tens of thousands is written once, by the pass that fills it.
struct MemberSource {
    const ms::Mesh* mesh;  // nullptr: the member adds nothing
    float matrix[16];      // member placement then the inverse of the node's
    Placement placement;
    bool mirror;
    std::uint32_t points, indices, faces;
};
static_assert(std::is_trivially_default_constructible_v<MemberSource>);

// A run of consecutive members of one part, filled by one task: its sizes and channels
// after the first pass, its offsets in the part's arrays before the second.
struct MemberChunk {
    std::size_t first = 0, last = 0, part = 0;
    std::size_t points = 0, indices = 0, faces = 0;
    std::size_t point_offset = 0, index_offset = 0, face_offset = 0;
    bool direct = true;
    bool normals = false, tangents = false, colors = false, velocities = false, material_ids = false;
    bool uv[ms::Mesh::kUvChannels] = {};
};

bool LinearPartIsIdentity(const float* m) {
    return m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 0.0f && m[4] == 0.0f && m[5] == 1.0f && m[6] == 0.0f &&
           m[7] == 0.0f && m[8] == 0.0f && m[9] == 0.0f && m[10] == 1.0f && m[11] == 0.0f && m[15] == 1.0f;
}

// Reference paths are short and mostly equal to the previous member's: compared in place,
// without a call into the library for each member.
bool SameText(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// Small arrays copied element by element: a call into the library per channel would cost
// more than the copy for a member of a few points.
template <class T>
void CopySmall(T* out, const T* in, std::size_t n) {
    if (n >= kSmallMember) {
        std::memcpy(static_cast<void*>(out), in, n * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

}  // namespace

std::vector<std::shared_ptr<ms::Mesh>> EntityMerge::BuildMergedMeshesOf(const std::vector<MergedPart>& parts,
                                                                          const std::vector<const ms::Entity*>& members) {
    return BuildMergedMeshes(
        parts, members, [this](const std::string& path) { return owner_.findRegisteredMesh(path); },
        [this](const ms::Entity& member) { return owner_.getWorldGeometry(member); }, {});
}

std::vector<std::shared_ptr<ms::Mesh>> EntityMerge::BuildMergedMeshes(const std::vector<MergedPart>& parts,
                                                                      const std::vector<const ms::Entity*>& members,
                                                                      const MeshLookup& lookup, const WorldGeometry& world,
                                                                      std::vector<std::shared_ptr<ms::Mesh>> meshes) {
    if (meshes.size() != parts.size()) {
        meshes.assign(parts.size(), nullptr);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            meshes[k] = ms::Mesh::create();
            meshes[k]->setIdentity();
            meshes[k]->path = parts[k].name;
        }
    }

    // Every member is placed in world space and then brought into its key's frame; the two
    // matrices are applied as one.
    std::vector<mu::Matrix4x4> to_key(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) to_key[k] = DividedByLastElement(mu::InvertAffineMatrix(parts[k].matrix));

    // Chunks never straddle two parts, so each part's totals are sums of whole chunks.
    constexpr std::size_t kChunk = 256;
    std::vector<MemberChunk> chunks;
    for (std::size_t k = 0; k < parts.size(); ++k)
        for (std::size_t first = parts[k].first; first < parts[k].last; first += kChunk) {
            MemberChunk c;
            c.first = first;
            c.last = std::min(parts[k].last, first + kChunk);
            c.part = k;
            chunks.push_back(c);
        }
    std::unique_ptr<MemberSource[]> src(new MemberSource[members.size()]);

    // First pass: each member's mesh, matrix and sizes, and each chunk's totals. Members
    // come in runs that place one shared mesh, so a chunk remembers the last reference it
    // looked up and whether that mesh's layout fits.
    mu::ParallelFor(chunks.size(), [&](std::size_t ci) {
        MemberChunk& c = chunks[ci];
        const mu::Matrix4x4& key = to_key[c.part];
        const bool key_at_origin = key == mu::Matrix4x4::identity();
        const std::string* last_reference = nullptr;
        const ms::Mesh* last_mesh = nullptr;
        const ms::Mesh* last_checked = nullptr;
        for (std::size_t i = c.first; i < c.last; ++i) {
            // Members are scattered over the pools' memory; the loads of one a few steps
            // ahead overlap with the work on this one.
            constexpr std::size_t kAhead = 6;
            if (i + kAhead < c.last) {
                const ms::Entity* ahead = members[i + kAhead];
                __builtin_prefetch(ahead);
                if (ahead->getType() != ms::Entity::Type::Entity) {
                    const auto* t = static_cast<const ms::Transform*>(ahead);
                    __builtin_prefetch(&t->reference);
                    __builtin_prefetch(&t->local_matrix);
                    __builtin_prefetch(reinterpret_cast<const char*>(&t->local_matrix) + 63);
                }
            }
            MemberSource& s = src[i];
            s.mesh = nullptr;
            const ms::Entity::Type type = members[i]->getType();
            if (type == ms::Entity::Type::Entity) continue;
            const auto* t = static_cast<const ms::Transform*>(members[i]);
            const ms::Mesh* mesh = nullptr;
            if (type == ms::Entity::Type::Mesh) {
                mesh = static_cast<const ms::Mesh*>(t);
            } else if (!t->reference.empty()) {
                if (!last_reference || !SameText(*last_reference, t->reference)) {
                    last_reference = &t->reference;
                    last_mesh = lookup(t->reference);
                }
                mesh = last_mesh;
            }
            if (!mesh || mesh->points.empty()) continue;
            s.mesh = mesh;
            mu::Matrix4x4 m = t->local_matrix[15] == 1.0f ? t->local_matrix : DividedByLastElement(t->local_matrix);
            if (!key_at_origin) m = mu::MultiplyMatrices(m, key);
            std::memcpy(s.matrix, m.m, sizeof s.matrix);
            if (LinearPartIsIdentity(m.m))
                s.placement = std::fabs(m[12]) < 1e-4f && std::fabs(m[13]) < 1e-4f && std::fabs(m[14]) < 1e-4f ? Placement::Identity
                                                                                                                   : Placement::Translation;
            else if (ms::NearlyEqualMatrix(m, mu::Matrix4x4::identity(), 1e-4f)) s.placement = Placement::Identity;
            else s.placement = Placement::General;
            s.mirror = s.placement == Placement::General && Determinant3(m) < 0.0f;
            s.points = std::uint32_t(mesh->points.size());
            s.indices = std::uint32_t(mesh->indices.size());
            s.faces = std::uint32_t(mesh->counts.size());
            c.points += s.points;
            c.indices += s.indices;
            c.faces += s.faces;
            if (mesh != last_checked) {
                last_checked = mesh;
                c.direct = c.direct && FitsDirectLayout(*mesh);
                c.normals |= !mesh->normals.empty();
                c.tangents |= !mesh->tangents.empty();
                c.colors |= !mesh->colors.empty();
                c.velocities |= !mesh->velocities.empty();
                c.material_ids |= !mesh->material_ids.empty();
                for (int ch = 0; ch < ms::Mesh::kUvChannels; ++ch) c.uv[ch] |= !mesh->m_uv[ch].empty();
            }
        }
    });

    // Each part's layout: the union of its chunks' channels, and the chunks' offsets.
    std::vector<MemberChunk> layout(parts.size());
    for (MemberChunk& c : chunks) {
        MemberChunk& p = layout[c.part];
        c.point_offset = p.points;
        c.index_offset = p.indices;
        c.face_offset = p.faces;
        p.points += c.points;
        p.indices += c.indices;
        p.faces += c.faces;
        p.direct = p.direct && c.direct;
        p.normals |= c.normals;
        p.tangents |= c.tangents;
        p.colors |= c.colors;
        p.velocities |= c.velocities;
        p.material_ids |= c.material_ids;
        for (int ch = 0; ch < ms::Mesh::kUvChannels; ++ch) p.uv[ch] |= c.uv[ch];
    }

    for (std::size_t k = 0; k < parts.size(); ++k) {
        ms::Mesh& mesh = *meshes[k];
        const MemberChunk& p = layout[k];
        if (!p.direct) {
            // Mixed channel layouts: member by member, as getWorldGeometry and the mesh's own
            // append bring them together.
            for (std::size_t i = parts[k].first; i < parts[k].last; ++i) {
                auto placed = world(*members[i]);
                if (placed && !placed->points.empty()) mesh.appendGeometry(*placed);
            }
            ms::TransformMeshGeometry(meshes[k], mu::InvertAffineMatrix(parts[k].matrix));
            continue;
        }
        mesh.points.resizeDiscard(p.points);
        mesh.counts.resizeDiscard(p.faces);
        mesh.indices.resizeDiscard(p.indices);
        if (p.normals) mesh.normals.resizeDiscard(p.points);
        if (p.tangents) mesh.tangents.resizeDiscard(p.points);
        if (p.colors) mesh.colors.resizeDiscard(p.points);
        if (p.velocities) mesh.velocities.resizeDiscard(p.points);
        if (p.material_ids) mesh.material_ids.resizeDiscard(p.faces);
        for (int ch = 0; ch < ms::Mesh::kUvChannels; ++ch)
            if (p.uv[ch]) mesh.m_uv[ch].resizeDiscard(p.points);
    }

    auto copyOrZero = [](auto* out, const auto& in, std::size_t n) {
        using V = std::remove_pointer_t<decltype(out)>;
        if (in.empty()) std::fill(out, out + n, V{});
        else CopySmall(out, in.cdata(), n);
    };

    // Second pass: every member written once, straight into its place in its part.
    mu::ParallelFor(chunks.size(), [&](std::size_t ci) {
        mu::FaultPoint(mu::FaultSite::MergedMesh);
        const MemberChunk& c = chunks[ci];
        if (!layout[c.part].direct) return;
        ms::Mesh& out = *meshes[c.part];
        std::size_t point_offset = c.point_offset, index_offset = c.index_offset, face_offset = c.face_offset;
        for (std::size_t i = c.first; i < c.last; ++i) {
            const MemberSource& s = src[i];
            if (!s.mesh) continue;
            const ms::Mesh& m = *s.mesh;
            const std::size_t n = s.points;
            const bool small = n < kSmallMember;
            mu::Matrix4x4 mat;
            std::memcpy(mat.m, s.matrix, sizeof mat.m);

            mu::float3* pts = out.points.data() + point_offset;
            const mu::float3* in_pts = m.points.cdata();
            if (s.placement == Placement::Identity) {
                CopySmall(pts, in_pts, n);
            } else if (s.placement == Placement::Translation) {
                const mu::float3 d{mat[12], mat[13], mat[14]};
                for (std::size_t j = 0; j < n; ++j) pts[j] = {in_pts[j].x + d.x, in_pts[j].y + d.y, in_pts[j].z + d.z};
            } else if (small) {
                TransformSmall(mat, in_pts, pts, n, true);
            } else {
                mu::TransformPositions(mat, in_pts, pts, n);
            }
            if (!out.normals.empty()) {
                mu::float3* nrm = out.normals.data() + point_offset;
                if (m.normals.empty()) std::fill(nrm, nrm + n, mu::float3{0, 0, 0});
                else if (s.placement != Placement::General) CopySmall(nrm, m.normals.cdata(), n);
                else if (small) {
                    TransformSmall(mat, m.normals.cdata(), nrm, n, false);
                    NormalizeSmall(nrm, n);
                } else {
                    mu::TransformDirections(mat, m.normals.cdata(), nrm, n);
                    mu::NormalizeFloat3(nrm, n);
                }
            }
            if (!out.velocities.empty()) {
                mu::float3* v = out.velocities.data() + point_offset;
                if (m.velocities.empty()) std::fill(v, v + n, mu::float3{0, 0, 0});
                else if (s.placement != Placement::General) CopySmall(v, m.velocities.cdata(), n);
                else if (small) TransformSmall(mat, m.velocities.cdata(), v, n, false);
                else mu::TransformDirections(mat, m.velocities.cdata(), v, n);
            }
            if (!out.tangents.empty()) copyOrZero(out.tangents.data() + point_offset, m.tangents, n);
            if (!out.colors.empty()) copyOrZero(out.colors.data() + point_offset, m.colors, n);
            for (int ch = 0; ch < ms::Mesh::kUvChannels; ++ch)
                if (!out.m_uv[ch].empty()) copyOrZero(out.m_uv[ch].data() + point_offset, m.m_uv[ch], n);
            if (!out.material_ids.empty()) copyOrZero(out.material_ids.data() + face_offset, m.material_ids, s.faces);
            CopySmall(out.counts.data() + face_offset, m.counts.cdata(), s.faces);

            std::int32_t* idx = out.indices.data() + index_offset;
            const std::int32_t* in = m.indices.cdata();
            const std::uint32_t offset = std::uint32_t(point_offset);
            // Wrapping add, as the mesh's own append: a hostile index must not make it undefined.
            for (std::size_t k = 0; k < s.indices; ++k) idx[k] = std::int32_t(std::uint32_t(in[k]) + offset);
            if (s.mirror) {
                // A mirroring placement turns the faces inside out unless their corners are reversed.
                const std::int32_t* counts = m.counts.cdata();
                std::size_t o = 0;
                for (std::size_t f = 0; f < s.faces; ++f) {
                    const std::int32_t cnt = counts[f];
                    if (cnt < 0 || std::size_t(cnt) > s.indices - o) break;
                    std::reverse(idx + o, idx + o + cnt);
                    o += std::size_t(cnt);
                }
            }
            point_offset += n;
            index_offset += s.indices;
            face_offset += s.faces;
        }
    });
    for (std::size_t k = 0; k < parts.size(); ++k) meshes[k]->local_matrix = parts[k].matrix;
    return meshes;
}

EntityMerge::RebuildResult EntityMerge::RebuildMergeNodes() {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    const auto start = std::chrono::steady_clock::now();
    RebuildResult result;

    // Whatever a node sent before and does not send now is deleted on the renderer.
    auto settle = [&](MergedNodeInfo& node, std::vector<std::string> now) {
        for (const std::string& old : node.published)
            if (std::find(now.begin(), now.end(), old) == now.end()) {
                deleted_merged_nodes_.emplace_back(old, -1);
                result.deleted.emplace_back(old, -1);
            }
        for (const std::string& n : now) result.published.push_back(n);
        node.published = std::move(now);
    };

    // Every dirty node that builds its own geometry is built in one go, so that a model of
    // many small nodes keeps every worker busy as well as one node of many members does.
    // Nodes above kMaxMembersPerMesh members are cut into parts of kPartMembers, the last
    // part taking the rest.
    std::vector<const ms::Entity*> members;
    // With deferred meshes: the members themselves, in the same order, for the parts to
    // keep until they are built.
    std::vector<std::shared_ptr<ms::Entity>> held;
    std::vector<MergedPart> parts;
    std::unordered_map<const MergedNodeInfo*, std::pair<std::size_t, std::size_t>> own;
    for (auto& [key, node_ptr] : merged_nodes_) {
        MergedNodeInfo& node = *node_ptr;
        if (!node.dirty || node.members.empty() || !node.geometry_name.empty()) continue;
        // Walked afresh when the members are to be held: `held` takes them in map order.
        if (!node.ordered_valid || defer_merged_meshes_) {
            node.ordered.clear();
            node.ordered.reserve(node.members.size());
            for (const auto& [path, e] : node.members) node.ordered.push_back(e.get());
            node.ordered_valid = true;
        }
        if (defer_merged_meshes_)
            for (const auto& [path, e] : node.members) held.push_back(e);
        const std::size_t base = members.size(), n = node.ordered.size();
        members.insert(members.end(), node.ordered.begin(), node.ordered.end());
        const std::size_t first_part = parts.size();
        if (n <= kMaxMembersPerMesh) {
            parts.push_back({node.name, base, base + n, node.matrix});
        } else {
            const std::size_t count = (n - 2000) / kPartMembers + 1;
            for (std::size_t k = 0, first = 0; k < count; ++k) {
                const std::size_t last = k + 1 < count ? first + kPartMembers : n;
                parts.push_back({node.name + "_p" + std::to_string(k), base + first, base + last, node.matrix});
                first = last;
            }
        }
        own[&node] = {first_part, parts.size()};
    }
    std::vector<std::shared_ptr<ms::Mesh>> meshes(parts.size());
    std::vector<std::shared_ptr<DeferredMergedMesh>> deferred(parts.size());
    if (defer_merged_meshes_) deferParts(parts, members, held, meshes, deferred);
    {
        std::vector<MergedPart> now;
        std::vector<std::size_t> at;
        for (std::size_t k = 0; k < parts.size(); ++k)
            if (!deferred[k]) {
                now.push_back(parts[k]);
                at.push_back(k);
            }
        std::vector<std::shared_ptr<ms::Mesh>> built = BuildMergedMeshesOf(now, members);
        for (std::size_t i = 0; i < at.size(); ++i) meshes[at[i]] = std::move(built[i]);
    }

    for (auto& [key, node_ptr] : merged_nodes_) {
        MergedNodeInfo& node = *node_ptr;
        if (!node.dirty) continue;

        if (node.members.empty()) {
            node.entity.reset();
            if (node.published.empty()) {
                if (!node.deletion_sent) {
                    deleted_merged_nodes_.emplace_back(node.name, -1);
                    result.deleted.emplace_back(node.name, -1);
                }
            } else {
                settle(node, {});
            }
            node.deletion_sent = true;
            continue;
        }
        node.deletion_sent = false;

        if (!node.geometry_name.empty()) {
            auto& cached = geometry_cache_[node.geometry_name];
            if (!cached) {
                cached = BuildMergedMesh(node.geometry_name, node);
                cached->visibility &= ~kVisibleBit;
                SetPlacement(*cached, cached->local_matrix);
                dirty_merged_geometries_.push_back(cached);
                result.published.push_back(cached->path);
            }
            std::shared_ptr<ms::Transform> entity;
            if (IsDecomposableTransform(node.matrix, kOrthogonalTolerance)) {
                auto t = ms::Transform::create();
                t->setIdentity();
                t->reference = cached->path;
                t->local_matrix = node.matrix;
                entity = std::move(t);
            } else {
                auto copy = std::static_pointer_cast<ms::Mesh>(cached->clone(true));
                copy->visibility |= kVisibleBit;
                ms::TransformMeshGeometry(copy, node.matrix);
                copy->local_matrix = mu::Matrix4x4::identity();
                entity = std::move(copy);
            }
            entity->path = node.name;
            SetPlacement(*entity, entity->local_matrix);
            if (entity->isGeometry()) dirty_merged_geometries_.push_back(entity);
            else dirty_merged_transforms_.push_back(entity);
            node.entity = std::move(entity);
            settle(node, {node.name});
            continue;
        }

        auto built = own.find(&node);
        std::vector<std::string> names;
        for (std::size_t k = built->second.first; k < built->second.second; ++k) {
            std::shared_ptr<ms::Mesh>& mesh = meshes[k];
            if (!IsDecomposableTransform(mesh->local_matrix, kOrthogonalTolerance) && deferred[k]) {
                // Flattened once it is filled, as a built one is here.
                deferred[k]->flatten_ = true;
                mesh->local_matrix = mu::Matrix4x4::identity();
            } else if (!IsDecomposableTransform(mesh->local_matrix, kOrthogonalTolerance)) {
                auto flat = std::static_pointer_cast<ms::Mesh>(mesh->clone(true));
                ms::TransformMeshGeometry(flat, mesh->local_matrix);
                flat->local_matrix = mu::Matrix4x4::identity();
                mesh = std::move(flat);
            }
            SetPlacement(*mesh, mesh->local_matrix);
            dirty_merged_geometries_.push_back(mesh);
            names.push_back(mesh->path);
            node.entity = mesh;
        }
        settle(node, std::move(names));
    }

    // After a failed send the lists still hold what the last rebuild made: an entity built
    // again replaces its older copy, and one deleted now is not sent at all.
    auto keepLatest = [&](std::vector<std::shared_ptr<ms::Transform>>& list) {
        std::unordered_set<std::string> seen;
        for (const ms::NamedId& d : result.deleted) seen.insert(d.name);
        std::vector<std::shared_ptr<ms::Transform>> kept;
        kept.reserve(list.size());
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (seen.insert((*it)->path).second) kept.push_back(std::move(*it));
        std::reverse(kept.begin(), kept.end());
        list = std::move(kept);
    };
    keepLatest(dirty_merged_transforms_);
    keepLatest(dirty_merged_geometries_);

    platform::DebugOutput("[OrvexConverter Log] RebuildMergeNodes: Cost time: " + mu::FixedText(Seconds(start)) + " s.\n");
    platform::DebugOutput("[OrvexConverter Log] RebuildMergeNodes: Dirty origin num: (not implemented)0. Dirty merged geometry num: " +
                          std::to_string(dirty_merged_geometries_.size()) +
                          ". Dirty merged transform num: " + std::to_string(dirty_merged_transforms_.size()) +
                          ". All merged num: " + std::to_string(merged_nodes_.size()) + "\n");
    return result;
}

void EntityMerge::deferParts(const std::vector<MergedPart>& parts, const std::vector<const ms::Entity*>& members,
                             const std::vector<std::shared_ptr<ms::Entity>>& held,
                             std::vector<std::shared_ptr<ms::Mesh>>& meshes,
                             std::vector<std::shared_ptr<DeferredMergedMesh>>& deferred) {
    // One copy of each referenced mesh, shared by every part that places it.
    std::unordered_map<std::string, std::shared_ptr<ms::Mesh>> copies;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const MergedPart& part = parts[k];
        auto recipe = std::make_shared<DeferredMergedMesh>();
        bool direct = true;
        const std::string* last_reference = nullptr;
        for (std::size_t i = part.first; i < part.last && direct; ++i) {
            const ms::Entity::Type type = members[i]->getType();
            if (type == ms::Entity::Type::Entity) continue;
            if (type == ms::Entity::Type::Mesh) {
                const auto& m = static_cast<const ms::Mesh&>(*members[i]);
                direct = m.points.empty() || FitsDirectLayout(m);
                continue;
            }
            const auto& t = static_cast<const ms::Transform&>(*members[i]);
            if (t.reference.empty() || (last_reference && *last_reference == t.reference)) continue;
            last_reference = &t.reference;
            auto [copy, fresh] = copies.try_emplace(t.reference);
            if (fresh)
                if (const ms::Mesh* source = owner_.findRegisteredMesh(t.reference))
                    copy->second = std::static_pointer_cast<ms::Mesh>(const_cast<ms::Mesh*>(source)->clone(true));
            const ms::Mesh* source = copy->second.get();
            direct = !source || source->points.empty() || FitsDirectLayout(*source);
            recipe->sources_.emplace(t.reference, copy->second);
        }
        // Members of mixed layouts are brought together through the entity manager, which
        // is gone by the time a deferred mesh is built: such a part is built now.
        if (!direct) continue;
        auto mesh = ms::Mesh::create();
        mesh->setIdentity();
        mesh->path = part.name;
        mesh->local_matrix = part.matrix;
        recipe->mesh_ = mesh;
        recipe->name_ = part.name;
        recipe->matrix_ = part.matrix;
        recipe->members_.assign(held.begin() + std::ptrdiff_t(part.first), held.begin() + std::ptrdiff_t(part.last));
        meshes[k] = std::move(mesh);
        deferred[k] = std::move(recipe);
    }
    for (const auto& recipe : deferred)
        if (recipe) deferred_merged_meshes_[recipe->mesh_.get()] = recipe;
}

void EntityMerge::SetDeferredMergedMeshes(bool on) {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    defer_merged_meshes_ = on;
}

DeferredMergedMeshes EntityMerge::TakeDeferredMergedMeshes() {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    return std::exchange(deferred_merged_meshes_, {});
}

void DeferredMergedMesh::build() {
    if (!mesh_) return;
    std::vector<const ms::Entity*> members(members_.size());
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = members_[i].get();
    const auto lookup = [this](const std::string& path) -> const ms::Mesh* {
        const auto it = sources_.find(path);
        return it == sources_.end() ? nullptr : it->second.get();
    };
    // Never asked: every member fits the direct layout.
    const auto world = [](const ms::Entity&) { return std::shared_ptr<ms::Mesh>(); };
    // The placement the rebuild gave the mesh stays; the build sets the part's matrix.
    const mu::Matrix4x4 placed = mesh_->local_matrix;
    EntityMerge::BuildMergedMeshes({EntityMerge::MergedPart{name_, 0, members.size(), matrix_}}, members, lookup, world,
                                   {mesh_});
    if (flatten_) ms::TransformMeshGeometry(mesh_, matrix_);
    mesh_->local_matrix = placed;
    mesh_->updateDataFlags();
    mesh_.reset();
    members_.clear();
    members_.shrink_to_fit();
    sources_.clear();
}

std::vector<std::shared_ptr<ms::Transform>> EntityMerge::GetDirtyMergedTransforms() const {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    return dirty_merged_transforms_;
}

std::vector<std::shared_ptr<ms::Transform>> EntityMerge::GetDirtyMergedGeometries() const {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    return dirty_merged_geometries_;
}

std::vector<ms::NamedId> EntityMerge::GetDeletedMergedNodes() const {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    return deleted_merged_nodes_;
}

std::size_t EntityMerge::MergedNodeCount() const {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    return merged_nodes_.size();
}

void EntityMerge::ClearMergeDirtyState() {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    for (auto& [key, node] : merged_nodes_) node->dirty = false;
    geometry_cache_.clear();
    dirty_merged_transforms_.clear();
    dirty_merged_geometries_.clear();
    deleted_merged_nodes_.clear();
}

void EntityMerge::ClearMergedNodes() {
    decltype(merged_nodes_) nodes;
    {
        std::lock_guard<std::mutex> lock(merge_mutex_);
        nodes.swap(merged_nodes_);
    }
    // A merged node of a large part holds tens of thousands of members: they are let go on
    // every core, for a node that nothing else holds any more.
    try {
        for (auto& [key, node] : nodes)
            if (node && node.use_count() == 1)
                mu::DropValuesInParallel(node->members, [](std::shared_ptr<ms::Entity>& member) { member.reset(); });
    } catch (...) {
        // No memory for the workers' share: the rest goes with `nodes`, on this thread.
    }
}
