// Refinement: a mesh as a producer fills it (polygons, channels per point or per corner,
// bones per point) becomes what a renderer takes: one value per vertex in every channel,
// triangles, lines and points grouped into submeshes by material, and skin weights per
// vertex. The mesh's own refine_settings say what to do, so a receiver that gets the mesh
// over the wire refines it exactly as we would.
//
// Bad data is never thrown about: problems are written to the debugger output and the
// mesh is left in a consistent state (a channel that does not fit is dropped, arrays whose
// indices would lead outside the points are not followed).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>
#include <vector>

#include "converter/ms/mesh.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/mesh_refiner.h"
#include "converter/mu/parallel.h"
#include "converter/mu/polygon_normals.h"
#include "converter/mu/text.h"
#include "converter/mu/vertex_kernels.h"

namespace mu {

float NormalizeBoneWeights(ms::BoneWeight1* records, std::size_t count) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) sum += records[i].weight;
    if (sum != 0.0f) {
        const float rcp = 1.0f / sum;
        for (std::size_t i = 0; i < count; ++i) records[i].weight *= rcp;
    }
    return sum;
}

}  // namespace mu

namespace ms {

namespace {

constexpr const char kWarnPrefix[] = "RizuVizo warning: Mesh::refine(): ";
// From this many values a gather runs on every core, in this many parts.
constexpr std::size_t kGatherOnEveryCore = 32768;
constexpr std::size_t kGatherChunks = 256;


template <class T>
std::span<const T> view(const mu::BorrowingArray<T>& a) {
    return {a.cdata(), a.size()};
}

// Whether the first n indices all name one of point_count points: the vertex kernels add
// into per-point sums at the indices and refuse anything else.
bool indicesWithin(const mu::BorrowingArray<std::int32_t>& indices, std::size_t n, std::size_t point_count) {
    const std::int32_t* idx = indices.cdata();
    for (std::size_t i = 0; i < n; ++i)
        if (idx[i] < 0 || std::size_t(idx[i]) >= point_count) return false;
    return true;
}

// Weight of bone b on point i; a bone whose weight list is too short does not weigh the
// points past its end.
float weightOf(const BoneData* bone, std::size_t i) {
    return bone && i < bone->weights.size() ? bone->weights.cdata()[i] : 0.0f;
}

bool heavierFirst(const BoneWeight1& a, const BoneWeight1& b) { return a.weight > b.weight; }

// New values built from the vertex-to-source list: value v is src[from[v]]. A long list is
// gathered on every core, each filling (and so first touching) its own part of the block.
template <class T>
void gatherInto(mu::BorrowingArray<T>& channel, const mu::AlignedArray<std::int32_t>& from) {
    mu::BorrowingArray<T> out;
    out.resizeDiscard(from.size());
    T* d = out.data();
    const T* s = channel.cdata();
    const std::int32_t* f = from.cdata();
    auto gather = [&](std::size_t b, std::size_t e) {
        for (std::size_t v = b; v < e; ++v) d[v] = s[std::size_t(f[v])];
    };
    const std::size_t n = from.size();
    if (n < kGatherOnEveryCore || mu::ThreadsAvailable() < 2)
        gather(0, n);
    else
        mu::IsolatedParallelFor(kGatherChunks, [&](std::size_t c) { gather(n * c / kGatherChunks, n * (c + 1) / kGatherChunks); });
    channel = std::move(out);
}

// One channel that takes part in vertex splitting: the values the refiner kept per
// vertex and the corner each came from.
template <class T>
struct Expanded {
    mu::AlignedArray<T> values;
    mu::AlignedArray<std::int32_t> corners;
    bool registered = false;
};

// The refiner's result as the mesh's array: its block taken over when the refiner did not
// reserve much more than it filled (a block held for the mesh's life should not be mostly
// empty), copied otherwise.
template <class T>
void takeResult(mu::BorrowingArray<T>& to, mu::AlignedArray<T>& from) {
    if (from.capacity() - from.size() <= from.size() / 2)
        to.adopt(std::move(from));
    else
        to.assign(from.cdata(), from.size());
}

// A channel after the split pass: per corner it takes the values the refiner kept; per
// point it follows the vertex-to-point map; any other length cannot be mapped to vertices
// and is dropped with a warning. With no vertex created the channel stays as it was.
template <class T>
void gatherChannel(mu::BorrowingArray<T>& channel, Expanded<T>& expanded, const mu::AlignedArray<std::int32_t>& vertex_points,
                   std::size_t P0, const char* name) {
    if (channel.empty()) return;
    if (expanded.registered) {
        if (!expanded.corners.empty()) takeResult(channel, expanded.values);
    } else if (channel.size() == P0) {
        if (!vertex_points.empty()) gatherInto(channel, vertex_points);
    } else {
        mu::DebugPrintf("%sinvalid attribute (%s)\n", kWarnPrefix, name);
        channel.clear();
        channel.shrinkToFit();
    }
}

// After a refinement every channel holds one value per vertex; one that does not is
// reported and emptied.
template <class T>
void dropIfNotPerVertex(mu::BorrowingArray<T>& channel, std::size_t P, const char* name) {
    if (channel.empty() || channel.size() == P) return;
    mu::DebugPrintf("%sinvalid attribute (%s)\n", kWarnPrefix, name);
    channel.clear();
    channel.shrinkToFit();
}

}  // namespace

// ---- skin weights ------------------------------------------------------------------------

void Mesh::buildFourInfluenceWeights() {
    const std::size_t P = points.size();
    four_bone_weights.resizeDiscard(P);
    four_bone_weights.zeroClear();
    BoneWeights4* out = four_bone_weights.data();
    std::vector<BoneWeight1> pairs;
    for (std::size_t i = 0; i < P; ++i) {
        pairs.clear();
        for (std::size_t b = 0; b < bones.size(); ++b) {
            const float w = weightOf(bones[b].get(), i);
            if (w > 0.0f) pairs.push_back({w, std::int32_t(b)});
        }
        // Only more than four need choosing; a stable sort keeps equal weights in bone order.
        if (pairs.size() > 4) std::stable_sort(pairs.begin(), pairs.end(), heavierFirst);
        const std::size_t n = std::min<std::size_t>(pairs.size(), 4);
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            out[i].weight[k] = pairs[k].weight;
            out[i].bone[k] = pairs[k].bone;
            sum += pairs[k].weight;
        }
        if (sum != 0.0f) {
            const float rcp = 1.0f / sum;
            for (std::size_t k = 0; k < n; ++k) out[i].weight[k] *= rcp;
        }
    }
}

