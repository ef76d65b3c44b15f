// One variant of the vertex kernels (smooth vertex normals and vertex tangents of an
// indexed triangle mesh). Compiled three times like the array kernels, with
// ORVEX_KERNEL_LANES set to 4 (SSE4.1), 8 (AVX alone) or 16 (AVX-512); see
// cmake/KernelVariants.cmake.
//
// The arithmetic is written once, as templates over the element type: `float` for the
// triangles and points handled one at a time after the vector groups, the variant's vector
// for the groups. Both therefore run the same operations in the same order; only the
// estimate instructions differ in the AVX-512 variant (14-bit in the groups, 12-bit one at
// a time). The fused multiply-adds of the AVX-512 variant sit in the primitives madd,
// nmadd and msub and in dot3, for vectors and single floats alike.
//
// Everything lives in the variant's own namespace, and the file includes nothing but the
// intrinsics and the fixed-width integer types (see array_kernels_variant.cpp for why).
#include <immintrin.h>

#include <cstdint>

// The vector types carry attributes that a template argument drops (may_alias); the
// templates below only pass values around, so nothing depends on them.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#if ORVEX_KERNEL_LANES == 4
#define ORVEX_VARIANT sse41
#elif ORVEX_KERNEL_LANES == 8
#define ORVEX_VARIANT avx
#elif ORVEX_KERNEL_LANES == 16
#define ORVEX_VARIANT avx512
#else
#error "ORVEX_KERNEL_LANES must be 4, 8 or 16"
#endif

