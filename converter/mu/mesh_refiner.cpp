#include "converter/mu/mesh_refiner.h"

#include <algorithm>
#include <stdexcept>

#include "converter/mu/aligned_memory.h"
#include "converter/mu/face_walk.h"

namespace mu {
namespace {

// Every channel type has the same layout, so one slot size fits them all.
constexpr std::size_t kAttributeSlot = sizeof(MeshRefiner::ExpandedAttribute<float4>);
static_assert(sizeof(MeshRefiner::ExpandedAttribute<float2>) == kAttributeSlot);
static_assert(sizeof(MeshRefiner::ExpandedAttribute<float3>) == kAttributeSlot);
static_assert(alignof(MeshRefiner::ExpandedAttribute<float4>) <= kArrayAlignment);

}  // namespace

MeshRefiner::MeshRefiner() = default;

MeshRefiner::~MeshRefiner() {
    // The channel objects own nothing; running their destructors keeps the lifetime rules
    // of the language intact before the arena goes.
    for (IAttribute* a : attributes) a->~IAttribute();
    AlignedFree(attribute_arena);
}

void* MeshRefiner::nextAttributeSlot() {
    if (attributes.size() >= std::size_t(kMaxAttributes)) throw std::length_error("MeshRefiner: more than 16 attribute channels");
    if (!attribute_arena)
        attribute_arena = static_cast<unsigned char*>(AlignedMalloc(kAttributeSlot * kMaxAttributes, kArrayAlignment));
    return attribute_arena + attributes.size() * kAttributeSlot;
}

void MeshRefiner::refreshConnection() {
    if (connection.point_counts.size() != points.size()) connection.build(indices, counts, points);
}

void MeshRefiner::buildSplits() {
    const std::size_t corner_total = indices.size();
    // At most one vertex per corner: reserving that much up front takes only address
    // space, and no growth copies the arrays while they fill.
    vertex_positions.reserve(corner_total);
    vertex_points.reserve(corner_total);
    corner_vertices.reserve(corner_total);
    for (IAttribute* a : attributes) a->prepare(std::int32_t(points.size()), std::int32_t(corner_total));
    point_vertex.resizeDiscard(points.size());
    std::fill(point_vertex.begin(), point_vertex.end(), -1);
    face_counts.reserve(counts.size());
    face_sources.reserve(counts.size());
    open_split_ = SplitRecord{};

    const std::int32_t* idx = indices.data();
    ForEachFace(counts, corner_total, [&](std::size_t f, std::size_t first, std::size_t n) {
        bool taken = (n >= 3 && emit_triangles) || (n == 2 && emit_lines) || (n == 1 && emit_points);
        if (!taken || !CornersInRange(idx, first, n, points.size())) return;
        if (vertex_limit > 0 && std::int64_t(open_split_.vertex_count) + std::int64_t(n) > vertex_limit) closeSplit();

        for (std::size_t k = first; k < first + n; ++k) {
            // The face's corners are all in range (checked above).
            const std::int32_t p = idx[k];
            std::int32_t& slot = point_vertex[std::size_t(p)];
            std::int32_t vertex = slot;
            bool fresh = vertex < 0;
            for (std::size_t a = 0; !fresh && a < attributes.size(); ++a) fresh = !attributes[a]->sameAs(vertex, std::int32_t(k));
            if (fresh) {
                vertex = std::int32_t(vertex_positions.size());
                slot = vertex;
                vertex_positions.push_back(points[std::size_t(p)]);
                vertex_points.push_back(p);
                for (IAttribute* a : attributes) a->emit(std::int32_t(k));
                ++open_split_.vertex_count;
            }
            corner_vertices.push_back(vertex);
        }
        face_counts.push_back(std::int32_t(n));
        face_sources.push_back(std::int32_t(f));
        ++open_split_.face_count;
        if (n >= 3)
            open_split_.triangle_index_count += std::int32_t(3 * (n - 2));
        else if (n == 2)
            open_split_.line_index_count += 2;
        else
            open_split_.point_index_count += 1;
    });
    closeSplit();
}

void MeshRefiner::closeSplit() {
    SplitRecord& s = open_split_;
    s.submesh_count = 0;
    s.submesh_offset = 0;
    s.vertex_count = std::int32_t(vertex_positions.size()) - s.vertex_offset;
    s.corner_count = std::int32_t(corner_vertices.size()) - s.corner_offset;
    splits.push_back(s);

    // Only the points that received a vertex in this split have a slot to reset; walking
    // the whole array here would make small vertex limits quadratic.
    for (std::size_t v = std::size_t(s.vertex_offset); v < vertex_positions.size(); ++v)
        point_vertex[std::size_t(vertex_points[v])] = -1;

    SplitRecord next{};
    next.vertex_offset = s.vertex_offset + s.vertex_count;
    next.corner_offset = s.corner_offset + s.corner_count;
    next.face_offset = s.face_offset + s.face_count;
    open_split_ = next;
}

void MeshRefiner::triangulate(bool reverse) {
    const std::size_t r = reverse ? 1 : 0;
    std::size_t tri = 0, line = 0, point = 0;
    for (const SplitRecord& s : splits) {
        tri += std::size_t(s.triangle_index_count);
        line += std::size_t(s.line_index_count);
        point += std::size_t(s.point_index_count);
    }
    triangle_indices.resizeDiscard(tri);
    line_indices.resizeDiscard(line);
    point_indices.resizeDiscard(point);

    std::int32_t* t = triangle_indices.data();
    std::int32_t* l = line_indices.data();
    std::int32_t* pt = point_indices.data();
    const std::int32_t* w = corner_vertices.cdata();
    for (std::int32_t c : face_counts) {
        if (c >= 3) {
            for (std::int32_t j = 0; j + 2 < c; ++j) {
                *t++ = w[0];
                *t++ = w[std::size_t(j) + 1 + r];
                *t++ = w[std::size_t(j) + 2 - r];
            }
        } else if (c == 2) {
            *l++ = w[0];
            *l++ = w[1];
        } else if (c == 1) {
            *pt++ = w[0];
        }
        w += c;
    }
}

void MeshRefiner::appendPrimitiveSubmesh(const std::int32_t*& read, std::int32_t*& write, std::int32_t count,
                                         std::int32_t topology, std::int32_t vertex_offset, SplitRecord& split) {
    if (count <= 0) return;
    SubmeshRecord rec{};
    rec.topology = topology;
    rec.index_count = count;
    rec.index_offset = std::int32_t(write - submesh_indices.data());
    for (std::int32_t i = 0; i < count; ++i) *write++ = *read++ - vertex_offset;
    submesh_records.push_back(rec);
    ++split.submesh_count;
}

void MeshRefiner::buildSubmeshes(std::span<const std::int32_t> material_ids, bool packed) {
    if (material_ids.empty()) {
        buildSubmeshesByTopology();
        return;
    }
    submesh_records.clear();
    submesh_indices.resizeDiscard(triangle_indices.size() + line_indices.size() + point_indices.size());
    std::int32_t* write = submesh_indices.data();
    const std::int32_t* read_tri = triangle_indices.cdata();
    const std::int32_t* read_line = line_indices.cdata();
    const std::int32_t* read_point = point_indices.cdata();

    // Material key -> (split that last saw it, its record in that split). The map lives for
    // the whole pass and is never emptied: a stale split number marks a key as new, so a
    // split costs only its own faces, whatever the number of splits or materials.
    std::unordered_map<std::int32_t, std::pair<std::int32_t, std::int32_t>> keys;
    AlignedArray<SubmeshRecord> records;     // this split's triangle records, in first appearance
    AlignedArray<std::int32_t> face_record;  // record of each face of this split

    for (std::size_t si = 0; si < splits.size(); ++si) {
        SplitRecord& split = splits[si];
        const std::int32_t m = split.vertex_offset;
        if (split.triangle_index_count > 0) {
            records.clear();
            face_record.resizeDiscard(std::size_t(split.face_count));
            std::int32_t last_key = 0, last_record = -1;
            for (std::int32_t j = 0; j < split.face_count; ++j) {
                const std::size_t face = std::size_t(split.face_offset + j);
                const std::int32_t c = face_counts[face];
                if (c < 3) continue;
                const std::size_t source = std::size_t(face_sources[face]);
                std::int32_t id = source < material_ids.size() ? material_ids[source] : 0;
                if (id < 0) id = 0;
                const std::int32_t key = packed ? id >> 16 : id;
                if (last_record < 0 || key != last_key) {
                    auto [it, inserted] = keys.try_emplace(key, std::int32_t(si), std::int32_t(records.size()));
                    if (inserted || it->second.first != std::int32_t(si)) {
                        it->second = {std::int32_t(si), std::int32_t(records.size())};
                        SubmeshRecord fresh{};
                        fresh.topology = 2;
                        records.push_back(fresh);
                    }
                    last_key = key;
                    last_record = it->second.second;
                }
                SubmeshRecord& rec = records[std::size_t(last_record)];
                rec.material_id = packed ? (id & 0xFFFF) : id;
                rec.index_count += 3 * (c - 2);
                face_record[std::size_t(j)] = last_record;
            }
            for (SubmeshRecord& rec : records) {
                rec.index_offset = std::int32_t(write - submesh_indices.data());
                rec.write_cursor = write;
                write += rec.index_count;
            }
            for (std::int32_t j = 0; j < split.face_count; ++j) {
                const std::int32_t c = face_counts[std::size_t(split.face_offset + j)];
                if (c < 3) continue;
                std::int32_t*& cursor = records[std::size_t(face_record[std::size_t(j)])].write_cursor;
                for (std::int32_t e = 0; e < 3 * (c - 2); ++e) *cursor++ = *read_tri++ - m;
            }
            for (const SubmeshRecord& rec : records) {
                if (rec.index_count <= 0) continue;
                submesh_records.push_back(rec);
                ++split.submesh_count;
            }
        }
        appendPrimitiveSubmesh(read_line, write, split.line_index_count, 1, m, split);
        appendPrimitiveSubmesh(read_point, write, split.point_index_count, 0, m, split);
    }
    numberSubmeshes();
}

void MeshRefiner::buildSubmeshesByTopology() {
    submesh_records.clear();
    submesh_indices.resizeDiscard(triangle_indices.size() + line_indices.size() + point_indices.size());
    std::int32_t* write = submesh_indices.data();
    const std::int32_t* read_tri = triangle_indices.cdata();
    const std::int32_t* read_line = line_indices.cdata();
    const std::int32_t* read_point = point_indices.cdata();
    for (SplitRecord& split : splits) {
        appendPrimitiveSubmesh(read_tri, write, split.triangle_index_count, 2, split.vertex_offset, split);
        appendPrimitiveSubmesh(read_line, write, split.line_index_count, 1, split.vertex_offset, split);
        appendPrimitiveSubmesh(read_point, write, split.point_index_count, 0, split.vertex_offset, split);
    }
    numberSubmeshes();
}

void MeshRefiner::numberSubmeshes() {
    std::int32_t running = 0;
    for (std::size_t si = 0; si < splits.size(); ++si) {
        SplitRecord& split = splits[si];
        split.submesh_offset = running;
        for (std::int32_t k = 0; k < split.submesh_count; ++k) {
            SubmeshRecord& rec = submesh_records[std::size_t(running + k)];
            rec.split_index = std::int32_t(si);
            rec.submesh_in_split = k;
        }
        running += split.submesh_count;
    }
}

}  // namespace mu
