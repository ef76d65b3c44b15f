#pragma once
// Dispatching entry points of the array kernels. Each one makes sure the processor's
// instruction-set level is known and runs the variant it selects (SSE4.1, AVX or
// AVX-512); arguments pass through unchanged. Counts are signed 32-bit element counts in
// the kernel's own unit; callers with larger arrays go through the typed layer in
// converter/mu/array_kernels.h, which splits them.
//
// Float3 and float4 results of TransformDirections, TransformPositions, NormalizeFloat3,
// BlendNormals and BlendTangents need a destination on a 4-byte boundary only: the
// variants store with unaligned moves, so nothing here faults on an odd address.
#include <cstdint>

namespace kernels {

std::uint64_t SumWords(const std::uint32_t* words, std::int32_t count);

// Pack and unpack: destination, source, count; a count of zero or less writes nothing.
void PackHalf(std::uint16_t* dst, const float* src, std::int32_t count);
void UnpackHalf(float* dst, const std::uint16_t* src, std::int32_t count);
void PackSnorm8(std::int8_t* dst, const float* src, std::int32_t count);
void UnpackSnorm8(float* dst, const std::int8_t* src, std::int32_t count);
void PackUnorm8(std::uint8_t* dst, const float* src, std::int32_t count);
void UnpackUnorm8(float* dst, const std::uint8_t* src, std::int32_t count);
void PackBiasedUnorm8(std::uint8_t* dst, const float* src, std::int32_t count);
void UnpackBiasedUnorm8(float* dst, const std::uint8_t* src, std::int32_t count);
void PackSnorm16(std::int16_t* dst, const float* src, std::int32_t count);
void UnpackSnorm16(float* dst, const std::int16_t* src, std::int32_t count);
void PackUnorm16(std::uint16_t* dst, const float* src, std::int32_t count);
void UnpackUnorm16(float* dst, const std::uint16_t* src, std::int32_t count);
// snorm24 codes are 3 bytes each, least significant first, without padding.
void PackSnorm24(std::uint8_t* dst, const float* src, std::int32_t count);
void UnpackSnorm24(float* dst, const std::uint8_t* src, std::int32_t count);
void PackSnorm32(std::int32_t* dst, const float* src, std::int32_t count);
void UnpackSnorm32(float* dst, const std::int32_t* src, std::int32_t count);

bool NearlyEqualFloats(const float* a, const float* b, std::int32_t count, float tolerance);
// matrix: 16 floats, rows of four; only m[0..2], m[4..6], m[8..10] (and m[12..14] for
// positions) are read. src and dst may be the same array.
void TransformDirections(const float* matrix, const float* src, float* dst, std::int32_t count);
void TransformPositions(const float* matrix, const float* src, float* dst, std::int32_t count);
// count 0 leaves both outputs untouched.
void ArrayBoundsInt(const std::int32_t* src, std::int32_t count, std::int32_t* vmin, std::int32_t* vmax);
void ArrayBoundsFloat(const float* src, std::int32_t count, float* vmin, float* vmax);
void ArrayBoundsFloat2(const float* src, std::int32_t count, float* vmin, float* vmax);
void ArrayBoundsFloat3(const float* src, std::int32_t count, float* vmin, float* vmax);
void ArrayBoundsFloat4(const float* src, std::int32_t count, float* vmin, float* vmax);
void NegateXFloat3(float* data, std::int32_t count);
void NegateXFloat4(float* data, std::int32_t count);
void ScaleFloats(float* data, float factor, std::int32_t count);
void NormalizeFloat3(float* data, std::int32_t count);
void BlendFloats(float* dst, const float* a, const float* b, std::int32_t count, float t);
void BlendNormals(float* dst, const float* a, const float* b, std::int32_t count, float t);
void BlendTangents(float* dst, const float* a, const float* b, std::int32_t count, float t);

}  // namespace kernels
