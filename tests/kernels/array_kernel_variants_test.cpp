// Every array kernel in every variant the processor runs, at counts around one and two
// groups, against a scalar model of that variant's arithmetic; guard bytes around every
// array; float3/float4 destinations 16-byte aligned but not 32- or 64-byte aligned, and
// sources at odd float positions.
#include <cstdlib>
#include <limits>
#include <random>

#include "tests/kernels/kernel_test_support.h"

namespace {

using kt::Guarded;
using kt::Model;
using kt::sameBits;

// The seed alone decides the values, so a failing count fails again on the next run. Callers vary
// the seed with the count and between arrays, so that two inputs of one kernel do not hold the
// same numbers.
std::vector<float> randomFloats(std::size_t n, unsigned seed, float lo = -10.0f, float hi = 10.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

class ArrayKernels : public kt::VariantTest {
protected:
    // The second value is the number of elements in whole groups, where the remainder begins: 8
    // lanes and n = 19 give 16. The expected results must follow the same split, since they are
    // compared bit for bit.
    Model model(std::int64_t n) const { return Model{avx512(), n - n % lanes()}; }
};

TEST_P(ArrayKernels, SumWords) {
    for (int n : counts()) {
        std::vector<std::uint32_t> w(n);
        std::mt19937 rng(n);
        for (auto& x : w) x = rng() | 0x80000000u;  // large words: a 32-bit sum would wrap
        std::uint64_t want = 0;
        for (auto x : w) want += x;
        Guarded<std::uint32_t> g(w, 4);
        EXPECT_EQ(k().SumWords(g.data(), n), want) << n;
        EXPECT_TRUE(g.guardsIntact());
    }
    // The smallest carry out of 32 bits: 0xFFFFFFFF + 1 is 0x100000000. With a count of 1 the
    // second word must stay out of the sum.
    const std::uint32_t pair[2] = {0xFFFFFFFFu, 1u};
    EXPECT_EQ(k().SumWords(pair, 2), 0x100000000ull);
    EXPECT_EQ(k().SumWords(pair, 1), 0xFFFFFFFFull);
}

TEST_P(ArrayKernels, NearlyEqualFloatsIsStrictAndPassesNan) {
    const float tol = 0.0001f, nan = std::numeric_limits<float>::quiet_NaN();
    for (int n : counts()) {
        if (n == 0) {
            // With a count of zero no element can differ, so the answer is true and the null
            // pointers must not be read.
            EXPECT_TRUE(k().NearlyEqualFloats(nullptr, nullptr, 0, tol));
            continue;
        }
        std::vector<float> a = randomFloats(n, n);
        // Each case changes one element of b: the first, one in the middle, the last.
        struct Case {
            // Against the tolerance of 0.0001, half of it passes and ten times it fails. A NaN on
            // either side, or on both, counts as equal.
            float delta;
            bool nanInA, nanInB, equal;
        } cases[] = {{0.0f, false, false, true},  {0.00005f, false, false, true}, {0.001f, false, false, false},
                     {0.0f, true, false, true},   {0.0f, false, true, true},      {0.0f, true, true, true}};
        // For n = 1 all three positions are element 0. For larger counts they reach both ends, so
        // a difference in the leftover elements cannot go unseen.
        for (int at : {0, n / 2, n - 1}) {
            for (const Case& c : cases) {
                Guarded<float> ga(a, 4), gb(a, 8);
                // Values stay within 10 in magnitude, where neighbouring floats are under 0.000001
                // apart, so rounding this sum cannot push a delta across the tolerance.
                gb[at] = a[at] + c.delta;
                if (c.nanInA) ga[at] = nan;
                if (c.nanInB) gb[at] = nan;
                EXPECT_EQ(k().NearlyEqualFloats(ga.data(), gb.data(), n, tol), c.equal) << n << " at " << at;
                EXPECT_TRUE(ga.guardsIntact() && gb.guardsIntact());
            }
            // A difference of exactly the tolerance fails.
            Guarded<float> ga(std::vector<float>(n, 0.0f)), gb(std::vector<float>(n, 0.0f));
            // Starting from zeros makes the difference exactly tol. Added to a random value, it
            // would be rounded and could land on either side.
            gb[at] = tol;
            EXPECT_FALSE(k().NearlyEqualFloats(ga.data(), gb.data(), n, tol)) << n << " at " << at;
        }
    }
}

TEST_P(ArrayKernels, Transforms) {
    std::vector<float> m = randomFloats(16, 99, -2.0f, 2.0f);
    m[3] = m[7] = m[11] = std::numeric_limits<float>::quiet_NaN();  // never read
    // A kernel that treated this element as a homogeneous divisor would divide by zero and miss
    // the expected values.
    m[15] = 0.0f;
    for (int n : counts()) {
        const Model md = model(n);
        std::vector<float> src = randomFloats(3 * n, n + 7);
        for (bool positions : {false, true}) {
            std::vector<float> want(3 * n);
            for (int i = 0; i < n; ++i) {
                float x = src[3 * i], y = src[3 * i + 1], z = src[3 * i + 2];
                for (int c = 0; c < 3; ++c) {
                    // Row vector times matrix: output component c takes elements c, 4 + c and 8 +
                    // c. The translation is added afterwards as a step of its own, because folding
                    // it into the products could round differently and break the bitwise
                    // comparison.
                    want[3 * i + c] = md.dot3(x, m[c], y, m[4 + c], z, m[8 + c]);
                    if (positions) want[3 * i + c] = want[3 * i + c] + m[12 + c];
                }
            }
            auto fn = positions ? k().TransformPositions : k().TransformDirections;
            Guarded<float> s(src, 4), d(3 * n, 16);
            fn(m.data(), s.data(), d.data(), n);
            EXPECT_TRUE(sameBits(d.vec(), want)) << n << (positions ? " positions" : " directions");
            EXPECT_TRUE(s.guardsIntact() && d.guardsIntact());
            // Source and destination are now one array. A kernel that stored part of a group
            // before loading all of it would read its own output here.
            Guarded<float> inPlace(src, 16);
            fn(m.data(), inPlace.data(), inPlace.data(), n);
            EXPECT_TRUE(sameBits(inPlace.vec(), want)) << n << " in place";
        }
    }
}

template <class T>
void checkBounds(const kt::VariantTest& t, void (*fn)(const T*, std::int32_t, T*, T*), int components,
                 const std::vector<int>& counts) {
    for (int n : counts) {
        std::vector<T> src(std::size_t(n) * components);
        std::mt19937 rng(n * 31 + components);
        // For floats these are multiples of 1/8 between -1250 and 1250, all exactly representable,
        // and none is a negative zero. So the bitwise comparison cannot depend on which of two
        // equal values a minimum keeps. For integers the division truncates.
        for (auto& v : src) v = T(std::int32_t(rng() % 20001) - 10000) / T(8);
        // The same 77 and 88 are put into the outputs handed to the kernel. With n = 0 the
        // expected values keep them, so a kernel that writes anything else for an empty array
        // fails.
        std::vector<T> lo(components, T(77)), hi(components, T(88));
        if (n > 0)
            for (int c = 0; c < components; ++c) {
                lo[c] = hi[c] = src[c];
                for (int i = 0; i < n; ++i) {
                    lo[c] = std::min(lo[c], src[i * components + c]);
                    hi[c] = std::max(hi[c], src[i * components + c]);
                }
            }
        Guarded<T> s(src, 4), gl(std::vector<T>(components, T(77)), 4), gh(std::vector<T>(components, T(88)), 4);
        fn(s.data(), n, gl.data(), gh.data());
        EXPECT_TRUE(sameBits(gl.vec(), lo)) << n << " components " << components;
        EXPECT_TRUE(sameBits(gh.vec(), hi)) << n << " components " << components;
        EXPECT_TRUE(s.guardsIntact() && gl.guardsIntact() && gh.guardsIntact());
    }
    (void)t;
}

TEST_P(ArrayKernels, BoundsAreExactWithoutNanAndLeaveOutputsForZeroCount) {
    checkBounds<std::int32_t>(*this, k().ArrayBoundsInt, 1, counts());
    checkBounds<float>(*this, k().ArrayBoundsFloat, 1, counts());
    checkBounds<float>(*this, k().ArrayBoundsFloat2, 2, counts());
    checkBounds<float>(*this, k().ArrayBoundsFloat3, 3, counts());
    checkBounds<float>(*this, k().ArrayBoundsFloat4, 4, counts());
    // Integer extremes are compared signed.
    const std::int32_t ints[] = {5, -2147483647 - 1, 2147483647, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::int32_t lo = 0, hi = 0;
    // An unsigned comparison would take 0 as the minimum and the most negative value as the
    // maximum. Seventeen is one more than a multiple of 4, 8 and 16, so there are leftover
    // elements as well.
    k().ArrayBoundsInt(ints, 17, &lo, &hi);
    EXPECT_EQ(lo, -2147483647 - 1);
    EXPECT_EQ(hi, 2147483647);
}

TEST_P(ArrayKernels, NegateAndScaleInPlace) {
    for (int n : counts()) {
        for (int components : {3, 4}) {
            std::vector<float> v = randomFloats(std::size_t(n) * components, n + components);
            std::vector<float> want = v;
            for (int i = 0; i < n; ++i) want[std::size_t(i) * components] = -want[std::size_t(i) * components];
            Guarded<float> g(v, 4);
            (components == 3 ? k().NegateXFloat3 : k().NegateXFloat4)(g.data(), n);
            EXPECT_TRUE(sameBits(g.vec(), want)) << n << " float" << components;
            EXPECT_TRUE(g.guardsIntact());
        }
        std::vector<float> v = randomFloats(n, n + 5), want = v;
        // One multiplication per float rounds alike at any vector width, so plain scalar code
        // gives the exact bits and no variant model is needed.
        for (auto& x : want) x = x * 0.3f;
        Guarded<float> g(v, 4);
        k().ScaleFloats(g.data(), 0.3f, n);
        EXPECT_TRUE(sameBits(g.vec(), want)) << n;
        EXPECT_TRUE(g.guardsIntact());
    }
    // Zeros and infinities: multiplying by -1 and flipping the sign bit agree.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> special = {0.0f, -0.0f, inf, -inf};
    for (int n : {1, 3, 5, 6, 7, 17, 33}) {
        std::vector<float> v(4 * n);
        // Only x, at every fourth float, cycles through the special values; y, z and w stay 0.
        // Element 5, for example, has x = special[1], which is -0. A flip that touched another
        // component would turn its 0 into -0.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = special[i % 4 == 0 ? (i / 4) % 4 : 0];
        std::vector<float> want = v;
        for (int i = 0; i < n; ++i) want[4 * i] = -want[4 * i];
        Guarded<float> g(v);
        k().NegateXFloat4(g.data(), n);
        // Compared as bits because 0 and -0 are equal as floats, and a sign left unflipped would
        // pass an ordinary comparison.
        EXPECT_TRUE(sameBits(g.vec(), want)) << n;
    }
}

TEST_P(ArrayKernels, NormalizeAndZeroVectorsGiveNanEverywhere) {
    for (int n : counts()) {
        const Model md = model(n);
        std::vector<float> v = randomFloats(3 * n, n + 11), want = v;
        // The element's index goes along with the vector, because the model was built with the
        // point where whole groups end and the two parts may be computed differently.
        for (int i = 0; i < n; ++i) md.normalize(&want[3 * i], i);
        Guarded<float> g(v, 16);
        k().NormalizeFloat3(g.data(), n);
        EXPECT_TRUE(sameBits(g.vec(), want)) << n;
        EXPECT_TRUE(g.guardsIntact());
        // Zero vectors in the first group and among the last elements.
        if (n == 0) continue;
        std::vector<float> z = v;
        // For n = 1 both assignments hit the same vector. For larger counts the last one lies in
        // the remainder whenever n is not a multiple of the group size, so both code paths meet a
        // zero length.
        for (int c = 0; c < 3; ++c) z[c] = z[3 * (n - 1) + c] = 0.0f;
        Guarded<float> gz(z, 16);
        k().NormalizeFloat3(gz.data(), n);
        for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(std::isnan(gz[c])) << n;
            EXPECT_TRUE(std::isnan(gz[3 * (n - 1) + c])) << n;
        }
    }
    // The length is 5, giving 0.6, 0 and 0.8. The nonzero results get a relative margin for
    // estimated square roots, while a zero component must stay exactly zero.
    float v[3] = {3, 0, 4};
    k().NormalizeFloat3(v, 1);
    EXPECT_NEAR(v[0], 0.6f, 0.6f * 0x1p-21f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_NEAR(v[2], 0.8f, 0.8f * 0x1p-21f);
}

TEST_P(ArrayKernels, Blends) {
    // The weight u is rounded once here and handed to the model with t, so that every expected
    // blend uses the same pair of weights.
    const float t = 0.37f, u = 1.0f - t;
    for (int n : counts()) {
        const Model md = model(n);
        std::vector<float> a = randomFloats(4 * n, n + 1), b = randomFloats(4 * n, n + 2);
        // BlendFloats over 4n floats: its own model has no vector/tail distinction.
        std::vector<float> want(4 * n);
        for (int i = 0; i < 4 * n; ++i) want[i] = md.blend(a[i], b[i], t, u);
        Guarded<float> ga(a, 4), gb(b, 8), gd(4 * n, 12);
        k().BlendFloats(gd.data(), ga.data(), gb.data(), 4 * n, t);
        EXPECT_TRUE(sameBits(gd.vec(), want)) << n;
        EXPECT_TRUE(ga.guardsIntact() && gb.guardsIntact() && gd.guardsIntact());

        std::vector<float> wantN(3 * n);
        // All three components are blended before the vector is normalized, since its length
        // depends on all of them.
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) wantN[3 * i + c] = md.blend(a[3 * i + c], b[3 * i + c], t, u);
            md.normalize(&wantN[3 * i], i);
        }
        // The inputs hold 4n floats for the other blends; normals use the first 3n, packed in
        // threes.
        Guarded<float> na(std::vector<float>(a.begin(), a.begin() + 3 * n), 4);
        Guarded<float> nb(std::vector<float>(b.begin(), b.begin() + 3 * n), 8), nd(3 * n, 16);
        k().BlendNormals(nd.data(), na.data(), nb.data(), n, t);
        EXPECT_TRUE(sameBits(nd.vec(), wantN)) << n;
        EXPECT_TRUE(nd.guardsIntact());

        // Tangents: a's w kept bit for bit, signalling NaN included; b's w never matters.
        std::vector<float> ta = a;
        // The w values run NaN, 1, -1, NaN, -1, 1 and so on. Arithmetic on the signalling NaN
        // would set its quiet bit, so even a harmless-looking operation shows. The opposite sign
        // in b exposes a w that was taken from b or blended with it.
        for (int i = 0; i < n; ++i) {
            ta[4 * i + 3] = i % 3 == 0 ? kt::fromBits(0x7F800001u) : (i % 2 ? 1.0f : -1.0f);
            b[4 * i + 3] = -ta[4 * i + 3];
        }
        std::vector<float> wantT(4 * n);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) wantT[4 * i + c] = md.blend(ta[4 * i + c], b[4 * i + c], t, u);
            // Only x, y and z form the length; w is put in afterwards, so that it never passes
            // through the model's arithmetic.
            md.normalize(&wantT[4 * i], i);
            wantT[4 * i + 3] = ta[4 * i + 3];
        }
        Guarded<float> tga(ta, 4), tgb(b, 8), tgd(4 * n, 16);
        k().BlendTangents(tgd.data(), tga.data(), tgb.data(), n, t);
        EXPECT_TRUE(sameBits(tgd.vec(), wantT)) << n;
        EXPECT_TRUE(tgd.guardsIntact());
    }
}

