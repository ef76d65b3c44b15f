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

// Ear clipping over one polygon into which the holes have been bridged. The polygon is a
// cycle of nodes; a node names a point, and the two ends of each bridge name the same point
// twice. Corners where the boundary runs straight on stay in the polygon: they are never
// the tip of an ear (that triangle would be flat), but they are corners of the triangles
// beside them, so a neighbouring face that shares the corner meets this one without a crack.
class Triangulator {
public:
    Triangulator(std::vector<P2> pts) : pts_(std::move(pts)) {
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

    // Where a corner of one loop lies on an edge of another (a hole touching the outer loop
    // or a hole along an edge), that edge gets the corner too, so the loops meet corner to
    // corner and the polygon can be split there like at any touching point.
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

    // Joins each hole to the polygon by a bridge: a segment from a hole corner to a polygon
    // corner that runs through the face's inside only, walked there and back.
    std::vector<size_t> bridge(std::vector<size_t> poly, std::vector<std::vector<size_t>> holes) const {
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
            bool joined = false;
            for (size_t hc = 0; hc < corners.size() && !joined; ++hc) {
                const size_t mi = corners[hc];
                const size_t k = findBridge(poly, holes, h, mi);
                if (k == poly.size()) continue;
                std::vector<size_t> merged(poly.begin(), poly.begin() + long(k) + 1);
                for (size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(mi + i) % hole.size()]);
                merged.push_back(poly[k]);
                merged.insert(merged.end(), poly.begin() + long(k) + 1, poly.end());
                poly = std::move(merged);
                joined = true;
            }
            // A hole that no bridge reaches lies outside the face or crosses its edges: the
            // face is triangulated without it.
        }
        return poly;
    }

    std::vector<size_t> clip(const std::vector<size_t>& poly) const {
        std::vector<size_t> tris;
        const size_t n = poly.size();
        if (n < 3) return tris;
        std::vector<size_t> prev(n), next(n);
        for (size_t i = 0; i < n; ++i) {
            prev[i] = (i + n - 1) % n;
            next[i] = (i + 1) % n;
        }
        splitAtTouchingPoints(poly, prev, next);
        std::vector<bool> seen(n, false);
        for (size_t s = 0; s < n; ++s) {
            if (seen[s]) continue;
            size_t count = 0;
            for (size_t i = s; !seen[i]; i = next[i]) {
                seen[i] = true;
                ++count;
            }
            clipCycle(poly, prev, next, s, count, tris);
        }
        return tris;
    }

