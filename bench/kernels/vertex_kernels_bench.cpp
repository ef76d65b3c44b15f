// The vertex normal and tangent kernels on a mesh of about one million triangles (a wavy
// grid with shared points, as a refined mesh has them), single thread, in every variant
// this processor runs. Each run reports seconds per million triangles (s_per_Mtri); the
// ratios give the AVX and AVX-512 speed-ups over SSE4.1 and each kernel's time against
// memcpy of the mesh's input bytes in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "converter/kernels/kernel_variants.h"
#include "converter/kernels/simd_level.h"
#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"

namespace {

// Registers its rows from the variant table during static initialization, since the set of rows
// depends on the processor. All rows share one mesh, built on first use, and write into its
// arrays: the normals are the output of one kernel and an input of the other. Ratios are tied to
// rows by name only, so the names given at registration and those built by name() must stay in
// step.
constexpr int kGrid = 708;  // 708 x 708 quads: 1 002 528 triangles, 502 681 points

struct Mesh {
    mu::AlignedArray<mu::float3> points, normals;
    mu::AlignedArray<mu::float2> uv;
    mu::AlignedArray<mu::float4> tangents;
    mu::AlignedArray<std::int32_t> indices;
    mu::AlignedArray<unsigned char> memcpyTarget;
    std::int32_t triangles = 0, pointCount = 0;
    std::size_t inputBytes = 0;

