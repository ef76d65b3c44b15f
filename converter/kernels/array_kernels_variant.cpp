// One variant of the array kernels (checksum, comparison, transforms, bounds, sign flips,
// scaling, normalisation, blends, pack and unpack). This file is compiled three times, each
// time into its own object library with its own instruction-set flags and with
// ORVEX_KERNEL_LANES set to 4 (SSE4.1), 8 (AVX, no AVX2/FMA/F16C) or 16 (AVX-512); see
// cmake/KernelVariants.cmake. The kernels are written once over the vector width; only the
// primitives below know the registers.
//
// Everything lives in the variant's own namespace and the file includes nothing but the
// intrinsics and the fixed-width integer types. An inline or template function shared with
// another file is emitted into every object that uses it and the linker keeps one copy:
// should it keep the AVX-512 one, a processor without AVX-512 would crash far away from
// the kernels.
#include <immintrin.h>

#include <cstdint>

#if ORVEX_KERNEL_LANES == 4
// This name becomes the namespace of the whole variant, so the three objects built from this
// source define different symbols, such as kernels::sse41::PackHalf and kernels::avx::PackHalf,
// and can be linked into one program.
#define ORVEX_VARIANT sse41
#elif ORVEX_KERNEL_LANES == 8
#define ORVEX_VARIANT avx
#elif ORVEX_KERNEL_LANES == 16
#define ORVEX_VARIANT avx512
#else
#error "ORVEX_KERNEL_LANES must be 4, 8 or 16"
#endif

namespace kernels {
namespace ORVEX_VARIANT {
namespace {

using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;  // indices: 3 or 4 floats per element overflow 32 bits

constexpr int L = ORVEX_KERNEL_LANES;
// One bit per lane, bit 0 for the lowest address: 0xF, 0xFF or 0xFFFF. The ordinary entries pass
// this value, and mulStore and bounds compare against it to skip the masking work.
constexpr u32 kAllLanes = (1u << L) - 1;

// The builtin copy reads the bits without breaking the aliasing rules and without including a
// library header, which the rule at the top of the file excludes.
inline u32 bitsOf(float f) {
    u32 u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}
inline float fromBits(u32 u) {
    float f;
    __builtin_memcpy(&f, &u, 4);
    return f;
}

// ---- scalar steps (the one-at-a-time loops) -----------------------------------------------

inline float sqrt1(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
// The 12-bit estimate in every variant's one-at-a-time steps.
inline float rcp12(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
// When the comparison is false the second operand is returned, so a NaN on either side, or a pair
// of zeros with different signs, yields q. The min and max instructions treat their operands the
// same way, which keeps the leftover loops in step with the vector ones. Swapping the arguments
// changes the result for such inputs.
inline float minf(float p, float q) { return p < q ? p : q; }
inline float maxf(float p, float q) { return p > q ? p : q; }
// Works on the sign bit alone, so no rounding or exception is involved and 0.0 becomes -0.0.
inline float flipSign(float x) { return fromBits(bitsOf(x) ^ 0x80000000u); }
inline float absBits(float x) { return fromBits(bitsOf(x) & 0x7FFFFFFFu); }

#if ORVEX_KERNEL_LANES == 16
// p * q + s with one rounding, written out: the build forbids the compiler to fuse.
inline float fma1(float p, float q, float s) {
    return _mm_cvtss_f32(_mm_fmadd_round_ss(_mm_set_ss(p), _mm_set_ss(q), _mm_set_ss(s), _MM_FROUND_CUR_DIRECTION));
}
// Sums of products: separate multiply and add, or fused in the AVX-512 variant.
inline float dot3s(float x0, float y0, float x1, float y1, float x2, float y2) {
    // The nesting is part of the result: x1 * y1 is rounded first, then x0 * y0 and x2 * y2 are
    // fused in. dot3 uses the same order, so a leftover element gets the same bits from this step
    // as it would inside a full group.
    return fma1(x2, y2, fma1(x0, y0, x1 * y1));
}
// One Newton step for 1 / len, which squares the relative error of the estimate. With len = 4 and
// r0 = 0.24 (4% low), 2 - 0.96 = 1.04 and 1.04 * 0.24 = 0.2496, which is only 0.16% low.
inline float newton1(float len, float r0) { return r0 * fma1(-len, r0, 2.0f); }
// The parameter t weights b and u weights a; the callers pass u = 1 - t. With a = 2, b = 6 and t =
// 0.25, the result is 2 * 0.75 + 6 * 0.25 = 3.
inline float blend1(float a, float b, float t, float u) { return fma1(a, u, b * t); }
#else
inline float dot3s(float x0, float y0, float x1, float y1, float x2, float y2) {
    return (x0 * y0 + x1 * y1) + x2 * y2;
}
inline float newton1(float len, float r0) { return (2.0f - len * r0) * r0; }
inline float blend1(float a, float b, float t, float u) { return b * t + a * u; }
#endif

// ---- vector primitives ----------------------------------------------------------------------

#if ORVEX_KERNEL_LANES == 4
using vf = __m128;
using vi = __m128i;
inline vf loadu(const float* p) { return _mm_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm_storeu_ps(p, v); }
inline vf set1(float x) { return _mm_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm_mul_ps(a, b); }
inline vf vmin(vf a, vf b) { return _mm_min_ps(a, b); }
inline vf vmax(vf a, vf b) { return _mm_max_ps(a, b); }
inline vf vsqrt(vf a) { return _mm_sqrt_ps(a); }
inline vf vrcp(vf a) { return _mm_rcp_ps(a); }
inline vf vand(vf a, vf b) { return _mm_and_ps(a, b); }
inline vf vxor(vf a, vf b) { return _mm_xor_ps(a, b); }
// Takes a where the mask lane has its top bit set and b elsewhere. The intrinsic wants the
// operands the other way round, hence the swap.
inline vf select(vf mask, vf a, vf b) { return _mm_blendv_ps(b, a, mask); }
// A lane's bit is set when tol <= d. The comparison is ordered, so a NaN difference gives 0 and
// does not count as a failure; the scalar test in nearlyEqual behaves the same way.
inline u32 failBits(vf tol, vf d) { return u32(_mm_movemask_ps(_mm_cmple_ps(tol, d))); }
inline vf unpacklo(vf a, vf b) { return _mm_unpacklo_ps(a, b); }
inline vf unpackhi(vf a, vf b) { return _mm_unpackhi_ps(a, b); }
template <int Imm>
inline vf shuf(vf a, vf b) { return _mm_shuffle_ps(a, b, Imm); }
// A set bit k in Imm takes lane k from b, a clear bit takes it from a.
template <int Imm>
inline vf blendc(vf a, vf b) { return _mm_blend_ps(a, b, Imm); }

inline vi loadi(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storei(void* p, vi v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline vi iset1(i32 x) { return _mm_set1_epi32(x); }
inline vi iadd(vi a, vi b) { return _mm_add_epi32(a, b); }
inline vi iand(vi a, vi b) { return _mm_and_si128(a, b); }
inline vi ior(vi a, vi b) { return _mm_or_si128(a, b); }
inline vi icmpeq(vi a, vi b) { return _mm_cmpeq_epi32(a, b); }
inline vi icmpgt(vi a, vi b) { return _mm_cmpgt_epi32(a, b); }
inline vi imin(vi a, vi b) { return _mm_min_epi32(a, b); }
inline vi imax(vi a, vi b) { return _mm_max_epi32(a, b); }
template <int N>
inline vi isll(vi a) { return _mm_slli_epi32(a, N); }
template <int N>
inline vi isrl(vi a) { return _mm_srli_epi32(a, N); }
inline vf asf(vi a) { return _mm_castsi128_ps(a); }
inline vi asi(vf a) { return _mm_castps_si128(a); }
inline vi cvtt(vf a) { return _mm_cvttps_epi32(a); }
inline vf cvtf(vi a) { return _mm_cvtepi32_ps(a); }

// SSE4.1 has no masked moves: the last partial group goes through a small buffer, and
// only the elements below the count are read and written, one at a time.
inline vf loadPart(const float* p, i32 rem) {
    // The zero fill matters beyond tidiness: sumWords adds the whole vector to its partial sums,
    // so the lanes past the count have to contribute nothing.
    alignas(16) float t[4] = {0, 0, 0, 0};
    for (i64 i = 0; i < rem; ++i) t[i] = p[i];
    return _mm_load_ps(t);
}
inline void storePart(float* p, vf v, i32 rem) {
    // The full vector is spilled here first, so that nothing at or beyond p[rem] is written.
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    for (i64 i = 0; i < rem; ++i) p[i] = t[i];
}
// Execution mask of the internal entries: four 32-bit lane words, all ones when active.
inline u32 laneBits(const void* mask) { return u32(_mm_movemask_ps(_mm_load_ps(static_cast<const float*>(mask)))); }
inline vf laneSelectMask(u32 bits) {
    // Each lane keeps only its own bit of the broadcast value and compares it with that bit,
    // giving all ones or all zeros. For bits = 5, lanes 0 and 2 become all ones and lanes 1 and 3
    // become zero.
    const vi lane = _mm_setr_epi32(1, 2, 4, 8);
    return asf(icmpeq(iand(iset1(i32(bits)), lane), lane));
}

// Integer codes, narrowed and widened (values are always in range when narrowed).
inline void storeI8(void* p, vi q) {
    // Gathers the lowest byte of each lane at the front; the -1 entries give zero bytes. Taking
    // the low byte serves signed and unsigned codes alike: -127 is 0xFFFFFF81 and is stored as
    // 0x81. There is no saturation, so the caller has to clamp first.
    const vi pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    i32 w = _mm_cvtsi128_si32(_mm_shuffle_epi8(q, pick));
    __builtin_memcpy(p, &w, 4);
}
inline void storeI16(void* p, vi q) {
    // The same idea with the low two bytes of each lane: 65535 is stored as 0xFFFF and -32767 as
    // 0x8001. A saturating signed pack would turn 65535 into 32767, which is why a plain byte
    // shuffle is used for both kinds.
    const vi pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storel_epi64(static_cast<__m128i*>(p), _mm_shuffle_epi8(q, pick));
}
// Reads exactly four bytes at any alignment. A 16-byte load here would run past the end of the
// caller's array on its last group.
inline vi load4Bytes(const void* p) {
    i32 w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}
inline vi loadS8(const void* p) { return _mm_cvtepi8_epi32(load4Bytes(p)); }
inline vi loadU8(const void* p) { return _mm_cvtepu8_epi32(load4Bytes(p)); }
inline vi loadS16(const void* p) { return _mm_cvtepi16_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p))); }
inline vi loadU16(const void* p) { return _mm_cvtepu16_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p))); }

inline vi packSnorm32Lanes(vf y) {
    // The scale is applied in double because 2147483647 has no float representation: it would
    // round up to 2147483648, and 1.0 would then overflow the conversion. In double, 1.0 gives
    // 2147483647 and 0.5 gives 1073741823.5, truncated to 1073741823.
    const __m128d s = _mm_set1_pd(2147483647.0);
    vi lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(y), s));
    vi hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(y, y)), s));
    // Each conversion leaves its two integers in the low half of the register, so the low halves
    // are joined to get the lanes back in order.
    return _mm_unpacklo_epi64(lo, hi);
}
inline vf unpackSnorm32Lanes(vi q) {
    // The factor is 1 / 2147483647 in double; the result is rounded to float only once, at the
    // end. The code 2147483647 gives 1.0, and -2147483648, which lies just beyond -1 in double,
    // also rounds to exactly -1.0.
    const __m128d r = _mm_set1_pd(4.656612875245797e-10);
    vf lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(q), r));
    vf hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(q, 8)), r));
    return _mm_movelh_ps(lo, hi);
}