private:
    // Where two loops touch at a point (a hole at a corner of the outer loop or of another
    // hole), the polygon passes the point twice, and each pass claims the whole angle its own
    // loop leaves open, so the two claims overlap. Exchanging the passes' successors there
    // splits the polygon into two that each own their part of the angle.
    void splitAtTouchingPoints(const std::vector<size_t>& poly, std::vector<size_t>& prev, std::vector<size_t>& next) const {
        const size_t n = poly.size();
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const P2 p = pts_[poly[a]], q = pts_[poly[b]];
            return p.x < q.x || (p.x == q.x && p.y < q.y);
        });
        for (size_t g = 0; g < n;) {
            size_t e = g + 1;
            while (e < n && pts_[poly[order[e]]] == pts_[poly[order[g]]]) ++e;
            // Each exchange settles one pair for good; the bound only guards against rounding.
            size_t rounds = (e - g) * (e - g);
            for (bool changed = e - g > 1; changed && rounds > 0; --rounds) {
                changed = false;
                for (size_t x = g; x < e; ++x)
                    for (size_t y = x + 1; y < e; ++y) {
                        const size_t i = order[x], j = order[y];
                        const P2 v = pts_[poly[i]];
                        if (!inClosedWedge(pts_[poly[prev[i]]], v, pts_[poly[next[i]]], pts_[poly[next[j]]]) ||
                            !inClosedWedge(pts_[poly[prev[j]]], v, pts_[poly[next[j]]], pts_[poly[next[i]]]))
                            continue;
                        std::swap(next[i], next[j]);
                        prev[next[i]] = i;
                        prev[next[j]] = j;
                        changed = true;
                    }
            }
            g = e;
        }
    }

    // Ear clipping of one cycle of count nodes starting at node start.
    void clipCycle(const std::vector<size_t>& poly, std::vector<size_t>& prev, std::vector<size_t>& next, size_t start, size_t count,
                   std::vector<size_t>& tris) const {
        if (count < 3) return;
        size_t left = count;
        size_t ear = start;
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
        // Straight on: a half plane. Doubling back (the end of a bridge or slit): all but the line.
        const bool straight = (v.x - p.x) * (n.x - v.x) + (v.y - p.y) * (n.y - v.y) > 0;
        return straight ? l1 : (l1 || l2);
    }

    // As inWedge, but the two edges count as inside; a corner where the boundary doubles
    // back (the end of a slit) is open all round.
    bool inClosedWedge(P2 p, P2 v, P2 n, P2 q) const {
        if (q == v) return false;
        const int corner = orient(p, v, n);
        const bool l1 = orient(p, v, q) >= 0, l2 = orient(v, n, q) >= 0;
        if (corner > 0) return l1 && l2;
        if (corner < 0) return l1 || l2;
        const bool straight = (v.x - p.x) * (n.x - v.x) + (v.y - p.y) * (n.y - v.y) > 0;
        return straight ? l1 : true;
    }

    // Whether the open segment a-b meets the closed segment c-d.
    bool blocks(P2 a, P2 b, P2 c, P2 d) const {
        const int o1 = orient(a, b, c), o2 = orient(a, b, d);
        if (o1 == 0 && o2 == 0) {
            // Collinear: they overlap unless the edge ends before a or after b.
            const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
            const double tc = ((c.x - a.x) * dx + (c.y - a.y) * dy) / len, td = ((d.x - a.x) * dx + (d.y - a.y) * dy) / len;
            return std::max(tc, td) > 0 && std::min(tc, td) < 1 && !(c == d && (c == a || c == b));
        }
        auto onOpen = [&](P2 p, int o) {
            if (o != 0 || p == a || p == b) return false;
            const double t = ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) / ((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
            return t > 0 && t < 1;
        };
        if (onOpen(c, o1) || onOpen(d, o2)) return true;
        const int o3 = orient(c, d, a), o4 = orient(c, d, b);
        if (o1 * o2 < 0 && o3 * o4 < 0) return true;
        // The segment passes through the edge's inside while one of its own ends lies on the
        // edge: only an end touching the edge, which does not cross it.
        return false;
    }

    // The polygon node to which corner mi of hole h can be bridged, or poly.size().
    size_t findBridge(const std::vector<size_t>& poly, const std::vector<std::vector<size_t>>& holes, size_t h, size_t mi) const {
        const std::vector<size_t>& hole = holes[h];
        const P2 m = pts_[hole[mi]];
        const P2 hp = pts_[hole[(mi + hole.size() - 1) % hole.size()]], hn = pts_[hole[(mi + 1) % hole.size()]];
        std::vector<size_t> order(poly.size());
        std::iota(order.begin(), order.end(), 0);
        auto dist = [&](size_t k) {
            const P2 p = pts_[poly[k]];
            return (p.x - m.x) * (p.x - m.x) + (p.y - m.y) * (p.y - m.y);
        };
        std::vector<double> d(poly.size());
        for (size_t k = 0; k < poly.size(); ++k) d[k] = dist(k);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d[a] < d[b]; });
        for (size_t k : order) {
            const P2 p = pts_[poly[k]];
            // A corner the hole touches is not joined with a bridge of no length; another
            // corner of the hole gets the bridge, and the touching point stays two corners.
            if (p == m) continue;
            const P2 pp = pts_[poly[(k + poly.size() - 1) % poly.size()]], pn = pts_[poly[(k + 1) % poly.size()]];
            if (!inWedge(pp, p, pn, m) || !inWedge(hp, m, hn, p)) continue;
            bool clear = true;
            for (size_t e = 0; clear && e < poly.size(); ++e)
                clear = !blocks(m, p, pts_[poly[e]], pts_[poly[(e + 1) % poly.size()]]);
            for (size_t g = h; clear && g < holes.size(); ++g)
                for (size_t e = 0; clear && e < holes[g].size(); ++e)
                    clear = !blocks(m, p, pts_[holes[g][e]], pts_[holes[g][(e + 1) % holes[g].size()]]);
            if (clear) return k;
        }
        return poly.size();
    }

    // Stage 0: a convex corner whose triangle holds no other corner, not even on its edges,
    // and whose cut runs inside the face at both ends (which tells apart the two nodes of a
    // bridge end). Stage 1: only corners strictly inside the triangle count.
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

    // Triangulate in the coordinate plane the face is most nearly parallel to: dropping an
    // axis keeps points that are collinear in space collinear in the plane, which rotating
    // into the face's own plane would blur by rounding.
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    const int axis = az >= ax && az >= ay ? 2 : ax >= ay ? 0 : 1;
    const bool flipped = (axis == 0 ? n.x : axis == 1 ? n.y : n.z) < 0;
    const Vec3 origin = face.outer[0];
    std::vector<P2> pts;
    pts.reserve(verts.size());
    for (const Vec3& v : verts) {
        const Vec3 p{v.x - origin.x, v.y - origin.y, v.z - origin.z};
        pts.push_back(axis == 2 ? P2{p.x, p.y} : axis == 0 ? P2{p.y, p.z} : P2{p.z, p.x});
    }

    Triangulator tr(std::move(pts));
    std::vector<size_t> poly = tr.loop(outer, true);
    if (poly.empty()) return out;
    std::vector<std::vector<size_t>> loops{std::move(poly)};
    for (auto& h : holes) {
        std::vector<size_t> c = tr.loop(std::move(h), false);
        if (!c.empty()) loops.push_back(std::move(c));
    }
    if (loops.size() > 1) tr.addTouchingCorners(loops);
    poly = std::move(loops[0]);
    loops.erase(loops.begin());
    std::vector<size_t> tris = tr.clip(tr.bridge(std::move(poly), std::move(loops)));
    if (tris.empty()) return out;
    if (flipped)
        for (size_t t = 0; t < tris.size(); t += 3) std::swap(tris[t + 1], tris[t + 2]);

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
