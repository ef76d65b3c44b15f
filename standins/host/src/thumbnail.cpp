// The host's thumbnail: the model drawn from its current camera into a small picture.
//
// Faces are drawn flat-shaded in their material colours with a depth buffer, as the
// host's own view would show them (hidden entities and entities on hidden layers left
// out). Edges, textures, shadows and transparency are not drawn: a package's icon only
// has to show the model's shape and colours.
//
// A large model places the same few definitions thousands of times, tens of millions of
// triangles in all, nearly all of them smaller than a pixel of the thumbnail. So each
// collection of faces is triangulated once, however often it is placed; a placement
// whose bounds lie outside the view is passed over whole; a triangle that covers no
// pixel centre is dropped before any pixel work; and the placements are drawn on several
// threads into pictures of their own, merged so that the result is the one drawing them
// in order on one thread gives.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "orvex_host/testing.h"
#include "triangulate.h"

namespace orvex_host {
namespace {

constexpr std::array<uint8_t, 3> kBackground{236, 240, 245};
constexpr std::array<uint8_t, 4> kDefaultFaceColor{184, 184, 184, 255};
// Perspective views cut what lies nearer to the eye than this (inches).
constexpr double kNear = 1e-3;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 Normalized(const Vec3& v) {
    const double len = std::sqrt(Dot(v, v));
    return len > 0 ? Vec3{v.x / len, v.y / len, v.z / len} : Vec3{};
}

// The camera's frame and projection onto the picture.
class View {
public:
    View(const Camera& cam, int width, int height) : width_(width), height_(height) {
        eye_ = cam.eye;
        forward_ = Normalized(Sub(cam.target, cam.eye));
        if (Dot(forward_, forward_) == 0) forward_ = {0, 1, 0};
        right_ = Normalized(Cross(forward_, cam.up));
        if (Dot(right_, right_) == 0) right_ = Normalized(Cross(forward_, std::abs(forward_.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{0, 1, 0}));
        up_ = Cross(right_, forward_);
        const double aspect = double(width) / height;
        perspective_ = cam.perspective;
        if (perspective_) {
            const double t = std::tan(std::clamp(cam.fov, 1.0, 179.0) * M_PI / 360);
            half_w_ = cam.fov_is_height ? t * aspect : t;
            half_h_ = cam.fov_is_height ? t : t / aspect;
        } else {
            half_h_ = std::max(cam.ortho_height, 1e-9) / 2;
            half_w_ = half_h_ * aspect;
        }
    }

    // Camera space: x right, y up, z the distance in front of the eye.
    Vec3 toCamera(const Vec3& p) const {
        const Vec3 d = Sub(p, eye_);
        return {Dot(d, right_), Dot(d, up_), Dot(d, forward_)};
    }

    // The affine world transform followed by the camera's frame, as one 3 x 4 map:
    // row k gives camera coordinate k.
    std::array<double, 12> cameraMap(const Transform& world) const {
        const auto& m = world.m;
        std::array<double, 12> out{};
        const Vec3 axes[3] = {right_, up_, forward_};
        for (int k = 0; k < 3; ++k) {
            const Vec3& a = axes[k];
            for (int r = 0; r < 3; ++r) out[size_t(4 * k + r)] = m[size_t(4 * r)] * a.x + m[size_t(4 * r + 1)] * a.y + m[size_t(4 * r + 2)] * a.z;
            out[size_t(4 * k + 3)] = (m[12] - eye_.x) * a.x + (m[13] - eye_.y) * a.y + (m[14] - eye_.z) * a.z;
        }
        return out;
    }

    bool perspective() const { return perspective_; }

    // The camera-space ray through a pixel position: points origin + t * direction, with
    // t the distance in front of the eye under perspective.
    void ray(double px, double py, Vec3& origin, Vec3& direction) const {
        const double sx = px * 2 / width_ - 1, sy = 1 - py * 2 / height_;
        if (perspective_) {
            origin = {0, 0, 0};
            direction = {sx * half_w_, sy * half_h_, 1};
        } else {
            origin = {sx * half_w_, sy * half_h_, 0};
            direction = {0, 0, 1};
        }
    }

    // Whether no point of the box spanned by the camera-space corners can land on a pixel
    // centre: all of them beyond one bounding plane of the view. A small margin keeps
    // rounding from dropping a box that touches the view.
    bool outside(const std::array<Vec3, 8>& corners) const {
        const double mw = half_w_ * (1 + 1e-9) + 1e-12, mh = half_h_ * (1 + 1e-9) + 1e-12;
        auto all = [&](auto&& beyond) { return std::all_of(corners.begin(), corners.end(), beyond); };
        if (perspective_) {
            return all([&](const Vec3& c) { return c.z < kNear; }) || all([&](const Vec3& c) { return c.x > mw * c.z; }) ||
                   all([&](const Vec3& c) { return c.x < -mw * c.z; }) || all([&](const Vec3& c) { return c.y > mh * c.z; }) ||
                   all([&](const Vec3& c) { return c.y < -mh * c.z; });
        }
        return all([&](const Vec3& c) { return c.x > mw; }) || all([&](const Vec3& c) { return c.x < -mw; }) ||
               all([&](const Vec3& c) { return c.y > mh; }) || all([&](const Vec3& c) { return c.y < -mh; });
    }

    // Pixel position and nearness (larger is nearer); nearness is affine across the
    // picture (1/z under perspective), so it may be interpolated linearly there.
    struct Projected {
        double x, y, near;
    };
    Projected project(const Vec3& c) const {
        const double sx = perspective_ ? c.x / c.z / half_w_ : c.x / half_w_;
        const double sy = perspective_ ? c.y / c.z / half_h_ : c.y / half_h_;
        return {(sx + 1) / 2 * width_, (1 - sy) / 2 * height_, perspective_ ? 1 / c.z : -c.z};
    }

private:
    int width_, height_;
    Vec3 eye_, forward_, right_, up_;
    bool perspective_ = true;
    double half_w_ = 1, half_h_ = 1;
};

bool Shown(const DrawingElement& e) { return !e.hidden && !(e.layer && !e.layer->visible); }

// The shown faces of one collection, triangulated in its own coordinates when a placement
// first needs them (many collections are only ever placed out of sight), and for
// collections of many triangles a bounding-volume tree, so that a placement covering a
// few pixels costs a few rays instead of all its triangles.
struct Geometry {
    struct Face {
        uint32_t first_index = 0, index_count = 0;
        const Material* front = nullptr;
        Vec3 area;                     // of the outer loop
        const orvex_host::Face* face;  // for a projective placement, whose normal is worked out anew
    };
    struct Node {
        Vec3 lo, hi;
        // A leaf: `count` triangles of `order` from `first`. Otherwise the left child
        // follows the node and `first` is the right child.
        uint32_t first = 0, count = 0;
    };

