// The host's thumbnail: the model drawn from its current camera into a small picture.
//
// Faces are drawn flat-shaded in their material colours with a depth buffer, as the
// host's own view would show them (hidden entities and entities on hidden layers left
// out). Edges, textures, shadows and transparency are not drawn: a package's icon only
// has to show the model's shape and colours.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "orvex_host/testing.h"
#include "triangulate.h"

namespace orvex_host {
namespace {

constexpr std::array<uint8_t, 3> kBackground{236, 240, 245};
constexpr std::array<uint8_t, 4> kDefaultFaceColor{184, 184, 184, 255};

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

    bool perspective() const { return perspective_; }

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

class Rasterizer {
public:
    Rasterizer(const View& view, int width, int height)
        : view_(view), width_(width), height_(height), depth_(size_t(width) * height, -std::numeric_limits<double>::infinity()),
          rgba_(size_t(width) * height * 4) {
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            rgba_[i * 4] = kBackground[0], rgba_[i * 4 + 1] = kBackground[1], rgba_[i * 4 + 2] = kBackground[2];
            rgba_[i * 4 + 3] = 255;
        }
    }

    // A triangle in camera space; the part behind the eye's near plane is cut off.
    void triangle(const std::array<Vec3, 3>& tri, const std::array<uint8_t, 3>& color) {
        std::vector<Vec3> poly(tri.begin(), tri.end());
        if (view_.perspective()) {
            constexpr double kNear = 1e-3;
            std::vector<Vec3> clipped;
            for (size_t i = 0; i < poly.size(); ++i) {
                const Vec3& a = poly[i];
                const Vec3& b = poly[(i + 1) % poly.size()];
                if (a.z >= kNear) clipped.push_back(a);
                if ((a.z >= kNear) != (b.z >= kNear)) {
                    const double t = (kNear - a.z) / (b.z - a.z);
                    clipped.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), kNear});
                }
            }
            poly = std::move(clipped);
        }
        if (poly.size() < 3) return;
        std::vector<View::Projected> p;
        for (const Vec3& v : poly) p.push_back(view_.project(v));
        for (size_t i = 1; i + 1 < p.size(); ++i) fill(p[0], p[i], p[i + 1], color);
    }

    std::vector<uint8_t> take() { return std::move(rgba_); }

private:
    void fill(const View::Projected& a, const View::Projected& b, const View::Projected& c, const std::array<uint8_t, 3>& color) {
        const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (!(std::abs(area) > 1e-12)) return;
        const double lo_x = std::min({a.x, b.x, c.x}), hi_x = std::max({a.x, b.x, c.x});
        const double lo_y = std::min({a.y, b.y, c.y}), hi_y = std::max({a.y, b.y, c.y});
        const int x0 = int(std::max(0.0, std::floor(lo_x))), x1 = int(std::min(double(width_ - 1), std::ceil(hi_x)));
        const int y0 = int(std::max(0.0, std::floor(lo_y))), y1 = int(std::min(double(height_ - 1), std::ceil(hi_y)));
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
                if (near <= depth_[i]) continue;
                depth_[i] = near;
                rgba_[i * 4] = color[0], rgba_[i * 4 + 1] = color[1], rgba_[i * 4 + 2] = color[2];
            }
    }

    const View& view_;
    int width_, height_;
    std::vector<double> depth_;
    std::vector<uint8_t> rgba_;
};

bool Shown(const DrawingElement& e) { return !e.hidden && !(e.layer && !e.layer->visible); }

}  // namespace

std::vector<uint8_t> RenderModelPicture(const Model& model, int width, int height) {
    if (width <= 0 || height <= 0) return {};
    std::shared_lock lock(model.mutex);
    const View view(*model.camera, width, height);
    Rasterizer raster(view, width, height);
    // A light from above, in front and to the left, fixed to the model, so walls facing
    // different ways get different shades.
    const Vec3 light = Normalized({-0.4, -0.6, 0.7});

    struct Level {
        const Entities* entities;
        Transform world;
        const Material* inherited;  // the nearest enclosing instance's material
    };
    // An explicit stack: nesting may be deeper than the call stack would allow.
    std::vector<Level> pending{{model.root, Transform{}, nullptr}};
    while (!pending.empty()) {
        const Level level = pending.back();
        pending.pop_back();
        for (const Face* face : level.entities->faces) {
            if (!Shown(*face)) continue;
            const Material* material = face->front ? face->front : level.inherited;
            const auto base = material ? material->color : kDefaultFaceColor;
            const FaceMesh mesh = TriangulateFace(*face);
            std::vector<Vec3> world;
            world.reserve(mesh.vertices.size());
            for (const Vec3& v : mesh.vertices) world.push_back(level.world.apply(v));
            std::vector<Vec3> outer;
            for (const Vec3& v : face->outer) outer.push_back(level.world.apply(v));
            const double shade = 0.35 + 0.65 * std::abs(Dot(LoopNormal(outer), light));
            std::array<uint8_t, 3> color;
            for (int k = 0; k < 3; ++k) color[size_t(k)] = uint8_t(std::lround(base[size_t(k)] * shade));
            for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
                raster.triangle({view.toCamera(world[mesh.indices[t]]), view.toCamera(world[mesh.indices[t + 1]]),
                                 view.toCamera(world[mesh.indices[t + 2]])},
                                color);
        }
        for (const auto* list : {&level.entities->instances, &level.entities->groups})
            for (const Instance* inst : *list) {
                if (!Shown(*inst) || !inst->definition || !inst->definition->entities) continue;
                pending.push_back({inst->definition->entities, Transform::Then(inst->transform, level.world),
                                   inst->material ? inst->material : level.inherited});
            }
    }
    return raster.take();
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