#elif ORVEX_KERNEL_LANES == 8
using vf = __m256;
using vi = __m256i;
inline vf loadu(const float* p) { return _mm256_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm256_storeu_ps(p, v); }
inline vf set1(float x) { return _mm256_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
inline vf vmin(vf a, vf b) { return _mm256_min_ps(a, b); }
inline vf vmax(vf a, vf b) { return _mm256_max_ps(a, b); }
inline vf vsqrt(vf a) { return _mm256_sqrt_ps(a); }
inline vf vrcp(vf a) { return _mm256_rcp_ps(a); }
inline vf vand(vf a, vf b) { return _mm256_and_ps(a, b); }
inline vf vxor(vf a, vf b) { return _mm256_xor_ps(a, b); }
inline vf select(vf mask, vf a, vf b) { return _mm256_blendv_ps(b, a, mask); }
inline u32 failBits(vf tol, vf d) { return u32(_mm256_movemask_ps(_mm256_cmp_ps(tol, d, _CMP_LE_OQ))); }
inline vf unpacklo(vf a, vf b) { return _mm256_unpacklo_ps(a, b); }
inline vf unpackhi(vf a, vf b) { return _mm256_unpackhi_ps(a, b); }
template <int Imm>
inline vf shuf(vf a, vf b) { return _mm256_shuffle_ps(a, b, Imm); }
template <int Imm>
inline vf blendc(vf a, vf b) { return _mm256_blend_ps(a, b, Imm | (Imm << 4)); }

// AVX has no 256-bit integer instructions: integer steps run on the two 128-bit halves.
inline __m128i lo128(vi a) { return _mm256_castsi256_si128(a); }
inline __m128i hi128(vi a) { return _mm256_extractf128_si256(a, 1); }
inline vi join(__m128i lo, __m128i hi) { return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1); }
inline vi loadi(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void storei(void* p, vi v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline vi iset1(i32 x) { return _mm256_set1_epi32(x); }
inline vi iadd(vi a, vi b) { return join(_mm_add_epi32(lo128(a), lo128(b)), _mm_add_epi32(hi128(a), hi128(b))); }
// The float form of AND is purely bitwise, so integer contents, including those that would read as
// NaN, pass through unaltered. The same holds for ior.
inline vi iand(vi a, vi b) { return _mm256_castps_si256(_mm256_and_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b))); }
inline vi ior(vi a, vi b) { return _mm256_castps_si256(_mm256_or_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b))); }
inline vi icmpeq(vi a, vi b) { return join(_mm_cmpeq_epi32(lo128(a), lo128(b)), _mm_cmpeq_epi32(hi128(a), hi128(b))); }
inline vi icmpgt(vi a, vi b) { return join(_mm_cmpgt_epi32(lo128(a), lo128(b)), _mm_cmpgt_epi32(hi128(a), hi128(b))); }
inline vi imin(vi a, vi b) { return join(_mm_min_epi32(lo128(a), lo128(b)), _mm_min_epi32(hi128(a), hi128(b))); }
inline vi imax(vi a, vi b) { return join(_mm_max_epi32(lo128(a), lo128(b)), _mm_max_epi32(hi128(a), hi128(b))); }
template <int N>
inline vi isll(vi a) { return join(_mm_slli_epi32(lo128(a), N), _mm_slli_epi32(hi128(a), N)); }
template <int N>
inline vi isrl(vi a) { return join(_mm_srli_epi32(lo128(a), N), _mm_srli_epi32(hi128(a), N)); }
inline vf asf(vi a) { return _mm256_castsi256_ps(a); }
inline vi asi(vf a) { return _mm256_castps_si256(a); }
inline vi cvtt(vf a) { return _mm256_cvttps_epi32(a); }
inline vf cvtf(vi a) { return _mm256_cvtepi32_ps(a); }

// Lanes whose offset is below the number of elements left are active.
inline vi partMask(i32 rem) {
    // The comparison is done in float because AVX compares eight lanes at once only in floating
    // point; the small offsets are exact there. For rem = 3, lanes 0 to 2 are active.
    return asi(_mm256_cmp_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_ps(float(rem)), _CMP_LT_OQ));
}
// Lanes that are switched off are not read from memory and come out as zero, so the load may start
// near the end of the array. This gives the same result as the buffered SSE4.1 version.
inline vf loadPart(const float* p, i32 rem) { return _mm256_maskload_ps(p, partMask(rem)); }
inline void storePart(float* p, vf v, i32 rem) { _mm256_maskstore_ps(p, partMask(rem), v); }
// Execution mask of the internal entries: eight 32-bit lane words, all ones when active.
inline u32 laneBits(const void* mask) { return u32(_mm256_movemask_ps(_mm256_load_ps(static_cast<const float*>(mask)))); }
inline vf laneSelectMask(u32 bits) {
    const vi lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return asf(icmpeq(iand(iset1(i32(bits)), lane), lane));
}

inline void storeI8(void* p, vi q) {
    const __m128i pick = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    i32 w[2] = {_mm_cvtsi128_si32(_mm_shuffle_epi8(lo128(q), pick)), _mm_cvtsi128_si32(_mm_shuffle_epi8(hi128(q), pick))};
    __builtin_memcpy(p, w, 8);
}
inline void storeI16(void* p, vi q) {
    // The shuffle works on one 128-bit half at a time and leaves four codes in the low eight bytes
    // of each; the unpack then puts the two sets of four next to each other.
    const __m128i pick = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storeu_si128(static_cast<__m128i*>(p),
                     _mm_unpacklo_epi64(_mm_shuffle_epi8(lo128(q), pick), _mm_shuffle_epi8(hi128(q), pick)));
}
inline __m128i load4Bytes(const void* p) {
    i32 w;
    __builtin_memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}
inline vi loadS8(const void* p) {
    // Eight bytes are read as two groups of four, since each 128-bit half is widened separately.
    const u8* b = static_cast<const u8*>(p);
    return join(_mm_cvtepi8_epi32(load4Bytes(b)), _mm_cvtepi8_epi32(load4Bytes(b + 4)));
}
inline vi loadU8(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return join(_mm_cvtepu8_epi32(load4Bytes(b)), _mm_cvtepu8_epi32(load4Bytes(b + 4)));
}
inline vi loadS16(const void* p) {
    __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
    return join(_mm_cvtepi16_epi32(v), _mm_cvtepi16_epi32(_mm_srli_si128(v, 8)));
}
inline vi loadU16(const void* p) {
    __m128i v = _mm_loadu_si128(static_cast<const __m128i*>(p));
    return join(_mm_cvtepu16_epi32(v), _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
}

inline vi packSnorm32Lanes(vf y) {
    const __m256d s = _mm256_set1_pd(2147483647.0);
    __m128i lo = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(y)), s));
    __m128i hi = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)), s));
    return join(lo, hi);
}
inline vf unpackSnorm32Lanes(vi q) {
    const __m256d r = _mm256_set1_pd(4.656612875245797e-10);
    __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(lo128(q)), r));
    __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(hi128(q)), r));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