    const Entities* entities = nullptr;
    // Bounds of the shown faces' loops; lo above hi when there are none.
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi{-lo.x, -lo.y, -lo.z};
    size_t loop_points = 0;

    std::vector<Vec3> vertices;
    std::vector<uint32_t> indices;
    std::vector<Face> faces;
    std::vector<uint32_t> triangle_face;  // the face of each triangle
    std::vector<Node> nodes;
    std::vector<uint32_t> order;  // triangles in leaf order

    explicit Geometry(const Entities* e) : entities(e) {
        for (const orvex_host::Face* face : entities->faces) {
            if (!Shown(*face)) continue;
            auto take = [&](const std::vector<Vec3>& loop) {
                for (const Vec3& v : loop) {
                    lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
                    hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
                }
                loop_points += loop.size();
            };
            take(face->outer);
            for (const auto& hole : face->holes) take(hole);
        }
    }

    bool empty() const { return !(lo.x <= hi.x); }
    // An estimate before the triangulation: a loop of n points gives n - 2 triangles.
    size_t triangleEstimate() const { return loop_points; }

    const Geometry& meshed() const {
        std::call_once(mesh_once_, [this] { const_cast<Geometry*>(this)->triangulate(); });
        return *this;
    }
    const Geometry& withTree() const {
        meshed();
        std::call_once(tree_once_, [this] { const_cast<Geometry*>(this)->buildTree(); });
        return *this;
    }

private:
    void triangulate() {
        // A loop of n points gives n - 2 triangles: enough for faces without holes.
        vertices.reserve(loop_points);
        indices.reserve(3 * loop_points / 2 + 6);
        triangle_face.reserve(loop_points / 2 + 2);
        FaceMesh mesh;
        for (const orvex_host::Face* face : entities->faces) {
            if (!Shown(*face)) continue;
            const uint32_t base = uint32_t(vertices.size());
            const uint32_t first = uint32_t(indices.size());
            const Vec3 area = LoopAreaVector(face->outer);
            if (!convexQuadOrTriangle(*face, area)) {
                TriangulateFaceInto(*face, mesh);
                if (mesh.indices.empty()) continue;
                vertices.insert(vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
                for (size_t i = 0; i < mesh.indices.size() / 3 * 3; ++i) indices.push_back(base + uint32_t(mesh.indices[i]));
            }
            Face& f = faces.emplace_back();
            f.first_index = first;
            f.index_count = uint32_t(indices.size()) - first;
            f.front = face->front;
            f.area = area;
            f.face = face;
            triangle_face.insert(triangle_face.end(), f.index_count / 3, uint32_t(faces.size() - 1));
        }
    }

    // The plain faces most models are made of: a triangle or a convex quad without holes,
    // split into a fan here (n: the outer loop's area vector); anything else goes to the full
    // triangulation.
    bool convexQuadOrTriangle(const orvex_host::Face& face, const Vec3& n) {
        const auto& v = face.outer;
        if (!face.holes.empty() || (v.size() != 3 && v.size() != 4)) return false;
        const double length = std::sqrt(Dot(n, n));
        if (!(length >= 1e-12)) return false;
        for (size_t i = 0; i < v.size(); ++i) {
            const Vec3 a = Sub(v[(i + 1) % v.size()], v[i]), b = Sub(v[(i + 2) % v.size()], v[(i + 1) % v.size()]);
            // Well away from straight: a nearly straight corner is left to the full
            // triangulation, which knows what to drop.
            const Vec3 c = Cross(a, b);
            if (!(Dot(c, n) > 1e-9 * length * std::sqrt(Dot(a, a) * Dot(b, b)))) return false;
        }
        const uint32_t base = uint32_t(vertices.size());
        vertices.insert(vertices.end(), v.begin(), v.end());
        for (uint32_t k = 1; k + 1 < v.size(); ++k) indices.insert(indices.end(), {base, base + k, base + k + 1});
        return true;
    }

    // The triangles in the order of their centres along a space-filling curve, then halved
    // again and again: a few sorts' worth of work for tens of thousands of triangles, where
    // splitting each level at its median took longer than drawing the whole model.
    void buildTree() {
        const size_t count = indices.size() / 3;
        if (count == 0) return;
        const Vec3 span = Sub(hi, lo);
        // 1 024 cells a side are finer than leaves of a few triangles need.
        auto cell = [](double v, double from, double size) {
            const double f = size > 0 ? (v - from) / size : 0;
            return f > 0 ? uint64_t(std::min(f, 1.0) * 1023.0) : 0;  // not a number: the first cell
        };
        // Every third bit for one axis.
        auto spread = [](uint64_t v) {
            v &= 0x3ff;
            v = (v | v << 16) & 0x30000ff;
            v = (v | v << 8) & 0x300f00f;
            v = (v | v << 4) & 0x30c30c3;
            v = (v | v << 2) & 0x9249249;
            return v;
        };
        // The curve's position above, the triangle below: one sort of plain integers.
        std::vector<uint64_t> keyed(count);
        for (size_t t = 0; t < count; ++t) {
            const Vec3 &a = vertices[indices[3 * t]], &b = vertices[indices[3 * t + 1]], &c = vertices[indices[3 * t + 2]];
            const uint64_t x = cell((a.x + b.x + c.x) / 3, lo.x, span.x), y = cell((a.y + b.y + c.y) / 3, lo.y, span.y),
                           z = cell((a.z + b.z + c.z) / 3, lo.z, span.z);
            keyed[t] = (spread(x) | spread(y) << 1 | spread(z) << 2) << 32 | t;
        }
        std::sort(keyed.begin(), keyed.end());
        order.resize(count);
        for (size_t i = 0; i < count; ++i) order[i] = uint32_t(keyed[i]);
        nodes.reserve(2 * (count / kLeaf + 1));
        nodes.emplace_back();
        split(0, 0, uint32_t(count));
    }

    static constexpr uint32_t kLeaf = 4;

    void split(size_t node, uint32_t begin, uint32_t end) {
        if (end - begin <= kLeaf) {
            constexpr double inf = std::numeric_limits<double>::infinity();
            Vec3 l{inf, inf, inf}, h{-inf, -inf, -inf};
            for (uint32_t i = begin; i < end; ++i)
                for (int k = 0; k < 3; ++k) {
                    const Vec3& v = vertices[indices[3 * order[i] + uint32_t(k)]];
                    l = {std::min(l.x, v.x), std::min(l.y, v.y), std::min(l.z, v.z)};
                    h = {std::max(h.x, v.x), std::max(h.y, v.y), std::max(h.z, v.z)};
                }
            nodes[node] = {l, h, begin, end - begin};
            return;
        }
        const uint32_t mid = begin + (end - begin) / 2;
        const size_t left = nodes.size();
        nodes.emplace_back();
        split(left, begin, mid);
        const size_t right = nodes.size();
        nodes.emplace_back();
        split(right, mid, end);
        const Node &a = nodes[left], &b = nodes[right];
        nodes[node] = {{std::min(a.lo.x, b.lo.x), std::min(a.lo.y, b.lo.y), std::min(a.lo.z, b.lo.z)},
                       {std::max(a.hi.x, b.hi.x), std::max(a.hi.y, b.hi.y), std::max(a.hi.z, b.hi.z)},
                       uint32_t(right),
                       0};
    }

    mutable std::once_flag mesh_once_, tree_once_;
};

// Collections with fewer triangles than this are always drawn, never cast rays at.
constexpr size_t kTreeTriangles = 256;

// One collection drawn at one place: the levels of the walk in drawing order.
struct Placement {
    const Geometry* geometry;
    Transform world;
    const Material* inherited;  // the nearest enclosing instance's material
};

class Rasterizer {
public:
    Rasterizer(const View& view, int width, int height)
        : view_(view), width_(width), height_(height), depth_(size_t(width) * height, -std::numeric_limits<double>::infinity()),
          rgb_(size_t(width) * height) {
        rgb_.assign(rgb_.size(), kBackground);
    }

