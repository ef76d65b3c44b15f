// The host's thumbnail: the model drawn from its current camera into a small picture.
//
// Faces are drawn flat-shaded in their material colours with a depth buffer, as the
// host's own view would show them (hidden entities and entities on hidden layers left
// out). Edges, textures, shadows and transparency are not drawn: a package's icon only
// has to show the model's shape and colours.
//
// A large model places the same few definitions thousands of times, tens of millions of
// triangles in all, nearly all of them smaller than a pixel of the thumbnail. So each
// collection's faces are read once, however often it is placed, and only those that are
// no plain triangle or convex quad are triangulated; a placement whose bounds lie outside
// the view, or behind what is already drawn, is passed over whole; a placement covering a
// few pixels for many triangles is cast rays at; and a triangle that covers no pixel
// centre is dropped before any pixel work. Several threads share the work: the reading of
// the faces, then bands of rows of the one picture, each band drawing every placement in
// order, so that the picture is the one drawing them in order on one thread gives, however
// many threads there are.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "image_files.h"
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

// Widens the box from lo to hi to take in the box from l to h (a point where l is h).
// Always inline: a call for each point of each face of a large model took a tenth of its
// picture.
[[gnu::always_inline]] inline void Widen(Vec3& lo, Vec3& hi, const Vec3& l, const Vec3& h) {
    lo = {std::min(lo.x, l.x), std::min(lo.y, l.y), std::min(lo.z, l.z)};
    hi = {std::max(hi.x, h.x), std::max(hi.y, h.y), std::max(hi.z, h.z)};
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

// Records written in place by tasks on several threads, taken uninitialised: zeroing the
// records of a large model first, on one thread, took about as long as writing them on all.
template <class T>
class Records {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit Records(size_t capacity) : data_(std::allocator<T>().allocate(capacity)), capacity_(capacity) {}
    ~Records() { std::allocator<T>().deallocate(data_, capacity_); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    // Makes the record at `i` (below the capacity).
    void make(size_t i, const T& value) { std::construct_at(data_ + i, value); }
    // Copies the `count` records from `from` down to `to` (not above `from`).
    void move(size_t from, size_t to, size_t count) {
        if (from == to) return;
        for (size_t k = 0; k < count; ++k) std::construct_at(data_ + to + k, data_[from + k]);
    }
    // The records below `size` are the ones made.
    void resize(size_t size) { size_ = size; }

    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    T* data_;
    size_t capacity_, size_ = 0;
};

// The shown faces of one collection in its own coordinates. One pass over the faces (scan)
// finds their bounds and takes each triangle or convex quad as a fan over its own outer
// loop, which most faces are; the rest are triangulated once a placement in view needs them
// (meshed). Where some placement is cast rays at, a bounding-volume tree over the faces
// (withTree) lets a placement covering a few pixels cost a few rays instead of all its
// triangles.
struct Geometry {
    struct Face {
        const orvex_host::Face* face;
        Vec3 area;  // of the outer loop
        // Bounds of its loops: what the tree is made of, without going back to the model's
        // faces.
        Vec3 lo, hi;
        // A fan over the outer loop, triangles (0, k + 1, k + 2); otherwise the
        // triangulation's points from `first_vertex` of `vertices`, and its triangles as
        // `index_count` indices into them from `first_index` of `indices`.
        bool fan;
        uint32_t first_vertex, vertex_count, first_index, index_count;
    };
    struct Node {
        Vec3 lo, hi;
        // A leaf: `count` faces of `order` from `first`. Otherwise the left child
        // follows the node and `first` is the right child.
        uint32_t first = 0, count = 0;
    };

    const Entities* entities = nullptr;
    // Bounds of the shown faces' loops; lo above hi when there are none.
    Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
    Vec3 hi{-lo.x, -lo.y, -lo.z};
    size_t loop_points = 0;
    // What the triangulation of the faces that are no fans may make at most: a face of n
    // points in all its loops, h of them holes, gives at most n + 2h - 2 triangles.
    size_t mesh_points = 0, mesh_triangles = 0;

    Records<Face> faces;
    std::vector<Vec3> vertices;
    std::vector<uint32_t> indices;
    std::vector<Node> nodes;
    std::vector<uint32_t> order;      // faces in leaf order
    std::vector<uint64_t> sort_keys;  // the tree's scratch, from reserve() until the tree is made

    // Storage is taken here and in reserve(), on the thread that draws the picture, before
    // the helpers fill it: a helper allocates from a heap of its own, pages the process has
    // never touched, and on a virtual machine the first touch of a page costs as much as
    // drawing a few hundred triangles, while the calling thread's heap mostly hands back
    // memory the process used and freed before.
    explicit Geometry(const Entities* e) : entities(e), faces(e->faces.size()) {}
    bool scanned = false;  // by an earlier picture

    // What the scan of a run of the collection's faces finds: the shown ones' records from
    // `begin` on, their bounds and counts.
    struct Part {
        Geometry* geometry;
        uint32_t begin, end;
        uint32_t shown = 0;
        Vec3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity()};
        Vec3 hi{-lo.x, -lo.y, -lo.z};
        size_t loop_points = 0, mesh_points = 0, mesh_triangles = 0;
    };

    // Runs of faces for the scan's tasks, in the collection's order: a large collection in
    // several, so that one collection of many faces does not keep the others waiting.
    void parts(std::vector<Part>& out) {
        constexpr uint32_t kRun = 4096;
        const uint32_t count = uint32_t(entities->faces.size());
        for (uint32_t begin = 0; begin < count; begin += kRun) out.push_back({this, begin, std::min(count, begin + kRun)});
    }

    static void scan(Part& part) {
        Geometry& g = *part.geometry;
        const std::vector<orvex_host::Face*>& list = g.entities->faces;
        for (uint32_t k = part.begin; k < part.end; ++k) {
            // The model's faces lie wherever its loader put them: reading ahead keeps a
            // few of them coming at once.
            if (k + 16 < part.end) __builtin_prefetch(list[k + 16]);
            if (k + 8 < part.end) __builtin_prefetch(list[k + 8]->outer.data());
            const orvex_host::Face* face = list[k];
            if (!Shown(*face)) continue;
            size_t points = 0;
            constexpr double inf = std::numeric_limits<double>::infinity();
            Vec3 l{inf, inf, inf}, h{-inf, -inf, -inf};
            auto take = [&](const std::vector<Vec3>& loop) {
                for (const Vec3& v : loop) Widen(l, h, v, v);
                points += loop.size();
            };
            take(face->outer);
            for (const auto& hole : face->holes) take(hole);
            Widen(part.lo, part.hi, l, h);
            part.loop_points += points;
            const Vec3 area = LoopAreaVector(face->outer);
            const bool fan = Fan(*face, area);
            g.faces.make(part.begin + part.shown++, {face, area, l, h, fan, 0, 0, 0, 0});
            if (!fan) {
                part.mesh_points += points;
                part.mesh_triangles += points + 2 * face->holes.size();
            }
        }
    }

    // Takes a scanned part, the parts of a collection in their order.
    void add(const Part& part) {
        faces.move(part.begin, faces.size(), part.shown);
        faces.resize(faces.size() + part.shown);
        Widen(lo, hi, part.lo, part.hi);
        loop_points += part.loop_points;
        mesh_points += part.mesh_points;
        mesh_triangles += part.mesh_triangles;
    }

    bool empty() const { return !(lo.x <= hi.x); }
    // An estimate before the triangulation: a loop of n points gives n - 2 triangles.
    size_t triangleEstimate() const { return loop_points; }

    void reserve(bool tree) {
        vertices.reserve(mesh_points);
        indices.reserve(3 * mesh_triangles);
        if (!tree || !nodes.empty()) return;
        order.reserve(faces.size());
        nodes.reserve(2 * (2 * faces.size() / kLeaf + 1));
        sort_keys.reserve(2 * faces.size());
    }

    const Geometry& meshed() const {
        std::call_once(mesh_once_, [this] { const_cast<Geometry*>(this)->triangulate(); });
        return *this;
    }
    const Geometry& withTree() const {
        meshed();
        std::call_once(tree_once_, [this] { const_cast<Geometry*>(this)->buildTree(); });
        return *this;
    }

    // A face's points and triangles (once meshed).
    const Vec3* corners(const Face& f) const { return f.fan ? f.face->outer.data() : vertices.data() + f.first_vertex; }
    uint32_t cornerCount(const Face& f) const { return f.fan ? uint32_t(f.face->outer.size()) : f.vertex_count; }
    uint32_t triangleCount(const Face& f) const { return f.fan ? uint32_t(f.face->outer.size()) - 2 : f.index_count / 3; }
    std::array<uint32_t, 3> triangle(const Face& f, uint32_t k) const {
        if (f.fan) return {0, k + 1, k + 2};
        const uint32_t* i = indices.data() + f.first_index + 3 * k;
        return {i[0], i[1], i[2]};
    }

private:
    // Faces in a leaf of the tree.
    static constexpr uint32_t kLeaf = 4;

    // A triangle or a convex quad without holes (n: the outer loop's area vector), drawn as
    // a fan; anything else goes to the full triangulation.
    static bool Fan(const orvex_host::Face& face, const Vec3& n) {
        const auto& v = face.outer;
        const size_t count = v.size();
        if (!face.holes.empty() || (count != 3 && count != 4)) return false;
        const double nn = Dot(n, n);
        if (!(nn >= 1e-24)) return false;
        for (size_t i = 0; i < count; ++i) {
            const size_t j = i + 1 < count ? i + 1 : i + 1 - count, k = i + 2 < count ? i + 2 : i + 2 - count;
            const Vec3 a = Sub(v[j], v[i]), b = Sub(v[k], v[j]);
            // Well away from straight (a turn above 1e-9 |n| |a| |b|, squared): a nearly
            // straight corner is left to the full triangulation, which knows what to drop.
            const double turn = Dot(Cross(a, b), n);
            if (!(turn > 0 && turn * turn > 1e-18 * nn * Dot(a, a) * Dot(b, b))) return false;
        }
        return true;
    }

    void triangulate() {
        if (mesh_points == 0) return;
        FaceMesh mesh;
        for (Face& f : faces) {
            if (f.fan) continue;
            TriangulateFaceInto(*f.face, mesh);
            f.first_vertex = uint32_t(vertices.size());
            f.first_index = uint32_t(indices.size());
            vertices.insert(vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
            for (size_t i = 0; i < mesh.indices.size() / 3 * 3; ++i) indices.push_back(uint32_t(mesh.indices[i]));
            f.vertex_count = uint32_t(vertices.size()) - f.first_vertex;
            f.index_count = uint32_t(indices.size()) - f.first_index;
        }
    }

    // The faces in the order of their centres along a space-filling curve, then halved
    // again and again: a radix sort and a few passes over the faces, where splitting each
    // level at its median took longer than drawing the whole model.
    void buildTree() {
        const size_t count = faces.size();
        if (count == 0) return;
        const Vec3 span = Sub(hi, lo);
        // 1 024 cells a side are finer than leaves of a few faces need.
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
        // The curve's position above, the face below.
        sort_keys.resize(2 * count);
        uint64_t* keys = sort_keys.data();
        uint64_t* spare = keys + count;
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < count; ++i) {
            Vec3 l{inf, inf, inf}, h{-inf, -inf, -inf};
            Widen(l, h, faces[i].lo, faces[i].hi);
            const uint64_t x = cell((l.x + h.x) / 2, lo.x, span.x), y = cell((l.y + h.y) / 2, lo.y, span.y),
                           z = cell((l.z + h.z) / 2, lo.z, span.z);
            keys[i] = (spread(x) | spread(y) << 1 | spread(z) << 2) << 32 | i;
        }
        // Three stable passes of ten bits over the 30-bit positions: faces at one position
        // keep their own order.
        for (int shift = 32; shift < 62; shift += 10) {
            uint32_t start[1024] = {};
            for (size_t i = 0; i < count; ++i) ++start[(keys[i] >> shift) & 1023];
            uint32_t sum = 0;
            for (uint32_t& s : start) sum += std::exchange(s, sum);
            for (size_t i = 0; i < count; ++i) spare[start[(keys[i] >> shift) & 1023]++] = keys[i];
            std::swap(keys, spare);
        }
        order.resize(count);
        for (size_t i = 0; i < count; ++i) order[i] = uint32_t(keys[i]);
        sort_keys = {};
        nodes.emplace_back();
        split(0, 0, uint32_t(count));
    }

    void split(size_t node, uint32_t begin, uint32_t end) {
        if (end - begin <= kLeaf) {
            constexpr double inf = std::numeric_limits<double>::infinity();
            Vec3 l{inf, inf, inf}, h{-inf, -inf, -inf};
            for (uint32_t i = begin; i < end; ++i) Widen(l, h, faces[order[i]].lo, faces[order[i]].hi);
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
        Node joined{nodes[left].lo, nodes[left].hi, uint32_t(right), 0};
        Widen(joined.lo, joined.hi, nodes[right].lo, nodes[right].hi);
        nodes[node] = joined;
    }

    mutable std::once_flag mesh_once_, tree_once_;
};

// Collections with fewer triangles than this are always drawn, never cast rays at.
constexpr size_t kTreeTriangles = 256;
// A ray costs about this many triangles' drawing.
constexpr size_t kRayCost = 48;

// One collection drawn at one place: the levels of the walk in drawing order.
struct Placement {
    Geometry* geometry;
    Transform world;
    const Material* inherited;  // the nearest enclosing instance's material
};

bool Affine(const Transform& t) { return t.m[3] == 0 && t.m[7] == 0 && t.m[11] == 0 && t.m[15] == 1; }

// The unit normal of a face under an affine placement, from the face's area vector: the
// pairwise cross products of the rows of the placement's linear part map area vectors.
class Normals {
public:
    explicit Normals(const Transform& world) {
        const auto& m = world.m;
        const Vec3 a1{m[0], m[4], m[8]}, a2{m[1], m[5], m[9]}, a3{m[2], m[6], m[10]};
        c1_ = Cross(a2, a3), c2_ = Cross(a3, a1), c3_ = Cross(a1, a2);
    }
    Vec3 operator()(const Vec3& area) const { return Normalized({Dot(c1_, area), Dot(c2_, area), Dot(c3_, area)}); }

private:
    Vec3 c1_, c2_, c3_;
};

// What the view makes of a placement's bounds, worked out before anything is drawn, so that
// every band of the picture takes the same decisions for it.
struct Look {
    bool shown = false;    // something of it may land on a pixel centre
    bool bounded = false;  // its box lies in front of the eye and projects into the rectangle below
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1;  // the pixel centres the box covers
    double nearest = 0;                     // the nearest point of the box
    bool cast = false;                      // drawn by rays into its collection's tree
};

// The camera-space map of an affine placement as rows r0, r1, r2 and their cofactors, whose
// determinant tells whether local coordinates can be had back.
struct Inverse {
    Vec3 k0, k1, k2, b;
    double det = 0;
    Inverse(const std::array<double, 12>& c) : b{c[3], c[7], c[11]} {
        const Vec3 r0{c[0], c[1], c[2]}, r1{c[4], c[5], c[6]}, r2{c[8], c[9], c[10]};
        k0 = Cross(r1, r2), k1 = Cross(r2, r0), k2 = Cross(r0, r1);
        det = Dot(r0, k0);
    }
    bool valid() const { return std::abs(det) > 1e-12; }
    // camera = A local + b, so local = A^-1 (camera - b); the columns of the inverse are k0,
    // k1, k2 over det.
    Vec3 toLocal(const Vec3& v) const {
        return Vec3{(k0.x * v.x + k1.x * v.y + k2.x * v.z) / det, (k0.y * v.x + k1.y * v.y + k2.y * v.z) / det,
                    (k0.z * v.x + k1.z * v.y + k2.z * v.z) / det};
    }
};

Look LookAt(const View& view, const Placement& placement, int width, int height) {
    Look out;
    const Geometry& g = *placement.geometry;
    if (g.empty()) return out;
    if (!Affine(placement.world)) {
        // A projective placement's box need not map to the box of its mapped corners: drawn
        // whole, each triangle clipped.
        out.shown = true;
        return out;
    }
    std::array<Vec3, 8> corners;
    for (int i = 0; i < 8; ++i)
        corners[size_t(i)] = view.toCamera(
            placement.world.apply({(i & 1) ? g.hi.x : g.lo.x, (i & 2) ? g.hi.y : g.lo.y, (i & 4) ? g.hi.z : g.lo.z}));
    if (view.outside(corners)) return out;
    out.shown = true;
    double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x, nearest = -lo_x;
    for (const Vec3& c : corners) {
        // A box reaching behind the eye's near plane spans the whole picture.
        if (view.perspective() && c.z < kNear) return out;
        const View::Projected p = view.project(c);
        lo_x = std::min(lo_x, p.x), hi_x = std::max(hi_x, p.x);
        lo_y = std::min(lo_y, p.y), hi_y = std::max(hi_y, p.y);
        nearest = std::max(nearest, p.near);
    }
    if (!(nearest == nearest) || !(hi_x - lo_x < 4.0 * width && hi_y - lo_y < 4.0 * height)) return out;
    out.x0 = int(std::max(0.0, std::ceil(lo_x - 0.5))), out.x1 = int(std::min(double(width - 1), std::floor(hi_x - 0.5)));
    out.y0 = int(std::max(0.0, std::ceil(lo_y - 0.5))), out.y1 = int(std::min(double(height - 1), std::floor(hi_y - 0.5)));
    out.nearest = nearest;
    out.bounded = true;
    if (out.x0 > out.x1 || out.y0 > out.y1) {
        out.shown = false;  // between pixel centres
        return out;
    }
    // A placement covering few pixels for its triangles is cast rays at.
    const size_t pixels = size_t(out.x1 - out.x0 + 1) * size_t(out.y1 - out.y0 + 1);
    const size_t triangles = g.triangleEstimate();
    out.cast = triangles >= kTreeTriangles && pixels * kRayCost < triangles && Inverse(view.cameraMap(placement.world)).valid();
    return out;
}

// The picture every band draws into: nearness (larger is nearer) and colour per pixel.
struct Picture {
    int width, height;
    std::vector<double> depth;
    std::vector<uint8_t> rgba;
    Picture(int w, int h)
        : width(w), height(h), depth(size_t(w) * h, -std::numeric_limits<double>::infinity()), rgba(size_t(w) * h * 4) {
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = kBackground[0], rgba[i + 1] = kBackground[1], rgba[i + 2] = kBackground[2];
            rgba[i + 3] = 255;
        }
    }
};

// Draws the placements, in order, into the rows [row0, row1) of the picture. Each pixel is
// drawn by one band only, and within it in placement order: the picture is the one drawing
// everything in order on one thread gives, however the rows are shared out.
class Band {
public:
    Band(const View& view, Picture& picture, int row0, int row1)
        : view_(view), width_(picture.width), row0_(row0), row1_(row1), depth_(picture.depth.data()),
          rgba_(picture.rgba.data()) {}

    void draw(const Placement& placement, const Look& look, const Vec3& light) {
        if (!look.shown) return;
        if (look.bounded) {
            const int y0 = std::max(look.y0, row0_), y1 = std::min(look.y1, row1_ - 1);
            if (y0 > y1 || covered(look, y0, y1)) return;
            if (look.cast) {
                cast(placement, look, y0, y1, light);
                return;
            }
        }
        rasterize(placement, light);
    }

private:
    static std::array<uint8_t, 3> shaded(const Geometry::Face& f, const Placement& placement, const Vec3& normal,
                                         const Vec3& light) {
        const Material* material = f.face->front ? f.face->front : placement.inherited;
        const auto base = material ? material->color : kDefaultFaceColor;
        const double shade = 0.35 + 0.65 * std::abs(Dot(normal, light));
        std::array<uint8_t, 3> color;
        for (int k = 0; k < 3; ++k) color[size_t(k)] = uint8_t(std::lround(base[size_t(k)] * shade));
        return color;
    }

    void put(size_t i, double near, const std::array<uint8_t, 3>& color) {
        depth_[i] = near;
        rgba_[4 * i] = color[0], rgba_[4 * i + 1] = color[1], rgba_[4 * i + 2] = color[2];
    }

    // Whether every pixel centre of the placement's box in these rows already holds
    // something at least as near as the nearest point of the box (a tie keeps the earlier
    // drawing). The rooms of a building hide most of their furniture from a camera outside.
    bool covered(const Look& look, int y0, int y1) const {
        for (int y = y0; y <= y1; ++y)
            for (int x = look.x0; x <= look.x1; ++x)
                if (!(depth_[size_t(y) * width_ + x] >= look.nearest)) return false;
        return true;
    }

    void rasterize(const Placement& placement, const Vec3& light) {
        const Geometry& g = placement.geometry->meshed();
        const bool affine = Affine(placement.world);
        const std::array<double, 12> c = view_.cameraMap(placement.world);
        const bool perspective = view_.perspective();
        const Normals normal_of(placement.world);
        for (const Geometry::Face& f : g.faces) {
            const Vec3* points = g.corners(f);
            const uint32_t n = g.cornerCount(f);
            camera_.resize(n);
            projected_.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                const Vec3& v = points[i];
                camera_[i] = affine ? Vec3{v.x * c[0] + v.y * c[1] + v.z * c[2] + c[3], v.x * c[4] + v.y * c[5] + v.z * c[6] + c[7],
                                           v.x * c[8] + v.y * c[9] + v.z * c[10] + c[11]}
                                    : view_.toCamera(placement.world.apply(v));
                if (!perspective || camera_[i].z >= kNear) projected_[i] = view_.project(camera_[i]);
            }
            Vec3 normal;
            if (affine) {
                normal = normal_of(f.area);
            } else {
                outer_.clear();
                for (const Vec3& v : f.face->outer) outer_.push_back(placement.world.apply(v));
                normal = LoopNormal(outer_);
            }
            const std::array<uint8_t, 3> color = shaded(f, placement, normal, light);
            for (uint32_t t = 0, count = g.triangleCount(f); t < count; ++t) {
                const auto [i0, i1, i2] = g.triangle(f, t);
                if (perspective && (camera_[i0].z < kNear || camera_[i1].z < kNear || camera_[i2].z < kNear)) {
                    clipped({camera_[i0], camera_[i1], camera_[i2]}, color);
                    continue;
                }
                fill(projected_[i0], projected_[i1], projected_[i2], color);
            }
        }
    }

    // Draws the placement by casting a ray through each pixel centre of its box in rows y0
    // to y1 that it may still win, into its collection's tree in the collection's own
    // coordinates.
    void cast(const Placement& placement, const Look& look, int y0, int y1, const Vec3& light) {
        const Inverse inverse(view_.cameraMap(placement.world));
        const Geometry& g = placement.geometry->withTree();
        const bool perspective = view_.perspective();
        const double t_min = perspective ? kNear : -std::numeric_limits<double>::infinity();
        const Normals normal_of(placement.world);
        for (int y = y0; y <= y1; ++y)
            for (int x = look.x0; x <= look.x1; ++x) {
                const size_t i = size_t(y) * width_ + x;
                if (depth_[i] >= look.nearest) continue;
                Vec3 origin, direction;
                view_.ray(x + 0.5, y + 0.5, origin, direction);
                const Hit hit = trace(g, inverse.toLocal(Sub(origin, inverse.b)), inverse.toLocal(direction), t_min);
                if (hit.face == kNone) continue;
                const double near = perspective ? 1 / hit.t : -hit.t;
                if (!(near > depth_[i])) continue;
                const Geometry::Face& f = g.faces[hit.face];
                put(i, near, shaded(f, placement, normal_of(f.area), light));
            }
    }

    static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    struct Hit {
        double t = std::numeric_limits<double>::infinity();
        uint32_t face = kNone, triangle = 0;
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
                    const uint32_t face = g.order[k];
                    const Geometry::Face& f = g.faces[face];
                    const Vec3* points = g.corners(f);
                    for (uint32_t t = 0, count = g.triangleCount(f); t < count; ++t) {
                        const auto [i0, i1, i2] = g.triangle(f, t);
                        const Vec3 &v0 = points[i0], &v1 = points[i1], &v2 = points[i2];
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
                        // Faces, and a face's triangles, in the collection's order.
                        if (at < best.t || (at == best.t && (face < best.face || (face == best.face && t < best.triangle))))
                            best = {at, face, t};
                    }
                }
                continue;
            }
            // Far enough for any tree of 32-bit face counts split at the median.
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
        if (!(lo_x < width_ && hi_x > 0 && lo_y < row1_ && hi_y > row0_)) return;
        const int x0 = int(std::max(0.0, std::ceil(lo_x - 0.5))), x1 = int(std::min(double(width_ - 1), std::floor(hi_x - 0.5)));
        const int y0 = int(std::max(double(row0_), std::ceil(lo_y - 0.5))), y1 = int(std::min(double(row1_ - 1), std::floor(hi_y - 0.5)));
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
                put(i, near, color);
            }
    }

    const View& view_;
    int width_, row0_, row1_;
    double* depth_;
    uint8_t* rgba_;
    // Scratch of the placement being drawn.
    std::vector<Vec3> camera_, outer_;
    std::vector<View::Projected> projected_;
};