#else  // L == 16
using vf = __m512;
using vi = __m512i;
inline vf loadu(const float* p) { return _mm512_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm512_storeu_ps(p, v); }
inline vf set1(float x) { return _mm512_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
inline vf fmadd(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
inline vf vmin(vf a, vf b) { return _mm512_min_ps(a, b); }
inline vf vmax(vf a, vf b) { return _mm512_max_ps(a, b); }
inline vf vsqrt(vf a) { return _mm512_sqrt_ps(a); }
// The 14-bit estimate in the vector steps of this variant.
inline vf vrcp(vf a) { return _mm512_rcp14_ps(a); }
// The 512-bit float AND and XOR belong to AVX-512DQ, and the byte test in laneBits to AVX-512BW
// with VL, so this variant's build flags need those extensions besides the foundation set.
inline vf vand(vf a, vf b) { return _mm512_and_ps(a, b); }
inline vf vxor(vf a, vf b) { return _mm512_xor_ps(a, b); }
inline u32 failBits(vf tol, vf d) { return u32(_mm512_cmp_ps_mask(tol, d, _CMP_LE_OQ)); }
inline vf unpacklo(vf a, vf b) { return _mm512_unpacklo_ps(a, b); }
inline vf unpackhi(vf a, vf b) { return _mm512_unpackhi_ps(a, b); }
template <int Imm>
inline vf shuf(vf a, vf b) { return _mm512_shuffle_ps(a, b, Imm); }

inline vi iset1(i32 x) { return _mm512_set1_epi32(x); }
inline vi imin(vi a, vi b) { return _mm512_min_epi32(a, b); }
inline vi imax(vi a, vi b) { return _mm512_max_epi32(a, b); }
inline vi cvtt(vf a) { return _mm512_cvttps_epi32(a); }
inline vf cvtf(vi a) { return _mm512_cvtepi32_ps(a); }
inline vi loadi(const void* p) { return _mm512_loadu_si512(p); }
inline void storei(void* p, vi v) { _mm512_storeu_si512(p, v); }

inline __mmask16 partMask(i32 base, i32 count) {
    // A lane is active when base plus its offset is below count: base 16 and count 19 activate
    // lanes 0 to 2. The sum does not overflow for the callers here, because base is 0 or a
    // multiple of 16, so base + 15 is at most 2147483647.
    const vi offsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm512_cmplt_epi32_mask(_mm512_add_epi32(_mm512_set1_epi32(base), offsets), _mm512_set1_epi32(count));
}
// Masked-off lanes read no memory and become zero, so the load may cross the end of the array.
inline vf loadPart(const float* p, i32 rem) { return _mm512_maskz_loadu_ps(partMask(0, rem), p); }
inline void storePart(float* p, vf v, i32 rem) { _mm512_mask_storeu_ps(p, partMask(0, rem), v); }
// Execution mask of the internal entries: sixteen bytes, bit 0 set when active.
inline u32 laneBits(const void* mask) {
    // Only bit 0 of each byte counts. The load is unaligned, unlike the mask loads of the other
    // two variants.
    return u32(_mm_test_epi8_mask(_mm_loadu_si128(static_cast<const __m128i*>(mask)), _mm_set1_epi8(1)));
}

// These narrowing conversions drop the upper bits without saturating, which matches the byte
// shuffles of the narrower variants and lets one function store both signed and unsigned codes.
inline void storeI8(void* p, vi q) { _mm_storeu_si128(static_cast<__m128i*>(p), _mm512_cvtepi32_epi8(q)); }
inline void storeI16(void* p, vi q) { _mm256_storeu_si256(static_cast<__m256i*>(p), _mm512_cvtepi32_epi16(q)); }
inline vi loadS8(const void* p) { return _mm512_cvtepi8_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p))); }
inline vi loadU8(const void* p) { return _mm512_cvtepu8_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p))); }
inline vi loadS16(const void* p) { return _mm512_cvtepi16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(p))); }
inline vi loadU16(const void* p) { return _mm512_cvtepu16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(p))); }

inline vi packSnorm32Lanes(vf y) {
    const __m512d s = _mm512_set1_pd(2147483647.0);
    // The upper eight floats are reached through a cast to double lanes, which only relabels the
    // bits; no value is converted until the cvtps_pd below.
    __m256 hiFloats = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(y), 1));
    __m256i lo = _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(y)), s));
    __m256i hi = _mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_cvtps_pd(hiFloats), s));
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}
inline vf unpackSnorm32Lanes(vi q) {
    const __m512d r = _mm512_set1_pd(4.656612875245797e-10);
    __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(q)), r));
    __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(q, 1)), r));
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
}
#endif

// ---- arithmetic of the kernels --------------------------------------------------------------

#if ORVEX_KERNEL_LANES == 16
inline vf dot3(vf x0, vf y0, vf x1, vf y1, vf x2, vf y2) { return fmadd(x2, y2, fmadd(x0, y0, mul(x1, y1))); }
// XOR with -0.0 negates len, so the fused step computes 2 - len * r0 with a single rounding, as
// newton1 does for one element.
inline vf newton(vf len, vf r0) { return mul(r0, fmadd(vxor(len, set1(-0.0f)), r0, set1(2.0f))); }
inline vf blendv(vf a, vf b, vf t, vf u) { return fmadd(a, u, mul(b, t)); }
#else
inline vf dot3(vf x0, vf y0, vf x1, vf y1, vf x2, vf y2) { return add(add(mul(x0, y0), mul(x1, y1)), mul(x2, y2)); }
inline vf newton(vf len, vf r0) { return mul(sub(set1(2.0f), mul(len, r0)), r0); }
// Not to be confused with select: this is the weighted sum b * t + a * u, with the same order and
// rounding as blend1, so full groups and leftovers agree.
inline vf blendv(vf a, vf b, vf t, vf u) { return add(mul(b, t), mul(a, u)); }
#endif

// Unit length through a true square root and the refined reciprocal estimate; no test for
// zero, so a zero vector comes out as NaN.
inline void normalize(vf& x, vf& y, vf& z) {
    // The squares have to stay inside the float range. Components around 1e20 square to infinity,
    // the estimate becomes 0, and the refinement multiplies infinity by 0, giving NaN; components
    // around 1e-23 square to zero and behave like a zero vector.
    vf len = vsqrt(dot3(x, x, y, y, z, z));
    vf r = newton(len, vrcp(len));
    x = mul(x, r);
    y = mul(y, r);
    z = mul(z, r);
}
// The one-element twin of normalize, for the elements after the last full group. It changes its
// arguments in place, so callers can pass array elements directly.
inline void normalize1(float& x, float& y, float& z) {
    float len = sqrt1(dot3s(x, x, y, y, z, z));
    float r = newton1(len, rcp12(len));
    x = x * r;
    y = y * r;
    z = z * r;
}

// ---- layout changes: L interleaved float3 or float4 elements <-> one vector per component ---

