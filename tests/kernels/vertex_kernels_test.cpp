// The vertex normal and tangent kernels in every variant the processor runs: the small
// meshes whose results are known, the fallback table, empty meshes, guard bytes past the
// point count, the one-at-a-time tail against the same items inside a vector group, a large
// sphere against a double-precision reference, and the typed entry points' checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>

#include "converter/kernels/vertex_kernels.h"
#include "converter/kernels/vertex_scratch.h"
#include "converter/mu/vertex_kernels.h"
#include "tests/kernels/kernel_test_support.h"
#include "tests/build_kind.h"

namespace {

using kt::Guarded;
using mu::float2;
using mu::float3;
using mu::float4;

struct Mesh {
    std::vector<float3> points;
    std::vector<float2> uv;
    std::vector<std::int32_t> indices;
    std::int32_t triangles() const { return std::int32_t(indices.size() / 3); }
    std::int32_t pointCount() const { return std::int32_t(points.size()); }
    std::vector<bool> used() const {
        std::vector<bool> u(points.size());
        for (std::int32_t i : indices) u[std::size_t(i)] = true;
        return u;
    }
};

bool near3(const float3& a, const float3& b, float tol) {
    return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol && std::fabs(a.z - b.z) <= tol;
}

// Bit-for-bit comparison of vector arrays, component by component.
template <class V>
::testing::AssertionResult sameBits(const std::vector<V>& a, const std::vector<V>& b) {
    auto flat = [](const std::vector<V>& v) {
        const float* f = reinterpret_cast<const float*>(v.data());
        return std::vector<float>(f, f + v.size() * sizeof(V) / sizeof(float));
    };
    return kt::sameBits(flat(a), flat(b));
}

class VertexKernels : public kt::VariantTest {
protected:
    const kernels::VertexKernelTable& vk() const { return *variant().vertex; }

    // Outputs 16 bytes past a 64-byte boundary (not 32- or 64-byte aligned), inputs at odd
    // float positions, guard bytes around every array.
    std::vector<float3> normals(const Mesh& m) const {
        Guarded<float3> out(m.points.size(), 16);
        Guarded<float3> p(m.points, 4);
        Guarded<std::int32_t> idx(m.indices, 8);
        vk().ComputeVertexNormals(&out.data()->x, &p.data()->x, idx.data(), m.triangles(), m.pointCount());
        EXPECT_TRUE(out.guardsIntact());
        return out.vec();
    }
    std::vector<float4> tangents(const Mesh& m, const std::vector<float3>& n) const {
        Guarded<float4> out(m.points.size(), 16);
        Guarded<float3> p(m.points, 4), pn(n, 12);
        Guarded<float2> uv(m.uv, 4);
        Guarded<std::int32_t> idx(m.indices, 8);
        vk().ComputeVertexTangents(&out.data()->x, &p.data()->x, &uv.data()->x, &pn.data()->x, idx.data(),
                                   m.triangles(), m.pointCount());
        EXPECT_TRUE(out.guardsIntact());
        return out.vec();
    }
};

Mesh oneTriangle(float2 w2) {
    return Mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {1, 0}, w2}, {0, 1, 2}};
}

TEST_P(VertexKernels, OneTriangle) {
    const Mesh m = oneTriangle({0, 1});
    const std::vector<float3> n = normals(m);
    for (const float3& v : n) EXPECT_TRUE(near3(v, {0, 0, 1}, 1e-6f)) << v.x << " " << v.y << " " << v.z;

    // v mirrored (det = -1) flips the handedness, not the tangent.
    for (float v2 : {1.0f, -1.0f}) {
        const std::vector<float4> t = tangents(oneTriangle({0, v2}), n);
        for (const float4& q : t) {
            EXPECT_TRUE(near3({q.x, q.y, q.z}, {1, 0, 0}, 1e-6f)) << q.x << " " << q.y << " " << q.z;
            EXPECT_EQ(q.w, v2);
        }
    }
}

TEST_P(VertexKernels, AreaWeightingOfNormals) {
    // Point 0 is shared by a face in z = 0 of area 2 and a face in x = 0 of area 0.5.
    const Mesh m{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {0, 1, 2, 0, 3, 4}};
    const float3 n0 = normals(m)[0];
    // (0.5 * 2, 0, 2 * 2) normalised: the large face pulls four times as hard.
    const float len = std::sqrt(1.0f + 16.0f);
    EXPECT_TRUE(near3(n0, {1.0f / len, 0, 4.0f / len}, 1e-6f)) << n0.x << " " << n0.z;
}

