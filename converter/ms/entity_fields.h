#pragma once
// Small helpers the entity classes share for their presence bits, their comparisons and
// their checksums, so the transform and the classes built on it treat a field alike.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ms {

// Sets `bit` in `flags` when `on`, clears it otherwise.
inline void SetFlag(std::uint32_t& flags, std::uint32_t bit, bool on) {
    if (on)
        flags |= bit;
    else
        flags &= ~bit;
}

// The tolerance of the entity comparisons (diff, strip).
inline constexpr float kFieldTolerance = 1e-4f;

// Within the tolerance; a difference that is not a number passes.
inline bool NearlyEqualFloat(float a, float b) { return !(std::fabs(a - b) >= kFieldTolerance); }

inline bool NearlyEqualFloats(const float* a, const float* b, int n) {
    for (int i = 0; i < n; ++i)
        if (!NearlyEqualFloat(a[i], b[i])) return false;
    return true;
}

// The bit pattern of a float, as the checksums add it.
inline std::uint32_t FloatBits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

}  // namespace ms
