#include "triangulate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>

namespace orvex_host {
namespace {

double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double length(Vec3 a) { return std::sqrt(dot(a, a)); }

// Plane axes of a side whose normal is n: u horizontal where possible, (u, v, n) right-handed.
void planeAxes(Vec3 n, Vec3& u, Vec3& v) {
    Vec3 c = cross(Vec3{0, 0, 1}, n);
    if (length(c) < 1e-9) u = Vec3{1, 0, 0};
    else u = scale(c, 1.0 / length(c));
    v = cross(n, u);
}

struct P2 {
    double x, y;
    bool operator==(const P2& o) const { return x == o.x && y == o.y; }
};

// A face becomes triangles in three steps. Its loops are first retraced into polygons that
// keep the face to their left and meet themselves at most in single points: where loops
// touch (a hole at a corner or on an edge of another loop), the boundary turns into the
// touching loop there, and an edge two loops share in opposite directions (two holes side
// by side) bounds nothing and goes. Each hole left on its own is then joined to the polygon
// around it by a bridge, a segment walked there and back, and each polygon is cut into
// ears. A node of a polygon names a point; the two ends of a bridge and the points where
// loops touch are named by more than one node.
//
// Corners where the boundary runs straight on stay in the polygon: they are never the tip
// of an ear (that triangle would be flat), but they are corners of the triangles beside
// them, so a neighbouring face that shares the corner meets this one without a crack.
class Triangulator {
public:
    explicit Triangulator(std::vector<P2> pts) : pts_(std::move(pts)) {
        // Turn tests are exact up to rounding of the cross product, which grows with the
        // square of the coordinates; the points were moved near the origin beforehand.
        double ext = 0;
        for (const P2& p : pts_) ext = std::max({ext, std::fabs(p.x), std::fabs(p.y)});
        tol_ = 1e-14 * ext * ext;
    }

    // Cleans a loop: drops repeated points and orients it (counter-clockwise for the outer
    // loop, clockwise for a hole, so the face lies to the left of every edge). Returns an
    // empty loop when nothing of area is left.
    std::vector<size_t> loop(std::vector<size_t> idx, bool outer) const {
        std::vector<size_t> out;
        for (size_t i : idx)
            if (out.empty() || !(pts_[out.back()] == pts_[i])) out.push_back(i);
        while (out.size() > 1 && pts_[out.front()] == pts_[out.back()]) out.pop_back();
        if (out.size() < 3) return {};
        const double a = area(out);
        if (std::fabs(a) <= tol_) return {};
        if ((a > 0) != outer) std::reverse(out.begin(), out.end());
        return out;
    }

    // Triangles (three point indices each, counter-clockwise) of the face bounded by the
    // cleaned loops, the outer one first.
    std::vector<size_t> triangulate(std::vector<std::vector<size_t>> loops) const {
        if (loops.size() > 1) {
            addTouchingCorners(loops);
            loops = retrace(loops);
        }
        std::vector<std::vector<size_t>> polys, holes;
        for (auto& l : loops) {
            const double a = area(l);
            if (a > tol_) polys.push_back(std::move(l));
            else if (a < -tol_) holes.push_back(std::move(l));
        }
        bridge(polys, std::move(holes));
        std::vector<size_t> tris;
        for (const auto& poly : polys) clip(poly, tris);
        return tris;
    }

private:
    // Where a corner of one loop lies on an edge of another (a hole touching the outer loop
    // or a hole along an edge), that edge gets the corner too, so the loops meet corner to
    // corner.
    void addTouchingCorners(std::vector<std::vector<size_t>>& loops) const {
        for (size_t l = 0; l < loops.size(); ++l) {
            std::vector<size_t> out;
            const std::vector<size_t>& loop = loops[l];
            for (size_t e = 0; e < loop.size(); ++e) {
                const P2 a = pts_[loop[e]], b = pts_[loop[(e + 1) % loop.size()]];
                const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
                std::vector<std::pair<double, size_t>> on;
                for (size_t o = 0; o < loops.size(); ++o) {
                    if (o == l) continue;
                    for (size_t i : loops[o]) {
                        const P2 p = pts_[i];
                        if (p.x < std::min(a.x, b.x) || p.x > std::max(a.x, b.x) || p.y < std::min(a.y, b.y) || p.y > std::max(a.y, b.y)) continue;
                        if (p == a || p == b || orient(a, b, p) != 0) continue;
                        const double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / len;
                        if (t > 0 && t < 1) on.push_back({t, i});
                    }
                }
                out.push_back(loop[e]);
                std::sort(on.begin(), on.end());
                for (size_t k = 0; k < on.size(); ++k)
                    if (k == 0 || !(pts_[on[k].second] == pts_[on[k - 1].second])) out.push_back(on[k].second);
            }
            loops[l] = std::move(out);
        }
    }