TEST_P(VertexKernels, FallbackTableForUnusedPoints) {
    struct Case {
        float3 normal;
        float4 tangent;
    } cases[] = {{{0, 0, 1}, {1, 0, 0, 1}},  {{0, 0, -1}, {1, 0, 0, -1}}, {{0, 1, 0}, {1, 0, 0, -1}},
                 {{0, -1, 0}, {1, 0, 0, 1}}, {{1, 0, 0}, {0, 1, 0, 1}},   {{-1, 0, 0}, {0, 1, 0, -1}},
                 {{0, 0, 0}, {1, 0, 0, -1}}};
    // Enough copies of the table that some points fall in vector groups and some after them.
    const int copies = 2 * lanes() / 7 + 2;
    Mesh m;
    std::vector<float3> n;
    for (int k = 0; k < copies; ++k)
        for (const Case& c : cases) {
            m.points.push_back({float(k), 1, 2});
            m.uv.push_back({0.5f, 0.5f});
            n.push_back(c.normal);
        }
    const std::vector<float4> t = tangents(m, n);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const float4& want = cases[i % 7].tangent;
        EXPECT_TRUE(near3({t[i].x, t[i].y, t[i].z}, {want.x, want.y, want.z}, 1e-6f)) << "point " << i;
        EXPECT_EQ(t[i].w, want.w) << "point " << i;
    }
    // With no triangle at all, every normal is NaN.
    for (const float3& v : normals(m)) EXPECT_TRUE(std::isnan(v.x) && std::isnan(v.y) && std::isnan(v.z));
}

TEST_P(VertexKernels, TangentSumParallelToNormalFallsBack) {
    // The triangle's tangent is (1, 0, 0); a supplied normal along it leaves nothing after
    // the projection, so the fallback for normal (1, 0, 0) applies: (0, 1, 0, +1).
    const Mesh m = oneTriangle({0, 1});
    const std::vector<float4> t = tangents(m, std::vector<float3>(3, {1, 0, 0}));
    for (const float4& q : t) {
        EXPECT_TRUE(near3({q.x, q.y, q.z}, {0, 1, 0}, 1e-6f));
        EXPECT_EQ(q.w, 1.0f);
    }
}

TEST_P(VertexKernels, EmptyMeshesWriteNothing) {
    Guarded<float3> n(0);
    Guarded<float4> t(0);
    Guarded<float3> p(0);
    Guarded<float2> uv(0);
    Guarded<std::int32_t> idx(0);
    vk().ComputeVertexNormals(&n.data()->x, &p.data()->x, idx.data(), 0, 0);
    vk().ComputeVertexTangents(&t.data()->x, &p.data()->x, &uv.data()->x, &n.data()->x, idx.data(), 0, 0);
    EXPECT_TRUE(n.guardsIntact() && t.guardsIntact());
    // Negative counts are taken as zero.
    vk().ComputeVertexNormals(&n.data()->x, &p.data()->x, idx.data(), -3, -1);
    vk().ComputeVertexTangents(&t.data()->x, &p.data()->x, &uv.data()->x, &n.data()->x, idx.data(), -3, -1);
    EXPECT_TRUE(n.guardsIntact() && t.guardsIntact());
}

// Disjoint triangles of a few shapes, each with its own three points, so that point 3t + c
// depends only on the shape of triangle t. Shape 1 has coincident texture coordinates and
// takes the fallback; shape 2 is mirrored in v.
Mesh repeatedShapes(int triangles) {
    const float3 shapes[3][3] = {{{0.1f, 0.2f, 0.3f}, {1.7f, 0.4f, -0.2f}, {0.3f, 1.9f, 0.6f}},
                                 {{-1.0f, 0.5f, 2.0f}, {0.3f, -0.7f, 1.1f}, {0.9f, 1.3f, -0.4f}},
                                 {{2.5f, 1.0f, 0.0f}, {2.0f, 3.1f, 0.7f}, {0.4f, 1.2f, 1.9f}}};
    const float2 uvs[3][3] = {{{0.1f, 0.1f}, {0.8f, 0.2f}, {0.3f, 0.9f}},
                              {{0.4f, 0.4f}, {0.4f, 0.4f}, {0.4f, 0.4f}},
                              {{0.2f, 0.9f}, {0.7f, 0.6f}, {0.1f, 0.3f}}};
    Mesh m;
    for (int t = 0; t < triangles; ++t)
        for (int c = 0; c < 3; ++c) {
            m.indices.push_back(std::int32_t(m.points.size()));
            m.points.push_back(shapes[t % 3][c]);
            m.uv.push_back(uvs[t % 3][c]);
        }
    return m;
}

