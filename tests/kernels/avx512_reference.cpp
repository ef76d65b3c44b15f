// The AVX-512 instructions whose bits the scalar models of the AVX-512 variant need: the
// 14-bit reciprocal estimate and the hardware half conversions. Compiled with the AVX-512
// flags; the tests call these only after the processor has been found to have AVX-512.
#include <immintrin.h>

#include <cstdint>

namespace kernels_test_avx512 {

float Rcp14(float x) { return _mm_cvtss_f32(_mm_rcp14_ss(_mm_setzero_ps(), _mm_set_ss(x))); }

std::uint16_t HardwarePackHalf(float x) {
    __m256i h = _mm512_cvtps_ph(_mm512_set1_ps(x), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return std::uint16_t(_mm256_extract_epi16(h, 0));
}

float HardwareUnpackHalf(std::uint16_t h) {
    return _mm512_cvtss_f32(_mm512_cvtph_ps(_mm256_set1_epi16(std::int16_t(h))));
}

}  // namespace kernels_test_avx512