void Mesh::buildVariableInfluenceWeights() {
    const std::size_t P = points.size();
    std::vector<std::uint8_t> counts_of(P);
    std::vector<std::int32_t> offsets_of(P);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < P; ++i) {
        int n = 0;
        for (std::size_t b = 0; b < bones.size() && n < 255; ++b)
            if (weightOf(bones[b].get(), i) > 0.0f) ++n;
        counts_of[i] = std::uint8_t(n);
        offsets_of[i] = std::int32_t(std::min<std::int64_t>(total, INT32_MAX));
        total += n;
    }
    // Offsets are int32: records past their reach could not be addressed, so such a mesh
    // gets no variable weights rather than wrong ones.
    if (total > INT32_MAX) {
        bone_influence_counts.clear();
        bone_weight_offsets.clear();
        bone_weights.clear();
        bone_weight_total = 0;
        return;
    }
    bone_influence_counts.assign(counts_of.data(), P);
    bone_weight_offsets.assign(offsets_of.data(), P);
    bone_weights.resizeDiscard(std::size_t(total));
    bone_weights.zeroClear();
    bone_weight_total = std::int32_t(total);
    BoneWeight1* records = bone_weights.data();
    for (std::size_t i = 0; i < P; ++i) {
        BoneWeight1* r = records + offsets_of[i];
        const std::size_t n = counts_of[i];
        std::size_t k = 0;
        for (std::size_t b = 0; b < bones.size() && k < n; ++b) {
            const float w = weightOf(bones[b].get(), i);
            if (w > 0.0f) r[k++] = {w, std::int32_t(b)};
        }
        mu::NormalizeBoneWeights(r, n);
        std::stable_sort(r, r + n, heavierFirst);
    }
}