TEST_P(VertexKernels, TailItemsEqualTheSameItemsInsideAGroup) {
    // 2L + 5 triangles: the last five go one at a time; 6L + 15 points: the last 15 mod L too.
    const Mesh m = repeatedShapes(2 * lanes() + 5);
    const std::vector<float3> n = normals(m);
    const std::vector<float4> t = tangents(m, n);
    // From the first point of the one-at-a-time triangles on, which covers the points after
    // the last group as well.
    const std::size_t first = std::size_t(3 * (m.triangles() / lanes() * lanes()));
    ASSERT_LE(first, std::size_t(m.pointCount() / lanes() * lanes()));
    for (std::size_t i = first; i < n.size(); ++i) {
        const std::size_t same = i % 9;  // the same shape and corner, inside the first group
        if (!avx512()) {
            // The same operations and the same 12-bit estimates: the same bits.
            EXPECT_TRUE(sameBits(std::vector<float3>{n[i]}, std::vector<float3>{n[same]})) << i;
            EXPECT_TRUE(sameBits(std::vector<float4>{t[i]}, std::vector<float4>{t[same]})) << i;
        } else {
            // 14-bit estimates inside the groups, 12-bit after them: the last bits may differ.
            EXPECT_TRUE(near3(n[i], n[same], 2e-6f)) << i;
            EXPECT_TRUE(near3({t[i].x, t[i].y, t[i].z}, {t[same].x, t[same].y, t[same].z}, 2e-6f)) << i;
            EXPECT_EQ(t[i].w, t[same].w) << i;
        }
    }
    // The mirrored shape has the opposite handedness of the first.
    EXPECT_EQ(t[0].w, -t[6].w);
}

// A UV sphere: `stacks` x `slices` quads, two triangles each except at the poles, where the
// degenerate half is left out (one pole point of each pole row stays unused); u runs
// around, v from the north pole to the south pole.
Mesh sphere(int stacks, int slices) {
    Mesh m;
    for (int i = 0; i <= stacks; ++i)
        for (int j = 0; j <= slices; ++j) {
            const double u = double(j) / slices, v = double(i) / stacks;
            const double phi = 2 * std::numbers::pi * u, theta = std::numbers::pi * v;
            m.points.push_back({float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                float(std::cos(theta))});
            m.uv.push_back({float(u), float(v)});
        }
    auto at = [&](int i, int j) { return std::int32_t(i * (slices + 1) + j); };
    for (int i = 0; i < stacks; ++i)
        for (int j = 0; j < slices; ++j) {
            // Wound so the cross products point outwards.
            if (i > 0) m.indices.insert(m.indices.end(), {at(i, j), at(i + 1, j), at(i, j + 1)});
            if (i + 1 < stacks) m.indices.insert(m.indices.end(), {at(i, j + 1), at(i + 1, j), at(i + 1, j + 1)});
        }
    return m;
}

