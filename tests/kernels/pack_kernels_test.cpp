// Pack and unpack kernels in every variant the processor runs: exhaustive 8- and 16-bit
// round trips, the half-precision table, snorm24/snorm32 examples, NaN to the lower bound,
// and partial groups that write exactly count elements.
#include <limits>
#include <random>
#include <set>
#include <string>

#include "tests/kernels/kernel_test_support.h"

namespace {

using kt::bits;
using kt::fromBits;
using kt::Guarded;
using kt::sameBits;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class PackKernels : public kt::VariantTest {};

// Codes come in ascending order, so for an unsigned type the index equals the code. HalfTable
// depends on this when it reads f[0x7C01], and the expected change lists in the round-trip tests
// are written in the same order.
template <class Code>
std::vector<Code> allCodes() {
    std::vector<Code> v;
    // The counter is wider than Code because a Code counter would wrap at its maximum and the loop
    // would never end.
    for (std::int64_t c = std::numeric_limits<Code>::min(); c <= std::numeric_limits<Code>::max(); ++c) v.push_back(Code(c));
    return v;
}

// Unpack every code, pack the floats again, and return the codes that came back changed.
template <class Code>
std::vector<std::pair<int, int>> roundTripChanges(void (*unpack)(float*, const Code*, std::int32_t),
                                                 void (*pack)(Code*, const float*, std::int32_t)) {
    std::vector<Code> codes = allCodes<Code>();
    const int n = int(codes.size());
    // Offset 4 keeps the floats aligned to their own size but off a 16-byte boundary, so kernels
    // have to cope with unaligned arrays.
    Guarded<float> f(n, 4);
    Guarded<Code> back(n, 4);
    unpack(f.data(), codes.data(), n);
    pack(back.data(), f.data(), n);
    EXPECT_TRUE(f.guardsIntact() && back.guardsIntact());
    // Each pair is {original code, code after the round trip}, in the order of allCodes, so
    // callers can compare whole vectors.
    std::vector<std::pair<int, int>> changed;
    for (int i = 0; i < n; ++i)
        if (back[i] != codes[i]) changed.push_back({int(codes[i]), int(back[i])});
    return changed;
}

TEST_P(PackKernels, EightBitRoundTripsChangeOnlyTheListedCodes) {
    EXPECT_TRUE(roundTripChanges<std::uint8_t>(k().UnpackUnorm8, k().PackUnorm8).empty());

    // Unpacking does not clamp, so -128 becomes about -1.00787, which packing clamps to -1 and
    // turns into -127. The other listed codes land just short of their integer and truncate one
    // step towards zero, e.g. 104 to 103 and -104 to -103. Negative codes are added from the
    // largest magnitude down to keep the list ascending.
    std::vector<std::pair<int, int>> snorm = {{-128, -127}};
    for (int c : {104, 72, 52, 36, 26, 18, 13, 9}) snorm.push_back({-c, -c + 1});
    for (int c : {9, 13, 18, 26, 36, 52, 72, 104}) snorm.push_back({c, c - 1});
    EXPECT_EQ(roundTripChanges<std::int8_t>(k().UnpackSnorm8, k().PackSnorm8), snorm);

    std::vector<std::pair<int, int>> biased;
    for (int c = 1; c <= 47; ++c) biased.push_back({c, c - 1});
    EXPECT_EQ(roundTripChanges<std::uint8_t>(k().UnpackBiasedUnorm8, k().PackBiasedUnorm8), biased);
}

TEST_P(PackKernels, SixteenBitRoundTripsMatchTheScalarArithmetic) {
    // The scalar arithmetic: float(code) * reciprocal, clamp, * scale, truncate.
    auto model = [](std::int64_t code, std::uint32_t rcp, float lo, float scale) {
        float f = float(code) * fromBits(rcp);
        // The input is always a code times a constant, so f is never NaN here. With a NaN,
        // std::max(f, lo) would return the NaN and not the lower bound, so this model cannot be
        // reused for NaN input.
        f = std::min(std::max(f, lo), 1.0f);
        return int(std::int32_t(f * scale));
    };
    auto expected = [&](auto codes, std::uint32_t rcp, float lo, float scale) {
        std::vector<std::pair<int, int>> changed;
        for (auto c : codes) {
            int back = model(c, rcp, lo, scale);
            if (back != c) changed.push_back({int(c), back});
        }
        return changed;
    };
    auto unorm = roundTripChanges<std::uint16_t>(k().UnpackUnorm16, k().PackUnorm16);
    // 0x37800080 lies slightly below 1/65535. Code 257 therefore gives a product just under 257
    // after scaling by 65535, and truncation returns 256. The explicit check for {257, 256} makes
    // sure that the kernel and the model do not merely agree on a list without it.
    EXPECT_EQ(unorm, expected(allCodes<std::uint16_t>(), 0x37800080u, 0.0f, 65535.0f));
    EXPECT_NE(std::find(unorm.begin(), unorm.end(), std::pair<int, int>{257, 256}), unorm.end());
    auto snorm = roundTripChanges<std::int16_t>(k().UnpackSnorm16, k().PackSnorm16);
    EXPECT_EQ(snorm, expected(allCodes<std::int16_t>(), 0x38000100u, -1.0f, 32767.0f));
    // -32768 unpacks to about -1.00003, is clamped to -1 and returns as -32767.
    EXPECT_NE(std::find(snorm.begin(), snorm.end(), std::pair<int, int>{-32768, -32767}), snorm.end());
    EXPECT_NE(std::find(snorm.begin(), snorm.end(), std::pair<int, int>{-32672, -32671}), snorm.end());
}

TEST_P(PackKernels, UnpackedValuesAndNanPacksToTheLowerBound) {
    std::int8_t s8[2] = {-128, 127};
    std::int16_t s16[2] = {-32768, 32767};
    std::uint8_t u8[4] = {0, 255, 127, 128};
    float f[4];
    k().UnpackSnorm8(f, s8, 2);
    EXPECT_EQ(f[0], -1.0078740f);
    EXPECT_EQ(f[1], 1.0f);
    k().UnpackSnorm16(f, s16, 2);
    EXPECT_EQ(f[0], -1.0000305f);
    EXPECT_EQ(f[1], 1.0f);
    k().UnpackBiasedUnorm8(f, u8, 4);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 1.0f);
    // Codes 127 and 128 straddle zero and neither unpacks to it. Their magnitudes differ in the
    // last digits through float rounding, so the exact comparison also pins the rounding of the
    // arithmetic.
    EXPECT_EQ(f[2], -0.0039215088f);
    EXPECT_EQ(f[3], 0.003921628f);