#if ORVEX_KERNEL_LANES == 4
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
    // The inputs hold x0 y0 z0 x1, y1 z1 x2 y2 and z2 x3 y3 z3. Every x already sits in a lane of
    // its own, so two blends collect x0 x3 x2 x1 and a single shuffle sorts them. The y and z
    // lines do the same, starting from y1 y0 y3 y2 and z2 z1 z0 z3.
    vf tx = blendc<0x2>(blendc<0x4>(a, b), c);
    x = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(tx, tx);
    vf ty = blendc<0x4>(blendc<0x9>(a, b), c);
    y = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(ty, ty);
    vf tz = blendc<0x9>(blendc<0x2>(a, b), c);
    z = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(tz, tz);
}
inline void interleave3(vf x, vf y, vf z, vf& a, vf& b, vf& c) {
    // The three shuffles are their own inverses, so the same constants as in deinterleave3 put the
    // components back into the scattered order; the blends then pick, for a, x0 y0 z0 x1.
    vf xs = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(x, x);
    vf ys = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(y, y);
    vf zs = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(z, z);
    a = blendc<0x4>(blendc<0x2>(xs, ys), zs);
    b = blendc<0x2>(blendc<0x9>(xs, ys), zs);
    c = blendc<0x9>(blendc<0x4>(xs, ys), zs);
}
#elif ORVEX_KERNEL_LANES == 8
// Two groups of four elements, one in each 128-bit half, then the SSE pattern in both.
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
    // Regroups the 24 floats so that the low halves of v0, v1 and v2 hold elements 0 to 3 and the
    // high halves elements 4 to 7. For example, v0 becomes x0 y0 z0 x1 and x4 y4 z4 x5. Without
    // this step the in-half blends would mix the two groups.
    vf v0 = _mm256_permute2f128_ps(a, b, 0x30);
    vf v1 = _mm256_permute2f128_ps(a, c, 0x21);
    vf v2 = _mm256_permute2f128_ps(b, c, 0x30);
    vf tx = blendc<0x2>(blendc<0x4>(v0, v1), v2);
    x = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(tx, tx);
    vf ty = blendc<0x4>(blendc<0x9>(v0, v1), v2);
    y = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(ty, ty);
    vf tz = blendc<0x9>(blendc<0x2>(v0, v1), v2);
    z = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(tz, tz);
}
inline void interleave3(vf x, vf y, vf z, vf& a, vf& b, vf& c) {
    vf xs = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(x, x);
    vf ys = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(y, y);
    vf zs = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(z, z);
    vf v0 = blendc<0x4>(blendc<0x2>(xs, ys), zs);
    vf v1 = blendc<0x2>(blendc<0x9>(xs, ys), zs);
    vf v2 = blendc<0x9>(blendc<0x4>(xs, ys), zs);
    // Undoes the regrouping: the low halves hold floats 0 to 11 in the order v0, v1, v2 and the
    // high halves floats 12 to 23, so memory order is v0 low, v1 low, v2 low, v0 high, v1 high, v2
    // high.
    a = _mm256_permute2f128_ps(v0, v1, 0x20);
    b = _mm256_permute2f128_ps(v2, v0, 0x30);
    c = _mm256_permute2f128_ps(v1, v2, 0x31);
}
#else
inline vi idx(i32 e0, i32 e1, i32 e2, i32 e3, i32 e4, i32 e5, i32 e6, i32 e7, i32 e8, i32 e9, i32 e10, i32 e11,
              i32 e12, i32 e13, i32 e14, i32 e15) {
    return _mm512_setr_epi32(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15);
}
// Indices 0 to 15 pick a lane of a, and 16 to 31 pick lane index - 16 of b.
inline vf perm2(vf a, vi i, vf b) { return _mm512_permutex2var_ps(a, i, b); }
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
    // The first permute collects the components found in a and b, the second appends those in c.
    // For x, floats 0, 3, ... 30 give eleven values; x11 is float 33, which is lane 1 of c and
    // therefore index 17. The trailing zeros in the first index list are placeholders that the
    // second permute replaces.
    x = perm2(perm2(a, idx(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29), c);
    y = perm2(perm2(a, idx(1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30), c);
    z = perm2(perm2(a, idx(2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31), c);
}
inline void interleave3(vf x, vf y, vf z, vf& a, vf& b, vf& c) {
    // The first permute places x and y and leaves a placeholder 0 where a z belongs; the second
    // keeps every other lane and fills those gaps from z. In a, lane 2 takes index 16, which is
    // z0.
    a = perm2(perm2(x, idx(0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5), y),
              idx(0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15), z);
    b = perm2(perm2(x, idx(21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26), y),
              idx(0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15), z);
    c = perm2(perm2(x, idx(0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0), y),
              idx(26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31), z);
}
#endif

// 4x4 transpose inside every 128-bit lane: turns four vectors of float4 elements into x, y,
// z and w vectors (in the AVX and AVX-512 variants with the elements in a lane-permuted
// order, which every element-wise step ignores). It is its own inverse.
inline void transpose4(vf& a, vf& b, vf& c, vf& d) {
    // In each 128-bit lane t0 holds a0 b0 a1 b1 and t2 holds c0 d0 c1 d1, so joining their low
    // pairs gives a0 b0 c0 d0, the first column. All four temporaries have to be computed before a
    // to d are overwritten, since these are both input and output.
    vf t0 = unpacklo(a, b), t1 = unpackhi(a, b), t2 = unpacklo(c, d), t3 = unpackhi(c, d);
    a = shuf<_MM_SHUFFLE(1, 0, 1, 0)>(t0, t2);
    b = shuf<_MM_SHUFFLE(3, 2, 3, 2)>(t0, t2);
    c = shuf<_MM_SHUFFLE(1, 0, 1, 0)>(t1, t3);
    d = shuf<_MM_SHUFFLE(3, 2, 3, 2)>(t1, t3);
}

// ---- SumWords ------------------------------------------------------------------------------

// Per-lane 64-bit partial sums: lane i adds the words at indices i mod L. The lanes are
// added at the end, only those set in lanes (the internal entry drops the others).
u64 sumWords(const u32* words, i32 count, u32 lanes) {
    if (count <= 0) return 0;
    // The part of the count covered by full groups; what remains is fewer than L words. With L =
    // 4, the words 1 to 6 give the partial sums 1 + 5, 2 + 6, 3 and 4, in total 21.
    const i64 full = count - count % L;
#if ORVEX_KERNEL_LANES == 4
    // The words are widened to 64 bits before they are added. At most 2147483647 words below 2^32
    // add up to less than 2^63, so neither a partial sum nor the total can wrap.
    __m128i acc[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    auto addGroup = [&](__m128i v) {
        acc[0] = _mm_add_epi64(acc[0], _mm_cvtepu32_epi64(v));
        acc[1] = _mm_add_epi64(acc[1], _mm_cvtepu32_epi64(_mm_srli_si128(v, 8)));
    };
    for (i64 i = 0; i < full; i += L) addGroup(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i)));
    // The words travel through the float-typed loader as raw bits; no arithmetic is done on them
    // as floats.
    if (full < count) addGroup(asi(loadPart(reinterpret_cast<const float*>(words + full), i32(count - full))));
#elif ORVEX_KERNEL_LANES == 8
    // Four 128-bit accumulators instead of two 256-bit ones, since AVX has no 256-bit integer
    // addition. In memory they still lie in lane order, two lanes each.
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    auto addGroup = [&](__m256i v) {
        __m128i lo = lo128(v), hi = hi128(v);
        acc[0] = _mm_add_epi64(acc[0], _mm_cvtepu32_epi64(lo));
        acc[1] = _mm_add_epi64(acc[1], _mm_cvtepu32_epi64(_mm_srli_si128(lo, 8)));
        acc[2] = _mm_add_epi64(acc[2], _mm_cvtepu32_epi64(hi));
        acc[3] = _mm_add_epi64(acc[3], _mm_cvtepu32_epi64(_mm_srli_si128(hi, 8)));
    };
    for (i64 i = 0; i < full; i += L) addGroup(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + i)));
    if (full < count) addGroup(asi(loadPart(reinterpret_cast<const float*>(words + full), i32(count - full))));
#else
    __m512i acc[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    auto addGroup = [&](__m512i v) {
        acc[0] = _mm512_add_epi64(acc[0], _mm512_cvtepu32_epi64(_mm512_castsi512_si256(v)));
        acc[1] = _mm512_add_epi64(acc[1], _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1)));
    };
    for (i64 i = 0; i < full; i += L) addGroup(_mm512_loadu_si512(words + i));
    if (full < count) addGroup(_mm512_maskz_loadu_epi32(partMask(i32(full), count), words + full));
#endif
    // The accumulators are laid out so that entry i is the sum of lane i in all three variants.
    // The bits of lanes rely on that order, as does the copy, which takes exactly L sums.
    alignas(64) u64 partial[L];
    __builtin_memcpy(partial, acc, sizeof partial);
    u64 sum = 0;
    for (int i = 0; i < L; ++i)
        if (lanes >> i & 1u) sum += partial[i];
    return sum;
}

// ---- NearlyEqualFloats ---------------------------------------------------------------------

bool nearlyEqual(const float* a, const float* b, i32 count, float tolerance, u32 lanes) {
    // A count of zero or less runs neither loop, so empty arrays compare as equal.
    const i64 full = count > 0 ? count - count % L : 0;
    const vf tol = set1(tolerance);
    const vf absMask = set1(fromBits(0x7FFFFFFFu));
    for (i64 i = 0; i < full; i += L) {
        vf d = vand(sub(loadu(a + i), loadu(b + i)), absMask);
        // The difference has to be strictly below the tolerance: with a tolerance of 0, even
        // identical values fail, because 0 <= 0 holds. The mask applies only here, in the full
        // groups.
        if (failBits(tol, d) & lanes) return false;
    }
    // The leftover elements are compared whatever lanes holds. As in the vector test, a NaN
    // difference, for instance infinity minus infinity, passes.
    for (i64 i = full; i < count; ++i)
        if (tolerance <= absBits(a[i] - b[i])) return false;
    return true;
}

// ---- transforms ----------------------------------------------------------------------------

template <bool Positions>
void transform(const float* m, const float* src, float* dst, i32 count) {
    const i64 full = count > 0 ? count - count % L : 0;
    const vf m0 = set1(m[0]), m1 = set1(m[1]), m2 = set1(m[2]);
    const vf m4 = set1(m[4]), m5 = set1(m[5]), m6 = set1(m[6]);
    const vf m8 = set1(m[8]), m9 = set1(m[9]), m10 = set1(m[10]);
    // The conditional keeps the translation entries from being read for directions, so in that
    // case m[10] is the highest entry touched.
    const vf m12 = set1(Positions ? m[12] : 0.0f), m13 = set1(Positions ? m[13] : 0.0f),
             m14 = set1(Positions ? m[14] : 0.0f);
    for (i64 i = 0; i < full; i += L) {
        const float* s = src + 3 * i;
        vf x, y, z;
        // All three vectors are loaded before anything is stored, which is what makes src == dst
        // work. Arrays that overlap with an offset are different: a store could overwrite elements
        // that a later group has yet to read.
        deinterleave3(loadu(s), loadu(s + L), loadu(s + 2 * L), x, y, z);
        // (x m0 + y m4) + z m8 in the SSE4.1/AVX variants, fma(z, m8, fma(x, m0, y m4)) in AVX-512
        vf ox = dot3(x, m0, y, m4, z, m8), oy = dot3(x, m1, y, m5, z, m9), oz = dot3(x, m2, y, m6, z, m10);
        // The translation is added in a step of its own with its own rounding, even in the AVX-512
        // variant. With an identity matrix and 10, 0, 0 in m[12..14], the position (1, 2, 3)
        // becomes (11, 2, 3), while a direction stays (1, 2, 3).
        if (Positions) {
            ox = add(ox, m12);
            oy = add(oy, m13);
            oz = add(oz, m14);
        }
        vf a, b, c;
        interleave3(ox, oy, oz, a, b, c);
        float* d = dst + 3 * i;
        storeu(d, a);
        storeu(d + L, b);
        storeu(d + 2 * L, c);
    }
    for (i64 i = full; i < count; ++i) {
        // The three inputs are copied and the results collected in o before dst is written,
        // because in place the first store would otherwise change the x needed for the other two
        // components.
        const float x = src[3 * i], y = src[3 * i + 1], z = src[3 * i + 2];
        float o[3];
        for (int c = 0; c < 3; ++c) {
            o[c] = dot3s(x, m[c], y, m[4 + c], z, m[8 + c]);
            if (Positions) o[c] = o[c] + m[12 + c];
        }
        dst[3 * i] = o[0];
        dst[3 * i + 1] = o[1];
        dst[3 * i + 2] = o[2];
    }
}