    void draw(const Placement& placement, const Vec3& light) {
        if (placement.geometry->empty()) return;
        const auto& m = placement.world.m;
        const bool affine = m[3] == 0 && m[7] == 0 && m[11] == 0 && m[15] == 1;
        if (affine) {
            const Footprint area = footprint(placement);
            if (area.hidden) return;
            // A placement covering few pixels for its triangles is cast rays at.
            const size_t triangles = placement.geometry->triangleEstimate();
            if (area.pixels > 0 && triangles >= kTreeTriangles && area.pixels * kRayCost < triangles &&
                cast(placement, area, light))
                return;
        }
        const Geometry& g = placement.geometry->meshed();
        camera_.resize(g.vertices.size());
        if (affine) {
            const std::array<double, 12> c = view_.cameraMap(placement.world);
            for (size_t i = 0; i < g.vertices.size(); ++i) {
                const Vec3& v = g.vertices[i];
                camera_[i] = {v.x * c[0] + v.y * c[1] + v.z * c[2] + c[3], v.x * c[4] + v.y * c[5] + v.z * c[6] + c[7],
                              v.x * c[8] + v.y * c[9] + v.z * c[10] + c[11]};
            }
        } else {
            for (size_t i = 0; i < g.vertices.size(); ++i) camera_[i] = view_.toCamera(placement.world.apply(g.vertices[i]));
        }
        projected_.resize(camera_.size());
        const bool perspective = view_.perspective();
        for (size_t i = 0; i < camera_.size(); ++i)
            if (!perspective || camera_[i].z >= kNear) projected_[i] = view_.project(camera_[i]);

        // The rows of the linear part, whose pairwise cross products map area vectors.
        const Vec3 a1{m[0], m[4], m[8]}, a2{m[1], m[5], m[9]}, a3{m[2], m[6], m[10]};
        const Vec3 c1 = Cross(a2, a3), c2 = Cross(a3, a1), c3 = Cross(a1, a2);
        std::vector<Vec3> outer;
        for (const Geometry::Face& f : g.faces) {
            Vec3 normal;
            if (affine) {
                normal = Normalized({Dot(c1, f.area), Dot(c2, f.area), Dot(c3, f.area)});
            } else {
                outer.clear();
                for (const Vec3& v : f.face->outer) outer.push_back(placement.world.apply(v));
                normal = LoopNormal(outer);
            }
            const std::array<uint8_t, 3> color = shaded(f, placement, normal, light);
            const uint32_t* idx = g.indices.data() + f.first_index;
            for (uint32_t t = 0; t < f.index_count; t += 3) {
                const uint32_t i0 = idx[t], i1 = idx[t + 1], i2 = idx[t + 2];
                if (perspective && (camera_[i0].z < kNear || camera_[i1].z < kNear || camera_[i2].z < kNear)) {
                    clipped({camera_[i0], camera_[i1], camera_[i2]}, color);
                    continue;
                }
                fill(projected_[i0], projected_[i1], projected_[i2], color);
            }
        }
    }

