/*
 * Adapts arrays of vector types to kernels that take flat float pointers. Apart from the texture
 * coordinate flips and the sum of a large buffer, the array operations go through forEachChunk or
 * allChunks, which hand a lambda a start index and a count; the lambda offsets its typed pointers
 * by that index and scales the count where the kernel counts floats. Chunks run in order on the
 * calling thread, while a large sum is spread over a parallel loop. The chunk size is the one
 * piece of shared state.
 */
#include "converter/mu/array_kernels.h"

#include <algorithm>
#include <vector>

#include "converter/kernels/array_kernels.h"
#include "converter/mu/parallel.h"

namespace mu {
namespace {

// The kernels take signed 32-bit counts. Larger arrays are walked in chunks of this many
// elements: small enough that four floats per element stay below 2^31, and a multiple of
// every lane count (4, 8, 16), so each chunk starts a fresh vector group exactly where a
// single call would and gives the same bits.
constexpr std::size_t kChunkElements = std::size_t(1) << 28;
// A plain global without locking, so change it only while no array operation is running.
std::size_t g_chunk_elements = kChunkElements;  // smaller only in tests

// The last chunk takes the remainder: with a chunk of 16 and n = 40, fn receives (0, 16), (16, 16)
// and (32, 8). With n == 0 fn is not called.
template <class Fn>
void forEachChunk(std::size_t n, Fn&& fn) {
    const std::size_t chunk = g_chunk_elements;
    for (std::size_t first = 0; first < n; first += chunk) fn(first, std::int32_t(std::min(chunk, n - first)));
}

// Stops at the first chunk for which fn returns false, so later elements are then not examined.
template <class Fn>
bool allChunks(std::size_t n, Fn&& fn) {
    const std::size_t chunk = g_chunk_elements;
    for (std::size_t first = 0; first < n; first += chunk)
        if (!fn(first, std::int32_t(std::min(chunk, n - first)))) return false;
    return true;
}

const float* floats(const void* p) { return static_cast<const float*>(p); }
float* floats(void* p) { return static_cast<float*>(p); }

// V must consist of packed floats only, since its size gives the component count: 3 for float3. A
// full chunk of float4 makes 2^28 * 4 = 2^30 floats, which still fits the signed count.
template <class V>
bool nearlyEqual(const V* a, const V* b, std::size_t n, float tolerance) {
    constexpr int kComponents = sizeof(V) / sizeof(float);
    return allChunks(n, [&](std::size_t first, std::int32_t count) {
        return kernels::NearlyEqualFloats(floats(a + first), floats(b + first), count * kComponents, tolerance);
    });
}

template <class V>
void blend(V* dst, const V* a, const V* b, std::size_t n, float t) {
    constexpr int kComponents = sizeof(V) / sizeof(float);
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        kernels::BlendFloats(floats(dst + first), floats(a + first), floats(b + first), count * kComponents, t);
    });
}

}  // namespace

void SetKernelChunkElementsForTesting(std::size_t elements) {
    g_chunk_elements = elements ? elements : kChunkElements;
}

std::uint64_t SumWordsOfBuffer(const void* data, std::size_t byte_size) {
    const auto* words = static_cast<const std::uint32_t*>(data);
    const std::size_t n = byte_size / 4;
    // A wrap-around sum does not depend on the order of its parts: a large buffer (a
    // mesh of millions of points, summed before its package is written) is summed in
    // pieces on every core, to the same value.
    constexpr std::size_t kPieceWords = std::size_t(1) << 16;
    // Taking the smaller value lets a reduced test chunk size apply to the parallel path as well.
    const std::size_t piece = std::min(g_chunk_elements, kPieceWords);
    // The threshold is 64 * 65536 = 4194304 words, or 16 MiB; below it the sum stays on the
    // calling thread.
    if (n >= 64 * kPieceWords) {
        // Rounds up so that a partial piece gets a slot: 4194305 words in pieces of 65536 give 65
        // parts, the last holding one word.
        std::vector<std::uint64_t> parts((n + piece - 1) / piece);
        // Each k writes only its own slot, so the pieces need no lock; the slots are added up
        // after the loop.
        IsolatedParallelFor(parts.size(), [&](std::size_t k) {
            const std::size_t first = k * piece;
            parts[k] = kernels::SumWords(words + first, std::int32_t(std::min(piece, n - first)));
        });
        std::uint64_t sum = 0;
        for (const std::uint64_t part : parts) sum += part;
        return sum;
    }
    std::uint64_t sum = 0;
    forEachChunk(n, [&](std::size_t first, std::int32_t count) { sum += kernels::SumWords(words + first, count); });
    return sum;
}

