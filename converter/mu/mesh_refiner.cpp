#include "converter/mu/mesh_refiner.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "converter/mu/aligned_memory.h"
#include "converter/mu/face_walk.h"
#include "converter/mu/parallel.h"

namespace mu {
namespace {

// Every channel type has the same layout, so one slot size fits them all.
constexpr std::size_t kAttributeSlot = sizeof(MeshRefiner::ExpandedAttribute<float4>);
static_assert(sizeof(MeshRefiner::ExpandedAttribute<float2>) == kAttributeSlot);
static_assert(sizeof(MeshRefiner::ExpandedAttribute<float3>) == kAttributeSlot);
static_assert(alignof(MeshRefiner::ExpandedAttribute<float4>) <= kArrayAlignment);

// The passes on every core cut their ranges into this many chunks: enough to keep every
// core busy on uneven chunks, few enough that the per-chunk sums are nothing.
constexpr std::size_t kChunks = 256;

// fn(chunk, begin, end) for the kChunks chunks of n items, on every core. The loop is
// isolated: a caller may hold a lock, and its thread must not pick up an outer task
// that wants it while it waits here.
template <class Fn>
void ForEachChunk(std::size_t n, Fn&& fn) {
    IsolatedParallelFor(kChunks, [&](std::size_t c) { fn(c, n * c / kChunks, n * (c + 1) / kChunks); });
}

// Adds the index entries a taken face of n corners gives its split's triangles, lines or
// points.
template <class Count>
void CountFaceIndices(std::size_t n, Count& triangles, Count& lines, Count& points) {
    if (n >= 3)
        triangles += Count(3 * (n - 2));
    else if (n == 2)
        lines += 2;
    else
        points += 1;
}

// Turns per-chunk sums into the offset where each chunk starts; returns the total.
template <class T>
T ExclusiveScan(std::vector<T>& sums) {
    T running = 0;
    for (T& s : sums) running += std::exchange(s, running);
    return running;
}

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

bool MeshRefiner::runsOnEveryCore() const {
    const std::size_t corner_total = indices.size();
    // A limit no split can reach leaves one split, whose vertices the parallel pass finds.
    const bool one_split = vertex_limit <= 0 || corner_total <= std::size_t(vertex_limit);
    return one_split && corner_total >= parallel_from_corners && corner_total < std::size_t(INT32_MAX) &&
           points.size() < std::size_t(INT32_MAX) && counts.size() < std::size_t(INT32_MAX) && ThreadsAvailable() > 1;
}

void MeshRefiner::buildSplits() {
    if (runsOnEveryCore()) {
        buildSplitsOnEveryCore();
        return;
    }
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
        CountFaceIndices(n, open_split_.triangle_index_count, open_split_.line_index_count, open_split_.point_index_count);
    });
    closeSplit();
}

