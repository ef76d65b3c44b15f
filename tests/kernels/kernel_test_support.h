#pragma once
// Shared pieces of the kernel suites: the variant fixture (variants the processor lacks are
// skipped), arrays with guard bytes on both sides at a chosen misalignment, bit helpers,
// and the scalar models of each variant's arithmetic.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "converter/kernels/kernel_variants.h"
#include "converter/kernels/simd_level.h"

namespace kernels_test_avx512 {
float Rcp14(float x);
std::uint16_t HardwarePackHalf(float x);
float HardwareUnpackHalf(std::uint16_t h);
}  // namespace kernels_test_avx512

namespace kt {

inline std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float fromBits(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline bool variantSupported(int v) { return kernels::CurrentSimdLevel() >= kernels::kKernelVariants[v].level; }

// Parameter: index into kernels::kKernelVariants.
class VariantTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!variantSupported(GetParam()))
            GTEST_SKIP() << "this processor (SimdLevel " << kernels::CurrentSimdLevel() << ") cannot run the "
                         << variant().name << " variant";
    }
    const kernels::KernelVariant& variant() const { return kernels::kKernelVariants[GetParam()]; }
    const kernels::ArrayKernelTable& k() const { return *variant().kernels; }
    int lanes() const { return variant().lanes; }
    bool avx512() const { return GetParam() == 2; }
    // The counts every kernel runs at: empty, single, around one and two groups, and enough
    // for the unrolled loops.
    std::vector<int> counts() const {
        int l = lanes();
        return {0, 1, l - 1, l, l + 1, 2 * l + 3, 5 * l + 7};
    }
};

inline std::string variantName(const ::testing::TestParamInfo<int>& info) {
    static const char* names[] = {"SSE41", "AVX", "AVX512"};
    return names[info.param];
}

// n elements of T whose first byte lies `misalign` bytes past a 64-byte boundary, with 64
// guard bytes before and after it.
template <class T>
class Guarded {
public:
    static constexpr unsigned char kGuard = 0xA5;
    explicit Guarded(std::size_t n, std::size_t misalign = 16) : n_(n), raw_(n * sizeof(T) + 256, kGuard) {
        auto base = reinterpret_cast<std::uintptr_t>(raw_.data());
        std::uintptr_t start = ((base + 64 + 63) & ~std::uintptr_t(63)) + misalign;
        data_ = reinterpret_cast<T*>(start);
        std::memset(static_cast<void*>(data_), 0, n * sizeof(T));
    }
    Guarded(const std::vector<T>& v, std::size_t misalign = 16) : Guarded(v.size(), misalign) {
        if (!v.empty()) std::memcpy(static_cast<void*>(data_), v.data(), v.size() * sizeof(T));
    }
    T* data() { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    std::vector<T> vec() const { return std::vector<T>(data_, data_ + n_); }
    bool guardsIntact() const {
        auto* first = reinterpret_cast<const unsigned char*>(data_);
        for (int i = 1; i <= 64; ++i)
            if (first[-i] != kGuard || first[n_ * sizeof(T) + i - 1] != kGuard) return false;
        return true;
    }

private:
    std::size_t n_;
    std::vector<unsigned char> raw_;
    T* data_;
};

// ---- scalar models -------------------------------------------------------------------------

inline float rcp12(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

// One variant's arithmetic, element by element. `bodyEnd` is where the variant's vector loop
// ends (n rounded down to the lane count): AVX-512 uses its 14-bit estimate before it.
struct Model {
    bool fused;
    std::int64_t bodyEnd;
    float rcp(float x, std::int64_t i) const {
        return fused && i < bodyEnd ? kernels_test_avx512::Rcp14(x) : rcp12(x);
    }
    float dot3(float x0, float y0, float x1, float y1, float x2, float y2) const {
        return fused ? std::fmaf(x2, y2, std::fmaf(x0, y0, x1 * y1)) : (x0 * y0 + x1 * y1) + x2 * y2;
    }
    float blend(float a, float b, float t, float u) const { return fused ? std::fmaf(a, u, b * t) : b * t + a * u; }
    void normalize(float* v, std::int64_t i) const {
        float len = std::sqrt(dot3(v[0], v[0], v[1], v[1], v[2], v[2]));
        float r0 = rcp(len, i);
        float r = fused ? r0 * std::fmaf(-len, r0, 2.0f) : (2.0f - len * r0) * r0;
        for (int c = 0; c < 3; ++c) v[c] = v[c] * r;
    }
};

template <class T>
::testing::AssertionResult sameBits(const std::vector<T>& got, const std::vector<T>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "element " << i << ": got " << +got[i] << ", want " << +want[i];
    return ::testing::AssertionSuccess();
}

}  // namespace kt