    // Walks the edges of all loops again as one set: an edge and its exact reverse cancel,
    // and at a point several loops pass, the walk leaves by the first edge clockwise from
    // the one it came by, which keeps the smallest piece of face to its left.
    std::vector<std::vector<size_t>> retrace(const std::vector<std::vector<size_t>>& loops) const {
        struct Edge {
            size_t from, to;
            bool live = true;
        };
        std::vector<Edge> edges;
        for (const auto& l : loops)
            for (size_t i = 0; i < l.size(); ++i) edges.push_back({l[i], l[(i + 1) % l.size()]});
        auto key = [&](size_t a, size_t b) { return std::array<double, 4>{pts_[a].x, pts_[a].y, pts_[b].x, pts_[b].y}; };
        std::map<std::array<double, 4>, std::vector<size_t>> open;
        for (size_t e = 0; e < edges.size(); ++e) {
            auto rev = open.find(key(edges[e].to, edges[e].from));
            if (rev != open.end() && !rev->second.empty()) {
                edges[rev->second.back()].live = edges[e].live = false;
                rev->second.pop_back();
            } else {
                open[key(edges[e].from, edges[e].to)].push_back(e);
            }
        }
        std::map<std::pair<double, double>, std::vector<size_t>> leaving;
        for (size_t e = 0; e < edges.size(); ++e)
            if (edges[e].live) leaving[{pts_[edges[e].from].x, pts_[edges[e].from].y}].push_back(e);
        std::vector<bool> used(edges.size(), false);
        std::vector<std::vector<size_t>> out;
        for (size_t first = 0; first < edges.size(); ++first) {
            if (!edges[first].live || used[first]) continue;
            std::vector<size_t> cycle;
            size_t e = first;
            while (!used[e]) {
                used[e] = true;
                cycle.push_back(edges[e].from);
                const P2 v = pts_[edges[e].to], back = pts_[edges[e].from];
                const double in = std::atan2(back.y - v.y, back.x - v.x);
                size_t best = edges.size();
                double bestTurn = 0;
                for (size_t c : leaving[{v.x, v.y}]) {
                    const P2 w = pts_[edges[c].to];
                    double turn = in - std::atan2(w.y - v.y, w.x - v.x);
                    while (turn <= 0) turn += 2 * M_PI;
                    while (turn > 2 * M_PI) turn -= 2 * M_PI;
                    if (best == edges.size() || turn < bestTurn) best = c, bestTurn = turn;
                }
                if (best == edges.size()) break;  // a loop left open by crossing edges
                e = best;
            }
            if (cycle.size() >= 3) out.push_back(std::move(cycle));
        }
        return out;
    }

    // Joins each hole to the polygon around it by a bridge: a segment from a hole corner to
    // a polygon corner that runs through the face's inside only.
    void bridge(std::vector<std::vector<size_t>>& polys, std::vector<std::vector<size_t>> holes) const {
        auto maxX = [&](const std::vector<size_t>& h) {
            double m = -HUGE_VAL;
            for (size_t i : h) m = std::max(m, pts_[i].x);
            return m;
        };
        // Rightmost holes first: a hole then sees the polygon to its right without the
        // holes still waiting in between.
        std::stable_sort(holes.begin(), holes.end(), [&](const auto& a, const auto& b) { return maxX(a) > maxX(b); });
        for (size_t h = 0; h < holes.size(); ++h) {
            const std::vector<size_t>& hole = holes[h];
            std::vector<size_t> corners(hole.size());
            std::iota(corners.begin(), corners.end(), 0);
            std::stable_sort(corners.begin(), corners.end(), [&](size_t a, size_t b) { return pts_[hole[a]].x > pts_[hole[b]].x; });
            for (size_t mi : corners) {
                const auto [p, k] = findBridge(polys, holes, h, mi);
                if (p == polys.size()) continue;
                std::vector<size_t>& poly = polys[p];
                std::vector<size_t> merged(poly.begin(), poly.begin() + long(k) + 1);
                for (size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(mi + i) % hole.size()]);
                merged.push_back(poly[k]);
                merged.insert(merged.end(), poly.begin() + long(k) + 1, poly.end());
                poly = std::move(merged);
                break;
            }
            // A hole that no bridge reaches lies outside the face or crosses its edges: the
            // face is triangulated without it.
        }
    }

