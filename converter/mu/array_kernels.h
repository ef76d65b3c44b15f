#pragma once
// Typed entry points over the array kernels. Counts are 64-bit element counts; they are
// converted into the kernel's unit (words, floats or vectors) in 64-bit arithmetic, and an
// array too large for one kernel call is handled in several, so a huge array is never
// compared, checksummed or transformed only in part.
#include <cstddef>
#include <cstdint>

#include "converter/mu/vector_types.h"

namespace mu {

// 64-bit sum of the buffer's unsigned 32-bit words; a trailing 1 to 3 bytes are not summed.
std::uint64_t SumWordsOfBuffer(const void* data, std::size_t byte_size);

// True when every component differs by less than tolerance (strictly); a NaN difference
// counts as equal. n == 0 gives true without reading the arrays.
bool NearlyEqualFloat2Arrays(const float2* a, const float2* b, std::size_t n, float tolerance);
bool NearlyEqualFloat3Arrays(const float3* a, const float3* b, std::size_t n, float tolerance);
bool NearlyEqualFloat4Arrays(const float4* a, const float4* b, std::size_t n, float tolerance);

// src and dst may be the same array. m[3], m[7], m[11] and m[15] are never read.
void TransformPositions(const Matrix4x4& m, const float3* src, float3* dst, std::size_t n);
void TransformDirections(const Matrix4x4& m, const float3* src, float3* dst, std::size_t n);

// Per-component bounds; n == 0 leaves vmin and vmax as they were.
void ArrayBoundsFloat3(const float3* src, std::size_t n, float3& vmin, float3& vmax);

void NegateXFloat3(float3* data, std::size_t n);
void NegateXFloat4(float4* data, std::size_t n);
void ScaleFloat3Array(float3* data, float factor, std::size_t n);
// A zero vector becomes (NaN, NaN, NaN): there is no test for zero length.
void NormalizeFloat3(float3* data, std::size_t n);

// dst = b * t + a * (1 - t), 1 - t formed once per call.
void BlendFloat2Arrays(float2* dst, const float2* a, const float2* b, std::size_t n, float t);
void BlendFloat3Arrays(float3* dst, const float3* a, const float3* b, std::size_t n, float t);
void BlendFloat4Arrays(float4* dst, const float4* a, const float4* b, std::size_t n, float t);
// Blend, then renormalise; BlendTangents blends x, y, z and copies a's w bit for bit.
void BlendNormals(float3* dst, const float3* a, const float3* b, std::size_t n, float t);
void BlendTangents(float4* dst, const float4* a, const float4* b, std::size_t n, float t);

// x = 1 - x (U) or y = 1 - y (V) for each of the n texture coordinates, in place.
void FlipTexcoordU(float2* data, std::size_t n);
void FlipTexcoordV(float2* data, std::size_t n);

// Arrays are split into calls of at most 2^28 elements. Tests make the chunks small (a
// multiple of 16 elements) to exercise the splitting without gigabytes of memory; 0 restores.
void SetKernelChunkElementsForTesting(std::size_t elements);

}  // namespace mu