// ---- internal masked entries ----------------------------------------------------------------

class MaskedEntries : public kt::VariantTest {
protected:
    // Lanes 0, 2, 3 and every lane from 5 on except lane L-1 are active.
    bool active(int lane) const { return lane == 0 || lane == 2 || lane == 3 || (lane >= 5 && lane != lanes() - 1); }
    // Fills both forms and returns the one the variant reads: a byte per lane for AVX-512, a full
    // word otherwise. Active are lanes 0, 2 and 3 of 4; 0, 2, 3, 5 and 6 of 8; 0, 2, 3 and 5 to 14
    // of 16. The pointer leads to the fixture's own arrays, so a later call of allActive changes
    // what it shows.
    const void* mask() {
        for (int j = 0; j < lanes(); ++j) {
            words_[j] = active(j) ? 0xFFFFFFFFu : 0u;
            bytes_[j] = active(j) ? 0x01 : 0xFE;  // only bit 0 counts
        }
        return avx512() ? static_cast<const void*>(bytes_) : static_cast<const void*>(words_);
    }
    // Sets all sixteen entries whatever the variant's width, replacing the pattern that mask()
    // left in the same arrays.
    const void* allActive() {
        for (int j = 0; j < 16; ++j) words_[j] = 0xFFFFFFFFu, bytes_[j] = 1;
        return avx512() ? static_cast<const void*>(bytes_) : static_cast<const void*>(words_);
    }
    alignas(64) std::uint32_t words_[16] = {};
    alignas(64) std::uint8_t bytes_[16] = {};
};