bool NearlyEqualFloat2Arrays(const float2* a, const float2* b, std::size_t n, float tolerance) {
    return nearlyEqual(a, b, n, tolerance);
}
bool NearlyEqualFloat3Arrays(const float3* a, const float3* b, std::size_t n, float tolerance) {
    return nearlyEqual(a, b, n, tolerance);
}
bool NearlyEqualFloat4Arrays(const float4* a, const float4* b, std::size_t n, float tolerance) {
    return nearlyEqual(a, b, n, tolerance);
}

// Source and destination advance by the same offset, so when they are the same array no chunk
// reads elements that an earlier chunk has already transformed.
void TransformPositions(const Matrix4x4& m, const float3* src, float3* dst, std::size_t n) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        kernels::TransformPositions(m.m, floats(src + first), floats(dst + first), count);
    });
}
void TransformDirections(const Matrix4x4& m, const float3* src, float3* dst, std::size_t n) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        kernels::TransformDirections(m.m, floats(src + first), floats(dst + first), count);
    });
}

void ArrayBoundsFloat3(const float3* src, std::size_t n, float3& vmin, float3& vmax) {
    if (n == 0) return;
    float3 lo, hi;
    bool first_chunk = true;
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        float3 clo, chi;
        kernels::ArrayBoundsFloat3(floats(src + first), count, &clo.x, &chi.x);
        // The first chunk seeds the running bounds, so no artificial starting extremes are needed.
        if (first_chunk) {
            lo = clo;
            hi = chi;
            first_chunk = false;
            return;
        }
        for (int c = 0; c < 3; ++c) {
            // A comparison with NaN is false, so a NaN bound from a later chunk leaves the running
            // value in place.
            lo[c] = clo[c] < lo[c] ? clo[c] : lo[c];
            hi[c] = chi[c] > hi[c] ? chi[c] : hi[c];
        }
    });
    vmin = lo;
    vmax = hi;
}

void NegateXFloat3(float3* data, std::size_t n) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) { kernels::NegateXFloat3(floats(data + first), count); });
}
void NegateXFloat4(float4* data, std::size_t n) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) { kernels::NegateXFloat4(floats(data + first), count); });
}
void ScaleFloat3Array(float3* data, float factor, std::size_t n) {
    // The kernel counts floats: a full chunk gives 3 * 2^28 = 805306368, within the signed 32-bit
    // range.
    forEachChunk(n, [&](std::size_t first, std::int32_t count) { kernels::ScaleFloats(floats(data + first), factor, count * 3); });
}
void NormalizeFloat3(float3* data, std::size_t n) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) { kernels::NormalizeFloat3(floats(data + first), count); });
}

void BlendFloat2Arrays(float2* dst, const float2* a, const float2* b, std::size_t n, float t) { blend(dst, a, b, n, t); }
void BlendFloat3Arrays(float3* dst, const float3* a, const float3* b, std::size_t n, float t) { blend(dst, a, b, n, t); }
void BlendFloat4Arrays(float4* dst, const float4* a, const float4* b, std::size_t n, float t) { blend(dst, a, b, n, t); }

void BlendNormals(float3* dst, const float3* a, const float3* b, std::size_t n, float t) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        kernels::BlendNormals(floats(dst + first), floats(a + first), floats(b + first), count, t);
    });
}
void BlendTangents(float4* dst, const float4* a, const float4* b, std::size_t n, float t) {
    forEachChunk(n, [&](std::size_t first, std::int32_t count) {
        kernels::BlendTangents(floats(dst + first), floats(a + first), floats(b + first), count, t);
    });
}

// A plain loop with a 64-bit index needs no chunks. A coordinate of 0.25 becomes 0.75, and a
// second flip brings it back.
void FlipTexcoordU(float2* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) data[i].x = 1.0f - data[i].x;
}
void FlipTexcoordV(float2* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) data[i].y = 1.0f - data[i].y;
}

}  // namespace mu