    // Takes `other`'s pixels where they are strictly nearer: with `other` holding what was
    // drawn after this picture's triangles, the nearest triangle drawn first keeps a tie, as
    // on one thread.
    void mergeLater(const Rasterizer& other) {
        for (size_t i = 0; i < depth_.size(); ++i)
            if (other.depth_[i] > depth_[i]) {
                depth_[i] = other.depth_[i];
                rgb_[i] = other.rgb_[i];
            }
    }

    std::vector<uint8_t> take() const {
        std::vector<uint8_t> rgba(rgb_.size() * 4);
        for (size_t i = 0; i < rgb_.size(); ++i) {
            rgba[i * 4] = rgb_[i][0], rgba[i * 4 + 1] = rgb_[i][1], rgba[i * 4 + 2] = rgb_[i][2];
            rgba[i * 4 + 3] = 255;
        }
        return rgba;
    }

private:
    static std::array<uint8_t, 3> shaded(const Geometry::Face& f, const Placement& placement, const Vec3& normal,
                                         const Vec3& light) {
        const Material* material = f.front ? f.front : placement.inherited;
        const auto base = material ? material->color : kDefaultFaceColor;
        const double shade = 0.35 + 0.65 * std::abs(Dot(normal, light));
        std::array<uint8_t, 3> color;
        for (int k = 0; k < 3; ++k) color[size_t(k)] = uint8_t(std::lround(base[size_t(k)] * shade));
        return color;
    }