// ---- tangents ----------------------------------------------------------------------------

void Mesh::generateTangents() {
    if (!refine_settings.flags.make_tangents) return;
    const std::size_t P = points.size();
    if (normals.size() != P || m_uv[0].size() != P) return;
    const std::size_t triangles = indices.size() / 3;
    if (!indicesWithin(indices, triangles * 3, P)) return;
    tangents.resize(P);
    mu::ComputeVertexTangents(tangents.data(), points.cdata(), m_uv[0].cdata(), normals.cdata(), indices.cdata(), triangles, P);
}

// ---- refinement --------------------------------------------------------------------------

void Mesh::refine() {
    if (entityUnchanged()) return;
    const MeshRefineFlags& flags = refine_settings.flags;

    // Bone and blend-shape records shared with another mesh (a clone's source) must not
    // change under it: mirroring, skinning and gathering write into them.
    for (auto& b : bones)
        if (b) MutableRecord(b);
    for (auto& shape : blend_shapes) {
        if (!shape) continue;
        for (auto& frame : MutableRecord(shape).frames)
            if (frame) MutableRecord(frame);
    }

    if (flags.invert_u && !m_uv[0].empty()) mu::FlipTexcoordU(m_uv[0].data(), m_uv[0].size());
    if (flags.invert_v && !m_uv[0].empty()) mu::FlipTexcoordV(m_uv[0].data(), m_uv[0].size());

    if (flags.apply_first_transform) applyTransform(refine_settings.first_transform);
    if (flags.apply_second_transform) applyTransform(refine_settings.second_transform);

    if (flags.mirror_across_x) mirror({1, 0, 0}, 0);
    if (flags.mirror_across_y) mirror({0, 1, 0}, 0);
    if (flags.mirror_across_z) mirror({0, 0, 1}, 0);

    if (!bones.empty()) {
        if (refine_settings.max_bone_influence == 4) {
            buildFourInfluenceWeights();
        } else if (refine_settings.max_bone_influence == 255) {
            buildVariableInfluenceWeights();
        } else {
            mu::DebugPrintf("%smax_bone_influence is %d\n", kWarnPrefix, refine_settings.max_bone_influence);
            bones.clear();
            root_bone_path.clear();
        }
    }

    {
        const bool r = bool(flags.reverse_winding) != bool(flags.invert_normals);
        auto smoothPerPoint = [&] {
            if (!counts.empty()) {
                mu::ComputePolygonVertexNormals(normals, view(points), view(counts), view(indices), r);
            } else {
                // A bare triangle list; its winding is what it is.
                const std::size_t P = points.size(), triangles = indices.size() / 3;
                if (!indicesWithin(indices, triangles * 3, P)) return;
                normals.resize(P);
                mu::ComputeVertexNormals(normals.data(), points.cdata(), indices.cdata(), triangles, P);
            }
        };
        if (flags.smooth_normals) {
            smoothPerPoint();
        } else if (flags.angle_normals) {
            if (refine_settings.smoothing_angle >= 180.0f)
                smoothPerPoint();
            else if (!flags.refined) {
                mu::ComputeCornerNormalsWithSmoothingAngle(normals, view(points), view(counts), view(indices),
                                                           refine_settings.smoothing_angle, r);
                setPerCorner(normals, true);
            }
        }
        if (flags.smooth_normals || (flags.angle_normals && refine_settings.smoothing_angle >= 180.0f)) setPerCorner(normals, false);
    }

    if (flags.add_back_faces) addBackFaces();

    if (flags.refined) {
        generateTangents();
        const std::size_t P = points.size();
        dropIfNotPerVertex(normals, P, "normals");
        dropIfNotPerVertex(tangents, P, "tangents");
        for (auto& uv : m_uv) dropIfNotPerVertex(uv, P, "m_uv[i]");
        dropIfNotPerVertex(colors, P, "colors");
        dropIfNotPerVertex(velocities, P, "velocities");
        for (auto& shape : blend_shapes) {
            if (!shape) continue;
            for (auto& frame : shape->frames) {
                if (!frame) continue;
                dropIfNotPerVertex(frame->points, P, "bs_frame.points");
                dropIfNotPerVertex(frame->normals, P, "bs_frame.normals");
                dropIfNotPerVertex(frame->tangents, P, "bs_frame.tangents");
            }
        }
    } else {
        splitAndGather();
    }

    refine_settings = RefineSettings{};
    refine_settings.flags.refined = true;
    // Every channel now holds one value per vertex.
    corner_channels = 0;
    updateDataFlags();
}