    // The polygon and node to which corner mi of hole h can be bridged, or polys.size().
    std::pair<size_t, size_t> findBridge(const std::vector<std::vector<size_t>>& polys, const std::vector<std::vector<size_t>>& holes, size_t h,
                                         size_t mi) const {
        const std::vector<size_t>& hole = holes[h];
        const P2 m = pts_[hole[mi]];
        const P2 hp = pts_[hole[(mi + hole.size() - 1) % hole.size()]], hn = pts_[hole[(mi + 1) % hole.size()]];
        std::vector<std::tuple<double, size_t, size_t>> order;
        for (size_t p = 0; p < polys.size(); ++p)
            for (size_t k = 0; k < polys[p].size(); ++k) {
                const P2 q = pts_[polys[p][k]];
                order.emplace_back((q.x - m.x) * (q.x - m.x) + (q.y - m.y) * (q.y - m.y), p, k);
            }
        std::sort(order.begin(), order.end());
        auto clearOf = [&](P2 q, const std::vector<size_t>& loop) {
            for (size_t e = 0; e < loop.size(); ++e)
                if (blocks(m, q, pts_[loop[e]], pts_[loop[(e + 1) % loop.size()]])) return false;
            return true;
        };
        for (const auto& [d, p, k] : order) {
            const std::vector<size_t>& poly = polys[p];
            const P2 q = pts_[poly[k]];
            // The hole touches nothing (touching loops were joined when retraced), so a
            // bridge of no length cannot be.
            if (d == 0) continue;
            const P2 qp = pts_[poly[(k + poly.size() - 1) % poly.size()]], qn = pts_[poly[(k + 1) % poly.size()]];
            if (!inWedge(qp, q, qn, m) || !inWedge(hp, m, hn, q)) continue;
            bool clear = true;
            for (size_t o = 0; clear && o < polys.size(); ++o) clear = clearOf(q, polys[o]);
            for (size_t g = h; clear && g < holes.size(); ++g) clear = clearOf(q, holes[g]);
            if (clear) return {p, k};
        }
        return {polys.size(), 0};
    }

    void clip(const std::vector<size_t>& poly, std::vector<size_t>& tris) const {
        const size_t n = poly.size();
        if (n < 3) return;
        std::vector<size_t> prev(n), next(n);
        for (size_t i = 0; i < n; ++i) {
            prev[i] = (i + n - 1) % n;
            next[i] = (i + 1) % n;
        }
        size_t left = n;
        size_t ear = 0;
        auto cut = [&](size_t b) {
            tris.insert(tris.end(), {poly[prev[b]], poly[b], poly[next[b]]});
            next[prev[b]] = next[b];
            prev[next[b]] = prev[b];
            --left;
            return next[b];
        };
        // Strict ears first; when none is left (a face that is not simple, or rounding), ears
        // that merely keep other corners off their inside, and last the sharpest convex
        // corner, so that a bad face still ends with every corner used where it can be.
        int stage = 0;
        while (left > 3) {
            bool found = false;
            size_t b = ear;
            for (size_t steps = 0; steps < left && !found; ++steps, b = found ? b : next[b]) found = isEar(poly, prev, next, b, stage);
            if (!found && stage < 1) {
                ++stage;
                continue;
            }
            if (!found) {
                double best = 0;
                size_t c = ear;
                for (size_t steps = 0; steps < left; ++steps, c = next[c]) {
                    const double t = turn(pts_[poly[prev[c]]], pts_[poly[c]], pts_[poly[next[c]]]);
                    if (t > best) {
                        best = t;
                        b = c;
                        found = true;
                    }
                }
                if (!found) return;
            }
            ear = cut(b);
            stage = 0;
        }
        if (orient(pts_[poly[prev[ear]]], pts_[poly[ear]], pts_[poly[next[ear]]]) > 0)
            tris.insert(tris.end(), {poly[prev[ear]], poly[ear], poly[next[ear]]});
    }

