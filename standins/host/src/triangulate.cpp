#include "triangulate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvex_host {
namespace {

double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double length(Vec3 a) { return std::sqrt(dot(a, a)); }

struct P2 {
    double x, y;
};

double cross2(P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double signedArea(const std::vector<P2>& pts, const std::vector<size_t>& loop) {
    double a = 0;
    for (size_t i = 0; i < loop.size(); ++i) {
        P2 p = pts[loop[i]], q = pts[loop[(i + 1) % loop.size()]];
        a += p.x * q.y - q.x * p.y;
    }
    return a * 0.5;
}

// Plane axes of a side whose normal is n: u horizontal where possible, (u, v, n) right-handed.
void planeAxes(Vec3 n, Vec3& u, Vec3& v) {
    Vec3 c = cross(Vec3{0, 0, 1}, n);
    if (length(c) < 1e-9) u = Vec3{1, 0, 0};
    else u = scale(c, 1.0 / length(c));
    v = cross(n, u);
}

bool segmentsCross(P2 a, P2 b, P2 c, P2 d) {
    // Proper intersection only: touching at an end point does not block a bridge.
    const double d1 = cross2(a, b, c), d2 = cross2(a, b, d), d3 = cross2(c, d, a), d4 = cross2(c, d, b);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool strictlyInside(P2 p, P2 a, P2 b, P2 c) {
    const double eps = 1e-12;
    return cross2(a, b, p) > eps && cross2(b, c, p) > eps && cross2(c, a, p) > eps;
}

// Joins each hole to the polygon with a two-way bridge, giving one simple index sequence.
std::vector<size_t> bridgeHoles(const std::vector<P2>& pts, std::vector<size_t> poly, std::vector<std::vector<size_t>> holes) {
    std::sort(holes.begin(), holes.end(), [&](const auto& a, const auto& b) {
        auto mx = [&](const auto& h) { double m = -1e300; for (size_t i : h) m = std::max(m, pts[i].x); return m; };
        return mx(a) > mx(b);
    });
    for (size_t h = 0; h < holes.size(); ++h) {
        const auto& hole = holes[h];
        size_t mi = 0;
        for (size_t i = 1; i < hole.size(); ++i)
            if (pts[hole[i]].x > pts[hole[mi]].x) mi = i;
        const P2 m = pts[hole[mi]];
        // Candidate polygon vertices, nearest first; take the first whose bridge crosses no
        // edge of the polygon or of any hole still to be joined.
        std::vector<size_t> order(poly.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            auto d = [&](size_t k) { P2 p = pts[poly[k]]; return (p.x - m.x) * (p.x - m.x) + (p.y - m.y) * (p.y - m.y); };
            return d(a) < d(b);
        });
        size_t chosen = poly.size();
        for (size_t k : order) {
            const P2 p = pts[poly[k]];
            bool ok = true;
            for (size_t e = 0; ok && e < poly.size(); ++e)
                ok = !segmentsCross(m, p, pts[poly[e]], pts[poly[(e + 1) % poly.size()]]);
            for (size_t g = h; ok && g < holes.size(); ++g)
                for (size_t e = 0; ok && e < holes[g].size(); ++e)
                    ok = !segmentsCross(m, p, pts[holes[g][e]], pts[holes[g][(e + 1) % holes[g].size()]]);
            if (ok) {
                // The bridge must leave p into the polygon's inside: between its two edges.
                const P2 prev = pts[poly[(k + poly.size() - 1) % poly.size()]], next = pts[poly[(k + 1) % poly.size()]];
                const bool convex = cross2(prev, p, next) >= 0;
                const double a1 = cross2(prev, p, m), a2 = cross2(p, next, m);
                ok = convex ? (a1 >= 0 && a2 >= 0) : (a1 >= 0 || a2 >= 0);
            }
            if (ok) {
                chosen = k;
                break;
            }
        }
        if (chosen == poly.size()) continue;  // a hole outside the face: ignored
        std::vector<size_t> merged(poly.begin(), poly.begin() + chosen + 1);
        for (size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(mi + i) % hole.size()]);
        merged.push_back(poly[chosen]);
        merged.insert(merged.end(), poly.begin() + chosen + 1, poly.end());
        poly = std::move(merged);
    }
    return poly;
}

std::vector<size_t> earClip(const std::vector<P2>& pts, std::vector<size_t> poly) {
    std::vector<size_t> tris;
    size_t guard = 0;
    while (poly.size() > 3 && guard < 100000) {
        ++guard;
        const size_t n = poly.size();
        bool clipped = false;
        // Collinear corners add no area: drop them first.
        for (size_t i = 0; i < n; ++i) {
            const P2 a = pts[poly[(i + n - 1) % n]], b = pts[poly[i]], c = pts[poly[(i + 1) % n]];
            const double scale = std::max({std::fabs(a.x), std::fabs(a.y), std::fabs(b.x), std::fabs(b.y), 1.0});
            if (std::fabs(cross2(a, b, c)) <= 1e-12 * scale * scale && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) >= 0) {
                poly.erase(poly.begin() + long(i));
                clipped = true;
                break;
            }
        }
        if (clipped) continue;
        for (size_t i = 0; i < n && !clipped; ++i) {
            const size_t ia = poly[(i + n - 1) % n], ib = poly[i], ic = poly[(i + 1) % n];
            const P2 a = pts[ia], b = pts[ib], c = pts[ic];
            if (cross2(a, b, c) <= 0) continue;
            bool ear = true;
            for (size_t j = 0; j < n && ear; ++j) {
                const size_t ij = poly[j];
                if (ij == ia || ij == ib || ij == ic) continue;
                ear = !strictlyInside(pts[ij], a, b, c);
            }
            if (!ear) continue;
            tris.insert(tris.end(), {ia, ib, ic});
            poly.erase(poly.begin() + long(i));
            clipped = true;
        }
        if (!clipped) break;  // numerically stuck: keep what was clipped so far
    }
    if (poly.size() == 3 && cross2(pts[poly[0]], pts[poly[1]], pts[poly[2]]) > 0) tris.insert(tris.end(), {poly[0], poly[1], poly[2]});
    return tris;
}

}  // namespace