// ---- bounds --------------------------------------------------------------------------------

struct FloatLanes {
    using T = float;
    using V = vf;
    static V load(const T* p) { return loadu(p); }
    static void store(T* p, V v) { storeu(p, v); }
    // The running bound is passed first and the new value second. The instruction returns its
    // second operand for NaN, so a NaN replaces the bound so far and the next value replaces the
    // NaN: the bounds describe the input only when it contains no NaN.
    static V lo(V a, V b) { return vmin(a, b); }
    static V hi(V a, V b) { return vmax(a, b); }
    static T lo1(T p, T q) { return minf(p, q); }
    static T hi1(T p, T q) { return maxf(p, q); }
    // Plus and minus infinity: taking the minimum or maximum with them leaves the other operand as
    // it is, so a switched-off lane drops out of the reduction.
    static T neutralLo() { return fromBits(0x7F800000u); }
    static T neutralHi() { return fromBits(0xFF800000u); }
};
// The integer counterpart of FloatLanes with the same set of members, so bounds can be written
// once. The neutral values are the largest and smallest 32-bit integers.
struct IntLanes {
    using T = i32;
    using V = vi;
    static V load(const T* p) { return loadi(p); }
    static void store(T* p, V v) { storei(p, v); }
    static V lo(V a, V b) { return imin(a, b); }
    static V hi(V a, V b) { return imax(a, b); }
    static T lo1(T p, T q) { return p < q ? p : q; }
    static T hi1(T p, T q) { return p > q ? p : q; }
    static T neutralLo() { return 2147483647; }
    static T neutralHi() { return -2147483647 - 1; }
};

// Seeded reduction over elements of C components: accumulators as wide as one group of L
// elements start as the first group, the other full groups are folded in lane by lane, the
// lanes are combined by halving, and the leftover elements are folded in one at a time.
template <class Ops, int C>
void bounds(const typename Ops::T* src, i32 count, typename Ops::T* outMin, typename Ops::T* outMax, u32 lanes) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    // The outputs stay as the caller left them, so a caller with a possibly empty array has to
    // initialise them.
    if (count <= 0) return;
    T lo[C], hi[C];
    i64 next;
    // Too few elements for one vector group. The first element seeds both bounds and is folded in
    // again below, which changes nothing. The mask plays no part on this path.
    if (count < L) {
        for (int c = 0; c < C; ++c) lo[c] = hi[c] = src[c];
        next = 0;
    } else {
        // With float3 elements, L = 4 and count = 10 there are two groups: floats 0 to 11 seed the
        // accumulators, floats 12 to 23 are folded in, and elements 8 and 9 are left for the final
        // loop.
        const i64 groups = count / L;
        V mn[C], mx[C];
        // Fully unrolled, so the accumulators stay in registers.
#pragma GCC unroll 4
        for (int k = 0; k < C; ++k) mn[k] = mx[k] = Ops::load(src + k * L);
        for (i64 g = 1; g < groups; ++g) {
            // No deinterleaving is needed: a group is exactly C vectors long, so float position n
            // in a group is the same component of the same element number in every group, and
            // lane-by-lane folding does not mix components.
            const T* p = src + g * C * L;
#pragma GCC unroll 4
            for (int k = 0; k < C; ++k) {
                V v = Ops::load(p + k * L);
                mn[k] = Ops::lo(mn[k], v);
                mx[k] = Ops::hi(mx[k], v);
            }
        }
        // Once stored, the accumulators read as L ordinary elements of C components, which the
        // mask and halving steps index as j * C + c.
        alignas(64) T bl[C * L], bh[C * L];
        for (int k = 0; k < C; ++k) {
            Ops::store(bl + k * L, mn[k]);
            Ops::store(bh + k * L, mx[k]);
        }
        // A switched-off lane stands for a whole element position in the group, not one vector
        // lane, so all C of its components are neutralised. If no lane is active and no elements
        // are left over, the neutral values themselves are returned, with the minimum above the
        // maximum.
        if (lanes != kAllLanes)
            for (int j = 0; j < L; ++j)
                if (!(lanes >> j & 1u))
                    for (int c = 0; c < C; ++c) {
                        bl[j * C + c] = Ops::neutralLo();
                        bh[j * C + c] = Ops::neutralHi();
                    }
        // Combines element j with element j + w and halves w each time. With L = 4, elements 2 and
        // 3 are folded into 0 and 1, then 1 into 0, which leaves the result in element 0.
        for (int w = L / 2; w >= 1; w /= 2)
            for (int j = 0; j < w; ++j)
                for (int c = 0; c < C; ++c) {
                    bl[j * C + c] = Ops::lo1(bl[j * C + c], bl[(j + w) * C + c]);
                    bh[j * C + c] = Ops::hi1(bh[j * C + c], bh[(j + w) * C + c]);
                }
        for (int c = 0; c < C; ++c) lo[c] = bl[c], hi[c] = bh[c];
        next = groups * L;
    }
    // Starts at next, which is 0 on the short path and the first element after the full groups
    // otherwise. The mask does not affect these elements.
    for (i64 i = next; i < count; ++i)
        for (int c = 0; c < C; ++c) {
            lo[c] = Ops::lo1(lo[c], src[i * C + c]);
            hi[c] = Ops::hi1(hi[c], src[i * C + c]);
        }
    for (int c = 0; c < C; ++c) outMin[c] = lo[c], outMax[c] = hi[c];
}

// ---- constant-pattern kernels --------------------------------------------------------------

// -1.0 at every x position of a group of L float3 elements (three vectors), +1.0 elsewhere.
struct NegateX3Pattern {
    // Three vectors are needed because the x positions repeat every 3 floats and L is not a
    // multiple of 3. With L = 4 the signs are - + + -, then + + - +, then + - + +, after which the
    // pattern starts again.
    float v[3 * L];
    // Being constexpr, the table is computed during compilation, so no start-up code runs and the
    // kernels can be called at any time.
    constexpr NegateX3Pattern() : v() {
        for (int i = 0; i < 3 * L; ++i) v[i] = i % 3 == 0 ? -1.0f : 1.0f;
    }
};
alignas(64) constexpr NegateX3Pattern kNegateX3{};
// One vector is enough here, since L is a multiple of 4 and each vector therefore starts with an
// x.
struct NegateX4Pattern {
    float v[L];
    constexpr NegateX4Pattern() : v() {
        for (int i = 0; i < L; ++i) v[i] = i % 4 == 0 ? -1.0f : 1.0f;
    }
};
alignas(64) constexpr NegateX4Pattern kNegateX4{};

// Multiplies the vector at p by f, storing only the lanes set in lanes (all of them in the
// ordinary entries). The SSE4.1 and AVX variants keep the ordinary code when every lane is
// active and merge the old values back otherwise; AVX-512 masks its loads and stores.
inline void mulStore(float* p, vf f, u32 lanes) {
#if ORVEX_KERNEL_LANES == 16
    if (lanes == kAllLanes) {
        storeu(p, mul(loadu(p), f));
    } else {
        // Lanes outside the mask are neither read nor written.
        __mmask16 m = __mmask16(lanes);
        _mm512_mask_storeu_ps(p, m, mul(_mm512_maskz_loadu_ps(m, p), f));
    }
#else
    // With a partial mask, the switched-off lanes are written back with the value just loaded.
    // Their contents do not change, but their memory is written, so another thread must not be
    // updating them meanwhile.
    vf v = loadu(p);
    if (lanes == kAllLanes)
        storeu(p, mul(v, f));
    else
        storeu(p, select(laneSelectMask(lanes), mul(v, f), v));
#endif
}

void negateX3(float* data, i32 count, u32 lanes) {
    if (count <= 0) return;
    // The order of s0, s1 and s2 is tied to the position in a group: each group starts at an x, so
    // its first vector always takes s0. Using them in another order would flip y or z components.
    const vf s0 = loadu(kNegateX3.v), s1 = loadu(kNegateX3.v + L), s2 = loadu(kNegateX3.v + 2 * L);
    const i64 groups = count / L;
    i64 g = 0;
#if ORVEX_KERNEL_LANES == 16
    for (; g + 2 <= groups; g += 2) {  // two groups of sixteen per pass
        float* p = data + 3 * L * g;
        mulStore(p, s0, lanes);
        mulStore(p + L, s1, lanes);
        mulStore(p + 2 * L, s2, lanes);
        mulStore(p + 3 * L, s0, lanes);
        mulStore(p + 4 * L, s1, lanes);
        mulStore(p + 5 * L, s2, lanes);
    }
#endif
    for (; g < groups; ++g) {
        float* p = data + 3 * L * g;
        mulStore(p, s0, lanes);
        mulStore(p + L, s1, lanes);
        mulStore(p + 2 * L, s2, lanes);
    }
    // Only x is touched here; y and z of the leftover elements are not even read. The mask does
    // not reach this loop.
    for (i64 i = groups * L; i < count; ++i) data[3 * i] = flipSign(data[3 * i]);
}