TEST_P(MaskedEntries, SumWordsDropsInactiveLanesLastGroupIncluded) {
    const int l = lanes();
    // The first count has an incomplete group alone, the second has two whole groups and three
    // words more. The mask applies to the remainder too: with 4 lanes and n = 3, words 0 and 2
    // count, giving 1000 + 1002 = 2002.
    for (int n : {l - 1, 2 * l + 3}) {
        std::vector<std::uint32_t> w(n);
        for (int i = 0; i < n; ++i) w[i] = 1000u + i;
        std::uint64_t want = 0;
        for (int i = 0; i < n; ++i)
            if (active(i % l)) want += w[i];
        EXPECT_EQ(k().SumWordsMasked(w.data(), n, mask()), want) << n;
        EXPECT_EQ(k().SumWordsMasked(w.data(), n, allActive()), k().SumWords(w.data(), n));
    }
}

TEST_P(MaskedEntries, NearlyEqualComparesOnlyActiveLanesOfTheVectorLoop) {
    const int l = lanes(), n = 2 * l + 3;
    std::vector<float> a(n, 1.0f);
    auto differsAt = [&](int i) {
        std::vector<float> b = a;
        // A difference of 1 is far beyond the tolerance, so the lambda's answer depends solely on
        // whether the kernel looked at element i.
        b[i] = 2.0f;
        return !k().NearlyEqualFloatsMasked(a.data(), b.data(), n, 0.0001f, mask());
    };
    EXPECT_FALSE(differsAt(l + 1));        // lane 1: inactive
    EXPECT_TRUE(differsAt(l + 2));         // lane 2: active
    EXPECT_TRUE(differsAt(2 * l + 1));     // one-at-a-time loop: always compared
}

