// The semantics the typed layer fixes, whatever variant runs underneath.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "converter/mu/aligned_array.h"
#include "converter/mu/array_kernels.h"

namespace {

using mu::float2;
using mu::float3;
using mu::float4;

// Compares representations rather than values: a NaN never equals itself with ==, but its bits can
// be compared.
std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(TypedEntryPoints, SumWordsOfBufferWidensAndDropsTrailingBytes) {
    const std::uint32_t ones[2] = {0xFFFFFFFFu, 1u};
    EXPECT_EQ(mu::SumWordsOfBuffer(ones, 4), 0xFFFFFFFFull);
    // 0xFFFFFFFF + 1 needs 33 bits, so a 32-bit accumulator would wrap to 0 here.
    EXPECT_EQ(mu::SumWordsOfBuffer(ones, 8), 0x100000000ull);
    // The first four bytes form the little-endian word 1. The three nines are less than a word and
    // must not reach the sum.
    const unsigned char bytes[7] = {1, 0, 0, 0, 9, 9, 9};
    EXPECT_EQ(mu::SumWordsOfBuffer(bytes, 7), 1u);  // only the first whole word counts
    EXPECT_EQ(mu::SumWordsOfBuffer(bytes, 3), 0u);
    EXPECT_EQ(mu::SumWordsOfBuffer(nullptr, 0), 0u);
    // Enough words for every variant's vector loop and tail.
    std::vector<std::uint32_t> many(1000, 0xFFFFFFFFu);
    EXPECT_EQ(mu::SumWordsOfBuffer(many.data(), many.size() * 4), 1000ull * 0xFFFFFFFFull);
    // Large enough to be summed in pieces on every core, with a piece cut short at the end.
    std::vector<std::uint32_t> large((5u << 20) + 123);
    std::uint64_t expected = 0;
    // The assignment yields the stored 32-bit word, which is then added in 64 bits. The multiplier
    // scatters the values, so a piece that is skipped or summed twice changes the total.
    for (std::size_t i = 0; i < large.size(); ++i) expected += large[i] = std::uint32_t(i * 2654435761u);
    // The three extra bytes do not make a word, so the result must remain the sum of the whole
    // words.
    EXPECT_EQ(mu::SumWordsOfBuffer(large.data(), large.size() * 4 + 3), expected);
}

TEST(TypedEntryPoints, NearlyEqualIsStrictAndLetsNanPass) {
    const float tol = 0.0001f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case: the last component of the last element of b differs from a by delta.
    struct Case {
        // a and b are the values placed in the last component of each array; equal is the answer
        // expected for the whole comparison.
        float a, b;
        bool equal;
    } cases[] = {
        {1.0f, 1.0f, true},
        {0.0f, tol, false},      // difference equal to the tolerance fails
        {0.0f, 0.00009f, true},
        {nan, 5.0f, true},       // NaN in one array
        {nan, nan, true},        // NaN in both
        {0.0f, -0.5f, false},
    };
    // The counts run from a single element to 37, so the differing component lands at varying
    // distances from the end of a vector group.
    for (std::size_t n : {1u, 3u, 4u, 7u, 17u, 37u}) {
        for (const Case& c : cases) {
            std::vector<float4> a(n, float4{0.5f, -2.0f, 3.0f, 1.0f}), b = a;
            // Everything before this component is identical, so a comparison that leaves out the
            // tail would wrongly report equality.
            a.back().w = c.a;
            b.back().w = c.b;
            EXPECT_EQ(mu::NearlyEqualFloat4Arrays(a.data(), b.data(), n, tol), c.equal) << n << " " << c.a << " " << c.b;
            std::vector<float3> a3(n, float3{1, 2, 3}), b3 = a3;
            a3.back().z = c.a;
            b3.back().z = c.b;
            EXPECT_EQ(mu::NearlyEqualFloat3Arrays(a3.data(), b3.data(), n, tol), c.equal);
            std::vector<float2> a2(n, float2{1, 2}), b2 = a2;
            a2.back().y = c.a;
            b2.back().y = c.b;
            EXPECT_EQ(mu::NearlyEqualFloat2Arrays(a2.data(), b2.data(), n, tol), c.equal);
        }
    }
    EXPECT_TRUE(mu::NearlyEqualFloat4Arrays(nullptr, nullptr, 0, tol));  // reads nothing
}

TEST(TypedEntryPoints, TransformIgnoresTheProjectiveColumn) {
    // The default matrix must act as the identity here, since the outputs are expected to equal
    // the inputs.
    mu::Matrix4x4 m;
    // Elements 3, 7, 11 and 15 would produce w in a projective transform. For point 1, (1, -2,
    // 0.5), w would be about 5e29, and dividing by it would flatten the point to nearly zero.
    m.m[3] = 7.0f;
    m.m[7] = -3.0f;
    m.m[11] = 1e30f;
    m.m[15] = 0.0f;
    mu::AlignedArray<float3> pts(21);
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = float3{float(i), -float(i) * 2, 0.5f * float(i)};
    mu::AlignedArray<float3> out(pts.size());
    mu::TransformPositions(m, pts.data(), out.data(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(out[i], pts[i]);
    mu::TransformDirections(m, pts.data(), out.data(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(out[i], pts[i]);

    // Translation applies to positions only; in place works.
    m.m[12] = 1;
    m.m[13] = 2;
    m.m[14] = 3;
    mu::TransformDirections(m, pts.data(), out.data(), pts.size());
    // Had the translation leaked into directions, this would be (6, -8, 5.5) instead of (5, -10,
    // 2.5).
    EXPECT_EQ(out[5], pts[5]);
    // Source and destination are the same array, so each point must be read before it is
    // overwritten. Point 5 goes from (5, -10, 2.5) to (6, -8, 5.5).
    mu::TransformPositions(m, pts.data(), pts.data(), pts.size());
    EXPECT_EQ(pts[5], (float3{6, -8, 5.5f}));
}

TEST(TypedEntryPoints, BoundsOfEmptyArrayLeaveOutputs) {
    // These marker values show whether the empty call writes to the outputs.
    float3 lo{7, 7, 7}, hi{8, 8, 8};
    mu::ArrayBoundsFloat3(nullptr, 0, lo, hi);
    EXPECT_EQ(lo, (float3{7, 7, 7}));
    EXPECT_EQ(hi, (float3{8, 8, 8}));
    std::vector<float3> p = {{1, 5, -2}, {-4, 2, 9}, {3, -1, 0}};
    // x runs from -7 to 12.5, so the x bounds come from these points, while the y and z bounds
    // come from the first three.
    for (int i = 0; i < 40; ++i) p.push_back(float3{0.5f * i - 7, 1, 2});
    mu::ArrayBoundsFloat3(p.data(), p.size(), lo, hi);
    EXPECT_EQ(lo, (float3{-7, -1, -2}));
    // lo and hi still held 7 and 8 before this call. A result of 5 for y shows that the old
    // contents are replaced, not merged into the bounds.
    EXPECT_EQ(hi, (float3{12.5f, 5, 9}));
}

TEST(TypedEntryPoints, NormalizeZeroVectorGivesNanInBodyAndTail) {
    for (std::size_t n : {1u, 16u, 17u, 35u}) {
        mu::AlignedArray<float3> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = float3{3, 0, 4};
        // Zero vectors sit at both ends, so the first can fall in a vector group and the last in
        // the tail. With n = 1 they are the same element.
        v[0] = float3{0, 0, 0};
        v[n - 1] = float3{0, 0, 0};
        if (n > 2) v[n - 2] = float3{3, 0, 4};
        mu::NormalizeFloat3(v.data(), n);
        for (int c = 0; c < 3; ++c) {
            // Zero length gives NaN in every component, and callers get no substitute vector.
            EXPECT_TRUE(std::isnan(v[0][c]));
            EXPECT_TRUE(std::isnan(v[n - 1][c]));
        }
        if (n > 2) {
            // (3, 0, 4) has length 5, giving (0.6, 0, 0.8). The tolerance is relative, 2^-21 of
            // the value, while y must be exactly zero. It also shows that the zero vector next to
            // it does not spoil its neighbour.
            EXPECT_NEAR(v[n - 2].x, 0.6f, 0.6f * 0x1p-21f);
            EXPECT_EQ(v[n - 2].y, 0.0f);
            EXPECT_NEAR(v[n - 2].z, 0.8f, 0.8f * 0x1p-21f);
        }
    }
}

TEST(TypedEntryPoints, BlendEndsAndTangentW) {
    std::vector<float3> a(19), b(19), d(19);
    for (int i = 0; i < 19; ++i) a[i] = float3{float(i), 1, 2}, b[i] = float3{-1, float(i), 0.25f};
    // Weight 0 must return the first source and weight 1 the second, both compared without any
    // tolerance.
    mu::BlendFloat3Arrays(d.data(), a.data(), b.data(), a.size(), 0.0f);
    EXPECT_EQ(d, a);
    mu::BlendFloat3Arrays(d.data(), a.data(), b.data(), a.size(), 1.0f);
    EXPECT_EQ(d, b);

    // Arithmetic on a signaling NaN turns it into a quiet one, so this value survives only if w is
    // copied and not computed.
    const float nan = std::numeric_limits<float>::signaling_NaN();
    mu::AlignedArray<float4> ta(21), tb(21), td(21);
    // The two sources have opposite w, so taking it from tb would flip the sign and averaging
    // would give 0.
    for (int i = 0; i < 21; ++i) ta[i] = float4{1, 0, 0, i % 2 ? 1.0f : -1.0f}, tb[i] = float4{0, 1, 0, -ta[i].w};
    ta[20].w = nan;
    mu::BlendTangents(td.data(), ta.data(), tb.data(), 21, 0.5f);
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(bitsOf(td[i].w), bitsOf(ta[i].w)) << i;
        // Halfway between the x and y axes is (0.5, 0.5, 0), which has to be renormalised to about
        // 0.7071 per component.
        EXPECT_NEAR(td[i].x, std::sqrt(0.5f), 1e-6f);
    }
}

TEST(TypedEntryPoints, FlipTexcoords) {
    float2 uv[2] = {{0.25f, 0.3f}, {1.0f, 0.0f}};
    mu::FlipTexcoordU(uv, 2);
    EXPECT_EQ(uv[0], (float2{0.75f, 0.3f}));
    EXPECT_EQ(uv[1], (float2{0.0f, 0.0f}));
    // A second flip in U restores 0.25 and 1, so the checks below see the V flip alone.
    mu::FlipTexcoordU(uv, 2);
    mu::FlipTexcoordV(uv, 2);
    EXPECT_EQ(uv[0], (float2{0.25f, 1.0f - 0.3f}));
    EXPECT_EQ(uv[1], (float2{1.0f, 1.0f}));
}

TEST(TypedEntryPoints, NegateAndScale) {
    std::vector<float3> p(23, float3{2, 3, 4});
    mu::NegateXFloat3(p.data(), p.size());
    mu::ScaleFloat3Array(p.data(), 0.5f, p.size());
    // x goes from 2 to -2 and then to -1; y and z are only halved.
    for (auto& v : p) EXPECT_EQ(v, (float3{-1, 1.5f, 2}));
    std::vector<float4> q(7, float4{2, 3, 4, 5});
    mu::NegateXFloat4(q.data(), q.size());
    // Only x changes sign; w keeps its 5.
    for (auto& v : q) EXPECT_EQ(v, (float4{-2, 3, 4, 5}));
}

// Large arrays go to the kernels in several calls (sizes in 64 bits, at most 2^28 elements
// per call). With chunks of 32 elements every entry point must still cover the whole array:
// nothing compared, summed or transformed only in part.
class Chunked : public ::testing::Test {
protected:
    void SetUp() override { mu::SetKernelChunkElementsForTesting(32); }
    // This runs even when an ASSERT leaves the test early, so the small chunk size does not carry
    // over to later tests.
    void TearDown() override { mu::SetKernelChunkElementsForTesting(0); }
};

TEST_F(Chunked, EveryEntryPointCoversTheWholeArray) {
    // 101 elements make three full chunks and a remainder of five.
    const std::size_t n = 32 * 3 + 5;
    std::vector<std::uint32_t> words(n * 3, 0xFFFFFFFFu);
    EXPECT_EQ(mu::SumWordsOfBuffer(words.data(), words.size() * 4 + 3), words.size() * 0xFFFFFFFFull);

    std::vector<float3> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = float3{float(i), -float(i), 0.5f};
    EXPECT_TRUE(mu::NearlyEqualFloat3Arrays(a.data(), b.data(), n, 0.0001f));
    b[n - 1].z = 9.0f;  // in the last chunk
    EXPECT_FALSE(mu::NearlyEqualFloat3Arrays(a.data(), b.data(), n, 0.0001f));

    float3 lo, hi;
    // Index 70 lies in the third chunk. The lowest y, -100, and the highest x, 100, come from the
    // last element, so the bounds of separate chunks must be combined.
    a[70] = float3{-100, 200, -300};
    mu::ArrayBoundsFloat3(a.data(), n, lo, hi);
    EXPECT_EQ(lo, (float3{-100, -float(n - 1), -300}));
    EXPECT_EQ(hi, (float3{float(n - 1), 200, 0.5f}));

    mu::Matrix4x4 m;
    m.m[12] = 1;
    // The kernels below work in place on p, while a keeps the original values for the expected
    // results.
    mu::AlignedArray<float3> p(a.data(), n);
    mu::TransformPositions(m, p.data(), p.data(), n);
    mu::NegateXFloat3(p.data(), n);
    mu::ScaleFloat3Array(p.data(), 2.0f, n);
    // Point 10, (10, -10, 0.5), has x moved to 11, negated to -11 and doubled to -22, with y = -20
    // and z = 1. A chunk missed by any of the three steps would fail.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], (float3{-2 * (a[i].x + 1), 2 * a[i].y, 2 * a[i].z})) << i;

    std::vector<float4> t(n, float4{0, 0, 2, 1}), d(n);
    mu::BlendFloat4Arrays(d.data(), t.data(), t.data(), n, 0.5f);
    // Blending an array with itself gives the same values, and z = 2 shows that this blend does
    // not normalise.
    EXPECT_EQ(d.back(), (float4{0, 0, 2, 1}));
    mu::AlignedArray<float3> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float3{0, 0, 2};
    mu::NormalizeFloat3(v.data(), n);
    EXPECT_NEAR(v[n - 1].z, 1.0f, 0x1p-21f);  // the last chunk was normalised too
}

}  // namespace
