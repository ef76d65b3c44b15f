// Interim single-variant build of the kernels: plain loops with the SSE4.1 variant's
// arithmetic, so the typed layer above has a working implementation.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "converter/kernels/array_kernels.h"

namespace kernels {
namespace {

float rcpEstimate(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

void normalize3(float* v) {
    float s = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    float len = std::sqrt(s);
    float r0 = rcpEstimate(len);
    float r = (2.0f - len * r0) * r0;
    v[0] *= r;
    v[1] *= r;
    v[2] *= r;
}

std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float fromBits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
float clampTo(float x, float lo) {
    float y = x > lo ? x : lo;  // NaN yields the bound
    return y < 1.0f ? y : 1.0f;
}
std::int32_t packSnorm32(float x) {
    return std::int32_t(double(clampTo(x, -1.0f)) * 2147483647.0);
}
float unpackSnorm32(std::int32_t v) { return float(double(v) * 4.656612875245797e-10); }

}  // namespace

std::uint64_t SumWords(const std::uint32_t* words, std::int32_t count) {
    std::uint64_t s = 0;
    for (std::int32_t i = 0; i < count; ++i) s += words[i];
    return s;
}

void PackHalf(std::uint16_t* dst, const float* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t b = bits(src[i]);
        std::uint32_t sign = (b >> 16) & 0x8000u, a = b & 0x7FFFFFFFu, h;
        if (a > 0x7F800000u) {
            h = 0x7E00u;
        } else if (a == 0x7F800000u) {
            h = 0x7C00u;
        } else {
            float p = fromBits(b & 0x7FFFF000u) * fromBits(0x07800000u);
            float q = fromBits(0x0F7FF000u);
            p = p < q ? p : q;
            h = (bits(p) + 0x1000u) >> 13;
        }
        dst[i] = std::uint16_t(h | sign);
    }
}
void UnpackHalf(float* dst, const std::uint16_t* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t h = src[i], c = h << 13, e = c & 0x0F800000u, m = c & 0x0FFFE000u;
        std::uint32_t r;
        if (e == 0)
            r = bits(fromBits(m + 0x38800000u) + fromBits(0xB8800000u));
        else if (e == 0x0F800000u)
            r = c | 0x70000000u;
        else
            r = m + 0x38000000u;
        dst[i] = fromBits(r | ((h << 16) & 0x80000000u));
    }
}

#define ORVEX_PACK(Name, T, lo, scale)                                                                   \
    void Name(T* dst, const float* src, std::int32_t count) {                                            \
        for (std::int32_t i = 0; i < count; ++i) dst[i] = T(std::int32_t(clampTo(src[i], lo) * (scale))); \
    }
#define ORVEX_UNPACK(Name, T, rcpbits)                                                                       \
    void Name(float* dst, const T* src, std::int32_t count) {                                                \
        for (std::int32_t i = 0; i < count; ++i) dst[i] = float(std::int32_t(src[i])) * fromBits(rcpbits); \
    }
ORVEX_PACK(PackSnorm8, std::int8_t, -1.0f, 127.0f)
ORVEX_PACK(PackUnorm8, std::uint8_t, 0.0f, 255.0f)
ORVEX_PACK(PackSnorm16, std::int16_t, -1.0f, 32767.0f)
ORVEX_PACK(PackUnorm16, std::uint16_t, 0.0f, 65535.0f)
ORVEX_UNPACK(UnpackSnorm8, std::int8_t, 0x3C010204u)
ORVEX_UNPACK(UnpackUnorm8, std::uint8_t, 0x3B808081u)
ORVEX_UNPACK(UnpackSnorm16, std::int16_t, 0x38000100u)
ORVEX_UNPACK(UnpackUnorm16, std::uint16_t, 0x37800080u)
#undef ORVEX_PACK
#undef ORVEX_UNPACK

void PackBiasedUnorm8(std::uint8_t* dst, const float* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i)
        dst[i] = std::uint8_t(std::int32_t(((clampTo(src[i], -1.0f) * 0.5f) + 0.5f) * 255.0f));
}
void UnpackBiasedUnorm8(float* dst, const std::uint8_t* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        float t = float(src[i]) * fromBits(0x3B808081u);
        dst[i] = (t + t) + -1.0f;
    }
}
void PackSnorm24(std::uint8_t* dst, const float* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t v = std::uint32_t(packSnorm32(src[i]));
        dst[3 * i] = std::uint8_t(v >> 8);
        dst[3 * i + 1] = std::uint8_t(v >> 16);
        dst[3 * i + 2] = std::uint8_t(v >> 24);
    }
}
void UnpackSnorm24(float* dst, const std::uint8_t* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t v = (std::uint32_t(src[3 * i]) << 8) | (std::uint32_t(src[3 * i + 1]) << 16) |
                          (std::uint32_t(src[3 * i + 2]) << 24);
        dst[i] = unpackSnorm32(std::int32_t(v));
    }
}
void PackSnorm32(std::int32_t* dst, const float* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = packSnorm32(src[i]);
}
void UnpackSnorm32(float* dst, const std::int32_t* src, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) dst[i] = unpackSnorm32(src[i]);
}

