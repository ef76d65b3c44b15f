#pragma once
// Turns a polygon mesh with per-corner attribute channels into renderable form: one
// refined vertex per distinct combination of a point and its corners' channel values,
// faces cut into splits whose vertex count stays under a limit, polygons triangulated as
// fans (two-corner faces kept as lines, one-corner faces as points), and each split's
// triangles grouped by material into submeshes with split-local indices.
//
// Use: set vertex_limit and the views counts, indices, points; addExpandedAttribute() per
// channel; buildSplits(); triangulate(); buildSubmeshes();
// then read the results. Each pass runs once; one refiner serves one mesh. A mesh of
// parallel_from_corners corners or more that the vertex limit cannot cut runs the passes
// on every core, with the serial passes' results bit for bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"
#include "converter/mu/vertex_face_connection.h"

namespace mu {

class MeshRefiner {
public:
    struct SplitRecord {
        std::int32_t submesh_count;
        std::int32_t submesh_offset;
        std::int32_t vertex_count;
        std::int32_t vertex_offset;
        std::int32_t corner_count;
        std::int32_t corner_offset;
        std::int32_t face_count;
        std::int32_t face_offset;
        std::int32_t triangle_index_count;
        std::int32_t line_index_count;
        std::int32_t point_index_count;
    };

    struct SubmeshRecord {
        std::int32_t topology;  // 2 triangles, 1 lines, 0 points
        std::int32_t split_index;
        std::int32_t submesh_in_split;
        std::int32_t index_count;
        std::int32_t index_offset;
        std::int32_t material_id;
        std::int32_t* write_cursor;  // working state of the submesh pass only
    };

    // One per-corner channel that takes part in vertex splitting.
    class IAttribute {
    public:
        virtual ~IAttribute() = default;
        virtual void prepare(std::int32_t point_count, std::int32_t index_count) = 0;
        virtual bool sameAs(std::int32_t vertex, std::int32_t corner) const = 0;
        virtual void emit(std::int32_t corner) = 0;
        virtual void clear() = 0;
        // For the pass that runs on every core: corner against corner by the rule of
        // sameAs, room for vertex_count vertices, and vertex v taken from a corner. Calls
        // of emitAt for different vertices may run at once.
        virtual bool sameCorners(std::int32_t a, std::int32_t b) const = 0;
        virtual void resizeFor(std::int32_t vertex_count) = 0;
        virtual void emitAt(std::int32_t vertex, std::int32_t corner) = 0;
    };

    template <class T>
    class ExpandedAttribute final : public IAttribute {
    public:
        ExpandedAttribute(const T* source_values, std::size_t count, AlignedArray<T>* out_values,
                          AlignedArray<std::int32_t>* out_corners)
            : source(source_values), source_count(count), values(out_values), value_corners(out_corners) {}

        void prepare(std::int32_t, std::int32_t index_count) override {
            clear();
            value_corners->clear();
            values->reserve(std::size_t(index_count > 0 ? index_count : 0));
            value_corners->reserve(std::size_t(index_count > 0 ? index_count : 0));
        }
        // Components are equal when neither is less than the other, so NaN equals anything.
        bool sameAs(std::int32_t vertex, std::int32_t corner) const override {
            return same((*values)[std::size_t(vertex)], at(corner));
        }
        void emit(std::int32_t corner) override {
            values->push_back(at(corner));
            value_corners->push_back(corner);
        }
        void clear() override { values->clear(); }
        bool sameCorners(std::int32_t a, std::int32_t b) const override { return same(at(a), at(b)); }
        void resizeFor(std::int32_t vertex_count) override {
            values->resizeDiscard(std::size_t(vertex_count));
            value_corners->resizeDiscard(std::size_t(vertex_count));
        }
        void emitAt(std::int32_t vertex, std::int32_t corner) override {
            (*values)[std::size_t(vertex)] = at(corner);
            (*value_corners)[std::size_t(vertex)] = corner;
        }

        const T* source;
        std::size_t source_count;
        AlignedArray<T>* values;
        AlignedArray<std::int32_t>* value_corners;