// The processors this thread may run on.
size_t UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The helper threads of one picture, given one spread of tasks after another. Starting a
// thread costs a good part of a millisecond on a busy machine, so they are started once
// per picture rather than once per spread, and each helper starts the next one: the
// caller, which goes to work at once, pays for one start only.
class Team {
public:
    // Up to `helpers` threads besides the caller; fewer when the system refuses one.
    explicit Team(size_t helpers) : wanted_(helpers) {
        if (helpers > 0) start(first_, 0);
    }
    ~Team() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (first_.joinable()) first_.join();
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // Runs fn(i) for every i below n, on this thread and on whichever helpers join in, and
    // returns once every task is done. What fn throws (an allocation that fails) stops the
    // rest and is thrown again here, on the caller's thread.
    template <class Fn>
    void run(size_t n, Fn&& fn) {
        std::atomic<size_t> next{0};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        const std::function<void()> work = [&] {
            try {
                for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
            } catch (...) {
                next = n;
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        };
        {
            std::lock_guard<std::mutex> lock(mutex_);
            work_ = &work;
            ++generation_;
        }
        wake_.notify_all();
        work();
        {
            // A helper that wakes from now on finds no spread to join.
            std::unique_lock<std::mutex> lock(mutex_);
            work_ = nullptr;
            done_.wait(lock, [&] { return busy_ == 0; });
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    void start(std::thread& slot, size_t index) {
        try {
            slot = std::thread([this, index] { loop(index); });
        } catch (...) {
            // Fewer helpers: the caller does the rest.
        }
    }

    void loop(size_t index) {
        std::thread next;
        if (index + 1 < wanted_) start(next, index + 1);
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || (work_ && generation_ != seen); });
            if (stop_) break;
            seen = generation_;
            const std::function<void()>& work = *work_;
            ++busy_;
            lock.unlock();
            work();
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
        lock.unlock();
        if (next.joinable()) next.join();
    }

    const size_t wanted_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void()>* work_ = nullptr;  // the spread running now
    uint64_t generation_ = 0;                      // spreads started
    size_t busy_ = 0;                              // helpers inside the spread
    bool stop_ = false;
    std::thread first_;
};

// Below this many faces to read and placements to draw, a picture is drawn sooner on the
// calling thread alone than helpers can be started.
constexpr size_t kWorthHelpers = 4096;
// Threads for one picture at the most, the caller's included. The building's first picture
// on a busy machine took longer on six threads than on two or three, and now and then
// several times as long: a picture lasts a few milliseconds, and each helper more is one
// more chance that a thread holding a task is not run for a while, and the picture waits.
constexpr size_t kMostThreads = 3;

}  // namespace