void negateX4(float* data, i32 count, u32 lanes) {
    if (count <= 0) return;
    constexpr int kPerVector = L / 4;  // float4 elements per vector: 1, 2 or 4
    const vf s = loadu(kNegateX4.v);
    // Counts vectors instead of groups of L elements, so fewer elements are left over. With L = 16
    // and count = 11 there are two vectors of four elements, and elements 8 to 10 go through the
    // last loop. With L = 4 nothing is left over.
    const i64 vectors = count / kPerVector;
    i64 v = 0;
    // Four vectors per pass; the next loop takes the up to three that remain.
    for (; v + 4 <= vectors; v += 4) {
        float* p = data + L * v;
        mulStore(p, s, lanes);
        mulStore(p + L, s, lanes);
        mulStore(p + 2 * L, s, lanes);
        mulStore(p + 3 * L, s, lanes);
    }
    for (; v < vectors; ++v) mulStore(data + L * v, s, lanes);
    for (i64 i = vectors * kPerVector; i < count; ++i) data[4 * i] = flipSign(data[4 * i]);
}

void scaleFloats(float* data, float factor, i32 count, u32 lanes) {
    if (count <= 0) return;
    const vf f = set1(factor);
    // Works in blocks of four vectors with no single-vector loop after them, so up to 4 * L - 1
    // floats are scaled one at a time. With L = 8 and count = 70, 64 floats go through the blocks
    // and 6 through the loop.
    const i64 full = count - count % (4 * L);
    for (i64 i = 0; i < full; i += 4 * L) {
        mulStore(data + i, f, lanes);
        mulStore(data + i + L, f, lanes);
        mulStore(data + i + 2 * L, f, lanes);
        mulStore(data + i + 3 * L, f, lanes);
    }
    // These elements are scaled even when the masked entry has switched lanes off.
    for (i64 i = full; i < count; ++i) data[i] = data[i] * factor;
}

// ---- normalisation and blends ----------------------------------------------------------------

void normalizeFloat3(float* data, i32 count) {
    const i64 full = count > 0 ? count - count % L : 0;
    for (i64 i = 0; i < full; i += L) {
        float* p = data + 3 * i;
        vf x, y, z;
        // The group is fully loaded before the stores below, so it can be normalised in place.
        deinterleave3(loadu(p), loadu(p + L), loadu(p + 2 * L), x, y, z);
        normalize(x, y, z);
        vf a, b, c;
        interleave3(x, y, z, a, b, c);
        storeu(p, a);
        storeu(p + L, b);
        storeu(p + 2 * L, c);
    }
    for (i64 i = full; i < count; ++i) normalize1(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
}

void blendFloats(float* dst, const float* a, const float* b, i32 count, float t) {
    if (count <= 0) return;
    // Both inputs contribute for every t: at t = 0 the result is a + b * 0, which gives NaN if b
    // is infinite or NaN, so t = 0 is not a plain copy of a.
    const float u1 = 1.0f - t;  // once per call
    const vf tv = set1(t), uv = set1(u1);
    const i64 full = count - count % L;
    // Each group is loaded before it is stored at the same index, so dst may be the same array as
    // a or b.
    for (i64 i = 0; i < full; i += L) storeu(dst + i, blendv(loadu(a + i), loadu(b + i), tv, uv));
    if (full < count) {
        const i32 rem = i32(count - full);
        // Unlike the other float kernels, the leftover goes through the same vector arithmetic
        // with a partial load and store, so no scalar step is involved.
        storePart(dst + full, blendv(loadPart(a + full, rem), loadPart(b + full, rem), tv, uv), rem);
    }
}

void blendNormals(float* dst, const float* a, const float* b, i32 count, float t) {
    const float u1 = 1.0f - t;
    const vf tv = set1(t), uv = set1(u1);
    const i64 full = count > 0 ? count - count % L : 0;
    for (i64 i = 0; i < full; i += L) {
        const float* pa = a + 3 * i;
        const float* pb = b + 3 * i;
        vf ax, ay, az, bx, by, bz;
        deinterleave3(loadu(pa), loadu(pa + L), loadu(pa + 2 * L), ax, ay, az);
        deinterleave3(loadu(pb), loadu(pb + L), loadu(pb + 2 * L), bx, by, bz);
        // The blend is linear and the result is then brought to unit length. Opposite inputs
        // cancel: (0, 0, 1) and (0, 0, -1) at t = 0.5 give a zero vector, which normalize turns
        // into NaN.
        vf x = blendv(ax, bx, tv, uv), y = blendv(ay, by, tv, uv), z = blendv(az, bz, tv, uv);
        normalize(x, y, z);
        vf o0, o1, o2;
        interleave3(x, y, z, o0, o1, o2);
        float* d = dst + 3 * i;
        storeu(d, o0);
        storeu(d + L, o1);
        storeu(d + 2 * L, o2);
    }
    for (i64 i = full; i < count; ++i) {
        const float* pa = a + 3 * i;
        const float* pb = b + 3 * i;
        // All six inputs are read before dst is written, so this loop also allows dst to be a or
        // b.
        float x = blend1(pa[0], pb[0], t, u1), y = blend1(pa[1], pb[1], t, u1), z = blend1(pa[2], pb[2], t, u1);
        normalize1(x, y, z);
        dst[3 * i] = x;
        dst[3 * i + 1] = y;
        dst[3 * i + 2] = z;
    }
}

void blendTangents(float* dst, const float* a, const float* b, i32 count, float t) {
    const float u1 = 1.0f - t;
    const vf tv = set1(t), uv = set1(u1);
    const i64 full = count > 0 ? count - count % L : 0;
    for (i64 i = 0; i < full; i += L) {
        const float* pa = a + 4 * i;
        const float* pb = b + 4 * i;
        // Four vectors hold L float4 elements. Both inputs go through the same transpose, so in
        // the wider variants their elements end up in the same permuted order and still match
        // pairwise.
        vf ax = loadu(pa), ay = loadu(pa + L), az = loadu(pa + 2 * L), aw = loadu(pa + 3 * L);
        vf bx = loadu(pb), by = loadu(pb + L), bz = loadu(pb + 2 * L), bw = loadu(pb + 3 * L);
        transpose4(ax, ay, az, aw);
        transpose4(bx, by, bz, bw);
        vf x = blendv(ax, bx, tv, uv), y = blendv(ay, by, tv, uv), z = blendv(az, bz, tv, uv);
        normalize(x, y, z);
        vf w = aw;  // a's w moves through shuffles only: bit for bit, signalling NaNs included
        // The second transpose restores the interleaved layout and the original element order at
        // once, because transpose4 undoes itself.
        transpose4(x, y, z, w);
        float* d = dst + 4 * i;
        storeu(d, x);
        storeu(d + L, y);
        storeu(d + 2 * L, z);
        storeu(d + 3 * L, w);
    }
    for (i64 i = full; i < count; ++i) {
        const float* pa = a + 4 * i;
        const float* pb = b + 4 * i;
        float x = blend1(pa[0], pb[0], t, u1), y = blend1(pa[1], pb[1], t, u1), z = blend1(pa[2], pb[2], t, u1);
        normalize1(x, y, z);
        // The fourth component is copied from a as raw bits and fetched before dst is written. It
        // is neither blended nor normalised; b's fourth component has no influence on the result.
        u32 w;
        __builtin_memcpy(&w, pa + 3, 4);
        dst[4 * i] = x;
        dst[4 * i + 1] = y;
        dst[4 * i + 2] = z;
        __builtin_memcpy(dst + 4 * i + 3, &w, 4);
    }
}

// ---- pack and unpack -------------------------------------------------------------------------

// Full groups straight from the arrays; the last partial group through small buffers, so
// only the elements below the count are read and written.
template <int DstBytes, int SrcBytes, class Group>
void laneParallel(void* dst, const void* src, i32 count, Group group) {
    // Stopping here also protects the arithmetic below: a negative count would give a negative
    // remainder.
    if (count <= 0) return;
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    const i64 full = count - count % L;
    // DstBytes and SrcBytes are sizes per element, so a group advances by L * SrcBytes and L *
    // DstBytes bytes. The group function has to read and write exactly that much.
    for (i64 i = 0; i < full; i += L) group(d + i * DstBytes, s + i * SrcBytes);
    const i32 rem = i32(count - full);
    if (rem == 0) return;
    // The zero fill gives the unused lanes a defined input; their results land in db and are not
    // copied out. For UnpackSnorm24 with L = 4 and count = 5, the last element copies 3 bytes in
    // and 4 bytes out.
    alignas(64) u8 sb[L * SrcBytes] = {};
    alignas(64) u8 db[L * DstBytes];
    const u8* sp = s + full * SrcBytes;
    for (i32 k = 0; k < rem * SrcBytes; ++k) sb[k] = sp[k];
    group(db, sb);
    u8* dp = d + full * DstBytes;
    for (i32 k = 0; k < rem * DstBytes; ++k) dp[k] = db[k];
}

// min(max(x, lo), 1): the maximum yields the bound for NaN.
inline vf clampTo(vf x, float lo) { return vmin(vmax(x, set1(lo)), set1(1.0f)); }
inline const float* asFloats(const u8* p) { return reinterpret_cast<const float*>(p); }

#if ORVEX_KERNEL_LANES == 16
inline void packHalfGroup(u8* d, const u8* s) {
    // The hardware conversion rounds ties to even, while the bit version below rounds them away
    // from zero. For 1 + 2^-11, halfway between two codes, this gives 0x3C00 and the other
    // variants 0x3C01.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm512_cvtps_ph(loadu(asFloats(s)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
inline void unpackHalfGroup(u8* d, const u8* s) {
    storeu(reinterpret_cast<float*>(d), _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s))));
}
#else
// Bit manipulation: rounding to nearest with ties away from zero, every NaN to 0x7E00.
inline void packHalfGroup(u8* d, const u8* s) {
    const vi b = asi(loadu(asFloats(s)));
    const vi sign = iand(isrl<16>(b), iset1(0x8000));
    const vi a = iand(b, iset1(0x7FFFFFFF));
    // The special cases are detected on the untouched magnitude, before the mask below clears
    // mantissa bits; a NaN with only low mantissa bits set would otherwise look like infinity.
    const vi isNan = icmpgt(a, iset1(0x7F800000));
    const vi isInf = icmpeq(a, iset1(0x7F800000));
    // Multiplying by 2^-112 moves the exponent into the half range while keeping the float layout,
    // so 1.0 becomes 0x07800000 and shifts down to 0x3C00. Small values become float denormals
    // with just the bits a half denormal needs: 2^-24 becomes 0x2000 and then code 1. This relies
    // on the processor not flushing denormals to zero.
    vf p = mul(asf(iand(b, iset1(0x7FFFF000))), asf(iset1(0x07800000)));
    // Limits the value so that the rounding below carries at most to 0x0F800000, which shifts to
    // 0x7C00. Inputs from 65520 upwards therefore become infinity instead of running into the NaN
    // codes.
    p = vmin(p, asf(iset1(0x0F7FF000)));
    // Adds half of the last kept place before the 13 low bits are cut off. A carry out of the
    // mantissa moves into the exponent, which is the correct next code.
    vi h = isrl<13>(iadd(asi(p), iset1(0x1000)));
    h = asi(select(asf(isInf), asf(iset1(0x7C00)), asf(h)));
    h = asi(select(asf(isNan), asf(iset1(0x7E00)), asf(h)));
    storeI16(d, ior(h, sign));
}
// Exact: normal codes rebias the exponent, denormals go through one float subtraction,
// infinities and NaNs keep their mantissa bits (a signalling NaN stays signalling).
inline void unpackHalfGroup(u8* d, const u8* s) {
    const vi h = loadU16(s);
    const vi c = isll<13>(h);
    // After the shift the exponent field sits in bits 23 to 27 and the sign in bit 28. The masks
    // for e and m leave the sign out; it is put back in the last step.
    const vi e = iand(c, iset1(0x0F800000));
    const vi m = iand(c, iset1(0x0FFFE000));
    // Adding 112 to the exponent field rebiases it: 0x3C00 has become 0x07800000, and the sum is
    // 0x3F800000, which is 1.0.
    const vi normal = iadd(m, iset1(0x38000000));
    // A half denormal has no implicit leading one. Giving it the exponent of 2^-14 adds one, and
    // subtracting 2^-14 takes it away again and normalises the rest. Code 1 becomes 2^-14 * (1 +
    // 2^-10) - 2^-14 = 2^-24, and code 0 becomes zero.
    const vi denormal = asi(add(asf(iadd(m, iset1(0x38800000))), asf(iset1(i32(0xB8800000u)))));
    // Fills the upper exponent bits to reach 0x7F800000 for infinity. The shifted sign in bit 28
    // is one of the bits set here anyway, so it does no harm.
    const vi special = ior(c, iset1(0x70000000));
    vf r = select(asf(icmpeq(e, iset1(0))), asf(denormal), asf(normal));
    r = select(asf(icmpeq(e, iset1(0x0F800000))), asf(special), r);
    storeu(reinterpret_cast<float*>(d), asf(ior(asi(r), iand(isll<16>(h), iset1(i32(0x80000000u))))));
}
#endif