bool NearlyEqualFloats(const float* a, const float* b, std::int32_t count, float tolerance) {
    for (std::int32_t i = 0; i < count; ++i)
        if (tolerance <= std::fabs(a[i] - b[i])) return false;
    return true;
}

void TransformDirections(const float* m, const float* src, float* dst, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        float x = src[3 * i], y = src[3 * i + 1], z = src[3 * i + 2], o[3];
        for (int c = 0; c < 3; ++c) o[c] = (x * m[c] + y * m[4 + c]) + z * m[8 + c];
        std::memcpy(dst + 3 * i, o, sizeof o);
    }
}
void TransformPositions(const float* m, const float* src, float* dst, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        float x = src[3 * i], y = src[3 * i + 1], z = src[3 * i + 2], o[3];
        for (int c = 0; c < 3; ++c) o[c] = ((x * m[c] + y * m[4 + c]) + z * m[8 + c]) + m[12 + c];
        std::memcpy(dst + 3 * i, o, sizeof o);
    }
}

template <class T, int N>
static void bounds(const T* src, std::int32_t count, T* vmin, T* vmax) {
    if (count <= 0) return;
    T lo[N], hi[N];
    for (int c = 0; c < N; ++c) lo[c] = hi[c] = src[c];
    for (std::int32_t i = 1; i < count; ++i)
        for (int c = 0; c < N; ++c) {
            T v = src[i * N + c];
            lo[c] = lo[c] < v ? lo[c] : v;
            hi[c] = hi[c] > v ? hi[c] : v;
        }
    for (int c = 0; c < N; ++c) vmin[c] = lo[c], vmax[c] = hi[c];
}
void ArrayBoundsInt(const std::int32_t* s, std::int32_t n, std::int32_t* lo, std::int32_t* hi) { bounds<std::int32_t, 1>(s, n, lo, hi); }
void ArrayBoundsFloat(const float* s, std::int32_t n, float* lo, float* hi) { bounds<float, 1>(s, n, lo, hi); }
void ArrayBoundsFloat2(const float* s, std::int32_t n, float* lo, float* hi) { bounds<float, 2>(s, n, lo, hi); }
void ArrayBoundsFloat3(const float* s, std::int32_t n, float* lo, float* hi) { bounds<float, 3>(s, n, lo, hi); }
void ArrayBoundsFloat4(const float* s, std::int32_t n, float* lo, float* hi) { bounds<float, 4>(s, n, lo, hi); }

void NegateXFloat3(float* data, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) data[3 * i] = -data[3 * i];
}
void NegateXFloat4(float* data, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) data[4 * i] = -data[4 * i];
}
void ScaleFloats(float* data, float factor, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) data[i] *= factor;
}
void NormalizeFloat3(float* data, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) normalize3(data + 3 * i);
}
void BlendFloats(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    float u = 1.0f - t;
    for (std::int32_t i = 0; i < count; ++i) dst[i] = b[i] * t + a[i] * u;
}
void BlendNormals(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    float u = 1.0f - t;
    for (std::int32_t i = 0; i < count; ++i) {
        float v[3];
        for (int c = 0; c < 3; ++c) v[c] = b[3 * i + c] * t + a[3 * i + c] * u;
        normalize3(v);
        std::memcpy(dst + 3 * i, v, sizeof v);
    }
}
void BlendTangents(float* dst, const float* a, const float* b, std::int32_t count, float t) {
    float u = 1.0f - t;
    for (std::int32_t i = 0; i < count; ++i) {
        float v[4];
        for (int c = 0; c < 3; ++c) v[c] = b[4 * i + c] * t + a[4 * i + c] * u;
        normalize3(v);
        std::memcpy(v + 3, a + 4 * i + 3, 4);
        std::memcpy(dst + 4 * i, v, sizeof v);
    }
}

}  // namespace kernels