    Mesh() {
        // 708 quads in a row need 709 points, and 709 * 709 gives the 502 681 points.
        const int side = kGrid + 1;
        pointCount = side * side;
        points.resize(std::size_t(pointCount));
        uv.resize(std::size_t(pointCount));
        for (int i = 0; i < side; ++i)
            for (int j = 0; j < side; ++j) {
                // Dividing by kGrid, not by side, makes the last point land exactly on 1: j = 708
                // gives u = 1.
                const float u = float(j) / kGrid, v = float(i) / kGrid;
                // The waves stay within 0.05 of the plane, but they tilt the faces, so normals
                // differ across the mesh.
                points[std::size_t(i * side + j)] = {u, v, 0.05f * std::sin(20.0f * u) * std::cos(17.0f * v)};
                uv[std::size_t(i * side + j)] = {u, v};
            }
        indices.resize(std::size_t(kGrid) * kGrid * 6);
        std::size_t k = 0;
        for (int i = 0; i < kGrid; ++i)
            for (int j = 0; j < kGrid; ++j) {
                // For i = 0, j = 0 the corners are 0, 1, 709 and 710, giving triangles (0, 1, 709)
                // and (1, 710, 709). Both run counter-clockwise seen from +z, so the faces that
                // meet at a shared point have normals on the same side.
                const std::int32_t a = i * side + j, b = a + 1, c = a + side, d = c + 1;
                for (std::int32_t x : {a, b, c, b, d, c}) indices[k++] = x;
            }
        triangles = std::int32_t(indices.size() / 3);
        normals.resize(std::size_t(pointCount));
        tangents.resize(std::size_t(pointCount));
        // With a 12-byte float3 this is 12 030 336 bytes of indices and 6 032 172 of points, 18
        // 062 508 in all. The texture coordinates are left out, so the tangent kernel is compared
        // with a copy that does not cover all it reads.
        inputBytes = indices.size() * sizeof(std::int32_t) + points.size() * sizeof(mu::float3);
        memcpyTarget.resize(inputBytes);
        // Every output touched once, so no run pays for first-touch page faults.
        std::memset(normals.data(), 0, normals.size() * sizeof(mu::float3));
        std::memset(tangents.data(), 0, tangents.size() * sizeof(mu::float4));
        std::memset(memcpyTarget.data(), 0, inputBytes);
    }
};
// The benchmarks call this before their timed loops, so the first one to run builds the mesh
// without that showing in its time.
Mesh& mesh() {
    static Mesh m;
    return m;
}

void setCounters(benchmark::State& state, std::int32_t triangles) {
    // The value is the work of one iteration in millions of triangles. The flags multiply it by
    // the iterations, divide by the time and invert the result: 10 ms per pass over 1.002528
    // million triangles reads as about 0.009975 s.
    state.counters["s_per_Mtri"] = benchmark::Counter(double(triangles) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// memcpy of the bytes the normal kernel reads (indices and positions).
void memcpyBench(benchmark::State& state) {
    Mesh& m = mesh();
    unsigned char* dst = m.memcpyTarget.data();
    const std::size_t indexBytes = m.indices.size() * sizeof(std::int32_t);
    for (auto _ : state) {
        std::memcpy(dst, m.indices.data(), indexBytes);
        std::memcpy(dst + indexBytes, m.points.data(), m.points.size() * sizeof(mu::float3));
        // Makes the compiler treat the copied bytes as read, so it cannot drop copies whose result
        // nobody uses.
        benchmark::ClobberMemory();
    }
}

// UseRealTime appends /real_time to a row's name. The registration below therefore leaves the
// suffix out, while the ratios must include it.
std::string name(const char* kernel, const char* variant) { return std::string(kernel) + "/" + variant + "/real_time"; }

int registerAll() {
    // Single-threaded kernels whose speed-ups are read across runs: repeated, medians,
    // one core.
    benchutil::SetFullRunOptions(5, true);
    benchmark::RegisterBenchmark("memcpy/mesh_input", memcpyBench)->UseRealTime()->Unit(benchmark::kMillisecond);
    const std::int32_t level = kernels::DetectSimdLevel();
    for (const kernels::KernelVariant& v : kernels::kKernelVariants) {
        if (level < v.level) continue;  // this processor cannot run it
        // The lambdas capture this pointer by value because they run after registerAll has
        // returned; a reference to the loop's local would dangle by then.
        const kernels::VertexKernelTable* table = v.vertex;
        benchmark::RegisterBenchmark((std::string("ComputeVertexNormals/") + v.name).c_str(),
                                     [table](benchmark::State& state) {
                                         Mesh& m = mesh();
                                         for (auto _ : state) {
                                             // The address of the first x hands the float3 array
                                             // over as plain floats, three to a point, so the
                                             // element must have no padding.
                                             table->ComputeVertexNormals(&m.normals[0].x, &m.points[0].x,
                                                                         m.indices.data(), m.triangles, m.pointCount);
                                             benchmark::ClobberMemory();
                                         }
                                         setCounters(state, m.triangles);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("ComputeVertexTangents/") + v.name).c_str(),
                                     [table](benchmark::State& state) {
                                         Mesh& m = mesh();
                                         // Unit normals as input, from the normal kernel.
                                         table->ComputeVertexNormals(&m.normals[0].x, &m.points[0].x,
                                                                     m.indices.data(), m.triangles, m.pointCount);
                                         // The normals are filled in above, outside the timing,
                                         // and not taken from the other benchmark: if a filter ran
                                         // only this row they would still be the zeros set by the
                                         // constructor.
                                         for (auto _ : state) {
                                             table->ComputeVertexTangents(&m.tangents[0].x, &m.points[0].x,
                                                                          &m.uv[0].x, &m.normals[0].x,
                                                                          m.indices.data(), m.triangles, m.pointCount);
                                             benchmark::ClobberMemory();
                                         }
                                         setCounters(state, m.triangles);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const char* kernel : {"ComputeVertexNormals", "ComputeVertexTangents"}) {
        for (const kernels::KernelVariant& v : kernels::kKernelVariants) {
            // The same test as at registration, so no ratio names a row that was never registered.
            if (level < v.level) continue;
            benchutil::AddRatio(std::string(kernel) + " " + v.name + " / memcpy of the mesh input (time)",
                                name(kernel, v.name), "memcpy/mesh_input/real_time", benchutil::RatioKind::Time);
        }
        // Entries 1 and 2 are taken by position, so the order of kKernelVariants matters here,
        // while the baseline is found by its name, SSE4.1.
        for (int wide : {1, 2}) {
            const kernels::KernelVariant& v = kernels::kKernelVariants[wide];
            if (level < v.level) continue;
            // The SSE4.1 time is the numerator, so above 1 means the wider variant is faster: 12
            // ms against 6 ms gives 2.
            benchutil::AddRatio(std::string(kernel) + " speed-up " + v.name + " over SSE4.1", name(kernel, "SSE4.1"),
                                name(kernel, v.name), benchutil::RatioKind::Time);
        }
    }
    return 0;
}
// This initializer runs the registration, so whatever registerAll reads from other source files
// must already be initialized at that point.
const int kRegistered = registerAll();

}  // namespace