namespace kernels {

// Baseline code in vertex_scratch.cpp: the heap is entered with the baseline instruction set.
void* AllocateVertexScratch(std::uint64_t bytes, std::uint64_t alignment);
void ReleaseVertexScratch(void* block) noexcept;

namespace ORVEX_VARIANT {
namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr int L = ORVEX_KERNEL_LANES;

// Thresholds and polynomial coefficients, bit for bit the same in every variant. Constant
// initialisation only: a dynamic initialiser here would run this variant's instructions at
// load time, on any processor.
constexpr float kDetMin = __builtin_bit_cast(float, 0x322BCC77u);  // 1e-8
constexpr float kLenMin = __builtin_bit_cast(float, 0x358637BDu);  // 1e-6
constexpr float kNan = __builtin_bit_cast(float, 0xFFC00000u);
constexpr float kAcos[11] = {1.5707964f,  -0.21460502f, 0.089116774f, -0.051460937f, 0.037269376f, -0.035882406f,
                             0.04149298f, -0.04250775f, 0.03050233f,  -0.012897425f, 0.0023892683f};

// ---- single floats ---------------------------------------------------------------------------

inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline float mul(float a, float b) { return a * b; }
inline float vsqrt(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline float absf(float x) { return _mm_cvtss_f32(_mm_and_ps(_mm_set_ss(x), _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)))); }
// The 12-bit estimates, in every variant's one-at-a-time steps.
inline float rcpEst(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rsqrtEst(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }
inline bool gt(float a, float b) { return a > b; }
inline bool lt(float a, float b) { return a < b; }
inline bool le(float a, float b) { return a <= b; }
inline bool mand(bool a, bool b) { return a && b; }
inline bool mor(bool a, bool b) { return a || b; }
inline bool mandnot(bool a, bool b) { return !a && b; }  // (not a) and b
inline float sel(bool m, float a, float b) { return m ? a : b; }

#if ORVEX_KERNEL_LANES == 16
// p * q + s and friends with one rounding, written out: the build forbids the compiler to fuse.
constexpr int kCur = _MM_FROUND_CUR_DIRECTION;
inline float madd(float p, float q, float s) {
    return _mm_cvtss_f32(_mm_fmadd_round_ss(_mm_set_ss(p), _mm_set_ss(q), _mm_set_ss(s), kCur));
}
inline float nmadd(float p, float q, float s) {  // s - p * q
    return _mm_cvtss_f32(_mm_fnmadd_round_ss(_mm_set_ss(p), _mm_set_ss(q), _mm_set_ss(s), kCur));
}
inline float msub(float p, float q, float s) {  // p * q - s
    return _mm_cvtss_f32(_mm_fmsub_round_ss(_mm_set_ss(p), _mm_set_ss(q), _mm_set_ss(s), kCur));
}
#else
inline float madd(float p, float q, float s) { return p * q + s; }
inline float nmadd(float p, float q, float s) { return s - p * q; }
#endif

// ---- vectors ---------------------------------------------------------------------------------

#if ORVEX_KERNEL_LANES == 4
using vf = __m128;
using vm = __m128;
inline vf loadu(const float* p) { return _mm_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm_storeu_ps(p, v); }
inline vf set1(float x) { return _mm_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm_mul_ps(a, b); }
inline vf vsqrt(vf a) { return _mm_sqrt_ps(a); }
inline vf absf(vf a) { return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
inline vf rcpEst(vf a) { return _mm_rcp_ps(a); }
inline vf rsqrtEst(vf a) { return _mm_rsqrt_ps(a); }
inline vm gt(vf a, vf b) { return _mm_cmpgt_ps(a, b); }
inline vm lt(vf a, vf b) { return _mm_cmplt_ps(a, b); }
inline vm le(vf a, vf b) { return _mm_cmple_ps(a, b); }
inline vm mand(vm a, vm b) { return _mm_and_ps(a, b); }
inline vm mor(vm a, vm b) { return _mm_or_ps(a, b); }
inline vm mandnot(vm a, vm b) { return _mm_andnot_ps(a, b); }
inline vf sel(vm m, vf a, vf b) { return _mm_blendv_ps(b, a, m); }
#elif ORVEX_KERNEL_LANES == 8
using vf = __m256;
using vm = __m256;
inline vf loadu(const float* p) { return _mm256_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm256_storeu_ps(p, v); }
inline vf set1(float x) { return _mm256_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
inline vf vsqrt(vf a) { return _mm256_sqrt_ps(a); }
inline vf absf(vf a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF))); }
inline vf rcpEst(vf a) { return _mm256_rcp_ps(a); }
inline vf rsqrtEst(vf a) { return _mm256_rsqrt_ps(a); }
inline vm gt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline vm lt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline vm le(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
inline vm mand(vm a, vm b) { return _mm256_and_ps(a, b); }
inline vm mor(vm a, vm b) { return _mm256_or_ps(a, b); }
inline vm mandnot(vm a, vm b) { return _mm256_andnot_ps(a, b); }
inline vf sel(vm m, vf a, vf b) { return _mm256_blendv_ps(b, a, m); }
#else
using vf = __m512;
using vm = __mmask16;
inline vf loadu(const float* p) { return _mm512_loadu_ps(p); }
inline void storeu(float* p, vf v) { _mm512_storeu_ps(p, v); }
inline vf set1(float x) { return _mm512_set1_ps(x); }
inline vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
inline vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
inline vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
inline vf madd(vf p, vf q, vf s) { return _mm512_fmadd_ps(p, q, s); }
inline vf nmadd(vf p, vf q, vf s) { return _mm512_fnmadd_ps(p, q, s); }
inline vf msub(vf p, vf q, vf s) { return _mm512_fmsub_ps(p, q, s); }
inline vf vsqrt(vf a) { return _mm512_sqrt_ps(a); }
inline vf absf(vf a) { return _mm512_abs_ps(a); }
// The 14-bit estimates in the vector steps of this variant.
inline vf rcpEst(vf a) { return _mm512_rcp14_ps(a); }
inline vf rsqrtEst(vf a) { return _mm512_rsqrt14_ps(a); }
inline vm gt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline vm lt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
inline vm le(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_LE_OQ); }
inline vm mand(vm a, vm b) { return vm(a & b); }
inline vm mor(vm a, vm b) { return vm(a | b); }
inline vm mandnot(vm a, vm b) { return vm(~a & b); }
inline vf sel(vm m, vf a, vf b) { return _mm512_mask_blend_ps(m, b, a); }
#endif

#if ORVEX_KERNEL_LANES != 16
inline vf madd(vf p, vf q, vf s) { return add(mul(p, q), s); }
inline vf nmadd(vf p, vf q, vf s) { return sub(s, mul(p, q)); }
#endif

template <class T>
inline T cst(float x);
template <>
inline float cst<float>(float x) { return x; }
template <>
inline vf cst<vf>(float x) { return set1(x); }

// ---- the formulas, once for single floats and vectors ---------------------------------------

#if ORVEX_KERNEL_LANES == 16
template <class T>
inline T dot3(T x0, T y0, T x1, T y1, T x2, T y2) { return madd(x2, y2, madd(x0, y0, mul(x1, y1))); }
template <class T>
inline T diffOfProducts(T a, T b, T c, T d) { return msub(a, b, mul(c, d)); }  // a b - c d
template <class T>
inline T refinedRcp(T x) {
    T r0 = rcpEst(x);
    return mul(r0, nmadd(x, r0, cst<T>(2.0f)));
}
template <class T>
inline T refinedRsqrt(T s) {
    T q0 = rsqrtEst(s);
    return mul(mul(nmadd(mul(s, q0), q0, cst<T>(3.0f)), q0), cst<T>(0.5f));
}
#else
template <class T>
inline T dot3(T x0, T y0, T x1, T y1, T x2, T y2) { return add(add(mul(x0, y0), mul(x1, y1)), mul(x2, y2)); }
template <class T>
inline T diffOfProducts(T a, T b, T c, T d) { return sub(mul(a, b), mul(c, d)); }
template <class T>
inline T refinedRcp(T x) {
    T r0 = rcpEst(x);
    return mul(sub(cst<T>(2.0f), mul(x, r0)), r0);
}
template <class T>
inline T refinedRsqrt(T s) {
    T q0 = rsqrtEst(s);
    return mul(mul(sub(cst<T>(3.0f), mul(mul(s, q0), q0)), q0), cst<T>(0.5f));
}
#endif

template <class T>
struct V3 {
    T x, y, z;
};
template <class T>
inline V3<T> operator-(V3<T> a, V3<T> b) { return {sub(a.x, b.x), sub(a.y, b.y), sub(a.z, b.z)}; }
template <class T>
inline V3<T> scale(V3<T> a, T s) { return {mul(a.x, s), mul(a.y, s), mul(a.z, s)}; }
template <class T>
inline T dot(V3<T> a, V3<T> b) { return dot3(a.x, b.x, a.y, b.y, a.z, b.z); }
template <class T>
inline V3<T> cross(V3<T> a, V3<T> b) {
    return {diffOfProducts(a.y, b.z, a.z, b.y), diffOfProducts(a.z, b.x, a.x, b.z), diffOfProducts(a.x, b.y, a.y, b.x)};
}
template <class T>
inline V3<T> minusScaled(V3<T> a, V3<T> d, T s) {  // a - d s
    return {nmadd(d.x, s, a.x), nmadd(d.y, s, a.y), nmadd(d.z, s, a.z)};
}
template <class T, class M>
inline V3<T> select3(M m, V3<T> a, V3<T> b) { return {sel(m, a.x, b.x), sel(m, a.y, b.y), sel(m, a.z, b.z)}; }
template <class T>
inline V3<T> unit(V3<T> a) { return scale(a, refinedRsqrt(dot(a, a))); }

// Polynomial arccosine: within about 4e-7 of the true value on [-1, 1], NaN beyond.
template <class T>
inline T acosPoly(T c) {
    const T a = absf(c);
    T p = cst<T>(kAcos[10]);
    for (int k = 9; k >= 0; --k) p = madd(p, a, cst<T>(kAcos[k]));
    const T c0 = cst<T>(kAcos[0]);
    T s = nmadd(vsqrt(sub(cst<T>(1.0f), a)), p, c0);
    s = sel(lt(s, cst<T>(0.0f)), cst<T>(0.0f), s);  // a NaN s stays NaN
    const T r = sel(lt(c, cst<T>(0.0f)), add(c0, s), sub(c0, s));
    return sel(gt(a, cst<T>(1.0f)), cst<T>(kNan), r);
}

// The unnormalised cross product of one triangle: twice its area, in the normal's direction.
template <class T>
inline V3<T> faceNormal(V3<T> p0, V3<T> p1, V3<T> p2) { return cross(p1 - p0, p2 - p0); }

// The normal of one point from its summed face normals.
template <class T>
inline V3<T> pointNormal(V3<T> s) {
    const T len = vsqrt(dot(s, s));
    return scale(s, refinedRcp(len));
}

// One triangle's tangent and bitangent, each scaled to |det|, and its three corner angles.
template <class T>
struct TriangleFrame {
    V3<T> t, b;
    T angle[3];
};

template <class T>
inline TriangleFrame<T> triangleFrame(V3<T> p0, V3<T> p1, V3<T> p2, T u0, T v0, T u1, T v1, T u2, T v2) {
    const V3<T> e1 = p1 - p0, e2 = p2 - p0;
    const T du1 = sub(u1, u0), dv1 = sub(v1, v0), du2 = sub(u2, u0), dv2 = sub(v2, v0);
    const T det = diffOfProducts(du1, dv2, dv1, du2);
    const T absDet = absf(det);
    const auto textured = gt(absDet, cst<T>(kDetMin));  // false for NaN
    const T r = refinedRcp(det);
    const T a1 = mul(dv2, r), b1 = mul(dv1, r), a2 = mul(du1, r), b2 = mul(du2, r);
    V3<T> t{diffOfProducts(e1.x, a1, e2.x, b1), diffOfProducts(e1.y, a1, e2.y, b1), diffOfProducts(e1.z, a1, e2.z, b1)};
    V3<T> b{diffOfProducts(e2.x, a2, e1.x, b2), diffOfProducts(e2.y, a2, e1.y, b2), diffOfProducts(e2.z, a2, e1.z, b2)};
    t = scale(unit(t), absDet);
    b = scale(unit(b), absDet);
    const V3<T> zero{cst<T>(0.0f), cst<T>(0.0f), cst<T>(0.0f)};
    TriangleFrame<T> f;
    f.t = select3(textured, t, zero);
    f.b = select3(textured, b, zero);
    f.angle[0] = acosPoly(dot(unit(e1), unit(e2)));
    f.angle[1] = acosPoly(dot(unit(p2 - p1), unit(p0 - p1)));
    f.angle[2] = acosPoly(dot(unit(p0 - p2), unit(p1 - p2)));
    return f;
}

// The tangent of one point from its normal and its summed tangents and bitangents.
template <class T>
inline void pointTangent(V3<T> n, V3<T> ts, V3<T> bs, V3<T>& tn, T& w) {
    const T zero = cst<T>(0.0f), one = cst<T>(1.0f), lenMin = cst<T>(kLenMin);
    // Gram-Schmidt against the normal, then the bitangent against both.
    const V3<T> tp = minusScaled(ts, n, dot(n, ts));
    const T len = vsqrt(dot(tp, tp));
    const V3<T> t = scale(tp, refinedRcp(len));
    const V3<T> bp = minusScaled(minusScaled(bs, n, dot(n, bs)), t, mul(dot(bs, t), len));
    const T lenB = vsqrt(dot(bp, bp));
    const V3<T> b = scale(bp, refinedRcp(lenB));
    const auto fallback = mor(le(len, lenMin), le(lenB, lenMin));  // a NaN length never falls back

    // Fallback from the coordinate axis along which the normal is smallest (ties to x, then y).
    const T ax = absf(n.x), ay = absf(n.y), az = absf(n.z);
    const auto xSmallest = mand(le(ax, ay), le(ax, az));
    const auto ySmallest = mandnot(xSmallest, mand(le(ay, ax), le(ay, az)));
    const auto xOrY = mor(xSmallest, ySmallest);  // otherwise z, NaN normals included
    const V3<T> a1{sel(xSmallest, one, zero), sel(ySmallest, one, zero), sel(xOrY, zero, one)};
    const T a2x = sel(xSmallest, zero, sel(ySmallest, sel(le(ax, az), one, zero), sel(le(ax, ay), one, zero)));
    const V3<T> a2{a2x, sel(xOrY, one, zero), one};
    const V3<T> ft = unit(minusScaled(a1, n, dot(n, a1)));
    const T k = refinedRsqrt(dot(ft, ft));
    const V3<T> fb = unit(minusScaled(minusScaled(a2, n, dot(n, a2)), scale(ft, k), dot(a2, ft)));

    tn = select3(fallback, ft, t);
    const V3<T> bn = select3(fallback, fb, b);
    w = sel(gt(dot(cross(n, tn), bn), zero), one, cst<T>(-1.0f));  // zero or NaN gives -1
}

// ---- layout: L interleaved float3 or float4 elements <-> one vector per component ----------

#if ORVEX_KERNEL_LANES == 4
template <int Imm>
inline vf shuf(vf a, vf b) { return _mm_shuffle_ps(a, b, Imm); }
template <int Imm>
inline vf blendc(vf a, vf b) { return _mm_blend_ps(a, b, Imm); }
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
    vf tx = blendc<0x2>(blendc<0x4>(a, b), c);
    x = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(tx, tx);
    vf ty = blendc<0x4>(blendc<0x9>(a, b), c);
    y = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(ty, ty);
    vf tz = blendc<0x9>(blendc<0x2>(a, b), c);
    z = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(tz, tz);
}
inline void interleave3(vf x, vf y, vf z, vf& a, vf& b, vf& c) {
    vf xs = shuf<_MM_SHUFFLE(1, 2, 3, 0)>(x, x);
    vf ys = shuf<_MM_SHUFFLE(2, 3, 0, 1)>(y, y);
    vf zs = shuf<_MM_SHUFFLE(3, 0, 1, 2)>(z, z);
    a = blendc<0x4>(blendc<0x2>(xs, ys), zs);
    b = blendc<0x2>(blendc<0x9>(xs, ys), zs);
    c = blendc<0x9>(blendc<0x4>(xs, ys), zs);
}
// x, y, z, w of four points -> the four points in memory order.
inline void interleave4(vf x, vf y, vf z, vf w, float* d) {
    _MM_TRANSPOSE4_PS(x, y, z, w);
    storeu(d, x);
    storeu(d + 4, y);
    storeu(d + 8, z);
    storeu(d + 12, w);
}
#elif ORVEX_KERNEL_LANES == 8
template <int Imm>
inline vf shuf(vf a, vf b) { return _mm256_shuffle_ps(a, b, Imm); }
template <int Imm>
inline vf blendc(vf a, vf b) { return _mm256_blend_ps(a, b, Imm | (Imm << 4)); }
// Two groups of four elements, one in each 128-bit half, then the SSE pattern in both.
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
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
    a = _mm256_permute2f128_ps(v0, v1, 0x20);
    b = _mm256_permute2f128_ps(v2, v0, 0x30);
    c = _mm256_permute2f128_ps(v1, v2, 0x31);
}
inline void interleave4(vf x, vf y, vf z, vf w, float* d) {
    // A 4x4 transpose inside each 128-bit half leaves points (0|4), (1|5), (2|6), (3|7).
    vf t0 = _mm256_unpacklo_ps(x, y), t1 = _mm256_unpackhi_ps(x, y);
    vf t2 = _mm256_unpacklo_ps(z, w), t3 = _mm256_unpackhi_ps(z, w);
    vf a = shuf<_MM_SHUFFLE(1, 0, 1, 0)>(t0, t2), b = shuf<_MM_SHUFFLE(3, 2, 3, 2)>(t0, t2);
    vf c = shuf<_MM_SHUFFLE(1, 0, 1, 0)>(t1, t3), e = shuf<_MM_SHUFFLE(3, 2, 3, 2)>(t1, t3);
    storeu(d, _mm256_permute2f128_ps(a, b, 0x20));
    storeu(d + 8, _mm256_permute2f128_ps(c, e, 0x20));
    storeu(d + 16, _mm256_permute2f128_ps(a, b, 0x31));
    storeu(d + 24, _mm256_permute2f128_ps(c, e, 0x31));
}
#else
inline __m512i idx(i32 e0, i32 e1, i32 e2, i32 e3, i32 e4, i32 e5, i32 e6, i32 e7, i32 e8, i32 e9, i32 e10, i32 e11,
                   i32 e12, i32 e13, i32 e14, i32 e15) {
    return _mm512_setr_epi32(e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15);
}
inline vf perm2(vf a, __m512i i, vf b) { return _mm512_permutex2var_ps(a, i, b); }
inline void deinterleave3(vf a, vf b, vf c, vf& x, vf& y, vf& z) {
    x = perm2(perm2(a, idx(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29), c);
    y = perm2(perm2(a, idx(1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30), c);
    z = perm2(perm2(a, idx(2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0), b),
              idx(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31), c);
}
inline void interleave3(vf x, vf y, vf z, vf& a, vf& b, vf& c) {
    a = perm2(perm2(x, idx(0, 16, 0, 1, 17, 0, 2, 18, 0, 3, 19, 0, 4, 20, 0, 5), y),
              idx(0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13, 20, 15), z);
    b = perm2(perm2(x, idx(21, 0, 6, 22, 0, 7, 23, 0, 8, 24, 0, 9, 25, 0, 10, 26), y),
              idx(0, 21, 2, 3, 22, 5, 6, 23, 8, 9, 24, 11, 12, 25, 14, 15), z);
    c = perm2(perm2(x, idx(0, 11, 27, 0, 12, 28, 0, 13, 29, 0, 14, 30, 0, 15, 31, 0), y),
              idx(26, 1, 2, 27, 4, 5, 28, 7, 8, 29, 10, 11, 30, 13, 14, 31), z);
}
inline void interleave4(vf x, vf y, vf z, vf w, float* d) {
    // A 4x4 transpose inside each 128-bit block leaves points (0|4|8|12), (1|5|9|13), ...;
    // two block shuffles put them in memory order.
    vf t0 = _mm512_unpacklo_ps(x, y), t1 = _mm512_unpackhi_ps(x, y);
    vf t2 = _mm512_unpacklo_ps(z, w), t3 = _mm512_unpackhi_ps(z, w);
    vf a = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), b = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    vf c = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), e = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    vf s0 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(1, 0, 1, 0)), s1 = _mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(1, 0, 1, 0));
    vf s2 = _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 2, 3, 2)), s3 = _mm512_shuffle_f32x4(c, e, _MM_SHUFFLE(3, 2, 3, 2));
    storeu(d, _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(2, 0, 2, 0)));
    storeu(d + 16, _mm512_shuffle_f32x4(s0, s1, _MM_SHUFFLE(3, 1, 3, 1)));
    storeu(d + 32, _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(2, 0, 2, 0)));
    storeu(d + 48, _mm512_shuffle_f32x4(s2, s3, _MM_SHUFFLE(3, 1, 3, 1)));
}
#endif