// The serial walk gives corner k of a taken face a fresh vertex when its point has none yet
// or when a channel differs from the point's latest vertex, whose values are those of the
// corner that made it. Within one split that depends only on the earlier corners of the
// same point, so the points are settled independently: the taken corners are grouped by
// point (in corner order within a point), each point marks its fresh corners, and the fresh
// corners numbered in corner order are exactly the vertices the walk would make.
void MeshRefiner::buildSplitsOnEveryCore() {
    const std::size_t corner_total = indices.size();
    const std::size_t face_total = counts.size();
    const std::size_t point_total = points.size();
    const std::int32_t* idx = indices.data();
    const std::int32_t* cnt = counts.data();
    for (IAttribute* a : attributes) a->prepare(std::int32_t(point_total), 0);

    // Where each chunk of faces starts in the corner list.
    std::vector<std::size_t> chunk_first(kChunks, 0);
    ForEachChunk(face_total, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t sum = 0;
        for (std::size_t f = b; f < e; ++f) sum += cnt[f] > 0 ? std::size_t(cnt[f]) : 0;
        chunk_first[c] = sum;
    });
    ExclusiveScan(chunk_first);

    // A face is walked while its corners end within the list (the ends only grow, so the
    // first face that runs past ends the walk as it does in ForEachFace), and taken as the
    // serial walk takes it.
    auto walkChunk = [&](std::size_t c, std::size_t b, std::size_t e, auto&& onTaken) {
        std::size_t first = chunk_first[c];
        for (std::size_t f = b; f < e; ++f) {
            const std::size_t n = cnt[f] > 0 ? std::size_t(cnt[f]) : 0;
            if (n > corner_total || first > corner_total - n) return;
            const bool taken = (n >= 3 && emit_triangles) || (n == 2 && emit_lines) || (n == 1 && emit_points);
            if (taken && CornersInRange(idx, first, n, point_total)) onTaken(f, first, n);
            first += n;
        }
    };
    struct Taken {
        std::size_t faces = 0, corners = 0;
        std::int64_t triangle_indices = 0, line_indices = 0, point_indices = 0;
    };
    std::vector<Taken> taken(kChunks);
    ForEachChunk(face_total, [&](std::size_t c, std::size_t b, std::size_t e) {
        Taken t;
        walkChunk(c, b, e, [&](std::size_t, std::size_t, std::size_t n) {
            ++t.faces;
            t.corners += n;
            CountFaceIndices(n, t.triangle_indices, t.line_indices, t.point_indices);
        });
        taken[c] = t;
    });
    std::vector<std::size_t> face_at(kChunks), corner_at(kChunks);
    SplitRecord split{};
    std::size_t face_count = 0, corner_count = 0;
    for (std::size_t c = 0; c < kChunks; ++c) {
        face_at[c] = face_count;
        corner_at[c] = corner_count;
        face_count += taken[c].faces;
        corner_count += taken[c].corners;
        split.triangle_index_count += std::int32_t(taken[c].triangle_indices);
        split.line_index_count += std::int32_t(taken[c].line_indices);
        split.point_index_count += std::int32_t(taken[c].point_indices);
    }

    // The taken faces and the corner position of each taken corner (needed only when some
    // corner is left out). With channels, the taken corners of each point are counted;
    // without, a corner is fresh exactly when it is its point's first taken corner, and
    // each point keeps the first.
    const bool channels = !attributes.empty();
    const bool every_corner_taken = corner_count == corner_total;
    face_counts.resizeDiscard(face_count);
    face_sources.resizeDiscard(face_count);
    AlignedArray<std::int32_t> corner_source(every_corner_taken ? 0 : corner_count);
    auto sourceOf = [&](std::size_t j) { return every_corner_taken ? std::int32_t(j) : corner_source[j]; };
    AlignedArray<std::int32_t> per_point(point_total);
    const std::int32_t none = channels ? 0 : INT32_MAX;
    ForEachChunk(point_total, [&](std::size_t, std::size_t b, std::size_t e) { std::fill(per_point.data() + b, per_point.data() + e, none); });
    ForEachChunk(face_total, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::int32_t* fc = face_counts.data() + face_at[c];
        std::int32_t* fs = face_sources.data() + face_at[c];
        std::int32_t* src = corner_source.data() + (every_corner_taken ? 0 : corner_at[c]);
        std::int32_t j = std::int32_t(corner_at[c]);
        walkChunk(c, b, e, [&](std::size_t f, std::size_t first, std::size_t n) {
            *fc++ = std::int32_t(n);
            *fs++ = std::int32_t(f);
            for (std::size_t k = first; k < first + n; ++k, ++j) {
                if (!every_corner_taken) *src++ = std::int32_t(k);
                std::atomic_ref<std::int32_t> slot(per_point[std::size_t(idx[k])]);
                if (channels) {
                    slot.fetch_add(1, std::memory_order_relaxed);
                } else {
                    // Only a smaller corner replaces the first; the chunk's own later
                    // corners see that without a locked write.
                    std::int32_t seen = slot.load(std::memory_order_relaxed);
                    while (j < seen && !slot.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
                    }
                }
            }
        });
    });

    // Fresh corners are numbered in corner order: the vertex numbers of the serial walk.
    corner_vertices.resizeDiscard(corner_count);
    point_vertex.resizeDiscard(point_total);
    std::vector<std::int32_t> fresh_at(kChunks);
    auto numberFresh = [&](auto&& isFresh) {
        ForEachChunk(corner_count, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::int32_t n = 0;
            for (std::size_t j = b; j < e; ++j) n += isFresh(j);
            fresh_at[c] = n;
        });
        const std::int32_t vertex_count = ExclusiveScan(fresh_at);
        vertex_positions.resizeDiscard(std::size_t(vertex_count));
        vertex_points.resizeDiscard(std::size_t(vertex_count));
        for (IAttribute* a : attributes) a->resizeFor(vertex_count);
        return vertex_count;
    };
    // Vertex v made from taken corner j.
    auto emitVertex = [&](std::int32_t v, std::size_t j) {
        const std::int32_t k = sourceOf(j);
        const std::int32_t p = idx[k];
        vertex_positions[std::size_t(v)] = points[std::size_t(p)];
        vertex_points[std::size_t(v)] = p;
        for (IAttribute* a : attributes) a->emitAt(v, k);
    };

    std::int32_t vertex_count = 0;
    if (!channels) {
        // A point's one vertex is held in its point_vertex slot while the corners read it.
        vertex_count = numberFresh([&](std::size_t j) { return per_point[std::size_t(idx[sourceOf(j)])] == std::int32_t(j); });
        ForEachChunk(corner_count, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::int32_t v = fresh_at[c];
            for (std::size_t j = b; j < e; ++j) {
                const std::size_t p = std::size_t(idx[sourceOf(j)]);
                if (per_point[p] != std::int32_t(j)) continue;
                emitVertex(v, j);
                point_vertex[p] = v++;
            }
        });
        ForEachChunk(corner_count, [&](std::size_t, std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) corner_vertices[j] = point_vertex[std::size_t(idx[sourceOf(j)])];
        });
        per_point.freeStorage();
    } else {
        // Each point's range in the grouped list.
        std::vector<std::int64_t> point_chunk(kChunks);
        ForEachChunk(point_total, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::int64_t sum = 0;
            for (std::size_t p = b; p < e; ++p) sum += per_point[p];
            point_chunk[c] = sum;
        });
        ExclusiveScan(point_chunk);
        ForEachChunk(point_total, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::int32_t running = std::int32_t(point_chunk[c]);
            for (std::size_t p = b; p < e; ++p) running += std::exchange(per_point[p], running);
        });

        // The taken corners grouped by point. Corners land in their group in any order;
        // each group is sorted back into corner order below. Filling moves each point's
        // start to its end, which is where the next point starts.
        AlignedArray<std::int32_t> grouped(corner_count);
        ForEachChunk(corner_count, [&](std::size_t, std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) {
                const std::size_t p = std::size_t(idx[sourceOf(j)]);
                grouped[std::size_t(std::atomic_ref<std::int32_t>(per_point[p]).fetch_add(1, std::memory_order_relaxed))] = std::int32_t(j);
            }
        });
        const std::int32_t* point_end = per_point.cdata();

        // Per point, each taken corner is given the taken corner that made its vertex:
        // itself when fresh, else the point's latest fresh corner before it.
        // corner_vertices holds that for now.
        const std::size_t attribute_count = attributes.size();
        IAttribute* const* attrs = attributes.cdata();
        ForEachChunk(point_total, [&](std::size_t, std::size_t b, std::size_t e) {
            for (std::size_t p = b; p < e; ++p) {
                std::int32_t* g = grouped.data() + (p > 0 ? point_end[p - 1] : 0);
                std::int32_t* g_end = grouped.data() + point_end[p];
                std::sort(g, g_end);
                std::int32_t latest = -1;
                for (; g != g_end; ++g) {
                    const std::int32_t j = *g;
                    bool fresh = latest < 0;
                    for (std::size_t a = 0; !fresh && a < attribute_count; ++a)
                        fresh = !attrs[a]->sameCorners(sourceOf(std::size_t(latest)), sourceOf(std::size_t(j)));
                    if (fresh) latest = j;
                    corner_vertices[std::size_t(j)] = latest;
                }
            }
        });
        per_point.freeStorage();

        // The grouped list is done with and takes each fresh corner's vertex.
        AlignedArray<std::int32_t>& vertex_of = grouped;
        vertex_count = numberFresh([&](std::size_t j) { return corner_vertices[j] == std::int32_t(j); });
        ForEachChunk(corner_count, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::int32_t v = fresh_at[c];
            for (std::size_t j = b; j < e; ++j)
                if (corner_vertices[j] == std::int32_t(j)) vertex_of[j] = v++;
        });
        // A corner's own entry is all this pass rewrites in corner_vertices, and the fresh
        // corner it reads the vertex of is in vertex_of, which no one writes here.
        ForEachChunk(corner_count, [&](std::size_t, std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) {
                const std::int32_t maker = corner_vertices[j];
                const std::int32_t v = vertex_of[std::size_t(maker)];
                corner_vertices[j] = v;
                if (maker == std::int32_t(j)) emitVertex(v, j);
            }
        });
    }

    // As the serial walk leaves it: no point holds a vertex once its split is closed.
    ForEachChunk(point_total, [&](std::size_t, std::size_t b, std::size_t e) { std::fill(point_vertex.data() + b, point_vertex.data() + e, -1); });

    split.vertex_count = vertex_count;
    split.corner_count = std::int32_t(corner_count);
    split.face_count = std::int32_t(face_count);
    splits.push_back(split);
    open_split_ = SplitRecord{};
    open_split_.vertex_offset = split.vertex_count;
    open_split_.corner_offset = split.corner_count;
    open_split_.face_offset = split.face_count;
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

    // Faces [b, e) whose corners start at w, written from the given positions on.
    auto fill = [r](const std::int32_t* faces, std::size_t b, std::size_t e, const std::int32_t* w, std::int32_t* t,
                    std::int32_t* l, std::int32_t* pt) {
        for (std::size_t f = b; f < e; ++f) {
            const std::int32_t c = faces[f];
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
    };
    if (!runsOnEveryCore()) {
        fill(face_counts.cdata(), 0, face_counts.size(), corner_vertices.cdata(), triangle_indices.data(), line_indices.data(),
             point_indices.data());
        return;
    }
    // Where each chunk of faces starts reading and writing.
    struct At {
        std::size_t corner = 0, triangle = 0, line = 0, point = 0;
    };
    std::vector<At> at(kChunks);
    const std::int32_t* faces = face_counts.cdata();
    ForEachChunk(face_counts.size(), [&](std::size_t c, std::size_t b, std::size_t e) {
        At sum;
        for (std::size_t f = b; f < e; ++f) {
            const std::size_t n = std::size_t(faces[f]);  // a taken face has a corner at least
            sum.corner += n;
            CountFaceIndices(n, sum.triangle, sum.line, sum.point);
        }
        at[c] = sum;
    });
    At running;
    for (At& a : at) {
        const At here = running;
        running.corner += a.corner;
        running.triangle += a.triangle;
        running.line += a.line;
        running.point += a.point;
        a = here;
    }
    ForEachChunk(face_counts.size(), [&](std::size_t c, std::size_t b, std::size_t e) {
        fill(faces, b, e, corner_vertices.cdata() + at[c].corner, triangle_indices.data() + at[c].triangle,
             line_indices.data() + at[c].line, point_indices.data() + at[c].point);
    });
}