    // A ray costs about this many triangles' drawing.
    static constexpr size_t kRayCost = 48;

    // The pixel centres a placement's bounds cover, and the nearest point of the bounds.
    struct Footprint {
        bool hidden = false;
        size_t pixels = 0;  // 0 when the bounds reach behind the eye (then the rest is unset)
        int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
        double nearest = 0;
    };

    // A placement is hidden when its bounds lie outside the view, or when every pixel
    // centre they cover holds something drawn earlier that is at least as near as the
    // nearest point of the bounds (a tie keeps the earlier drawing). The rooms of a
    // building hide most of their furniture from a camera outside it.
    Footprint footprint(const Placement& placement) const {
        const Geometry& g = *placement.geometry;
        Footprint out;
        std::array<Vec3, 8> corners;
        for (int i = 0; i < 8; ++i)
            corners[size_t(i)] = view_.toCamera(placement.world.apply(
                {(i & 1) ? g.hi.x : g.lo.x, (i & 2) ? g.hi.y : g.lo.y, (i & 4) ? g.hi.z : g.lo.z}));
        if (view_.outside(corners)) {
            out.hidden = true;
            return out;
        }
        double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x, nearest = -lo_x;
        for (const Vec3& c : corners) {
            // A box reaching behind the eye's near plane spans the whole picture.
            if (view_.perspective() && c.z < kNear) return out;
            const View::Projected p = view_.project(c);
            lo_x = std::min(lo_x, p.x), hi_x = std::max(hi_x, p.x);
            lo_y = std::min(lo_y, p.y), hi_y = std::max(hi_y, p.y);
            nearest = std::max(nearest, p.near);
        }
        if (!(nearest == nearest) || !(hi_x - lo_x < 4.0 * width_ && hi_y - lo_y < 4.0 * height_)) return out;
        out.x0 = int(std::max(0.0, std::ceil(lo_x - 0.5))), out.x1 = int(std::min(double(width_ - 1), std::floor(hi_x - 0.5)));
        out.y0 = int(std::max(0.0, std::ceil(lo_y - 0.5))), out.y1 = int(std::min(double(height_ - 1), std::floor(hi_y - 0.5)));
        out.nearest = nearest;
        out.hidden = true;
        for (int y = out.y0; y <= out.y1; ++y)
            for (int x = out.x0; x <= out.x1; ++x)
                if (!(depth_[size_t(y) * width_ + x] >= nearest)) {
                    out.hidden = false;
                    ++out.pixels;
                }
        return out;
    }