TEST_P(MaskedEntries, BoundsUseNeutralValuesForInactiveLanes) {
    const int l = lanes(), n = 2 * l + 3;
    std::vector<float> v(3 * n, 0.0f);
    v[3 * 1] = -50.0f;               // element 1 (inactive lane): ignored
    v[3 * (l + 2) + 1] = 40.0f;      // lane 2: counts
    v[3 * (2 * l + 1) + 2] = -30.0f; // one-at-a-time element: counts
    // Left uninitialized, since the kernel has to write them for a nonzero count. The expected
    // lo[0] of 0 comes from the other elements, all of them zero in x, and shows that the -50 was
    // ignored.
    float lo[3], hi[3];
    k().ArrayBoundsFloat3Masked(v.data(), n, lo, hi, mask());
    EXPECT_EQ(lo[0], 0.0f);
    EXPECT_EQ(hi[1], 40.0f);
    EXPECT_EQ(lo[2], -30.0f);
    std::vector<std::int32_t> iv(n, 0);
    iv[1] = -5;
    // Second group, lane 3, which is active at any width. The -5 above sits in lane 1 and must not
    // lower the minimum.
    iv[l + 3] = 9;
    std::int32_t ilo, ihi;
    k().ArrayBoundsIntMasked(iv.data(), n, &ilo, &ihi, mask());
    EXPECT_EQ(ilo, 0);
    EXPECT_EQ(ihi, 9);
}