void MeshRefiner::appendPrimitiveSubmesh(const std::int32_t*& read, std::int32_t*& write, std::int32_t count,
                                         std::int32_t topology, std::int32_t vertex_offset, SplitRecord& split) {
    if (count <= 0) return;
    SubmeshRecord rec{};
    rec.topology = topology;
    rec.index_count = count;
    rec.index_offset = std::int32_t(write - submesh_indices.data());
    const bool wide = runsOnEveryCore();
    auto copy = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) write[i] = read[i] - vertex_offset;
    };
    if (wide)
        ForEachChunk(std::size_t(count), [&](std::size_t, std::size_t b, std::size_t e) { copy(b, e); });
    else
        copy(0, std::size_t(count));
    read += count;
    write += count;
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
    const bool wide = runsOnEveryCore();

    for (std::size_t si = 0; si < splits.size(); ++si) {
        SplitRecord& split = splits[si];
        const std::int32_t m = split.vertex_offset;
        if (split.triangle_index_count > 0) {
            records.clear();
            face_record.resizeDiscard(std::size_t(split.face_count));
            if (wide) {
                assignRecordsOnEveryCore(split, material_ids, packed, records, face_record);
            } else {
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
            }
            for (SubmeshRecord& rec : records) {
                rec.index_offset = std::int32_t(write - submesh_indices.data());
                rec.write_cursor = write;
                write += rec.index_count;
            }
            if (wide && records.size() <= kWideRecords)
                copyTrianglesOnEveryCore(split, records, face_record, read_tri);
            else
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

// The serial assignment's result for the one split there is: records in the order their
// keys first appear, each with the sums of its faces and the material id of its last
// face. Each chunk of faces lists its own keys in first appearance, and the lists are
// merged in chunk order.
void MeshRefiner::assignRecordsOnEveryCore(const SplitRecord& split, std::span<const std::int32_t> material_ids, bool packed,
                                           AlignedArray<SubmeshRecord>& records, AlignedArray<std::int32_t>& face_record) {
    struct Key {
        std::int32_t key, last_id;
        std::int64_t index_count;
    };
    const std::size_t faces = std::size_t(split.face_count);
    const std::int32_t* fc = face_counts.cdata() + split.face_offset;
    const std::int32_t* fs = face_sources.cdata() + split.face_offset;
    std::vector<std::vector<Key>> chunk_keys(kChunks);
    // Each face first names its chunk's key; the merge turns that into the record.
    ForEachChunk(faces, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::vector<Key>& mine = chunk_keys[c];
        std::unordered_map<std::int32_t, std::int32_t> seen;
        std::int32_t last_key = 0, last = -1;
        for (std::size_t j = b; j < e; ++j) {
            if (fc[j] < 3) continue;
            const std::size_t source = std::size_t(fs[j]);
            std::int32_t id = source < material_ids.size() ? material_ids[source] : 0;
            if (id < 0) id = 0;
            const std::int32_t key = packed ? id >> 16 : id;
            if (last < 0 || key != last_key) {
                auto [it, inserted] = seen.try_emplace(key, std::int32_t(mine.size()));
                if (inserted) mine.push_back({key, 0, 0});
                last_key = key;
                last = it->second;
            }
            mine[std::size_t(last)].last_id = id;
            mine[std::size_t(last)].index_count += 3 * std::int64_t(fc[j] - 2);
            face_record[j] = last;
        }
    });
    std::unordered_map<std::int32_t, std::int32_t> record_of;
    std::vector<std::vector<std::int32_t>> chunk_records(kChunks);
    for (std::size_t c = 0; c < kChunks; ++c) {
        for (const Key& k : chunk_keys[c]) {
            auto [it, inserted] = record_of.try_emplace(k.key, std::int32_t(records.size()));
            if (inserted) {
                SubmeshRecord fresh{};
                fresh.topology = 2;
                records.push_back(fresh);
            }
            SubmeshRecord& rec = records[std::size_t(it->second)];
            rec.material_id = packed ? (k.last_id & 0xFFFF) : k.last_id;
            rec.index_count += std::int32_t(k.index_count);
            chunk_records[c].push_back(it->second);
        }
    }
    ForEachChunk(faces, [&](std::size_t c, std::size_t b, std::size_t e) {
        const std::int32_t* to = chunk_records[c].data();
        for (std::size_t j = b; j < e; ++j)
            if (fc[j] >= 3) face_record[j] = to[face_record[j]];
    });
}

// The serial copy's result: each record's faces in face order from its offset on, each
// chunk of faces writing from where the records' faces of the chunks before it end.
void MeshRefiner::copyTrianglesOnEveryCore(const SplitRecord& split, const AlignedArray<SubmeshRecord>& records,
                                           const AlignedArray<std::int32_t>& face_record, const std::int32_t*& read_tri) {
    const std::size_t record_count = records.size();
    const std::size_t faces = std::size_t(split.face_count);
    const std::int32_t* fc = face_counts.cdata() + split.face_offset;
    const std::int32_t m = split.vertex_offset;
    // at[c * record_count + r]: where chunk c writes record r's indices; read_at[c]: where it reads.
    std::vector<std::size_t> at(kChunks * record_count, 0), read_at(kChunks, 0);
    ForEachChunk(faces, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t* mine = at.data() + c * record_count;
        std::size_t read = 0;
        for (std::size_t j = b; j < e; ++j) {
            if (fc[j] < 3) continue;
            const std::size_t n = 3 * std::size_t(fc[j] - 2);
            mine[std::size_t(face_record[j])] += n;
            read += n;
        }
        read_at[c] = read;
    });
    ExclusiveScan(read_at);
    for (std::size_t r = 0; r < record_count; ++r) {
        std::size_t running = std::size_t(records[r].index_offset);
        for (std::size_t c = 0; c < kChunks; ++c) running += std::exchange(at[c * record_count + r], running);
    }
    std::int32_t* out = submesh_indices.data();
    const std::int32_t* in = read_tri;
    ForEachChunk(faces, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t* cursor = at.data() + c * record_count;
        const std::int32_t* read = in + read_at[c];
        for (std::size_t j = b; j < e; ++j) {
            if (fc[j] < 3) continue;
            std::int32_t* write = out + cursor[std::size_t(face_record[j])];
            const std::size_t n = 3 * std::size_t(fc[j] - 2);
            for (std::size_t i = 0; i < n; ++i) write[i] = read[i] - m;
            cursor[std::size_t(face_record[j])] += n;
            read += n;
        }
    });
    read_tri += split.triangle_index_count;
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