    // Draws the placement by casting a ray through each pixel centre of its footprint that
    // it may still win, into its collection's tree in the collection's own coordinates;
    // false (nothing drawn) when the placement's map cannot be inverted.
    bool cast(const Placement& placement, const Footprint& area, const Vec3& light) {
        const std::array<double, 12> c = view_.cameraMap(placement.world);
        // camera = A local + b, so local = A^-1 (camera - b).
        const Vec3 r0{c[0], c[1], c[2]}, r1{c[4], c[5], c[6]}, r2{c[8], c[9], c[10]};
        const Vec3 k0 = Cross(r1, r2), k1 = Cross(r2, r0), k2 = Cross(r0, r1);
        const double det = Dot(r0, k0);
        if (!(std::abs(det) > 1e-12)) return false;
        // The columns of the inverse are k0, k1, k2 over det.
        auto toLocal = [&](const Vec3& v) {
            return Vec3{(k0.x * v.x + k1.x * v.y + k2.x * v.z) / det, (k0.y * v.x + k1.y * v.y + k2.y * v.z) / det,
                        (k0.z * v.x + k1.z * v.y + k2.z * v.z) / det};
        };
        const Geometry& g = placement.geometry->withTree();
        const Vec3 b{c[3], c[7], c[11]};
        const bool perspective = view_.perspective();
        const double t_min = perspective ? kNear : -std::numeric_limits<double>::infinity();
        const auto& m = placement.world.m;
        const Vec3 a1{m[0], m[4], m[8]}, a2{m[1], m[5], m[9]}, a3{m[2], m[6], m[10]};
        const Vec3 c1 = Cross(a2, a3), c2 = Cross(a3, a1), c3 = Cross(a1, a2);
        for (int y = area.y0; y <= area.y1; ++y)
            for (int x = area.x0; x <= area.x1; ++x) {
                const size_t i = size_t(y) * width_ + x;
                if (depth_[i] >= area.nearest) continue;
                Vec3 origin, direction;
                view_.ray(x + 0.5, y + 0.5, origin, direction);
                const Hit hit = trace(g, toLocal(Sub(origin, b)), toLocal(direction), t_min);
                if (hit.triangle == kNoTriangle) continue;
                const double near = perspective ? 1 / hit.t : -hit.t;
                if (!(near > depth_[i])) continue;
                const Geometry::Face& f = g.faces[g.triangle_face[hit.triangle]];
                depth_[i] = near;
                rgb_[i] = shaded(f, placement, Normalized({Dot(c1, f.area), Dot(c2, f.area), Dot(c3, f.area)}), light);
            }
        return true;
    }

    static constexpr uint32_t kNoTriangle = std::numeric_limits<uint32_t>::max();
    struct Hit {
        double t = std::numeric_limits<double>::infinity();
        uint32_t triangle = kNoTriangle;
    };

    // The nearest triangle the ray meets at t_min or beyond; of several at one distance,
    // the first of the collection, as drawing them in order would keep.
    static Hit trace(const Geometry& g, const Vec3& o, const Vec3& d, double t_min) {
        Hit best;
        if (g.nodes.empty()) return best;
        const double inv[3] = {1 / d.x, 1 / d.y, 1 / d.z};
        const double org[3] = {o.x, o.y, o.z};
        auto enters = [&](const Geometry::Node& n) {
            const double lo[3] = {n.lo.x, n.lo.y, n.lo.z}, hi[3] = {n.hi.x, n.hi.y, n.hi.z};
            double t0 = t_min, t1 = best.t;
            for (int k = 0; k < 3; ++k) {
                if (std::isinf(inv[k])) {
                    // Parallel to the slab: inside it or never.
                    if (org[k] < lo[k] || org[k] > hi[k]) return false;
                    continue;
                }
                double a = (lo[k] - org[k]) * inv[k], b = (hi[k] - org[k]) * inv[k];
                if (a > b) std::swap(a, b);
                t0 = std::max(t0, a);
                t1 = std::min(t1, b);
                if (t0 > t1) return false;
            }
            return true;
        };
        uint32_t stack[96];
        size_t top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Geometry::Node& n = g.nodes[stack[--top]];
            if (!enters(n)) continue;
            if (n.count > 0) {
                for (uint32_t k = n.first; k < n.first + n.count; ++k) {
                    const uint32_t t = g.order[k];
                    const Vec3 &v0 = g.vertices[g.indices[3 * t]], &v1 = g.vertices[g.indices[3 * t + 1]],
                               &v2 = g.vertices[g.indices[3 * t + 2]];
                    const Vec3 e1 = Sub(v1, v0), e2 = Sub(v2, v0), p = Cross(d, e2);
                    const double det = Dot(e1, p);
                    if (det == 0) continue;
                    const Vec3 s = Sub(o, v0);
                    const double u = Dot(s, p) / det;
                    if (!(u >= 0 && u <= 1)) continue;
                    const Vec3 q = Cross(s, e1);
                    const double v = Dot(d, q) / det;
                    if (!(v >= 0 && u + v <= 1)) continue;
                    const double at = Dot(e2, q) / det;
                    if (!(at >= t_min)) continue;
                    if (at < best.t || (at == best.t && t < best.triangle)) best = {at, t};
                }
                continue;
            }
            // Far enough for any tree of 32-bit triangle counts split at the median.
            if (top + 2 > sizeof stack / sizeof stack[0]) continue;
            stack[top++] = n.first;
            stack[top++] = uint32_t(&n - g.nodes.data()) + 1;
        }
        return best;
    }