TEST_P(MaskedEntries, SignFlipsAndScaleStoreOnlyActiveLanes) {
    const int l = lanes();
    for (int n : {l - 1, 2 * l + 3}) {
        std::vector<float> v = randomFloats(3 * n, n), want = v;
        // A group of l elements fills three vectors, and the mask applies to float lanes, not to
        // elements. With 8 lanes and n = 19 the vector part is 48 floats: element 3 starts at
        // float 9, lane 1, and keeps its sign, while element 16 starts at float 48 and is flipped
        // regardless. For n = l - 1 there is no vector part, so all are flipped.
        const std::int64_t vectorFloats = std::int64_t(n / l) * 3 * l;
        for (int i = 0; i < n; ++i)
            if (3 * i >= vectorFloats || active(3 * i % l)) want[3 * i] = -want[3 * i];
        k().NegateXFloat3Masked(v.data(), n, mask());
        EXPECT_TRUE(sameBits(v, want)) << n;

        std::vector<float> s = randomFloats(5 * l + 7, n), wantS = s;
        // The masked part advances four vectors at a time. With 8 lanes there are 47 floats, of
        // which 32 are masked; the remaining 15 are scaled whatever their lane, although they
        // would fill another whole vector.
        const int vectorPart = int(s.size()) - int(s.size()) % (4 * l);
        for (int i = 0; i < int(s.size()); ++i)
            if (i >= vectorPart || active(i % l)) wantS[i] = wantS[i] * 3.0f;
        k().ScaleFloatsMasked(s.data(), 3.0f, int(s.size()), mask());
        EXPECT_TRUE(sameBits(s, wantS));
    }
    // float4: every vector holds L floats; the elements after the vector part are flipped.
    const int n = 4 * l + 3;
    std::vector<float> v = randomFloats(4 * n, 3), want = v;
    // With 8 lanes a vector holds two elements, whose x values sit in lanes 0 and 4. Lane 4 is
    // inactive, so odd elements keep their sign, up to element 34, the first past the vector part.
    // With 4 lanes x is always in lane 0 and all are flipped.
    const int perVector = l / 4, vectorElems = n / perVector * perVector;
    for (int i = 0; i < n; ++i)
        if (i >= vectorElems || active(4 * i % l)) want[4 * i] = -want[4 * i];
    k().NegateXFloat4Masked(v.data(), n, mask());
    EXPECT_TRUE(sameBits(v, want));
}