    static double turn(P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }
    // +1 when b lies left of o->a, -1 right, 0 on the line (within rounding).
    int orient(P2 o, P2 a, P2 b) const {
        const double t = turn(o, a, b);
        return t > tol_ ? 1 : t < -tol_ ? -1 : 0;
    }

    double area(const std::vector<size_t>& loop) const {
        double a = 0;
        for (size_t i = 0; i < loop.size(); ++i) {
            const P2 p = pts_[loop[i]], q = pts_[loop[(i + 1) % loop.size()]];
            a += p.x * q.y - q.x * p.y;
        }
        return a * 0.5;
    }

    // Whether q lies strictly inside the face's angle at corner v (face to the left of
    // p->v and of v->n).
    bool inWedge(P2 p, P2 v, P2 n, P2 q) const {
        const int corner = orient(p, v, n);
        const bool l1 = orient(p, v, q) > 0, l2 = orient(v, n, q) > 0;
        if (corner > 0) return l1 && l2;
        if (corner < 0) return l1 || l2;
        // Straight on: a half plane. Doubling back (the end of a bridge): all but the line.
        const bool straight = (v.x - p.x) * (n.x - v.x) + (v.y - p.y) * (n.y - v.y) > 0;
        return straight ? l1 : (l1 || l2);
    }

    // Whether the open segment a-b meets the closed segment c-d.
    bool blocks(P2 a, P2 b, P2 c, P2 d) const {
        const int o1 = orient(a, b, c), o2 = orient(a, b, d);
        const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
        auto along = [&](P2 p) { return ((p.x - a.x) * dx + (p.y - a.y) * dy) / len; };
        if (o1 == 0 && o2 == 0) {
            // Collinear: they overlap unless the edge ends before a or after b.
            const double tc = along(c), td = along(d);
            return std::max(tc, td) > 0 && std::min(tc, td) < 1;
        }
        // An end of the edge on the segment's inside blocks it; an end of the segment on the
        // edge only touches it.
        auto onOpen = [&](P2 p, int o) { return o == 0 && !(p == a) && !(p == b) && along(p) > 0 && along(p) < 1; };
        if (onOpen(c, o1) || onOpen(d, o2)) return true;
        const int o3 = orient(c, d, a), o4 = orient(c, d, b);
        return o1 * o2 < 0 && o3 * o4 < 0;
    }

    // Stage 0: a convex corner whose triangle holds no other corner, not even on its edges,
    // and whose cut runs inside the face at both ends (which tells apart the nodes of a
    // point named twice). Stage 1: only corners strictly inside the triangle count.
    bool isEar(const std::vector<size_t>& poly, const std::vector<size_t>& prev, const std::vector<size_t>& next, size_t b, int stage) const {
        const size_t ia = prev[b], ic = next[b];
        const P2 a = pts_[poly[ia]], pb = pts_[poly[b]], c = pts_[poly[ic]];
        if (orient(a, pb, c) <= 0) return false;
        if (stage == 0 && (!inWedge(pts_[poly[prev[ia]]], a, pb, c) || !inWedge(pb, c, pts_[poly[next[ic]]], a))) return false;
        for (size_t j = next[ic]; j != ia; j = next[j]) {
            const P2 p = pts_[poly[j]];
            if (p == a || p == pb || p == c) continue;
            const int o1 = orient(a, pb, p), o2 = orient(pb, c, p), o3 = orient(c, a, p);
            if (stage == 0 ? (o1 >= 0 && o2 >= 0 && o3 >= 0) : (o1 > 0 && o2 > 0 && o3 > 0)) return false;
        }
        return true;
    }

    std::vector<P2> pts_;
    double tol_ = 0;
};

}  // namespace