Vec3 LoopNormal(const std::vector<Vec3>& loop) {
    Vec3 n{0, 0, 0};
    for (size_t i = 0; i < loop.size(); ++i) {
        const Vec3 a = loop[i], b = loop[(i + 1) % loop.size()];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    const double len = length(n);
    if (len < 1e-12) return {0, 0, 0};
    return scale(n, 1.0 / len);
}

double FaceArea(const Face& face) {
    auto area = [](const std::vector<Vec3>& loop) {
        Vec3 n{0, 0, 0};
        for (size_t i = 0; i < loop.size(); ++i) {
            const Vec3 c = cross(loop[i], loop[(i + 1) % loop.size()]);
            n = {n.x + c.x, n.y + c.y, n.z + c.z};
        }
        return length(n) * 0.5;
    };
    double a = area(face.outer);
    for (const auto& h : face.holes) a -= area(h);
    return a;
}

FaceMesh TriangulateFace(const Face& face) {
    FaceMesh out;
    const Vec3 n = LoopNormal(face.outer);
    if (face.outer.size() < 3 || length(n) == 0) return out;

    std::vector<Vec3> verts = face.outer;
    std::vector<size_t> outer(face.outer.size());
    std::iota(outer.begin(), outer.end(), 0);
    std::vector<std::vector<size_t>> holes;
    for (const auto& h : face.holes) {
        if (h.size() < 3) continue;
        std::vector<size_t> loop;
        for (const Vec3& p : h) {
            loop.push_back(verts.size());
            verts.push_back(p);
        }
        holes.push_back(std::move(loop));
    }
    Vec3 u, v;
    planeAxes(n, u, v);
    std::vector<P2> pts;
    pts.reserve(verts.size());
    for (const Vec3& p : verts) pts.push_back({dot(p, u), dot(p, v)});
    if (signedArea(pts, outer) < 0) std::reverse(outer.begin(), outer.end());
    for (auto& h : holes)
        if (signedArea(pts, h) > 0) std::reverse(h.begin(), h.end());

    std::vector<size_t> tris = earClip(pts, bridgeHoles(pts, outer, holes));
    if (tris.empty()) return out;

    out.vertices = verts;
    out.normals.assign(verts.size(), n);
    out.indices = std::move(tris);

    auto sideStq = [&](Vec3 side_normal, const Material* m, const std::vector<Vec3>& explicit_stq) {
        if (explicit_stq.size() == verts.size()) return explicit_stq;
        Vec3 su, sv;
        planeAxes(side_normal, su, sv);
        double ss = 1, ts = 1;
        if (m && m->texture) {
            ss = m->texture->s_scale;
            ts = m->texture->t_scale;
        }
        std::vector<Vec3> stq;
        stq.reserve(verts.size());
        for (const Vec3& p : verts) stq.push_back({dot(p, su) * ss, dot(p, sv) * ts, 1.0});
        return stq;
    };
    out.front_stq = sideStq(n, face.front, face.front_stq);
    out.back_stq = sideStq(scale(n, -1), face.back, face.back_stq);
    return out;
}

}  // namespace orvex_host