    const float in[3] = {kNan, kInf, -kInf};
    std::int8_t ps8[3];
    std::uint8_t pu8[3], pb8[3];
    std::uint16_t pu16[3];
    std::int32_t ps32[3];
    std::uint8_t ps24[9];
    k().PackSnorm8(ps8, in, 3);
    k().PackUnorm8(pu8, in, 3);
    k().PackBiasedUnorm8(pb8, in, 3);
    k().PackUnorm16(pu16, in, 3);
    k().PackSnorm32(ps32, in, 3);
    k().PackSnorm24(ps24, in, 3);
    // NaN gives the same result as minus infinity. For the signed formats that is the scaled -1,
    // here -127, and not the type's minimum of -128.
    EXPECT_EQ(std::vector<int>(ps8, ps8 + 3), (std::vector<int>{-127, 127, -127}));
    EXPECT_EQ(std::vector<int>(pu8, pu8 + 3), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(std::vector<int>(pb8, pb8 + 3), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(std::vector<int>(pu16, pu16 + 3), (std::vector<int>{0, 65535, 0}));
    EXPECT_EQ(std::vector<int>(ps32, ps32 + 3), (std::vector<int>{-2147483647, 2147483647, -2147483647}));
    // Three bytes per element, low byte first: they are the upper three bytes of the snorm32
    // result. -2147483647 is 0x80000001, which leaves 00 00 80.
    EXPECT_EQ(std::vector<int>(ps24, ps24 + 9), (std::vector<int>{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
    // 0.5 packs without a rounding term.
    const float half = 0.5f;
    k().PackUnorm8(pu8, &half, 1);
    k().PackSnorm8(ps8, &half, 1);
    // 0.5 * 255 = 127.5 and 0.5 * 127 = 63.5; both are truncated.
    EXPECT_EQ(pu8[0], 127);
    EXPECT_EQ(ps8[0], 63);
}

TEST_P(PackKernels, Snorm24AndSnorm32) {
    const float in[5] = {1.0f, -1.0f, 0.5f, -1e-9f, 1e-9f};
    std::uint8_t b[15];
    k().PackSnorm24(b, in, 5);
    // Dropping the low byte of the 32-bit value rounds down, not towards zero. -1e-9 scales to -2,
    // or 0xFFFFFFFE, and gives FF FF FF, while 1e-9 scales to 2 and gives 00 00 00.
    EXPECT_EQ(std::vector<int>(b, b + 15), (std::vector<int>{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x3F, 0xFF,
                                                             0xFF, 0xFF, 0x00, 0x00, 0x00}));
    const std::uint8_t codes[9] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    float f[3];
    k().UnpackSnorm24(f, codes, 3);
    // Snorm24 unpacks with a scale of 2^-23, so the largest code 0x7FFFFF gives 1 - 2^-23 and not
    // 1.0, while 0x800000 gives exactly -1.
    EXPECT_EQ(bits(f[0]), 0x3F7FFFFEu);
    EXPECT_EQ(f[1], -1.0f);
    EXPECT_EQ(f[2], 0x1p-23f);

    std::int32_t q[2];
    k().PackSnorm32(q, in, 2);
    EXPECT_EQ(q[0], 2147483647);
    EXPECT_EQ(q[1], -2147483647);
    const std::int32_t s32[3] = {2147483647, -2147483647, -2147483647 - 1};
    k().UnpackSnorm32(f, s32, 3);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -1.0f);
    EXPECT_EQ(f[2], -1.0f);

    // Against the double-precision arithmetic on random inputs, every lane position.
    std::mt19937 rng(4);
    // The range reaches past 1 on both sides so that clamping is exercised too.
    std::uniform_real_distribution<float> d(-1.2f, 1.2f);
    for (int n : counts()) {
        std::vector<float> x(n);
        for (auto& v : x) v = d(rng);
        std::vector<std::int32_t> want(n);
        std::vector<std::uint8_t> want24(3 * n);
        for (int i = 0; i < n; ++i) {
            float y = std::min(std::max(x[i], -1.0f), 1.0f);
            // The product needs double: as a float, 2147483647 rounds up to 2^31, and 1.0 would
            // then scale to a value that does not fit in int32.
            want[i] = std::int32_t(double(y) * 2147483647.0);
            for (int j = 0; j < 3; ++j) want24[3 * i + j] = std::uint8_t(std::uint32_t(want[i]) >> (8 * (j + 1)));
        }
        Guarded<std::int32_t> g(n, 4);
        // Three-byte elements have no natural alignment, so the output starts at an odd address.
        Guarded<std::uint8_t> g24(3 * n, 1);
        k().PackSnorm32(g.data(), x.data(), n);
        k().PackSnorm24(g24.data(), x.data(), n);
        EXPECT_EQ(g.vec(), want) << n;
        EXPECT_EQ(g24.vec(), want24) << n;
        EXPECT_TRUE(g.guardsIntact() && g24.guardsIntact());
        Guarded<float> back(n, 4);
        // Unpacking starts from the model's codes, so a packing error cannot carry over into this
        // check.
        k().UnpackSnorm32(back.data(), want.data(), n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(back[i], float(double(want[i]) * 4.656612875245797e-10)) << i;
    }
}

// Scalar model of the bit-manipulation half packing of the SSE4.1 and AVX variants.
std::uint16_t packHalfBits(float f) {
    std::uint32_t b = bits(f), sign = (b >> 16) & 0x8000u, a = b & 0x7FFFFFFFu, h;
    if (a > 0x7F800000u) {
        // All NaN payloads collapse to one quiet NaN; only the sign survives.
        h = 0x7E00u;
    } else if (a == 0x7F800000u) {
        h = 0x7C00u;
    } else {
        // The factor is 2^-112, which moves the exponent bias from 127 to 15, so that a shift by
        // 13 leaves a half. 1.0 becomes 0x07800000, and then 0x3C00. Half denormals pass through
        // float denormals: 2^-24 becomes 2^-136 with bits 0x2000, giving code 1. They would be
        // lost if denormals were flushed to zero.
        float p = fromBits(b & 0x7FFFF000u) * fromBits(0x07800000u);
        // The cap is 65520 * 2^-112. Adding 0x1000 carries it to 0x0F800000, which shifts to
        // 0x7C00, so large finite values end at infinity and cannot run into the NaN codes.
        p = std::min(p, fromBits(0x0F7FF000u));
        // Adding half of the last kept bit rounds ties away from zero: 1 + 2^-11 becomes
        // 0x07801000, then 0x07802000, then 0x3C01.
        h = (bits(p) + 0x1000u) >> 13;
    }
    return std::uint16_t(h | sign);
}

TEST_P(PackKernels, HalfTable) {
    // The columns differ only on ties. 1 + 2^-11 lies halfway between 0x3C00 and 0x3C01: bit
    // manipulation goes up, the hardware picks the even code. 1 + 3 * 2^-11 goes to 0x3C02 either
    // way.
    struct Row {
        float in;
        std::uint16_t bitManipulation, hardware;
    } rows[] = {
        {1.0f, 0x3C00, 0x3C00},          {1.0f + 0x1p-11f, 0x3C01, 0x3C00}, {1.0f + 3 * 0x1p-11f, 0x3C02, 0x3C02},
        {65504.0f, 0x7BFF, 0x7BFF},      {65519.0f, 0x7BFF, 0x7BFF},        {65520.0f, 0x7C00, 0x7C00},
        {1e10f, 0x7C00, 0x7C00},         {-0.0f, 0x8000, 0x8000},           {-kInf, 0xFC00, 0xFC00},
        {0.1f, 0x2E66, 0x2E66},          {0x1p-24f, 0x0001, 0x0001},        {0x1p-26f, 0x0000, 0x0000},
        {-0x1p-130f, 0x8000, 0x8000},    {6.1e-5f, 0x03FF, 0x03FF},
    };
    const bool hw = avx512();
    for (const Row& r : rows) {
        std::uint16_t h;
        k().PackHalf(&h, &r.in, 1);
        EXPECT_EQ(h, hw ? r.hardware : r.bitManipulation) << r.in;
    }
    // 2^-25 is the tie between zero and the smallest denormal: away from zero, or to even.
    const float tie = 0x1p-25f;
    std::uint16_t h;
    k().PackHalf(&h, &tie, 1);
    EXPECT_EQ(h, hw ? 0x0000 : 0x0001);
    k().PackHalf(&h, &kNan, 1);
    if (hw)
        EXPECT_EQ(h & 0x7E00, 0x7E00);
    else
        EXPECT_EQ(h, 0x7E00);
    const float negNan = -kNan;
    k().PackHalf(&h, &negNan, 1);
    EXPECT_EQ(h & 0x8000, 0x8000);

    // Every half code unpacks exactly (NaN codes to a NaN with the same top mantissa bits
    // in the bit-manipulation variants); and packing it again gives the code back.
    std::vector<std::uint16_t> codes = allCodes<std::uint16_t>();
    const int n = int(codes.size());
    Guarded<float> f(n, 4);
    k().UnpackHalf(f.data(), codes.data(), n);
    Guarded<std::uint16_t> back(n, 2);
    k().PackHalf(back.data(), f.data(), n);
    EXPECT_TRUE(f.guardsIntact() && back.guardsIntact());
    for (int i = 0; i < n; ++i) {
        std::uint16_t c = codes[i];
        bool nanCode = (c & 0x7C00) == 0x7C00 && (c & 0x3FF);
        if (nanCode) {
            ASSERT_TRUE(std::isnan(f[i])) << c;
            bool quiet = bits(f[i]) & 0x400000u;
            EXPECT_EQ(quiet, hw || (c & 0x200)) << c;  // the hardware sets the quiet bit
            continue;
        }
        int e = (c >> 10) & 0x1F, m = c & 0x3FF;
        // Denormals are m * 2^-24; normals restore the implicit 1024, so 0x3C00 (e = 15, m = 0) is
        // 1024 * 2^-10 = 1. NaN codes have already been skipped, so e == 31 means infinity.
        float mag = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? kInf : std::ldexp(float(1024 + m), e - 25);
        // Comparing bits tells -0 from +0, which == would not.
        ASSERT_EQ(bits(f[i]), bits((c & 0x8000) ? -mag : mag)) << c;
        ASSERT_EQ(back[i], c);
    }
    // 0x7C01 stays signalling in the bit-manipulation variants; 0x7E00 is quiet everywhere.
    EXPECT_EQ(bits(f[0x7C01]) & 0x400000u, hw ? 0x400000u : 0u);
    EXPECT_EQ(bits(f[0x7E00]) & 0x400000u, 0x400000u);

    // Random floats at every lane position against the scalar models.
    std::mt19937 rng(8);
    for (int cnt : counts()) {
        std::vector<float> x(cnt);
        // Random bit patterns, unlike a uniform range, also reach NaNs, infinities, denormals and
        // values far outside the half range.
        for (auto& v : x) v = fromBits(rng());
        std::vector<std::uint16_t> want(cnt);
        for (int i = 0; i < cnt; ++i) want[i] = hw ? kernels_test_avx512::HardwarePackHalf(x[i]) : packHalfBits(x[i]);
        Guarded<std::uint16_t> g(cnt, 2);
        k().PackHalf(g.data(), x.data(), cnt);
        EXPECT_EQ(g.vec(), want) << cnt;
        EXPECT_TRUE(g.guardsIntact());
    }
}

// A partial group writes exactly count elements; a count of zero or less writes nothing.
template <class D, class S>
void expectWritesExactly(void (*fn)(D*, const S*, std::int32_t), const void* src, const char* name) {
    for (int count : {5, 0, -3}) {
        Guarded<std::uint8_t> out(96, 4);
        // A fill that differs from the guard byte marks the whole output, so a stray write shows
        // inside the buffer as well as outside it.
        std::memset(out.data(), 0xEE, 96);
        fn(reinterpret_cast<D*>(out.data()), static_cast<const S*>(src), count);
        // PackSnorm24 writes through a byte pointer but takes three bytes per element, so 5
        // elements are 15 bytes; the kernel's name is what tells it from the 8-bit ones. The size
        // test keeps UnpackSnorm24, which writes floats, at four bytes. A negative count is
        // treated as zero.
        const int written = std::max(count, 0) * int(sizeof(D) == 1 && std::string(name).find("24") != std::string::npos ? 3 : sizeof(D));
        for (int i = written; i < 96; ++i) ASSERT_EQ(out[i], 0xEE) << name << " byte " << i << " count " << count;
        EXPECT_TRUE(out.guardsIntact()) << name;
    }
}

TEST_P(PackKernels, PartialGroupsWriteExactlyCountElements) {
    const float x[9] = {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    std::uint8_t codes[64];
    std::memset(codes, 0x40, sizeof codes);
// The stringized name is more than a message: expectWritesExactly searches it for "24".
#define ORVEX_CHECK(Name, Src) expectWritesExactly(k().Name, Src, #Name)
    ORVEX_CHECK(PackHalf, x);
    ORVEX_CHECK(UnpackHalf, codes);
    ORVEX_CHECK(PackSnorm8, x);
    ORVEX_CHECK(UnpackSnorm8, codes);
    ORVEX_CHECK(PackUnorm8, x);
    ORVEX_CHECK(UnpackUnorm8, codes);
    ORVEX_CHECK(PackBiasedUnorm8, x);
    ORVEX_CHECK(UnpackBiasedUnorm8, codes);
    ORVEX_CHECK(PackSnorm16, x);
    ORVEX_CHECK(UnpackSnorm16, codes);
    ORVEX_CHECK(PackUnorm16, x);
    ORVEX_CHECK(UnpackUnorm16, codes);
    ORVEX_CHECK(PackSnorm24, x);
    ORVEX_CHECK(UnpackSnorm24, codes);
    ORVEX_CHECK(PackSnorm32, x);
    ORVEX_CHECK(UnpackSnorm32, codes);
#undef ORVEX_CHECK
}

// The values index kKernelVariants and the names in variantName, and avx512() tests for index 2,
// so all of these must change together.
INSTANTIATE_TEST_SUITE_P(Variants, PackKernels, ::testing::Values(0, 1, 2), kt::variantName);

}  // namespace