TEST_P(MaskedEntries, OtherKernelsIgnoreTheMask) {
    const int n = 2 * lanes() + 3;
    std::vector<float> m = randomFloats(16, 1), a = randomFloats(4 * n, 2), b = randomFloats(4 * n, 3);
    std::vector<float> d1(4 * n), d2(4 * n);
    k().TransformPositions(m.data(), a.data(), d1.data(), n);
    // Positions fill 3n of the 4n floats; the rest is zero in both arrays and compares equal. The
    // tangents below then overwrite both in full.
    k().TransformPositionsMasked(m.data(), a.data(), d2.data(), n, mask());
    EXPECT_TRUE(sameBits(d1, d2));
    k().BlendTangents(d1.data(), a.data(), b.data(), n, 0.25f);
    k().BlendTangentsMasked(d2.data(), a.data(), b.data(), n, 0.25f, mask());
    EXPECT_TRUE(sameBits(d1, d2));
    std::vector<std::uint16_t> h1(n), h2(n);
    k().PackHalf(h1.data(), a.data(), n);
    k().PackHalfMasked(h2.data(), a.data(), n, mask());
    EXPECT_EQ(h1, h2);
}

// The parameters are the variant numbers: 0 for SSE4.1, 1 for AVX and 2 for AVX-512.
INSTANTIATE_TEST_SUITE_P(Variants, ArrayKernels, ::testing::Values(0, 1, 2), kt::variantName);
INSTANTIATE_TEST_SUITE_P(Variants, MaskedEntries, ::testing::Values(0, 1, 2), kt::variantName);

// ---- differences between variants ----------------------------------------------------------