    private:
        // A channel shorter than the corner list reads as zero past its end rather than
        // past the caller's block.
        T at(std::int32_t corner) const { return std::size_t(corner) < source_count ? source[corner] : T{}; }
        static bool same(const T& a, const T& b) {
            for (std::size_t i = 0; i < sizeof(T) / sizeof(float); ++i)
                if (a[i] < b[i] || b[i] < a[i]) return false;
            return true;
        }
    };

    static constexpr int kMaxAttributes = 16;

    MeshRefiner();
    ~MeshRefiner();
    MeshRefiner(const MeshRefiner&) = delete;
    MeshRefiner& operator=(const MeshRefiner&) = delete;

    // Builds the point-to-corner table `connection` for callers that want it; the passes
    // themselves do not need it.
    void refreshConnection();
    // Registers a per-corner channel; values receives one value per refined vertex and
    // value_corners the corner each one came from. Both must outlive the passes. More than
    // kMaxAttributes channels throw std::length_error.
    template <class T>
    void addExpandedAttribute(const T* source, std::size_t source_count, AlignedArray<T>& values,
                              AlignedArray<std::int32_t>& value_corners) {
        void* slot = nextAttributeSlot();
        attributes.push_back(new (slot) ExpandedAttribute<T>(source, source_count, &values, &value_corners));
    }

    void buildSplits();
    void triangulate(bool reverse);
    // material_ids holds one id per face of counts (not per taken face); a face past the
    // end of it, or with a negative id, has material 0. With packed set the upper 16 bits
    // of an id choose the submesh and the lower 16 bits are its material id.
    void buildSubmeshes(std::span<const std::int32_t> material_ids, bool packed);

    std::int32_t vertex_limit = 0;  // 0 or less: no limit
    // Meshes of at least this many corners are refined on every core when the vertex
    // limit cannot cut them; the results are those of the serial passes, bit for bit.
    std::size_t parallel_from_corners = kParallelFromCorners;
    static constexpr std::size_t kParallelFromCorners = 32768;
    bool emit_points = true;
    bool emit_lines = true;
    bool emit_triangles = true;

    std::span<const std::int32_t> counts;
    std::span<const std::int32_t> indices;
    std::span<const float3> points;

    // Refined vertex of each point in the open split (-1: none), one entry per point.
    AlignedArray<std::int32_t> point_vertex;
    AlignedArray<std::int32_t> vertex_points;
    AlignedArray<std::int32_t> face_counts;
    // Face of counts that each taken face came from: its material id is read there.
    AlignedArray<std::int32_t> face_sources;
    AlignedArray<std::int32_t> corner_vertices;
    AlignedArray<std::int32_t> triangle_indices;
    AlignedArray<std::int32_t> line_indices;
    AlignedArray<std::int32_t> point_indices;
    AlignedArray<std::int32_t> submesh_indices;
    AlignedArray<float3> vertex_positions;
    AlignedArray<SplitRecord> splits;
    AlignedArray<SubmeshRecord> submesh_records;
    VertexFaceConnection connection;
    AlignedArray<IAttribute*> attributes;

private:
    bool runsOnEveryCore() const;
    void buildSplitsOnEveryCore();
    void closeSplit();
    void buildSubmeshesByTopology();
    // Up to this many submeshes in a split, their triangles are copied on every core.
    static constexpr std::size_t kWideRecords = 64;
    void assignRecordsOnEveryCore(const SplitRecord& split, std::span<const std::int32_t> material_ids, bool packed,
                                  AlignedArray<SubmeshRecord>& records, AlignedArray<std::int32_t>& face_record);
    void copyTrianglesOnEveryCore(const SplitRecord& split, const AlignedArray<SubmeshRecord>& records,
                                  const AlignedArray<std::int32_t>& face_record, const std::int32_t*& read_tri);
    void numberSubmeshes();
    void* nextAttributeSlot();
    // Copies count entries of a primitive list, made split-local, and appends one record.
    void appendPrimitiveSubmesh(const std::int32_t*& read, std::int32_t*& write, std::int32_t count, std::int32_t topology,
                                std::int32_t vertex_offset, SplitRecord& split);

    SplitRecord open_split_{};
    unsigned char* attribute_arena = nullptr;
};

}  // namespace mu
