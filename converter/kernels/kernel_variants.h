#pragma once
// The three variants of the array kernels (SSE4.1, AVX, AVX-512), each in its own namespace
// and object library (array_kernels_variant.cpp compiled three times), and a table of each
// variant's entries. The dispatch uses the tables; tests and benchmarks use them to run a
// particular variant.
//
// The vertex kernels (vertex_kernels_variant.cpp, compiled the same three ways) have their
// own table and no internal masked entry: nothing would call one.
//
// Every array kernel also has an internal entry, <Name>Masked, with an execution mask after the
// kernel's own arguments: SSE4.1 and AVX take 4 or 8 32-bit lane words (all ones = active),
// aligned to the mask's size; AVX-512 takes 16 bytes whose bit 0 marks an active lane.
// Nothing in the system calls them.
#include <cstdint>

// X(result, name, (parameters), (arguments)) for every kernel of the family.
#define ORVEX_ARRAY_KERNELS(X)                                                                                  \
    X(std::uint64_t, SumWords, (const std::uint32_t* words, std::int32_t count), (words, count))                \
    X(void, PackHalf, (std::uint16_t * dst, const float* src, std::int32_t count), (dst, src, count))            \
    X(void, UnpackHalf, (float* dst, const std::uint16_t* src, std::int32_t count), (dst, src, count))           \
    X(void, PackSnorm8, (std::int8_t * dst, const float* src, std::int32_t count), (dst, src, count))            \
    X(void, UnpackSnorm8, (float* dst, const std::int8_t* src, std::int32_t count), (dst, src, count))           \
    X(void, PackUnorm8, (std::uint8_t * dst, const float* src, std::int32_t count), (dst, src, count))           \
    X(void, UnpackUnorm8, (float* dst, const std::uint8_t* src, std::int32_t count), (dst, src, count))          \
    X(void, PackBiasedUnorm8, (std::uint8_t * dst, const float* src, std::int32_t count), (dst, src, count))     \
    X(void, UnpackBiasedUnorm8, (float* dst, const std::uint8_t* src, std::int32_t count), (dst, src, count))    \
    X(void, PackSnorm16, (std::int16_t * dst, const float* src, std::int32_t count), (dst, src, count))          \
    X(void, UnpackSnorm16, (float* dst, const std::int16_t* src, std::int32_t count), (dst, src, count))         \
    X(void, PackUnorm16, (std::uint16_t * dst, const float* src, std::int32_t count), (dst, src, count))         \
    X(void, UnpackUnorm16, (float* dst, const std::uint16_t* src, std::int32_t count), (dst, src, count))        \
    X(void, PackSnorm24, (std::uint8_t * dst, const float* src, std::int32_t count), (dst, src, count))          \
    X(void, UnpackSnorm24, (float* dst, const std::uint8_t* src, std::int32_t count), (dst, src, count))         \
    X(void, PackSnorm32, (std::int32_t * dst, const float* src, std::int32_t count), (dst, src, count))          \
    X(void, UnpackSnorm32, (float* dst, const std::int32_t* src, std::int32_t count), (dst, src, count))         \
    X(bool, NearlyEqualFloats, (const float* a, const float* b, std::int32_t count, float tolerance),            \
      (a, b, count, tolerance))                                                                                 \
    X(void, TransformDirections, (const float* matrix, const float* src, float* dst, std::int32_t count),        \
      (matrix, src, dst, count))                                                                                \
    X(void, TransformPositions, (const float* matrix, const float* src, float* dst, std::int32_t count),         \
      (matrix, src, dst, count))                                                                                \
    X(void, ArrayBoundsInt,                                                                                     \
      (const std::int32_t* src, std::int32_t count, std::int32_t* vmin, std::int32_t* vmax),                    \
      (src, count, vmin, vmax))                                                                                 \
    X(void, ArrayBoundsFloat, (const float* src, std::int32_t count, float* vmin, float* vmax),                  \
      (src, count, vmin, vmax))                                                                                 \
    X(void, ArrayBoundsFloat2, (const float* src, std::int32_t count, float* vmin, float* vmax),                 \
      (src, count, vmin, vmax))                                                                                 \
    X(void, ArrayBoundsFloat3, (const float* src, std::int32_t count, float* vmin, float* vmax),                 \
      (src, count, vmin, vmax))                                                                                 \
    X(void, ArrayBoundsFloat4, (const float* src, std::int32_t count, float* vmin, float* vmax),                 \
      (src, count, vmin, vmax))                                                                                 \
    X(void, NegateXFloat3, (float* data, std::int32_t count), (data, count))                                     \
    X(void, NegateXFloat4, (float* data, std::int32_t count), (data, count))                                     \
    X(void, ScaleFloats, (float* data, float factor, std::int32_t count), (data, factor, count))                 \
    X(void, NormalizeFloat3, (float* data, std::int32_t count), (data, count))                                   \
    X(void, BlendFloats, (float* dst, const float* a, const float* b, std::int32_t count, float t),              \
      (dst, a, b, count, t))                                                                                    \
    X(void, BlendNormals, (float* dst, const float* a, const float* b, std::int32_t count, float t),             \
      (dst, a, b, count, t))                                                                                    \
    X(void, BlendTangents, (float* dst, const float* a, const float* b, std::int32_t count, float t),            \
      (dst, a, b, count, t))