// What a picture keeps for the next: each collection's faces as it read them (and
// triangulated them, and made their trees), good while the writer has had no turn since.
struct Model::ThumbnailStore {
    explicit ThumbnailStore(uint64_t turns) : writer_turns(turns) {}
    const uint64_t writer_turns;
    std::unordered_map<const Entities*, Geometry> geometries;
};

std::shared_ptr<Model::ThumbnailStore> Model::takeThumbnailStore() const {
    std::lock_guard<std::mutex> lock(thumbnail_store_mutex_);
    return std::exchange(thumbnail_store_, nullptr);
}

void Model::keepThumbnailStore(std::shared_ptr<ThumbnailStore> store) const {
    std::lock_guard<std::mutex> lock(thumbnail_store_mutex_);
    thumbnail_store_ = std::move(store);
}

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
    // The faces as the last picture read them, unless the writer has had a turn since. Kept
    // again only once this picture is done: one that failed half way may have left some
    // collections half read.
    std::shared_ptr<Model::ThumbnailStore> store = model.takeThumbnailStore();
    if (!store || store->writer_turns != model.mutex.writerTurns())
        store = std::make_shared<Model::ThumbnailStore>(model.mutex.writerTurns());
    std::unordered_map<const Entities*, Geometry>& geometries = store->geometries;
    std::vector<Placement> placements;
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
                Geometry& g = geometries.try_emplace(level.entities, level.entities).first->second;
                placements.push_back({&g, level.world, level.inherited});
            }
            for (const auto* list : {&level.entities->instances, &level.entities->groups})
                for (const Instance* inst : *list) {
                    if (!Shown(*inst) || !inst->definition || !inst->definition->entities) continue;
                    pending.push_back({inst->definition->entities, Transform::Then(inst->transform, level.world),
                                       inst->material ? inst->material : level.inherited});
                }
        }
    }

    // The faces of each collection no earlier picture has read, in runs all threads share.
    std::vector<Geometry::Part> parts;
    size_t work = placements.size();
    for (auto& [entities, g] : geometries) {
        if (g.scanned) continue;
        g.parts(parts);
        work += entities->faces.size();
    }
    const size_t threads = work >= kWorthHelpers ? std::min(UsableProcessors(), kMostThreads) : 1;
    Team team(threads - 1);
    team.run(parts.size(), [&](size_t i) { Geometry::scan(parts[i]); });
    for (const Geometry::Part& part : parts) part.geometry->add(part);
    for (auto& [entities, g] : geometries) g.scanned = true;

    // What the view makes of each placement, and the collections the placements in view
    // need: only those are triangulated, and only those some placement is cast rays at get
    // a tree. Largest first, so that the last one started does not keep the others waiting.
    std::vector<Look> looks(placements.size());
    constexpr size_t kLooks = 256;
    team.run((placements.size() + kLooks - 1) / kLooks, [&](size_t run) {
        for (size_t i = run * kLooks; i < std::min(placements.size(), (run + 1) * kLooks); ++i)
            looks[i] = LookAt(view, placements[i], width, height);
    });
    struct Need {
        Geometry* geometry;
        bool tree;
    };
    std::vector<Need> needed;
    {
        std::unordered_map<const Geometry*, size_t> where;
        for (size_t i = 0; i < placements.size(); ++i) {
            if (!looks[i].shown) continue;
            auto [it, first] = where.try_emplace(placements[i].geometry, needed.size());
            if (first) needed.push_back({placements[i].geometry, false});
            needed[it->second].tree = needed[it->second].tree || looks[i].cast;
        }
    }
    std::sort(needed.begin(), needed.end(),
              [](const Need& a, const Need& b) { return a.geometry->triangleEstimate() > b.geometry->triangleEstimate(); });
    for (const Need& n : needed) n.geometry->reserve(n.tree);

    // Bands of rows of about equal work, each placement's work spread over the rows its box
    // covers (over all rows where it has no box); two per thread, so that a band that turns
    // out slow does not leave the other threads idle.
    const size_t wanted = threads > 1 ? std::min<size_t>(size_t(height), threads * 2) : 1;
    std::vector<int> rows{0};
    if (wanted > 1) {
        std::vector<double> change(size_t(height) + 1, 0.0);
        double everywhere = 0;
        for (size_t i = 0; i < placements.size(); ++i) {
            const Look& look = looks[i];
            if (!look.shown) continue;
            const double triangles = double(placements[i].geometry->triangleEstimate()) + 1;
            if (!look.bounded) {
                everywhere += triangles / height;
                continue;
            }
            const double band_rows = look.y1 - look.y0 + 1;
            const double per_row = look.cast ? double(look.x1 - look.x0 + 1) * kRayCost : triangles / band_rows;
            change[size_t(look.y0)] += per_row;
            change[size_t(look.y1) + 1] -= per_row;
        }
        double running = 0, total = 0;
        for (int y = 0; y < height; ++y) {
            running += change[size_t(y)];
            change[size_t(y)] = std::max(0.0, running) + everywhere;  // now the row's work
            total += change[size_t(y)];
        }
        double sum = 0;
        for (int y = 0; y + 1 < height && rows.size() < wanted; ++y) {
            sum += change[size_t(y)];
            if (sum >= total * double(rows.size()) / double(wanted)) rows.push_back(y + 1);
        }
    }
    rows.push_back(height);
    const size_t bands = rows.size() - 1;

    Picture picture(width, height);
    // One spread for both: every collection's task is taken before any band's, and a band
    // that meets a collection still being made waits for it, never for a task nobody took.
    team.run(needed.size() + bands, [&](size_t task) {
        if (task < needed.size()) {
            if (needed[task].tree) needed[task].geometry->withTree();
            else needed[task].geometry->meshed();
            return;
        }
        const size_t b = task - needed.size();
        Band band(view, picture, rows[b], rows[b + 1]);
        for (size_t i = 0; i < placements.size(); ++i) band.draw(placements[i], looks[i], light);
    });
    model.keepThumbnailStore(std::move(store));
    return std::move(picture.rgba);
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
    return WritePngQuickly(path, width, height, RenderModelPicture(model, width, height));
}

}  // namespace orvex_host