    // A triangle in camera space that crosses the eye's near plane: the part behind it is
    // cut off.
    void clipped(const std::array<Vec3, 3>& tri, const std::array<uint8_t, 3>& color) {
        std::array<Vec3, 4> poly;
        size_t n = 0;
        for (size_t i = 0; i < 3; ++i) {
            const Vec3& a = tri[i];
            const Vec3& b = tri[(i + 1) % 3];
            if (a.z >= kNear) poly[n++] = a;
            if ((a.z >= kNear) != (b.z >= kNear)) {
                const double t = (kNear - a.z) / (b.z - a.z);
                poly[n++] = {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), kNear};
            }
        }
        if (n < 3) return;
        std::array<View::Projected, 4> p;
        for (size_t i = 0; i < n; ++i) p[i] = view_.project(poly[i]);
        for (size_t i = 1; i + 1 < n; ++i) fill(p[0], p[i], p[i + 1], color);
    }

    void fill(const View::Projected& a, const View::Projected& b, const View::Projected& c, const std::array<uint8_t, 3>& color) {
        // Only pixel centres (x + 0.5, y + 0.5) inside the triangle are drawn: most
        // triangles of a large model cover none and end here.
        const double lo_x = std::min({a.x, b.x, c.x}), hi_x = std::max({a.x, b.x, c.x});
        const double lo_y = std::min({a.y, b.y, c.y}), hi_y = std::max({a.y, b.y, c.y});
        if (!(lo_x < width_ && hi_x > 0 && lo_y < height_ && hi_y > 0)) return;
        const int x0 = int(std::max(0.0, std::ceil(lo_x - 0.5))), x1 = int(std::min(double(width_ - 1), std::floor(hi_x - 0.5)));
        const int y0 = int(std::max(0.0, std::ceil(lo_y - 0.5))), y1 = int(std::min(double(height_ - 1), std::floor(hi_y - 0.5)));
        if (x0 > x1 || y0 > y1) return;
        const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (!(std::abs(area) > 1e-12)) return;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                // Barycentric weights by edge functions, whatever the winding.
                const double wa = ((b.x - px) * (c.y - py) - (b.y - py) * (c.x - px)) / area;
                const double wb = ((c.x - px) * (a.y - py) - (c.y - py) * (a.x - px)) / area;
                const double wc = 1 - wa - wb;
                if (wa < 0 || wb < 0 || wc < 0) continue;
                const double near = wa * a.near + wb * b.near + wc * c.near;
                const size_t i = size_t(y) * width_ + x;
                if (!(near > depth_[i])) continue;  // a nearness that is not a number is not drawn
                depth_[i] = near;
                rgb_[i] = color;
            }
    }