// ---- fetching L triangles, lane by lane ------------------------------------------------------

// The corner indices of triangles first .. first + L - 1: corner[c][lane].
struct Corners {
    alignas(64) i32 corner[3][L];
};

#if ORVEX_KERNEL_LANES == 16
inline Corners fetchCorners(const i32* indices, i64 first) {
    Corners k;
    const __m512i lane3 = idx(0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39, 42, 45);
    for (int c = 0; c < 3; ++c)
        _mm512_store_si512(k.corner[c], _mm512_i32gather_epi32(lane3, indices + 3 * first + c, 4));
    return k;
}
// Component `comp` of the `stride`-float records at the corners' indices. The offsets are
// 64-bit: an index times 3 leaves the 32-bit range long before the point count does.
inline vf fetch(const float* base, const i32* corner, int stride, int comp) {
    const __m512i s = _mm512_set1_epi64(stride);
    __m512i lo = _mm512_mullo_epi64(_mm512_cvtepi32_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(corner))), s);
    __m512i hi =
        _mm512_mullo_epi64(_mm512_cvtepi32_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(corner + 8))), s);
    __m256 flo = _mm512_i64gather_ps(lo, base + comp, 4);
    __m256 fhi = _mm512_i64gather_ps(hi, base + comp, 4);
    return _mm512_insertf32x8(_mm512_castps256_ps512(flo), fhi, 1);
}
#else
inline Corners fetchCorners(const i32* indices, i64 first) {
    Corners k;
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < 3; ++c) k.corner[c][l] = indices[3 * (first + l) + c];
    return k;
}
inline vf fetch(const float* base, const i32* corner, int stride, int comp) {
    alignas(64) float v[L];
    for (int l = 0; l < L; ++l) v[l] = base[i64(corner[l]) * stride + comp];
    return loadu(v);
}
#endif

