#pragma once
// Packed float vectors, quaternions and 4x4 matrices. They are exchanged as plain arrays
// between the kernels, the scene records and the wire, so their layout is fixed: no
// padding, float components in declaration order.
#include <cstddef>
#include <cstdint>

namespace mu {

template <class T>
struct tvec2 {
    T x, y;
    constexpr T& operator[](std::size_t i) { return (&x)[i]; }
    constexpr const T& operator[](std::size_t i) const { return (&x)[i]; }
    friend constexpr bool operator==(const tvec2&, const tvec2&) = default;
};

template <class T>
struct tvec3 {
    T x, y, z;
    constexpr T& operator[](std::size_t i) { return (&x)[i]; }
    constexpr const T& operator[](std::size_t i) const { return (&x)[i]; }
    friend constexpr bool operator==(const tvec3&, const tvec3&) = default;
};

template <class T>
struct tvec4 {
    T x, y, z, w;
    constexpr T& operator[](std::size_t i) { return (&x)[i]; }
    constexpr const T& operator[](std::size_t i) const { return (&x)[i]; }
    friend constexpr bool operator==(const tvec4&, const tvec4&) = default;
};

using float2 = tvec2<float>;
using float3 = tvec3<float>;
using float4 = tvec4<float>;

// x, y, z, w with w the scalar part.
struct Quaternion {
    float x = 0, y = 0, z = 0, w = 1;
    friend constexpr bool operator==(const Quaternion&, const Quaternion&) = default;
};

// Sixteen floats in four groups of four; a point is the row vector (x, y, z, 1) times the
// matrix, so group 3 is the translation.
struct Matrix4x4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    constexpr float& operator[](std::size_t i) { return m[i]; }
    constexpr const float& operator[](std::size_t i) const { return m[i]; }
    friend constexpr bool operator==(const Matrix4x4&, const Matrix4x4&) = default;
    static constexpr Matrix4x4 identity() { return Matrix4x4{}; }
};

static_assert(sizeof(float2) == 8 && sizeof(float3) == 12 && sizeof(float4) == 16);
static_assert(sizeof(Quaternion) == 16 && sizeof(Matrix4x4) == 64);

}  // namespace mu
