/*
 * Rewrites scene entities and animations in place to suit another coordinate convention: a unit
 * scale, a mirror along X, a Y/Z exchange of all data, or a quarter turn of top-level objects.
 * GetEntityConverters turns the import settings into an ordered list, and each converter works on
 * the result of the one before. Entities go through convert, which picks the method for their
 * class; that method converts the transform first and then the data of its own class. Animation
 * keys take a parallel path and must get the same change as the static values they drive. Splines,
 * bones and blend shapes may be shared with other entities, so they are made private before they
 * are written.
 */
#include "converter/ms/entity_converter.h"

#include <cmath>
#include <cstring>

#include "converter/ms/animation.h"
#include "converter/ms/animation_clip.h"
#include "converter/ms/camera.h"
#include "converter/ms/curve.h"
#include "converter/ms/light.h"
#include "converter/ms/mesh.h"
#include "converter/ms/points.h"
#include "converter/ms/transform.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/matrix.h"

namespace ms {

namespace {

// Sine and cosine of 45 degrees, the half angle of a quarter turn.
constexpr float kK = 0.70710677f;

bool isTopLevel(const std::string& path) { return path.find_last_of('/') == 0; }

// R (x) q, written out: (k(x - w), k(y + z), k(z - y), k(w + x)).
mu::Quaternion rotateXFirst(const mu::Quaternion& q) {
    // R is (-k, 0, 0, k), a turn of -90 degrees about X, which takes a point (x, y, z) to (x, z,
    // -y). The identity (0, 0, 0, 1) becomes (-k, 0, 0, k), which is R itself.
    return {kK * (q.x - q.w), kK * (q.y + q.z), kK * (q.z - q.y), kK * (q.w + q.x)};
}

// Calls f(value, dataType) for the value of every key, the value held as up to four
// floats. The curve's data is made its own first, and only when it has keys, so a curve
// left alone never copies a viewed buffer.
template <class F>
void forEachValue(AnimationCurve& curve, F f) {
    const std::size_t n = curve.size();
    if (n == 0) return;
    const std::size_t ks = AnimationCurve::keySize(curve.dataType);
    // The first four bytes of each key are not part of the value and stay untouched.
    const std::size_t vs = ks - 4;
    char* d = curve.data.data();
    for (std::size_t i = 0; i < n; ++i) {
        // Only the bytes the type has are filled in, so f must not read further components. The
        // callers check dataType before they come here.
        float v[4];
        std::memcpy(v, d + i * ks + 4, vs);
        f(v, curve.dataType);
        std::memcpy(d + i * ks + 4, v, vs);
    }
}

bool has(const AnimationCurve& c, std::int32_t bit) { return (c.flags & bit) != 0; }

// The Y/Z exchange of a key value: scale vectors swap without a sign, everything else
// gets (x, z, -y); quaternions (x, z, -y, w).
void swapYZ(float* v, std::int32_t type, bool scaleVector) {
    switch (type) {
        case AnimationCurve::kFloat3:
        case AnimationCurve::kFloat4: {
            const float y = v[1];
            v[1] = v[2];
            // A scale has a size for each axis but no direction: (1, 2, 3) becomes (1, 3, 2),
            // where a position becomes (1, 3, -2). A sign here would turn the object inside out
            // along that axis.
            v[2] = scaleVector ? y : -y;
            break;
        }
        case AnimationCurve::kQuaternion: {
            const float y = v[1];
            v[1] = v[2];
            v[2] = -y;
            break;
        }
        default:
            break;
    }
}

mu::Quaternion toQuat(const float* v) { return {v[0], v[1], v[2], v[3]}; }
void fromQuat(float* v, const mu::Quaternion& q) {
    v[0] = q.x;
    v[1] = q.y;
    v[2] = q.z;
    v[3] = q.w;
}

void scaleTranslation(mu::Matrix4x4& m, float f) {
    // Elements 12 to 14 hold the translation. The rotation and scale part has no unit of length
    // and must not change.
    m[12] *= f;
    m[13] *= f;
    m[14] *= f;
}

// Every element with exactly one index 0 changes sign.
void mirrorX(mu::Matrix4x4& m) {
    // This is the mirror applied on both sides of the matrix. Element 0 would change sign twice
    // and so keeps its value, while element 12, the X translation, changes once.
    for (int i : {1, 2, 3, 4, 8, 12}) m[i] = -m[i];
}

template <class F>
void forEachSplineArray(Curve& c, F f) {
    // The loop goes by index because mutableSpline may put a new spline in the slot. Empty slots
    // are skipped first, since mutableSpline dereferences what the slot holds.
    for (std::size_t i = 0; i < c.splines.size(); ++i) {
        if (!c.splines[i]) continue;
        CurveSpline& s = c.mutableSpline(i);
        f(s.points0);
        f(s.points1);
        f(s.points2);
    }
}

void swapYZ(mu::BorrowingArray<mu::float3>& a, bool negate) {
    if (a.empty()) return;
    for (mu::float3& v : a) {
        const float y = v.y;
        v.y = v.z;
        // Without negate this is a plain exchange; with it, (1, 2, 3) becomes (1, 3, -2).
        v.z = negate ? -y : y;
    }
}

void negateX(mu::BorrowingArray<mu::float3>& a) {
    if (!a.empty()) mu::NegateXFloat3(a.data(), a.size());
}

void scaleAll(mu::BorrowingArray<mu::float3>& a, float f) {
    if (!a.empty()) mu::ScaleFloat3Array(a.data(), f, a.size());
}

// Shared bone and blend-shape records are copied before they change (MutableRecord).
template <class F>
void forEachBone(Mesh& m, F f) {
    for (auto& b : m.bones)
        if (b) f(MutableRecord(b));
}

template <class F>
void forEachFrame(Mesh& m, F f) {
    for (auto& shape : m.blend_shapes) {
        if (!shape) continue;
        // The shape is made private before its frames, because replacing a shared frame changes
        // the frame list inside the shape.
        for (auto& frame : MutableRecord(shape).frames)
            if (frame) f(MutableRecord(frame));
    }
}

}  // namespace

// ---- base ------------------------------------------------------------------------------------

EntityConverter::~EntityConverter() = default;

// The default walk hands each curve to the virtual convertAnimationCurve. A converter that must
// know the path or the entity type of the animation overrides this method instead.
void EntityConverter::convertAnimation(Animation& animation) {
    for (const auto& c : animation.curves)
        if (c) convertAnimationCurve(*c);
}

void EntityConverter::convertAnimationClip(AnimationClip& clip) {
    // The call is virtual, so a converter's own convertAnimation also applies to animations inside
    // a clip.
    for (const auto& a : clip.animations)
        if (a) convertAnimation(*a);
}

// The class is checked as well as the type id, so a converter is never handed an object
// of another class.
void EntityConverter::convert(Entity& entity) {
    switch (entity.getType()) {
        case Entity::Type::Transform:
            if (auto* t = dynamic_cast<Transform*>(&entity)) convertTransform(*t);
            break;
        case Entity::Type::Camera:
            if (auto* c = dynamic_cast<Camera*>(&entity)) convertCamera(*c);
            break;
        case Entity::Type::Light:
            if (auto* l = dynamic_cast<Light*>(&entity)) convertLight(*l);
            break;
        case Entity::Type::Mesh:
            if (auto* m = dynamic_cast<Mesh*>(&entity)) convertMesh(*m);
            break;
        case Entity::Type::Points:
            if (auto* p = dynamic_cast<Points*>(&entity)) convertPoints(*p);
            break;
        case Entity::Type::Curve:
            if (auto* c = dynamic_cast<Curve*>(&entity)) convertCurve(*c);
            break;
        // A plain entity has no placement or geometry to convert and is left as it is.
        default:
            break;
    }
}

void EntityConverter::convertAnimationCurve(AnimationCurve&) {}

// ---- scale -----------------------------------------------------------------------------------

EntityConverterPtr ScaleConverter::create(float factor) { return std::make_shared<ScaleConverter>(factor); }

void ScaleConverter::convertTransform(Transform& t) {
    // Rotation and scale are free of units, so only the position changes.
    t.position = {t.position.x * factor_, t.position.y * factor_, t.position.z * factor_};
}

void ScaleConverter::convertCamera(Camera& c) {
    convertTransform(c);
    // The clip distances are lengths in scene units and must follow the positions, or the camera
    // would cut the scene at other depths.
    c.nearPlane *= factor_;
    c.farPlane *= factor_;
    scaleTranslation(c.matrixA, factor_);
    scaleTranslation(c.matrixB, factor_);
}

void ScaleConverter::convertLight(Light& l) {
    convertTransform(l);
    l.range *= factor_;
}

// Normals, tangents and velocities are directions: they keep their length.
void ScaleConverter::convertMesh(Mesh& m) {
    convertTransform(m);
    scaleAll(m.points, factor_);
    // The bind pose has to move with the points, or skinned vertices would be placed by offsets in
    // the old unit.
    forEachBone(m, [&](BoneData& b) { scaleTranslation(b.bind_pose, factor_); });
    forEachFrame(m, [&](BlendShapeFrameData& f) { scaleAll(f.points, factor_); });
}

void ScaleConverter::convertPoints(Points& p) {
    convertTransform(p);
    scaleAll(p.points, factor_);
}

void ScaleConverter::convertCurve(Curve& c) {
    convertTransform(c);
    forEachSplineArray(c, [&](mu::BorrowingArray<mu::float3>& a) { scaleAll(a, factor_); });
}

void ScaleConverter::convertAnimationCurve(AnimationCurve& curve) {
    // Only curves marked as holding lengths are scaled; other curves keep their keys.
    if (!has(curve, AnimationCurve::kScaleBit)) return;
    const std::int32_t type = curve.dataType;
    // The range test relies on the type ids from kFloat to kFloat4 being consecutive float types.
    if (type < AnimationCurve::kFloat || type > AnimationCurve::kFloat4) return;
    const int n = AnimationCurve::valueComponents(type);
    forEachValue(curve, [&](float* v, std::int32_t) {
        for (int i = 0; i < n; ++i) v[i] *= factor_;
    });
}

// ---- mirror along X --------------------------------------------------------------------------

EntityConverterPtr FlipX_HandednessCorrector::create() { return std::make_shared<FlipX_HandednessCorrector>(); }

void FlipX_HandednessCorrector::convertTransform(Transform& t) {
    t.position.x = -t.position.x;
    // A mirror along X keeps turns about X and reverses those about Y and Z. A quarter turn about
    // Y, (0, k, 0, k) with k about 0.707, becomes (0, -k, 0, k).
    t.rotation = {t.rotation.x, -t.rotation.y, -t.rotation.z, t.rotation.w};
}

void FlipX_HandednessCorrector::convertCamera(Camera& c) {
    convertTransform(c);
    mirrorX(c.matrixA);
    mirrorX(c.matrixB);
}

void FlipX_HandednessCorrector::convertLight(Light& l) { convertTransform(l); }

// Only vectors change; the indices keep their order.
void FlipX_HandednessCorrector::convertMesh(Mesh& m) {
    convertTransform(m);
    negateX(m.points);
    negateX(m.normals);
    negateX(m.velocities);
    if (!m.tangents.empty()) mu::NegateXFloat4(m.tangents.data(), m.tangents.size());
    // Bind poses are mirrored together with the points, so that skinning still gives matching
    // positions.
    forEachBone(m, [](BoneData& b) { mirrorX(b.bind_pose); });
    forEachFrame(m, [](BlendShapeFrameData& f) {
        negateX(f.points);
        negateX(f.normals);
        negateX(f.tangents);
    });
}

void FlipX_HandednessCorrector::convertPoints(Points& p) {
    convertTransform(p);
    negateX(p.points);
    negateX(p.directions);
    if (!p.rotations.empty())
        for (mu::Quaternion& q : p.rotations) q = {q.x, -q.y, -q.z, q.w};
}

void FlipX_HandednessCorrector::convertCurve(Curve& c) {
    convertTransform(c);
    // The points of a spline shared with a clone are copied first, so the clone is not mirrored
    // along with this curve.
    forEachSplineArray(c, negateX);
}

void FlipX_HandednessCorrector::convertAnimationCurve(AnimationCurve& curve) {
    // Scale vectors are left out because convertTransform does not change the scale in a mirror
    // either.
    if (!has(curve, AnimationCurve::kConversionBit) || has(curve, AnimationCurve::kScaleVectorBit)) return;
    const std::int32_t type = curve.dataType;
    if (type != AnimationCurve::kFloat3 && type != AnimationCurve::kFloat4 && type != AnimationCurve::kQuaternion) return;
    forEachValue(curve, [](float* v, std::int32_t t) {
        if (t == AnimationCurve::kQuaternion) {
            // The same signs as for the static rotation in convertTransform, so animated and
            // resting poses agree.
            v[1] = -v[1];
            v[2] = -v[2];
        } else {
            v[0] = -v[0];
        }
    });
}

// ---- Y/Z exchange ----------------------------------------------------------------------------

EntityConverterPtr FlipYZ_ZUpCorrector::create() { return std::make_shared<FlipYZ_ZUpCorrector>(); }

mu::Matrix4x4 FlipYZ_ZUpCorrector::convertMatrix(const mu::Matrix4x4& m) {
    // Elements are addressed by row i and column j, with the translation in row 3.
    auto at = [&](int i, int j) { return m[4 * i + j]; };
    mu::Matrix4x4 r;
    // The exchange is applied to rows and columns alike: new row 1 is old row 2, new row 2 is old
    // row 1 negated, and the columns follow the same pattern. Element (1, 1) is negated twice and
    // arrives at (2, 2) with its own sign. A translation row (1, 2, 3, 1) becomes (1, 3, -2, 1),
    // just as a position does.
    const float groups[16] = {
        at(0, 0),  at(0, 2),  -at(0, 1), at(0, 3),   //
        at(2, 0),  at(2, 2),  -at(2, 1), at(2, 3),   //
        -at(1, 0), -at(1, 2), at(1, 1),  -at(1, 3),  //
        at(3, 0),  at(3, 2),  -at(3, 1), at(3, 3),
    };
    std::memcpy(r.m, groups, sizeof groups);
    return r;
}

// Cameras and lights look down their own axis, which the exchange would leave pointing
// the wrong way: they also turn a quarter about X.
void FlipYZ_ZUpCorrector::convertTransform(Transform& t) {
    t.position = {t.position.x, t.position.z, -t.position.y};
    // The exchange is itself a rotation, so the vector part of a quaternion changes exactly as a
    // position does and w stays.
    t.rotation = {t.rotation.x, t.rotation.z, -t.rotation.y, t.rotation.w};
    t.scale = {t.scale.x, t.scale.z, t.scale.y};
    // The type is asked of the object, so the extra turn is decided here once and the camera and
    // light methods need not add it.
    const Entity::Type type = t.getType();
    if (type == Entity::Type::Camera || type == Entity::Type::Light) t.rotation = mu::MultiplyQuaternions(t.rotation, kRotateXMinus90);
}

void FlipYZ_ZUpCorrector::convertCamera(Camera& c) {
    convertTransform(c);
    c.matrixA = convertMatrix(c.matrixA);
    c.matrixB = convertMatrix(c.matrixB);
}

void FlipYZ_ZUpCorrector::convertLight(Light& l) { convertTransform(l); }

void FlipYZ_ZUpCorrector::convertMesh(Mesh& m) {
    convertTransform(m);
    swapYZ(m.points, true);
    swapYZ(m.normals, true);
    swapYZ(m.velocities, true);
    // Mesh tangents have a fourth component, which is not part of the direction and is carried
    // over. The tangents of blend-shape frames have three and go through swapYZ.
    if (!m.tangents.empty())
        for (mu::float4& t : m.tangents) t = {t.x, t.z, -t.y, t.w};
    // A bind pose relates two spaces that both change axes, so it needs the full matrix conversion
    // and not just a new translation.
    forEachBone(m, [](BoneData& b) { b.bind_pose = convertMatrix(b.bind_pose); });
    forEachFrame(m, [](BlendShapeFrameData& f) {
        swapYZ(f.points, true);
        swapYZ(f.normals, true);
        swapYZ(f.tangents, true);
    });
}

void FlipYZ_ZUpCorrector::convertPoints(Points& p) {
    convertTransform(p);
    swapYZ(p.points, true);
    swapYZ(p.directions, false);
    if (!p.rotations.empty())
        for (mu::Quaternion& q : p.rotations) q = {q.x, q.z, -q.y, q.w};
}

void FlipYZ_ZUpCorrector::convertCurve(Curve& c) {
    convertTransform(c);
    forEachSplineArray(c, [](mu::BorrowingArray<mu::float3>& a) { swapYZ(a, true); });
}

void FlipYZ_ZUpCorrector::convertAnimation(Animation& animation) {
    // The values 2 and 3 are those of Entity::Type::Camera and Entity::Type::Light, the two
    // classes that convertTransform also turns.
    const bool turns = animation.entityType == 2 || animation.entityType == 3;
    for (const auto& c : animation.curves) {
        if (!c || !has(*c, AnimationCurve::kConversionBit)) continue;
        const std::int32_t type = c->dataType;
        if (type != AnimationCurve::kFloat3 && type != AnimationCurve::kFloat4 && type != AnimationCurve::kQuaternion) continue;
        const bool scaleVector = has(*c, AnimationCurve::kScaleVectorBit);
        // Only the rotation of the object itself takes the quarter turn; another quaternion curve
        // of a camera or light gets just the exchange.
        const bool turnKeys = turns && type == AnimationCurve::kQuaternion && c->name == "Transform.rotation";
        forEachValue(*c, [&](float* v, std::int32_t t) {
            // Exchange first and turn second, as in convertTransform. Quaternion products depend
            // on order, so swapping the steps would give keys that disagree with the static
            // rotation.
            swapYZ(v, t, scaleVector);
            if (turnKeys) fromQuat(v, mu::MultiplyQuaternions(toQuat(v), kRotateXMinus90));
        });
    }
}

// The keys are converted in convertAnimation, where the entity type and the curve name can be
// combined. Calling this method directly leaves a curve unchanged.
void FlipYZ_ZUpCorrector::convertAnimationCurve(AnimationCurve&) {}

// ---- rotation about X ------------------------------------------------------------------------

EntityConverterPtr RotateX_ZUpCorrector::create() { return std::make_shared<RotateX_ZUpCorrector>(); }

// Children follow their top-level ancestor, so only top-level objects turn.
void RotateX_ZUpCorrector::convertTransform(Transform& t) {
    // A path such as "/a" passes, while "/a/b" is placed relative to its parent and would be
    // turned twice if it changed here.
    if (!t.isRoot()) return;
    t.position = {t.position.x, t.position.z, -t.position.y};
    t.rotation = rotateXFirst(t.rotation);
    t.scale = {t.scale.x, t.scale.z, t.scale.y};
}

void RotateX_ZUpCorrector::convertCamera(Camera& c) { convertTransform(c); }
void RotateX_ZUpCorrector::convertLight(Light& l) { convertTransform(l); }
// The points stay in the mesh's local space; the turned transform carries them along. The same
// holds for point clouds and curves.
void RotateX_ZUpCorrector::convertMesh(Mesh& m) { convertTransform(m); }
void RotateX_ZUpCorrector::convertPoints(Points& p) { convertTransform(p); }
void RotateX_ZUpCorrector::convertCurve(Curve& c) { convertTransform(c); }

void RotateX_ZUpCorrector::convertAnimation(Animation& animation) {
    // This is the test isRoot makes for entities, so an animation is converted exactly when an
    // entity with the same path is. The base method then walks the curves.
    if (isTopLevel(animation.path)) EntityConverter::convertAnimation(animation);
}

void RotateX_ZUpCorrector::convertAnimationCurve(AnimationCurve& curve) {
    if (!has(curve, AnimationCurve::kConversionBit)) return;
    const std::int32_t type = curve.dataType;
    if (type != AnimationCurve::kFloat3 && type != AnimationCurve::kFloat4 && type != AnimationCurve::kQuaternion) return;
    const bool scaleVector = has(curve, AnimationCurve::kScaleVectorBit);
    forEachValue(curve, [&](float* v, std::int32_t t) {
        // Rotations are multiplied by the turn, while the Y/Z exchange with its sign already is
        // that turn for a position.
        if (t == AnimationCurve::kQuaternion)
            fromQuat(v, rotateXFirst(toQuat(v)));
        else
            swapYZ(v, t, scaleVector);
    });
}

// ---- scene import ----------------------------------------------------------------------------

std::vector<EntityConverterPtr> GetEntityConverters(std::int32_t handedness, float scaleFactor, std::int32_t upAxisMode) {
    // The scale converter gets the reciprocal of the factor: with 100, a position of 250 becomes
    // 2.5. A factor of exactly 1 adds no converter.
    std::vector<EntityConverterPtr> list;
    // A NaN factor compares unequal to 1 but scales nothing sensibly: it adds no converter.
    if (scaleFactor != 1.0f && !std::isnan(scaleFactor)) list.push_back(ScaleConverter::create(1.0f / scaleFactor));
    // Handedness 1 asks for the mirror alone, 2 for the up-axis change alone and 3 for both; other
    // values add neither.
    if (handedness == 1 || handedness == 3) list.push_back(FlipX_HandednessCorrector::create());
    if (handedness == 2 || handedness == 3) {
        // Mode 0 rewrites the data of every object, and mode 1 turns only the top-level ones.
        // Another mode adds no converter, even when the handedness asks for one.
        if (upAxisMode == 0)
            list.push_back(FlipYZ_ZUpCorrector::create());
        else if (upAxisMode == 1)
            list.push_back(RotateX_ZUpCorrector::create());
    }
    // The list may be empty, and then an import leaves the values as they came.
    return list;
}

void ImportAnimation(const std::vector<EntityConverterPtr>& converters, const std::shared_ptr<Animation>& animation) {
    if (!animation) return;
    // Unused curves go first, so no converter spends work on keys that are about to be dropped.
    Animation::removeUnusedCurves(animation);
    for (const auto& c : converters) c->convertAnimation(*animation);
}

}  // namespace ms