// X(result, name, (parameters), (arguments)) for the two vertex kernels.
#define ORVEX_VERTEX_KERNELS(X)                                                                                 \
    X(void, ComputeVertexNormals,                                                                               \
      (float* normals, const float* points, const std::int32_t* indices, std::int32_t triangle_count,           \
       std::int32_t point_count),                                                                               \
      (normals, points, indices, triangle_count, point_count))                                                  \
    X(void, ComputeVertexTangents,                                                                              \
      (float* tangents, const float* points, const float* uv, const float* normals, const std::int32_t* indices, \
       std::int32_t triangle_count, std::int32_t point_count),                                                  \
      (tangents, points, uv, normals, indices, triangle_count, point_count))

// (parameters) -> (parameters, const void* mask)
#define ORVEX_WITH_MASK(...) (__VA_ARGS__, const void* mask)

#define ORVEX_DECLARE_KERNEL(Result, Name, Params, Args) \
    Result Name Params;                                 \
    Result Name##Masked ORVEX_WITH_MASK Params;
#define ORVEX_DECLARE_VERTEX_KERNEL(Result, Name, Params, Args) Result Name Params;

namespace kernels {
namespace sse41 {
ORVEX_ARRAY_KERNELS(ORVEX_DECLARE_KERNEL)
ORVEX_VERTEX_KERNELS(ORVEX_DECLARE_VERTEX_KERNEL)
}
namespace avx {
ORVEX_ARRAY_KERNELS(ORVEX_DECLARE_KERNEL)
ORVEX_VERTEX_KERNELS(ORVEX_DECLARE_VERTEX_KERNEL)
}
namespace avx512 {
ORVEX_ARRAY_KERNELS(ORVEX_DECLARE_KERNEL)
ORVEX_VERTEX_KERNELS(ORVEX_DECLARE_VERTEX_KERNEL)
}

#define ORVEX_KERNEL_POINTER(Result, Name, Params, Args) \
    Result(*Name) Params;                               \
    Result(*Name##Masked) ORVEX_WITH_MASK Params;

struct ArrayKernelTable {
    ORVEX_ARRAY_KERNELS(ORVEX_KERNEL_POINTER)
};

#define ORVEX_VERTEX_KERNEL_POINTER(Result, Name, Params, Args) Result(*Name) Params;

struct VertexKernelTable {
    ORVEX_VERTEX_KERNELS(ORVEX_VERTEX_KERNEL_POINTER)
};

struct KernelVariant {
    const char* name;      // "SSE4.1", "AVX", "AVX-512"
    int lanes;             // 4, 8, 16
    std::int32_t level;    // lowest SimdLevel that runs it
    const ArrayKernelTable* kernels;
    const VertexKernelTable* vertex;
};

// SSE4.1, AVX, AVX-512, in this order.
extern const KernelVariant kKernelVariants[3];

}  // namespace kernels