    const View& view_;
    int width_, height_;
    std::vector<double> depth_;
    std::vector<std::array<uint8_t, 3>> rgb_;
    // Scratch of the placement being drawn.
    std::vector<Vec3> camera_;
    std::vector<View::Projected> projected_;
};

// The processors this thread may run on.
size_t UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs fn(i) for i below n on up to `threads` threads, this one included. What fn throws
// (an allocation that fails) stops the rest and is thrown again here, on the caller's
// thread.
template <class Fn>
void RunSpread(size_t n, size_t threads, Fn&& fn) {
    std::atomic<size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            next = n;
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (size_t t = 1; t < std::min(threads, n); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: this one does the rest
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<uint8_t> RenderModelPicture(const Model& model, int width, int height) {
    if (width <= 0 || height <= 0) return {};
    // Held for the whole drawing: the helper threads read the model under this thread's
    // hold, which keeps every edit out until the picture is done.
    std::shared_lock lock(model.mutex);
    const View view(*model.camera, width, height);
    // A light from above, in front and to the left, fixed to the model, so walls facing
    // different ways get different shades.
    const Vec3 light = Normalized({-0.4, -0.6, 0.7});

    // The walk, in the order the picture has always been drawn in: a collection's faces,
    // then its instances and groups, last one first. An explicit stack: nesting may be
    // deeper than the call stack would allow.
    std::unordered_map<const Entities*, Geometry> geometries;
    std::vector<std::pair<const Entities*, Placement>> walk;
    {
        struct Level {
            const Entities* entities;
            Transform world;
            const Material* inherited;
        };
        std::vector<Level> pending{{model.root, Transform{}, nullptr}};
        while (!pending.empty()) {
            const Level level = pending.back();
            pending.pop_back();
            if (!level.entities->faces.empty()) {
                geometries.try_emplace(level.entities, level.entities);
                walk.push_back({level.entities, Placement{nullptr, level.world, level.inherited}});
            }
            for (const auto* list : {&level.entities->instances, &level.entities->groups})
                for (const Instance* inst : *list) {
                    if (!Shown(*inst) || !inst->definition || !inst->definition->entities) continue;
                    pending.push_back({inst->definition->entities, Transform::Then(inst->transform, level.world),
                                       inst->material ? inst->material : level.inherited});
                }
        }
    }
    const size_t threads = std::min<size_t>(UsableProcessors(), 16);
    std::vector<Placement> placements;
    placements.reserve(walk.size());
    size_t triangles = 0;
    for (auto& [entities, placement] : walk) {
        placement.geometry = &geometries.find(entities)->second;
        triangles += placement.geometry->triangleEstimate();
        placements.push_back(placement);
    }
    walk.clear();

    // The collections some placement may show, triangulated (and those of many triangles
    // given their trees) on all threads ahead of the drawing, which would otherwise wait for
    // them one at a time.
    std::vector<const Geometry*> needed;
    {
        std::unordered_map<const Geometry*, bool> seen;
        for (const Placement& p : placements) {
            if (p.geometry->empty() || seen.count(p.geometry)) continue;
            const Geometry& g = *p.geometry;
            std::array<Vec3, 8> corners;
            for (int i = 0; i < 8; ++i)
                corners[size_t(i)] = view.toCamera(p.world.apply({(i & 1) ? g.hi.x : g.lo.x, (i & 2) ? g.hi.y : g.lo.y, (i & 4) ? g.hi.z : g.lo.z}));
            if (view.outside(corners)) continue;
            seen.emplace(p.geometry, true);
            needed.push_back(p.geometry);
        }
        // Largest first, so that the last one started does not keep the others waiting.
        std::sort(needed.begin(), needed.end(),
                  [](const Geometry* a, const Geometry* b) { return a->triangleEstimate() > b->triangleEstimate(); });
    }

    // Runs of consecutive placements, two per thread so that a run of placements out of
    // view does not leave a thread idle; each run into a picture of its own.
    const size_t wanted = threads > 1 ? std::min(placements.size(), threads * 2) : 1;
    std::vector<size_t> bounds{0};
    if (wanted > 1) {
        const size_t share = triangles / wanted + 1;
        size_t sum = 0;
        for (size_t i = 0; i < placements.size(); ++i) {
            sum += placements[i].geometry->triangleEstimate() + 1;
            if (sum >= share && bounds.size() < wanted) {
                bounds.push_back(i + 1);
                sum = 0;
            }
        }
    }
    if (bounds.back() != placements.size()) bounds.push_back(placements.size());
    const size_t runs = bounds.size() - 1;
    std::vector<std::unique_ptr<Rasterizer>> pictures(std::max<size_t>(runs, 1));
    pictures[0] = std::make_unique<Rasterizer>(view, width, height);
    // One spread for both: every collection's task is taken before any run's, and a run that
    // meets a collection still being made waits for it, never for a task nobody took. (A
    // thread of a busy machine may start late: each spread waits for its slowest.)
    RunSpread(needed.size() + runs, threads, [&](size_t task) {
        if (task < needed.size()) {
            if (needed[task]->triangleEstimate() >= kTreeTriangles) needed[task]->withTree();
            else needed[task]->meshed();
            return;
        }
        const size_t r = task - needed.size();
        if (!pictures[r]) pictures[r] = std::make_unique<Rasterizer>(view, width, height);
        for (size_t i = bounds[r]; i < bounds[r + 1]; ++i) pictures[r]->draw(placements[i], light);
    });
    for (size_t r = 1; r < runs; ++r) pictures[0]->mergeLater(*pictures[r]);
    return pictures[0]->take();
}

void ThumbnailSize(const Model& model, int& width, int& height) {
    double aspect;
    {
        std::shared_lock lock(model.mutex);
        aspect = model.camera->aspect_ratio > 0 ? model.camera->aspect_ratio : 4.0 / 3.0;
    }
    width = kThumbnailWidth;
    height = int(std::clamp(std::lround(kThumbnailWidth / aspect), 16L, 4L * kThumbnailWidth));
}

bool SaveModelThumbnail(const Model& model, const std::string& path) {
    int width = 0, height = 0;
    ThumbnailSize(model, width, height);
    return WritePng(path, width, height, RenderModelPicture(model, width, height));
}

}  // namespace orvex_host