void Mesh::splitAndGather() {
    const std::size_t P0 = points.size(), I0 = indices.size();
    const MeshRefineFlags flags = refine_settings.flags;

    mu::MeshRefiner refiner;
    refiner.vertex_limit = flags.limit_split_vertices ? refine_settings.split_vertex_limit : INT32_MAX;
    refiner.emit_triangles = refiner.emit_lines = refiner.emit_points = true;
    refiner.counts = view(counts);
    refiner.indices = view(indices);
    refiner.points = view(points);

    Expanded<mu::float3> exNormals;
    Expanded<mu::float2> exUv[kUvChannels];
    Expanded<mu::float4> exColors;
    // Only channels given per corner take part in splitting; a channel as long as the
    // corners of a mesh with as many points is per corner only when the mesh says so.
    auto enlist = [&](const auto& channel, auto& ex) {
        if (!isPerCorner(channel)) return;
        refiner.addExpandedAttribute(channel.cdata(), channel.size(), ex.values, ex.corners);
        ex.registered = true;
    };
    enlist(normals, exNormals);
    for (int i = 0; i < kUvChannels; ++i) enlist(m_uv[i], exUv[i]);
    enlist(colors, exColors);

    refiner.buildSplits();
    refiner.triangulate(flags.reverse_winding);
    refiner.buildSubmeshes(view(material_ids), data_flags.material_ids_packed);

    const mu::AlignedArray<std::int32_t>& vertex_points = refiner.vertex_points;

    // The refiner's views of the old points and indices are not read past this point.
    takeResult(points, refiner.vertex_positions);
    takeResult(indices, refiner.submesh_indices);
    submeshes.resizeDiscard(refiner.submesh_records.size());
    {
        SubmeshData* sm = submeshes.data();
        for (std::size_t k = 0; k < refiner.submesh_records.size(); ++k) {
            const auto& rec = refiner.submesh_records[k];
            sm[k] = {rec.index_count, rec.index_offset, rec.topology, rec.material_id};
        }
    }

    gatherChannel(normals, exNormals, vertex_points, P0, "normals");
    for (int i = 0; i < kUvChannels; ++i) gatherChannel(m_uv[i], exUv[i], vertex_points, P0, "m_uv[i]");
    gatherChannel(colors, exColors, vertex_points, P0, "colors");

    // Tangents per split: each split's indices count from its own first vertex, so each is
    // its own triangle list over its own vertices. Line and point ranges take no part.
    if (flags.make_tangents && normals.size() == points.size() && m_uv[0].size() == points.size()) {
        tangents.resize(points.size());
        mu::float4* tan = tangents.data();
        const mu::float3* pts = points.cdata();
        const mu::float3* nrm = normals.cdata();
        const mu::float2* uv = m_uv[0].cdata();
        const std::int32_t* idx = indices.cdata();
        std::vector<std::int32_t> triangles;
        for (std::size_t s = 0; s < refiner.splits.size(); ++s) {
            const auto& split = refiner.splits[s];
            triangles.clear();
            for (std::int32_t k = 0; k < split.submesh_count; ++k) {
                const auto& rec = refiner.submesh_records[std::size_t(split.submesh_offset + k)];
                if (rec.topology == SubmeshData::kTriangles)
                    triangles.insert(triangles.end(), idx + rec.index_offset, idx + rec.index_offset + rec.index_count);
            }
            const std::size_t off = std::size_t(split.vertex_offset), n = std::size_t(split.vertex_count);
            if (n == 0) continue;
            mu::ComputeVertexTangents(tan + off, pts + off, uv + off, nrm + off, triangles.data(), triangles.size() / 3, n);
        }
    }

    if (velocities.size() == P0 && !vertex_points.empty()) gatherInto(velocities, vertex_points);
    if (four_bone_weights.size() == P0 && !vertex_points.empty()) gatherInto(four_bone_weights, vertex_points);

    if (!bone_weights.empty() && bone_influence_counts.size() == P0 && bone_weight_offsets.size() == P0) {
        // The records of a point must lie within the record array to be copied; a point whose
        // range does not is given no influences rather than somebody else's.
        const std::uint8_t* cnt = bone_influence_counts.cdata();
        const std::int32_t* off = bone_weight_offsets.cdata();
        const std::size_t R = bone_weights.size();
        auto fits = [&](std::size_t p) { return off[p] >= 0 && std::size_t(off[p]) + cnt[p] <= R; };
        const std::size_t V = vertex_points.size();
        mu::BorrowingArray<std::uint8_t> newCounts;
        mu::BorrowingArray<std::int32_t> newOffsets;
        newCounts.resizeDiscard(V);
        newOffsets.resizeDiscard(V);
        std::int64_t total = 0;
        for (std::size_t v = 0; v < V; ++v) {
            const std::size_t p = std::size_t(vertex_points[v]);
            const std::uint8_t c = fits(p) ? cnt[p] : 0;
            newCounts[v] = c;
            newOffsets[v] = std::int32_t(std::min<std::int64_t>(total, INT32_MAX));
            total += c;
        }
        if (total > INT32_MAX) {
            // More records than int32 offsets can reach: no variable weights at all.
            newCounts.clear();
            newOffsets.clear();
            total = 0;
        }
        mu::BorrowingArray<BoneWeight1> newRecords;
        newRecords.resizeDiscard(std::size_t(total));
        {
            BoneWeight1* d = newRecords.data();
            const BoneWeight1* s = bone_weights.cdata();
            for (std::size_t v = 0; v < newCounts.size(); ++v) {
                const std::size_t p = std::size_t(vertex_points[v]);
                std::copy_n(s + off[p], newCounts.cdata()[v], d + newOffsets.cdata()[v]);
            }
        }
        // With no vertex at all every array ends empty together: counts left without their
        // offsets and records would name records that are gone.
        bone_influence_counts = std::move(newCounts);
        bone_weight_offsets = std::move(newOffsets);
        bone_weights = std::move(newRecords);
        bone_weight_total = std::int32_t(total);
    }

    for (auto& shape : blend_shapes) {
        if (!shape) continue;
        auto& frames = shape->frames;
        std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
            // Empty slots sort last and are otherwise left alone.
            if (!a || !b) return a && !b;
            return a->weight < b->weight;
        });
        for (auto& frame : frames) {
            if (!frame) continue;
            if (frame->points.size() == P0 && !frame->points.empty() && !vertex_points.empty())
                gatherInto(frame->points, vertex_points);
            if (!frame->normals.empty()) {
                if (frame->normals.size() == P0) {
                    if (!vertex_points.empty()) gatherInto(frame->normals, vertex_points);
                } else if (frame->normals.size() == I0 && exNormals.registered) {
                    if (!exNormals.corners.empty()) gatherInto(frame->normals, exNormals.corners);
                }
            }
            if (frame->tangents.size() == P0 && !frame->tangents.empty() && !vertex_points.empty())
                gatherInto(frame->tangents, vertex_points);
        }
    }

    counts.clear();
    counts.shrinkToFit();
    material_ids.clear();
    material_ids.shrinkToFit();
}

}  // namespace ms
