#include "converter/ms/entity_merge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "converter/ms/my_entity_manager.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"
#include "platform/debug_output.h"

namespace {

constexpr std::uint32_t kVisibleBit = 4;

mu::Matrix4x4 DividedByW(const mu::Matrix4x4& m) {
    mu::Matrix4x4 out = m;
    if (m[15] != 0.0f && m[15] != 1.0f)
        for (float& v : out.m) v /= m[15];
    return out;
}

// Local matrix divided by its last element, stored and taken apart into the placement.
void SetPlacement(ms::Transform& t, const mu::Matrix4x4& m) {
    t.local_matrix = DividedByW(m);
    t.setLocalMatrix(t.local_matrix);
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

template <class T>
bool PerPointOrEmpty(const mu::BorrowingArray<T>& a, std::size_t points) {
    return a.empty() || a.size() == points;
}

// One member's contribution to a merged mesh.
struct MemberSource {
    const ms::Mesh* mesh = nullptr;
    mu::Matrix4x4 matrix;  // member placement then the inverse of the node's
    bool identity = false;
    bool mirror = false;
    std::size_t points = 0, indices = 0, faces = 0;
    std::size_t point_offset = 0, index_offset = 0, face_offset = 0;
};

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

template <class T>
bool Reorderable(const mu::BorrowingArray<T>& channel, const ms::Mesh& mesh) {
    const std::size_t I = mesh.indices.size();
    // With as many points as indices the channel may just as well be one per point, and
    // reordering would move values off their points.
    if (I == 0 || channel.size() != I || mesh.points.size() == I) return false;
    const std::int32_t* idx = mesh.indices.cdata();
    for (std::size_t i = 0; i < I; ++i)
        if (idx[i] < 0 || std::size_t(idx[i]) >= I) return false;
    return true;
}

template <class T>
void Reorder(mu::BorrowingArray<T>& channel, const ms::Mesh& mesh) {
    if (!Reorderable(channel, mesh)) return;
    const std::size_t I = mesh.indices.size();
    const std::int32_t* idx = mesh.indices.cdata();
    mu::BorrowingArray<T> out;
    out.resizeDiscard(I);
    const T* in = channel.cdata();
    T* o = out.data();
    for (std::size_t i = 0; i < I; ++i) o[i] = in[idx[i]];
    channel = std::move(out);
}

}  // namespace

bool NeedsChannelReorder(const ms::Mesh& mesh) {
    return Reorderable(mesh.m_uv[0], mesh) || Reorderable(mesh.normals, mesh);
}

void ReorderChannelsByIndices(ms::Mesh& mesh) {
    Reorder(mesh.m_uv[0], mesh);
    Reorder(mesh.normals, mesh);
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
    platform::DebugOutput("[OrvexConverter Log] RebuildMergeMapping: Cost time: " + Format("%f", Seconds(start)) + " s.\n");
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
    node.members[entity->path] = std::move(entity);
    node.dirty = true;
}

void EntityMerge::RemoveMergedMember(const std::string& key, const std::string& path) {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    MergedNodeInfo& node = GetOrCreateMergedNode(key);
    node.members.erase(path);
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
    auto mesh = ms::Mesh::create();
    mesh->setIdentity();
    mesh->path = name;

    // Every member is placed in world space and then brought into the key's frame; the two
    // matrices are applied as one.
    const mu::Matrix4x4 to_key = DividedByW(mu::InvertAffineMatrix(matrix));
    std::vector<MemberSource> src(members.size());
    // Members come in runs that place one shared mesh, so each chunk remembers the last
    // reference it looked up.
    constexpr std::size_t kChunk = 256;
    mu::ParallelFor((members.size() + kChunk - 1) / kChunk, [&](std::size_t chunk) {
        const std::string* last_reference = nullptr;
        const ms::Mesh* last_mesh = nullptr;
        const std::size_t end = std::min(members.size(), (chunk + 1) * kChunk);
        for (std::size_t i = chunk * kChunk; i < end; ++i) {
            MemberSource& s = src[i];
            const auto* t = dynamic_cast<const ms::Transform*>(members[i]);
            if (!t) continue;
            if (const auto* own = dynamic_cast<const ms::Mesh*>(t)) {
                s.mesh = own;
            } else if (!t->reference.empty()) {
                if (!last_reference || *last_reference != t->reference) {
                    last_reference = &t->reference;
                    last_mesh = owner_.findRegisteredMesh(t->reference);
                }
                s.mesh = last_mesh;
            }
            if (!s.mesh || s.mesh->points.empty()) {
                s.mesh = nullptr;
                continue;
            }
            s.matrix = mu::MultiplyMatrices(DividedByW(t->local_matrix), to_key);
            s.identity = ms::NearlyEqualMatrix(s.matrix, mu::Matrix4x4::identity(), 1e-4f);
            s.mirror = !s.identity && Determinant3(s.matrix) < 0.0f;
            s.points = s.mesh->points.size();
            s.indices = s.mesh->indices.size();
            s.faces = s.mesh->counts.size();
        }
    });

    bool direct = true;
    bool normals = false, tangents = false, colors = false, velocities = false, material_ids = false;
    bool uv[ms::Mesh::kUvChannels] = {};
    std::size_t P = 0, I = 0, F = 0;
    for (MemberSource& s : src) {
        if (!s.mesh) continue;
        direct = direct && FitsDirectLayout(*s.mesh);
        s.point_offset = P;
        s.index_offset = I;
        s.face_offset = F;
        P += s.points;
        I += s.indices;
        F += s.faces;
        normals |= !s.mesh->normals.empty();
        tangents |= !s.mesh->tangents.empty();
        colors |= !s.mesh->colors.empty();
        velocities |= !s.mesh->velocities.empty();
        material_ids |= !s.mesh->material_ids.empty();
        for (int c = 0; c < ms::Mesh::kUvChannels; ++c) uv[c] |= !s.mesh->m_uv[c].empty();
    }

    if (!direct) {
        // Mixed channel layouts: member by member, as getWorldGeometry and the mesh's own
        // append bring them together.
        for (const ms::Entity* e : members) {
            auto world = owner_.getWorldGeometry(*e);
            if (world && !world->points.empty()) mesh->appendGeometry(*world);
        }
        ms::TransformMeshGeometry(mesh, mu::InvertAffineMatrix(matrix));
        mesh->local_matrix = matrix;
        return mesh;
    }

    mesh->points.resizeDiscard(P);
    mesh->counts.resizeDiscard(F);
    mesh->indices.resizeDiscard(I);
    if (normals) mesh->normals.resizeDiscard(P);
    if (tangents) mesh->tangents.resizeDiscard(P);
    if (colors) mesh->colors.resizeDiscard(P);
    if (velocities) mesh->velocities.resizeDiscard(P);
    if (material_ids) mesh->material_ids.resizeDiscard(F);
    for (int c = 0; c < ms::Mesh::kUvChannels; ++c)
        if (uv[c]) mesh->m_uv[c].resizeDiscard(P);

    mu::float3* out_points = mesh->points.data();
    std::int32_t* out_counts = mesh->counts.data();
    std::int32_t* out_indices = mesh->indices.data();
    mu::float3* out_normals = normals ? mesh->normals.data() : nullptr;
    mu::float4* out_tangents = tangents ? mesh->tangents.data() : nullptr;
    mu::float4* out_colors = colors ? mesh->colors.data() : nullptr;
    mu::float3* out_velocities = velocities ? mesh->velocities.data() : nullptr;
    std::int32_t* out_material_ids = material_ids ? mesh->material_ids.data() : nullptr;
    mu::float2* out_uv[ms::Mesh::kUvChannels] = {};
    for (int c = 0; c < ms::Mesh::kUvChannels; ++c)
        if (uv[c]) out_uv[c] = mesh->m_uv[c].data();

    auto copyOrZero = [](auto* out, const auto& in, std::size_t n) {
        using V = std::remove_pointer_t<decltype(out)>;
        if (!out) return;
        if (in.empty()) std::fill(out, out + n, V{});
        else std::memcpy(static_cast<void*>(out), in.cdata(), n * sizeof(V));
    };

    mu::ParallelFor(src.size(), [&](std::size_t i) {
        const MemberSource& s = src[i];
        if (!s.mesh) return;
        const ms::Mesh& m = *s.mesh;
        mu::float3* pts = out_points + s.point_offset;
        if (s.identity) std::memcpy(static_cast<void*>(pts), m.points.cdata(), s.points * sizeof(mu::float3));
        else mu::TransformPositions(s.matrix, m.points.cdata(), pts, s.points);
        if (out_normals) {
            mu::float3* n = out_normals + s.point_offset;
            if (m.normals.empty()) std::fill(n, n + s.points, mu::float3{0, 0, 0});
            else if (s.identity) std::memcpy(static_cast<void*>(n), m.normals.cdata(), s.points * sizeof(mu::float3));
            else {
                mu::TransformDirections(s.matrix, m.normals.cdata(), n, s.points);
                mu::NormalizeFloat3(n, s.points);
            }
        }
        if (out_velocities) {
            mu::float3* v = out_velocities + s.point_offset;
            if (m.velocities.empty()) std::fill(v, v + s.points, mu::float3{0, 0, 0});
            else if (s.identity) std::memcpy(static_cast<void*>(v), m.velocities.cdata(), s.points * sizeof(mu::float3));
            else mu::TransformDirections(s.matrix, m.velocities.cdata(), v, s.points);
        }
        copyOrZero(out_tangents ? out_tangents + s.point_offset : nullptr, m.tangents, s.points);
        copyOrZero(out_colors ? out_colors + s.point_offset : nullptr, m.colors, s.points);
        for (int c = 0; c < ms::Mesh::kUvChannels; ++c)
            copyOrZero(out_uv[c] ? out_uv[c] + s.point_offset : nullptr, m.m_uv[c], s.points);
        copyOrZero(out_material_ids ? out_material_ids + s.face_offset : nullptr, m.material_ids, s.faces);
        if (s.faces) std::memcpy(out_counts + s.face_offset, m.counts.cdata(), s.faces * sizeof(std::int32_t));

        std::int32_t* idx = out_indices + s.index_offset;
        const std::int32_t* in = m.indices.cdata();
        const std::uint32_t offset = std::uint32_t(s.point_offset);
        // Wrapping add, as the mesh's own append: a hostile index must not make it undefined.
        for (std::size_t k = 0; k < s.indices; ++k) idx[k] = std::int32_t(std::uint32_t(in[k]) + offset);
        if (s.mirror) {
            // A mirroring placement turns the faces inside out unless their corners are reversed.
            const std::int32_t* counts = m.counts.cdata();
            std::size_t o = 0;
            for (std::size_t f = 0; f < s.faces; ++f) {
                const std::int32_t c = counts[f];
                if (c < 0 || std::size_t(c) > s.indices - o) break;
                std::reverse(idx + o, idx + o + c);
                o += std::size_t(c);
            }
        }
    });
    mesh->local_matrix = matrix;
    return mesh;
}

std::shared_ptr<ms::Mesh> EntityMerge::PublishMergedMesh(const std::string& name, const std::vector<const ms::Entity*>& members,
                                                         const mu::Matrix4x4& matrix) {
    auto mesh = BuildMergedMeshOf(name, members, matrix);
    if (!IsDecomposableTransform(mesh->local_matrix, kOrthogonalTolerance)) {
        auto flat = std::static_pointer_cast<ms::Mesh>(mesh->clone(true));
        ms::TransformMeshGeometry(flat, mesh->local_matrix);
        flat->local_matrix = mu::Matrix4x4::identity();
        mesh = std::move(flat);
    }
    SetPlacement(*mesh, mesh->local_matrix);
    dirty_merged_geometries_.push_back(mesh);
    return mesh;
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

        std::vector<const ms::Entity*> members;
        members.reserve(node.members.size());
        for (const auto& [path, e] : node.members) members.push_back(e.get());
        if (members.size() <= kMaxMembersPerMesh) {
            node.entity = PublishMergedMesh(node.name, members, node.matrix);
            settle(node, {node.name});
            continue;
        }
        const std::size_t parts = (members.size() - 2000) / kPartMembers + 1;
        std::vector<std::string> names;
        std::size_t first = 0;
        for (std::size_t k = 0; k < parts; ++k) {
            const std::size_t last = k + 1 < parts ? first + kPartMembers : members.size();
            std::vector<const ms::Entity*> slice(members.begin() + std::ptrdiff_t(first), members.begin() + std::ptrdiff_t(last));
            first = last;
            if (slice.empty()) continue;
            std::string name = node.name + "_p" + std::to_string(k);
            node.entity = PublishMergedMesh(name, slice, node.matrix);
            names.push_back(std::move(name));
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

    platform::DebugOutput("[OrvexConverter Log] RebuildMergeNodes: Cost time: " + Format("%f", Seconds(start)) + " s.\n");
    platform::DebugOutput("[OrvexConverter Log] RebuildMergeNodes: Dirty origin num: (not implemented)0. Dirty merged geometry num: " +
                          std::to_string(dirty_merged_geometries_.size()) +
                          ". Dirty merged transform num: " + std::to_string(dirty_merged_transforms_.size()) +
                          ". All merged num: " + std::to_string(merged_nodes_.size()) + "\n");
    return result;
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

std::shared_ptr<const EntityMerge::MergedNodeInfo> EntityMerge::FindMergedNode(const std::string& key) const {
    std::lock_guard<std::mutex> lock(merge_mutex_);
    auto it = merged_nodes_.find(key);
    if (it == merged_nodes_.end()) return nullptr;
    return std::make_shared<MergedNodeInfo>(*it->second);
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
    std::lock_guard<std::mutex> lock(merge_mutex_);
    merged_nodes_.clear();
}