Vec3 LoopNormal(const std::vector<Vec3>& loop) {
    const Vec3 n = LoopAreaVector(loop);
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

namespace {

// What the general triangulation below makes of a face of three corners and no holes,
// without its allocations: most faces of imported models are triangles, and a model of tens
// of thousands of them would otherwise spend most of its conversion allocating. Every test
// is the general one's, in its order and with its tolerance, so the result is the same to
// the last bit. False when the triangle has no area.
bool TriangleCorners(const P2 (&p)[3], size_t (&tri)[3]) {
    double ext = 0;
    for (const P2& q : p) ext = std::max({ext, std::fabs(q.x), std::fabs(q.y)});
    const double tol = 1e-14 * ext * ext;
    if (p[0] == p[1] || p[1] == p[2] || p[2] == p[0]) return false;
    auto area = [&](size_t a, size_t b, size_t c) {
        const size_t loop[3] = {a, b, c};
        double sum = 0;
        for (size_t i = 0; i < 3; ++i) {
            const P2 u = p[loop[i]], v = p[loop[(i + 1) % 3]];
            sum += u.x * v.y - v.x * u.y;
        }
        return sum * 0.5;
    };
    const double a = area(0, 1, 2);
    if (std::fabs(a) <= tol) return false;
    size_t l[3] = {0, 1, 2};
    if (a < 0) std::swap(l[0], l[2]);
    if (!(area(l[0], l[1], l[2]) > tol)) return false;
    const P2 o = p[l[2]], u = p[l[0]], v = p[l[1]];
    if (!((u.x - o.x) * (v.y - o.y) - (u.y - o.y) * (v.x - o.x) > tol)) return false;
    tri[0] = l[2];
    tri[1] = l[0];
    tri[2] = l[1];
    return true;
}

}  // namespace

FaceMesh TriangulateFace(const Face& face) {
    FaceMesh out;
    TriangulateFaceInto(face, out);
    return out;
}

void TriangulateFaceInto(const Face& face, FaceMesh& out) {
    out.vertices.clear();
    out.normals.clear();
    out.front_stq.clear();
    out.back_stq.clear();
    out.indices.clear();
    const Vec3 n = LoopNormal(face.outer);
    if (face.outer.size() < 3 || length(n) == 0) return;

    // Triangulate in the coordinate plane the face is most nearly parallel to: dropping an
    // axis keeps points that are collinear in space collinear in the plane, which rotating
    // into the face's own plane would blur by rounding.
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    const int axis = az >= ax && az >= ay ? 2 : ax >= ay ? 0 : 1;
    const bool flipped = (axis == 0 ? n.x : axis == 1 ? n.y : n.z) < 0;
    const Vec3 origin = face.outer[0];
    auto planar = [&](const Vec3& v) {
        const Vec3 p{v.x - origin.x, v.y - origin.y, v.z - origin.z};
        return axis == 2 ? P2{p.x, p.y} : axis == 0 ? P2{p.y, p.z} : P2{p.z, p.x};
    };

    std::vector<Vec3>& verts = out.vertices;
    std::vector<size_t>& tris = out.indices;
    if (face.outer.size() == 3 && face.holes.empty()) {
        const P2 pts[3] = {planar(face.outer[0]), planar(face.outer[1]), planar(face.outer[2])};
        size_t tri[3];
        if (!TriangleCorners(pts, tri)) return;
        verts.assign(face.outer.begin(), face.outer.end());
        tris.assign(std::begin(tri), std::end(tri));
    } else {
        verts.assign(face.outer.begin(), face.outer.end());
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
        std::vector<P2> pts;
        pts.reserve(verts.size());
        for (const Vec3& v : verts) pts.push_back(planar(v));

        Triangulator tr(std::move(pts));
        std::vector<std::vector<size_t>> loops{tr.loop(outer, true)};
        if (loops[0].empty()) {
            verts.clear();
            return;
        }
        for (auto& h : holes) {
            std::vector<size_t> c = tr.loop(std::move(h), false);
            if (!c.empty()) loops.push_back(std::move(c));
        }
        tris = tr.triangulate(std::move(loops));
        if (tris.empty()) {
            verts.clear();
            return;
        }
    }
    if (flipped)
        for (size_t t = 0; t < tris.size(); t += 3) std::swap(tris[t + 1], tris[t + 2]);

    out.normals.assign(verts.size(), n);

    auto sideStq = [&](std::vector<Vec3>& stq, Vec3 side_normal, const Material* m, const std::vector<Vec3>& explicit_stq) {
        if (explicit_stq.size() == verts.size()) {
            stq.assign(explicit_stq.begin(), explicit_stq.end());
            return;
        }
        Vec3 su, sv;
        planeAxes(side_normal, su, sv);
        double ss = 1, ts = 1;
        if (m && m->texture) {
            ss = m->texture->s_scale;
            ts = m->texture->t_scale;
        }
        stq.reserve(verts.size());
        for (const Vec3& p : verts) stq.push_back({dot(p, su) * ss, dot(p, sv) * ts, 1.0});
    };
    sideStq(out.front_stq, n, face.front, face.front_stq);
    sideStq(out.back_stq, scale(n, -1), face.back, face.back_stq);
}

}  // namespace orvex_host