TEST_P(VertexKernels, SphereAgainstDoublePrecision) {
    const Mesh m = sphere(225, 224);
    ASSERT_GE(m.triangles(), 100000);
    const std::vector<float3> n = normals(m);

    std::vector<double> ref(3 * m.points.size(), 0.0);
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const float3 &p0 = m.points[m.indices[t]], &p1 = m.points[m.indices[t + 1]], &p2 = m.points[m.indices[t + 2]];
        const double e1[3] = {double(p1.x) - p0.x, double(p1.y) - p0.y, double(p1.z) - p0.z};
        const double e2[3] = {double(p2.x) - p0.x, double(p2.y) - p0.y, double(p2.z) - p0.z};
        const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) ref[3 * std::size_t(m.indices[t + k]) + d] += c[d];
    }
    const std::vector<bool> used = m.used();
    double worst = 0;
    int outward = 0, unused = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (!used[i]) {
            EXPECT_TRUE(std::isnan(n[i].x)) << i;
            ++unused;
            continue;
        }
        const double* r = &ref[3 * i];
        const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        for (int d = 0; d < 3; ++d) worst = std::max(worst, std::fabs(n[i][d] - r[d] / len));
        outward += n[i].x * m.points[i].x + n[i].y * m.points[i].y + n[i].z * m.points[i].z > 0.99f;
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_EQ(unused, 2);
    EXPECT_EQ(outward, int(n.size()) - unused);

    // With u around and v from the north pole down, N x dP/du = -dP/dv: every w is -1, and
    // the tangent runs along dP/du.
    const std::vector<float4> t = tangents(m, n);
    double worstDot = 0, worstLen = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!used[i]) continue;
        const float4& q = t[i];
        worstDot = std::max(worstDot, std::fabs(double(q.x) * n[i].x + double(q.y) * n[i].y + double(q.z) * n[i].z));
        worstLen = std::max(worstLen, std::fabs(std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z) - 1));
        const float3& p = m.points[i];
        if (std::hypot(p.x, p.y) < 0.1f) continue;  // near the poles dP/du vanishes
        EXPECT_EQ(q.w, -1.0f) << "point " << i;
        const double phi = std::atan2(p.y, p.x);
        EXPECT_GT(-std::sin(phi) * q.x + std::cos(phi) * q.y, 0.99) << "point " << i;
    }
    EXPECT_LT(worstDot, 1e-5);
    EXPECT_LT(worstLen, 1e-5);
}

TEST_P(VertexKernels, AgreesWithTheSse41Variant) {
    const Mesh m = sphere(20, 17);  // 651 triangles, 378 points: groups and tails in every variant
    const std::vector<float3> n = normals(m);
    const std::vector<float4> t = tangents(m, n);
    const kernels::VertexKernelTable& sse = *kernels::kKernelVariants[0].vertex;
    std::vector<float3> n0(n.size());
    std::vector<float4> t0(t.size());
    sse.ComputeVertexNormals(&n0[0].x, &m.points[0].x, m.indices.data(), m.triangles(), m.pointCount());
    sse.ComputeVertexTangents(&t0[0].x, &m.points[0].x, &m.uv[0].x, &n[0].x, m.indices.data(), m.triangles(),
                              m.pointCount());
    if (!avx512()) {
        // AVX computes exactly what SSE4.1 computes.
        EXPECT_TRUE(sameBits(n, n0));
        EXPECT_TRUE(sameBits(t, t0));
        return;
    }
    const std::vector<bool> used = m.used();
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (!used[i]) continue;  // NaN in both
        EXPECT_TRUE(near3(n[i], n0[i], 2e-6f)) << i;
        EXPECT_TRUE(near3({t[i].x, t[i].y, t[i].z}, {t0[i].x, t0[i].y, t0[i].z}, 2e-5f)) << i;
        EXPECT_EQ(t[i].w, t0[i].w) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, VertexKernels, ::testing::Values(0, 1, 2), kt::variantName);

// ---- typed entry points ------------------------------------------------------------------------