inline vi packSnorm32Group(const u8* s) { return packSnorm32Lanes(clampTo(loadu(asFloats(s)), -1.0f)); }

}  // namespace

// ---- entries ---------------------------------------------------------------------------------
// Each kernel has its ordinary entry, which the dispatch calls, and an internal entry with an
// execution mask (one flag per lane) after the kernel's own arguments, which nothing in the
// system calls.

std::uint64_t SumWords(const std::uint32_t* words, std::int32_t count) { return sumWords(words, count, kAllLanes); }
// The form of the mask depends on the variant: four 32-bit words on a 16-byte boundary for SSE4.1,
// eight on a 32-byte boundary for AVX, both read with aligned loads, and sixteen bytes at any
// address for AVX-512.
std::uint64_t SumWordsMasked(const std::uint32_t* words, std::int32_t count, const void* mask) {
    return sumWords(words, count, laneBits(mask));
}

void PackHalf(std::uint16_t* dst, const float* src, std::int32_t count) {
    // The template arguments are the bytes per destination and source element and have to match
    // the pointer types, since laneParallel sees only untyped memory.
    laneParallel<2, 4>(dst, src, count, packHalfGroup);
}
void UnpackHalf(float* dst, const std::uint16_t* src, std::int32_t count) {
    laneParallel<4, 2>(dst, src, count, unpackHalfGroup);
}
void PackSnorm8(std::int8_t* dst, const float* src, std::int32_t count) {
    laneParallel<1, 4>(dst, src, count, [](u8* d, const u8* s) {
        // The conversion truncates toward zero: 0.5 * 127 = 63.5 gives 63 and -0.5 gives -63. The
        // code range is -127 to 127, so -128 is not produced, and NaN is packed like -1.
        storeI8(d, cvtt(mul(clampTo(loadu(asFloats(s)), -1.0f), set1(127.0f))));
    });
}
void UnpackSnorm8(float* dst, const std::int8_t* src, std::int32_t count) {
    laneParallel<4, 1>(dst, src, count, [](u8* d, const u8* s) {
        // The factor is 1 / 127 rounded to float. There is no clamp, so the code -128 gives about
        // -1.0079.
        storeu(reinterpret_cast<float*>(d), mul(cvtf(loadS8(s)), set1(fromBits(0x3C010204u))));
    });
}
void PackUnorm8(std::uint8_t* dst, const float* src, std::int32_t count) {
    laneParallel<1, 4>(dst, src, count, [](u8* d, const u8* s) {
        // NaN and negative values become 0, and 0.5 gives 127.5, truncated to 127.
        storeI8(d, cvtt(mul(clampTo(loadu(asFloats(s)), 0.0f), set1(255.0f))));
    });
}
void UnpackUnorm8(float* dst, const std::uint8_t* src, std::int32_t count) {
    laneParallel<4, 1>(dst, src, count, [](u8* d, const u8* s) {
        storeu(reinterpret_cast<float*>(d), mul(cvtf(loadU8(s)), set1(fromBits(0x3B808081u))));
    });
}
void PackBiasedUnorm8(std::uint8_t* dst, const float* src, std::int32_t count) {
    laneParallel<1, 4>(dst, src, count, [](u8* d, const u8* s) {
        // Maps -1..1 to 0..1 before scaling: -1 gives 0, 0 gives 127.5 and so 127, and 1 gives
        // 255.
        vf y = clampTo(loadu(asFloats(s)), -1.0f);
#if ORVEX_KERNEL_LANES == 16
        vf biased = fmadd(y, set1(0.5f), set1(0.5f));
#else
        vf biased = add(mul(y, set1(0.5f)), set1(0.5f));
#endif
        storeI8(d, cvtt(mul(biased, set1(255.0f))));
    });
}
void UnpackBiasedUnorm8(float* dst, const std::uint8_t* src, std::int32_t count) {
    laneParallel<4, 1>(dst, src, count, [](u8* d, const u8* s) {
        // Back to 0..1 first, then to -1..1. No code stands for exactly zero: 127 gives about
        // -0.0039 and 128 about 0.0039, so a packed 0.0 comes back as about -0.0039.
        vf t = mul(cvtf(loadU8(s)), set1(fromBits(0x3B808081u)));
#if ORVEX_KERNEL_LANES == 16
        vf r = fmadd(t, set1(2.0f), set1(-1.0f));
#else
        vf r = add(add(t, t), set1(-1.0f));
#endif
        storeu(reinterpret_cast<float*>(d), r);
    });
}
void PackSnorm16(std::int16_t* dst, const float* src, std::int32_t count) {
    laneParallel<2, 4>(dst, src, count, [](u8* d, const u8* s) {
        // Truncated like the 8-bit form: 0.5 gives 16383.5 and is stored as 16383.
        storeI16(d, cvtt(mul(clampTo(loadu(asFloats(s)), -1.0f), set1(32767.0f))));
    });
}
void UnpackSnorm16(float* dst, const std::int16_t* src, std::int32_t count) {
    laneParallel<4, 2>(dst, src, count, [](u8* d, const u8* s) {
        // The factor is 1 / 32767 rounded to float. The code -32768 comes out slightly below -1,
        // as nothing clamps it.
        storeu(reinterpret_cast<float*>(d), mul(cvtf(loadS16(s)), set1(fromBits(0x38000100u))));
    });
}
void PackUnorm16(std::uint16_t* dst, const float* src, std::int32_t count) {
    laneParallel<2, 4>(dst, src, count, [](u8* d, const u8* s) {
        storeI16(d, cvtt(mul(clampTo(loadu(asFloats(s)), 0.0f), set1(65535.0f))));
    });
}
void UnpackUnorm16(float* dst, const std::uint16_t* src, std::int32_t count) {
    laneParallel<4, 2>(dst, src, count, [](u8* d, const u8* s) {
        storeu(reinterpret_cast<float*>(d), mul(cvtf(loadU16(s)), set1(fromBits(0x37800080u))));
    });
}
void PackSnorm24(std::uint8_t* dst, const float* src, std::int32_t count) {
    laneParallel<3, 4>(dst, src, count, [](u8* d, const u8* s) {
        alignas(64) u32 v[L];
        // The value is converted at 32-bit precision first: 1.0 is 0x7FFFFFFF and is stored as FF
        // FF 7F, while -1.0 is 0x80000001 and is stored as 00 00 80.
        storei(v, packSnorm32Group(s));
        for (int i = 0; i < L; ++i) {  // the upper three bytes; the low byte is dropped
            d[3 * i] = u8(v[i] >> 8);
            d[3 * i + 1] = u8(v[i] >> 16);
            d[3 * i + 2] = u8(v[i] >> 24);
        }
    });
}
void UnpackSnorm24(float* dst, const std::uint8_t* src, std::int32_t count) {
    laneParallel<4, 3>(dst, src, count, [](u8* d, const u8* s) {
        alignas(64) u32 v[L];
        // The three bytes go into the upper part of the word with a zero low byte, so the sign bit
        // lands in bit 31 and no sign extension is needed. FF FF 7F becomes 0x7FFFFF00, which
        // decodes to just below 1.0, while 00 00 80 decodes to exactly -1.0.
        for (int i = 0; i < L; ++i) v[i] = u32(s[3 * i]) << 8 | u32(s[3 * i + 1]) << 16 | u32(s[3 * i + 2]) << 24;
        storeu(reinterpret_cast<float*>(d), unpackSnorm32Lanes(loadi(v)));
    });
}
void PackSnorm32(std::int32_t* dst, const float* src, std::int32_t count) {
    laneParallel<4, 4>(dst, src, count, [](u8* d, const u8* s) { storei(d, packSnorm32Group(s)); });
}
void UnpackSnorm32(float* dst, const std::int32_t* src, std::int32_t count) {
    laneParallel<4, 4>(dst, src, count,
                       [](u8* d, const u8* s) { storeu(reinterpret_cast<float*>(d), unpackSnorm32Lanes(loadi(s))); });
}