template <class T>
inline V3<T> point3(const float* points, i64 i) {
    return {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
}
inline V3<vf> fetch3(const float* points, const i32* corner) {
    return {fetch(points, corner, 3, 0), fetch(points, corner, 3, 1), fetch(points, corner, 3, 2)};
}

// Scratch arrays of P floats each, P = the point count rounded up to whole groups, sized in
// 64-bit arithmetic: P times 24 bytes passes 2^31 well before the point count does.
struct Scratch {
    float* base;
    u64 stride;
    Scratch(i32 pointCount, int arrays) {
        const u64 n = pointCount > 0 ? u64(pointCount) : 0;
        stride = (n + L - 1) / L * L;
        base = static_cast<float*>(AllocateVertexScratch(stride * u64(arrays) * sizeof(float), L * sizeof(float)));
    }
    ~Scratch() { ReleaseVertexScratch(base); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    float* array(int k) const { return base + stride * u64(k); }
};

inline i64 groupEnd(i32 count) { return count > 0 ? count - count % L : 0; }

// ---- ComputeVertexNormals ----------------------------------------------------------------------

void computeVertexNormals(float* normals, const float* points, const i32* indices, i32 triangleCount, i32 pointCount) {
    Scratch scratch(pointCount, 3);
    float* sx = scratch.array(0);
    float* sy = scratch.array(1);
    float* sz = scratch.array(2);
    auto addTo = [&](i64 i, float x, float y, float z) {
        sx[i] = sx[i] + x;
        sy[i] = sy[i] + y;
        sz[i] = sz[i] + z;
    };

    const i64 triangleGroups = groupEnd(triangleCount);
    for (i64 t = 0; t < triangleGroups; t += L) {
        const Corners k = fetchCorners(indices, t);
        const V3<vf> n = faceNormal(fetch3(points, k.corner[0]), fetch3(points, k.corner[1]), fetch3(points, k.corner[2]));
        alignas(64) float nx[L], ny[L], nz[L];
        storeu(nx, n.x);
        storeu(ny, n.y);
        storeu(nz, n.z);
        // Lane by lane, in triangle order: triangles of one group often share points.
        for (int l = 0; l < L; ++l)
            for (int c = 0; c < 3; ++c) addTo(k.corner[c][l], nx[l], ny[l], nz[l]);
    }
    for (i64 t = triangleGroups; t < triangleCount; ++t) {
        const i32* c = indices + 3 * t;
        const V3<float> n = faceNormal(point3<float>(points, c[0]), point3<float>(points, c[1]), point3<float>(points, c[2]));
        for (int j = 0; j < 3; ++j) addTo(c[j], n.x, n.y, n.z);
    }

    const i64 pointGroups = groupEnd(pointCount);
    for (i64 i = 0; i < pointGroups; i += L) {
        const V3<vf> n = pointNormal(V3<vf>{loadu(sx + i), loadu(sy + i), loadu(sz + i)});
        vf a, b, c;
        interleave3(n.x, n.y, n.z, a, b, c);
        float* d = normals + 3 * i;
        storeu(d, a);
        storeu(d + L, b);
        storeu(d + 2 * L, c);
    }
    for (i64 i = pointGroups; i < pointCount; ++i) {
        const V3<float> n = pointNormal(V3<float>{sx[i], sy[i], sz[i]});
        normals[3 * i] = n.x;
        normals[3 * i + 1] = n.y;
        normals[3 * i + 2] = n.z;
    }
}

// ---- ComputeVertexTangents ---------------------------------------------------------------------

void computeVertexTangents(float* tangents, const float* points, const float* uv, const float* normals,
                           const i32* indices, i32 triangleCount, i32 pointCount) {
    Scratch scratch(pointCount, 6);
    float* sum[6];
    for (int k = 0; k < 6; ++k) sum[k] = scratch.array(k);
    // T[i] += t a and B[i] += b a, in the order tangent x, y, z, bitangent x, y, z.
    auto addTo = [&](i64 i, const float (&tb)[6], float angle) {
        for (int k = 0; k < 6; ++k) sum[k][i] = madd(tb[k], angle, sum[k][i]);
    };

    const i64 triangleGroups = groupEnd(triangleCount);
    for (i64 t = 0; t < triangleGroups; t += L) {
        const Corners k = fetchCorners(indices, t);
        const TriangleFrame<vf> f = triangleFrame(
            fetch3(points, k.corner[0]), fetch3(points, k.corner[1]), fetch3(points, k.corner[2]),
            fetch(uv, k.corner[0], 2, 0), fetch(uv, k.corner[0], 2, 1), fetch(uv, k.corner[1], 2, 0),
            fetch(uv, k.corner[1], 2, 1), fetch(uv, k.corner[2], 2, 0), fetch(uv, k.corner[2], 2, 1));
        alignas(64) float tb[6][L], angle[3][L];
        const vf parts[6] = {f.t.x, f.t.y, f.t.z, f.b.x, f.b.y, f.b.z};
        for (int j = 0; j < 6; ++j) storeu(tb[j], parts[j]);
        for (int c = 0; c < 3; ++c) storeu(angle[c], f.angle[c]);
        for (int l = 0; l < L; ++l) {
            const float lane[6] = {tb[0][l], tb[1][l], tb[2][l], tb[3][l], tb[4][l], tb[5][l]};
            for (int c = 0; c < 3; ++c) addTo(k.corner[c][l], lane, angle[c][l]);
        }
    }
    for (i64 t = triangleGroups; t < triangleCount; ++t) {
        const i32* c = indices + 3 * t;
        const i64 c0 = c[0], c1 = c[1], c2 = c[2];
        const TriangleFrame<float> f =
            triangleFrame(point3<float>(points, c0), point3<float>(points, c1), point3<float>(points, c2), uv[2 * c0],
                          uv[2 * c0 + 1], uv[2 * c1], uv[2 * c1 + 1], uv[2 * c2], uv[2 * c2 + 1]);
        const float tb[6] = {f.t.x, f.t.y, f.t.z, f.b.x, f.b.y, f.b.z};
        for (int j = 0; j < 3; ++j) addTo(c[j], tb, f.angle[j]);
    }

    const i64 pointGroups = groupEnd(pointCount);
    for (i64 i = 0; i < pointGroups; i += L) {
        const float* pn = normals + 3 * i;
        V3<vf> n;
        deinterleave3(loadu(pn), loadu(pn + L), loadu(pn + 2 * L), n.x, n.y, n.z);
        V3<vf> tn;
        vf w;
        pointTangent(n, V3<vf>{loadu(sum[0] + i), loadu(sum[1] + i), loadu(sum[2] + i)},
                     V3<vf>{loadu(sum[3] + i), loadu(sum[4] + i), loadu(sum[5] + i)}, tn, w);
        interleave4(tn.x, tn.y, tn.z, w, tangents + 4 * i);
    }
    for (i64 i = pointGroups; i < pointCount; ++i) {
        V3<float> tn;
        float w;
        pointTangent(point3<float>(normals, i), V3<float>{sum[0][i], sum[1][i], sum[2][i]},
                     V3<float>{sum[3][i], sum[4][i], sum[5][i]}, tn, w);
        tangents[4 * i] = tn.x;
        tangents[4 * i + 1] = tn.y;
        tangents[4 * i + 2] = tn.z;
        tangents[4 * i + 3] = w;
    }
}

}  // namespace

// ---- entries -----------------------------------------------------------------------------------
// Negative counts are taken as zero.

void ComputeVertexNormals(float* normals, const float* points, const std::int32_t* indices, std::int32_t triangle_count,
                          std::int32_t point_count) {
    computeVertexNormals(normals, points, indices, triangle_count, point_count);
}

void ComputeVertexTangents(float* tangents, const float* points, const float* uv, const float* normals,
                           const std::int32_t* indices, std::int32_t triangle_count, std::int32_t point_count) {
    computeVertexTangents(tangents, points, uv, normals, indices, triangle_count, point_count);
}

}  // namespace ORVEX_VARIANT
}  // namespace kernels