TEST(VertexKernelEntryPoints, DispatchAndCheckIndicesAndCounts) {
    Mesh m = oneTriangle({0, 1});
    std::vector<float3> n(3);
    std::vector<float4> t(3);
    mu::ComputeVertexNormals(n.data(), m.points.data(), m.indices.data(), 1, 3);
    mu::ComputeVertexTangents(t.data(), m.points.data(), m.uv.data(), n.data(), m.indices.data(), 1, 3);
    EXPECT_TRUE(near3(n[2], {0, 0, 1}, 1e-6f));
    EXPECT_TRUE(near3({t[2].x, t[2].y, t[2].z}, {1, 0, 0}, 1e-6f));
    EXPECT_EQ(t[2].w, 1.0f);

    // An index outside the points would add into memory past the sums: refused, nothing written.
    const float3 untouched{7, 7, 7};
    for (std::int32_t bad : {3, -1}) {
        m.indices[1] = bad;
        std::vector<float3> n2(3, untouched);
        std::vector<float4> t2(3, {7, 7, 7, 7});
        EXPECT_THROW(mu::ComputeVertexNormals(n2.data(), m.points.data(), m.indices.data(), 1, 3), std::out_of_range);
        EXPECT_THROW(mu::ComputeVertexTangents(t2.data(), m.points.data(), m.uv.data(), n.data(), m.indices.data(), 1, 3),
                     std::out_of_range);
        EXPECT_EQ(n2[0], untouched);
        EXPECT_EQ(t2[0].w, 7.0f);
    }

    // Counts beyond 32 bits are refused, not cut to their low bits (2^32 + 3 would run as 3).
    const std::size_t big = (std::size_t(1) << 32) + 3;
    EXPECT_THROW(mu::ComputeVertexNormals(n.data(), m.points.data(), m.indices.data(), 0, big), std::length_error);
    EXPECT_THROW(mu::ComputeVertexTangents(t.data(), m.points.data(), m.uv.data(), n.data(), m.indices.data(), big, 3),
                 std::length_error);

    // Empty meshes pass.
    mu::ComputeVertexNormals(nullptr, nullptr, nullptr, 0, 0);
    mu::ComputeVertexTangents(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
}

// The scratch a thread keeps: reused zeroed, grown when a call needs more, not kept past
// its cap, and never lent twice at once.
TEST(VertexScratch, KeptPerThreadZeroedGrownAndCapped) {
    std::thread([] {
        using namespace kernels;
        EXPECT_EQ(KeptVertexScratchBytes(), 0u);
        auto* a = static_cast<unsigned char*>(AllocateVertexScratch(1000, 64));
        std::memset(a, 0xAB, 1000);
        ReleaseVertexScratch(a);
        const std::uint64_t kept = KeptVertexScratchBytes();
        EXPECT_GE(kept, 1000u);

        auto* b = static_cast<unsigned char*>(AllocateVertexScratch(800, 16));
        EXPECT_EQ(b, a);
        EXPECT_EQ(std::count(b, b + 800, 0), 800);
        // A second block while the first is out is a block of its own.
        void* nested = AllocateVertexScratch(100, 64);
        EXPECT_NE(nested, static_cast<void*>(b));
        ReleaseVertexScratch(nested);
        ReleaseVertexScratch(b);
        EXPECT_EQ(KeptVertexScratchBytes(), kept);

        auto* grown = static_cast<unsigned char*>(AllocateVertexScratch(kept + 1, 64));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown) % 64, 0u);
        EXPECT_EQ(std::count(grown, grown + kept + 1, 0), std::ptrdiff_t(kept + 1));
        ReleaseVertexScratch(grown);
        EXPECT_GT(KeptVertexScratchBytes(), kept);

        const std::uint64_t before = KeptVertexScratchBytes();
        void* huge = AllocateVertexScratch(kKeptVertexScratchBytes + 64, 64);
        ReleaseVertexScratch(huge);
        EXPECT_EQ(KeptVertexScratchBytes(), before);
    }).join();
}

// More points than a scratch size in signed 32-bit arithmetic allows: 24 bytes a point
// passes 2^31 at 89 478 486 points. No triangles, so positions and texture coordinates are
// never read; zero normals take the fallback, (1, 0, 0, -1).
TEST(VertexKernelEntryPoints, HugeScratchIsSizedIn64Bits) {
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    const std::size_t points = 89478496;  // a multiple of 16; 24 bytes each is 2 147 483 904
    auto* normals = static_cast<float3*>(std::calloc(points, sizeof(float3)));
    auto* tangents = static_cast<float4*>(std::malloc(points * sizeof(float4)));
    ASSERT_TRUE(normals && tangents);
    tangents[points - 1] = {0, 0, 0, 0};
    mu::ComputeVertexTangents(tangents, nullptr, nullptr, normals, nullptr, 0, points);
    for (std::size_t i : {std::size_t(0), points / 2, points - 1}) {
        EXPECT_TRUE(near3({tangents[i].x, tangents[i].y, tangents[i].z}, {1, 0, 0}, 1e-6f)) << i;
        EXPECT_EQ(tangents[i].w, -1.0f) << i;
    }
    std::free(normals);
    std::free(tangents);
}

}  // namespace