// SSE4.1 and AVX agree bit for bit on ordinary numbers; AVX-512 only in the last bits of the
// fused and estimated results, and exactly elsewhere.
TEST(VariantDifferences, OnlyWhereAllowed) {
    if (!kt::variantSupported(1)) GTEST_SKIP() << "this processor cannot run the AVX variant";
    // Not a multiple of 4, 8 or 16: the remainders are 3, 3 and 11, so both whole groups and
    // leftover elements are compared at each width.
    const int n = 203;
    std::vector<float> m = randomFloats(16, 5), a = randomFloats(4 * n, 6, 0.5f, 4.0f), b = randomFloats(4 * n, 7, 0.5f, 4.0f);
    struct Out {
        std::vector<float> pos, dir, norm, blend, bn, bt;
        std::vector<std::uint16_t> half;
        std::vector<std::int32_t> s32;
        std::uint64_t sum;
        float lo[3], hi[3];
    };
    // Runs one variant's kernels over the shared inputs. The outputs are sized first because the
    // kernels write through bare pointers and cannot grow a vector.
    auto run = [&](const kernels::ArrayKernelTable& k) {
        Out o;
        o.pos.resize(3 * n), o.dir.resize(3 * n), o.blend.resize(4 * n), o.bn.resize(3 * n), o.bt.resize(4 * n);
        o.half.resize(4 * n), o.s32.resize(4 * n);
        k.TransformPositions(m.data(), a.data(), o.pos.data(), n);
        k.TransformDirections(m.data(), a.data(), o.dir.data(), n);
        // This kernel works in place, so it gets a copy; a itself must stay unchanged for the
        // later calls and the other variants.
        o.norm.assign(a.begin(), a.begin() + 3 * n);
        k.NormalizeFloat3(o.norm.data(), n);
        k.BlendFloats(o.blend.data(), a.data(), b.data(), 4 * n, 0.3f);
        k.BlendNormals(o.bn.data(), a.data(), b.data(), n, 0.3f);
        k.BlendTangents(o.bt.data(), a.data(), b.data(), n, 0.3f);
        k.PackHalf(o.half.data(), a.data(), 4 * n);
        k.PackSnorm32(o.s32.data(), a.data(), 4 * n);
        // Sums the bit patterns of the floats, which serve here merely as ready-made 32-bit words.
        o.sum = k.SumWords(reinterpret_cast<const std::uint32_t*>(a.data()), 4 * n);
        k.ArrayBoundsFloat3(a.data(), n, o.lo, o.hi);
        return o;
    };
    const Out sse = run(*kernels::kKernelVariants[0].kernels), avx = run(*kernels::kKernelVariants[1].kernels);
    for (auto member : {&Out::pos, &Out::dir, &Out::norm, &Out::blend, &Out::bn, &Out::bt})
        EXPECT_TRUE(sameBits(avx.*member, sse.*member));
    EXPECT_EQ(avx.half, sse.half);
    EXPECT_EQ(avx.s32, sse.s32);
    // Skipping at this point comes after the AVX comparisons, so a failure among them is still
    // reported on a processor without AVX-512.
    if (!kt::variantSupported(2)) GTEST_SKIP() << "this processor cannot run the AVX-512 variant";
    const Out wide = run(*kernels::kKernelVariants[2].kernels);
    // Inputs are positive, so the products add without cancellation: a few ulps at most.
    for (auto member : {&Out::pos, &Out::dir, &Out::norm, &Out::blend, &Out::bn, &Out::bt}) {
        const auto& w = wide.*member;
        const auto& s = sse.*member;
        // The margin is relative to the SSE4.1 result: 2^-21 of it is four float steps at 1.0 and
        // about two just below 2.0.
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(w[i], s[i], std::fabs(s[i]) * 0x1p-21f) << i;
    }
    EXPECT_EQ(wide.s32, sse.s32);
    EXPECT_EQ(wide.sum, sse.sum);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(wide.lo[c], sse.lo[c]);
        EXPECT_EQ(wide.hi[c], sse.hi[c]);
    }
    // Random floats are never exact half ties, so the half codes agree too.
    EXPECT_EQ(wide.half, sse.half);
}

// Under valgrind, which hides AVX-512, CTest sets the highest level dispatch may see.
TEST(Dispatch, LevelWithinWhatTheEnvironmentAllows) {
    const char* cap = std::getenv("ORVEX_EXPECT_MAX_SIMD_LEVEL");
    if (!cap) GTEST_SKIP() << "ORVEX_EXPECT_MAX_SIMD_LEVEL not set";
    // A value that is not a number reads as 0 here, which no level can satisfy together with the
    // lower bound of 1, so a mistyped setting fails rather than passes.
    EXPECT_LE(kernels::CurrentSimdLevel(), std::atoi(cap));
    EXPECT_GE(kernels::CurrentSimdLevel(), 1);
}

}  // namespace
