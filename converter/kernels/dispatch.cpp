// Dispatching entry points: each makes sure the instruction-set level is known and runs the
// variant it selects, with the arguments unchanged. Baseline x86-64 code, like everything
// outside the variant object libraries.
#include "converter/kernels/array_kernels.h"
#include "converter/kernels/kernel_variants.h"
#include "converter/kernels/simd_level.h"
#include "converter/kernels/vertex_kernels.h"

namespace kernels {

#define ORVEX_TABLE_ENTRY(Result, Name, Params, Args) &VARIANT::Name, &VARIANT::Name##Masked,

#define VARIANT sse41
static const ArrayKernelTable kSse41Table = {ORVEX_ARRAY_KERNELS(ORVEX_TABLE_ENTRY)};
#undef VARIANT
#define VARIANT avx
static const ArrayKernelTable kAvxTable = {ORVEX_ARRAY_KERNELS(ORVEX_TABLE_ENTRY)};
#undef VARIANT
#define VARIANT avx512
static const ArrayKernelTable kAvx512Table = {ORVEX_ARRAY_KERNELS(ORVEX_TABLE_ENTRY)};
#undef VARIANT
#undef ORVEX_TABLE_ENTRY

#define ORVEX_VERTEX_TABLE_ENTRY(Result, Name, Params, Args) &VARIANT::Name,
#define VARIANT sse41
static const VertexKernelTable kSse41Vertex = {ORVEX_VERTEX_KERNELS(ORVEX_VERTEX_TABLE_ENTRY)};
#undef VARIANT
#define VARIANT avx
static const VertexKernelTable kAvxVertex = {ORVEX_VERTEX_KERNELS(ORVEX_VERTEX_TABLE_ENTRY)};
#undef VARIANT
#define VARIANT avx512
static const VertexKernelTable kAvx512Vertex = {ORVEX_VERTEX_KERNELS(ORVEX_VERTEX_TABLE_ENTRY)};
#undef VARIANT
#undef ORVEX_VERTEX_TABLE_ENTRY

const KernelVariant kKernelVariants[3] = {
    {"SSE4.1", 4, 1, &kSse41Table, &kSse41Vertex},
    {"AVX", 8, 2, &kAvxTable, &kAvxVertex},
    {"AVX-512", 16, 5, &kAvx512Table, &kAvx512Vertex},
};

namespace {
// Level 5 runs AVX-512, levels 2 to 4 AVX, level 1 SSE4.1; level 0 aborts.
const KernelVariant& activeVariant() { return kKernelVariants[VariantForLevel(CurrentSimdLevel())]; }
const ArrayKernelTable& active() { return *activeVariant().kernels; }
}  // namespace

#define ORVEX_DISPATCH(Result, Name, Params, Args) \
    Result Name Params { return active().Name Args; }
ORVEX_ARRAY_KERNELS(ORVEX_DISPATCH)
#undef ORVEX_DISPATCH

#define ORVEX_VERTEX_DISPATCH(Result, Name, Params, Args) \
    Result Name Params { return activeVariant().vertex->Name Args; }
ORVEX_VERTEX_KERNELS(ORVEX_VERTEX_DISPATCH)
#undef ORVEX_VERTEX_DISPATCH

}  // namespace kernels