// The pack and unpack kernels have nothing for a mask to switch off: same code, mask unread.
#define ORVEX_UNMASKED(Name, Dst, Src)                                                     \
    void Name##Masked(Dst* dst, const Src* src, std::int32_t count, const void* /*mask*/) { \
        Name(dst, src, count);                                                             \
    }
ORVEX_UNMASKED(PackHalf, std::uint16_t, float)
ORVEX_UNMASKED(UnpackHalf, float, std::uint16_t)
ORVEX_UNMASKED(PackSnorm8, std::int8_t, float)
ORVEX_UNMASKED(UnpackSnorm8, float, std::int8_t)
ORVEX_UNMASKED(PackUnorm8, std::uint8_t, float)
ORVEX_UNMASKED(UnpackUnorm8, float, std::uint8_t)
ORVEX_UNMASKED(PackBiasedUnorm8, std::uint8_t, float)
ORVEX_UNMASKED(UnpackBiasedUnorm8, float, std::uint8_t)
ORVEX_UNMASKED(PackSnorm16, std::int16_t, float)
ORVEX_UNMASKED(UnpackSnorm16, float, std::int16_t)
ORVEX_UNMASKED(PackUnorm16, std::uint16_t, float)
ORVEX_UNMASKED(UnpackUnorm16, float, std::uint16_t)
ORVEX_UNMASKED(PackSnorm24, std::uint8_t, float)
ORVEX_UNMASKED(UnpackSnorm24, float, std::uint8_t)
ORVEX_UNMASKED(PackSnorm32, std::int32_t, float)
ORVEX_UNMASKED(UnpackSnorm32, float, std::int32_t)
#undef ORVEX_UNMASKED

bool NearlyEqualFloats(const float* a, const float* b, std::int32_t count, float tolerance) {
    return nearlyEqual(a, b, count, tolerance, kAllLanes);
}
bool NearlyEqualFloatsMasked(const float* a, const float* b, std::int32_t count, float tolerance, const void* mask) {
    // Switched-off lanes can hide a difference only in the full groups; the elements after them
    // are compared in any case.
    return nearlyEqual(a, b, count, tolerance, laneBits(mask));
}

// The transforms, the normalisation and the two vector blends give the ordinary result
// whatever the mask holds.
void TransformDirections(const float* matrix, const float* src, float* dst, std::int32_t count) {
    transform<false>(matrix, src, dst, count);
}
void TransformDirectionsMasked(const float* matrix, const float* src, float* dst, std::int32_t count, const void*) {
    // The mask parameter has no name and is not read, so its alignment and contents do not matter
    // here.
    transform<false>(matrix, src, dst, count);
}
void TransformPositions(const float* matrix, const float* src, float* dst, std::int32_t count) {
    transform<true>(matrix, src, dst, count);
}
void TransformPositionsMasked(const float* matrix, const float* src, float* dst, std::int32_t count, const void*) {
    transform<true>(matrix, src, dst, count);
}

void ArrayBoundsInt(const std::int32_t* src, std::int32_t count, std::int32_t* vmin, std::int32_t* vmax) {
    bounds<IntLanes, 1>(src, count, vmin, vmax, kAllLanes);
}
void ArrayBoundsIntMasked(const std::int32_t* src, std::int32_t count, std::int32_t* vmin, std::int32_t* vmax,
                          const void* mask) {
    bounds<IntLanes, 1>(src, count, vmin, vmax, laneBits(mask));
}
// Defines the ordinary and the masked entry for elements of C floats. The outputs receive C floats
// each, so the caller provides that much room in both vmin and vmax.
#define ORVEX_FLOAT_BOUNDS(Name, C)                                                                     \
    void Name(const float* src, std::int32_t count, float* vmin, float* vmax) {                         \
        bounds<FloatLanes, C>(src, count, vmin, vmax, kAllLanes);                                        \
    }                                                                                                   \
    void Name##Masked(const float* src, std::int32_t count, float* vmin, float* vmax, const void* mask) { \
        bounds<FloatLanes, C>(src, count, vmin, vmax, laneBits(mask));                                   \
    }
ORVEX_FLOAT_BOUNDS(ArrayBoundsFloat, 1)
ORVEX_FLOAT_BOUNDS(ArrayBoundsFloat2, 2)
ORVEX_FLOAT_BOUNDS(ArrayBoundsFloat3, 3)
ORVEX_FLOAT_BOUNDS(ArrayBoundsFloat4, 4)
#undef ORVEX_FLOAT_BOUNDS

void NegateXFloat3(float* data, std::int32_t count) { negateX3(data, count, kAllLanes); }
void NegateXFloat3Masked(float* data, std::int32_t count, const void* mask) { negateX3(data, count, laneBits(mask)); }
void NegateXFloat4(float* data, std::int32_t count) { negateX4(data, count, kAllLanes); }
void NegateXFloat4Masked(float* data, std::int32_t count, const void* mask) { negateX4(data, count, laneBits(mask)); }
void ScaleFloats(float* data, float factor, std::int32_t count) { scaleFloats(data, factor, count, kAllLanes); }
// The mask selects lanes by position in each vector, repeated over all full blocks, not individual
// array elements.
void ScaleFloatsMasked(float* data, float factor, std::int32_t count, const void* mask) {
    scaleFloats(data, factor, count, laneBits(mask));
}

void NormalizeFloat3(float* data, std::int32_t count) { normalizeFloat3(data, count); }
void NormalizeFloat3Masked(float* data, std::int32_t count, const void*) { normalizeFloat3(data, count); }
void BlendFloats(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    blendFloats(dst, a, b, count, t);
}
void BlendFloatsMasked(float* dst, const float* a, const float* b, std::int32_t count, float t, const void*) {
    blendFloats(dst, a, b, count, t);
}
void BlendNormals(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    blendNormals(dst, a, b, count, t);
}
void BlendNormalsMasked(float* dst, const float* a, const float* b, std::int32_t count, float t, const void*) {
    blendNormals(dst, a, b, count, t);
}
void BlendTangents(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    blendTangents(dst, a, b, count, t);
}
void BlendTangentsMasked(float* dst, const float* a, const float* b, std::int32_t count, float t, const void*) {
    blendTangents(dst, a, b, count, t);
}

}  // namespace ORVEX_VARIANT
}  // namespace kernels
