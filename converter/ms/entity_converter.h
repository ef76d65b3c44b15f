#pragma once
// Coordinate converters of scene import: they bring entities and animations into the
// renderer's units and axes in place. A converter holds no state that changes while it
// works, so one object may convert many entities at once from several threads.
//
//   ScaleConverter               lengths times a factor
//   FlipX_HandednessCorrector    mirror along X (left/right-handed change)
//   FlipYZ_ZUpCorrector          Z-up to Y-up by exchanging Y and Z with a sign
//   RotateX_ZUpCorrector         Z-up to Y-up by turning top-level objects -90 degrees about X
//
// Arrays are made to own their data before they are written, so converting an entity
// read from a mu::MemoryStream never writes into the stream's buffer, and a curve's
// splines or a mesh's bones and blend shapes shared with another entity (a clone) are
// copied before they change.
#include <cstdint>
#include <memory>
#include <vector>

#include "converter/mu/vector_types.h"

namespace ms {

class Entity;
class Transform;
class Camera;
class Light;
class Mesh;
class Points;
class Curve;
class Animation;
class AnimationClip;
class AnimationCurve;

class EntityConverter {
public:
    virtual ~EntityConverter();
    // Each curve in list order through convertAnimationCurve.
    virtual void convertAnimation(Animation& animation);
    // Each animation in list order through convertAnimation.
    virtual void convertAnimationClip(AnimationClip& clip);
    // By type id to the operation of the entity's class; type 0 and unknown ids pass
    // unchanged.
    virtual void convert(Entity& entity);
    virtual void convertTransform(Transform& t) = 0;
    virtual void convertCamera(Camera& c) = 0;
    virtual void convertLight(Light& l) = 0;
    virtual void convertMesh(Mesh& m) = 0;
    virtual void convertPoints(Points& p) = 0;
    virtual void convertCurve(Curve& c) = 0;
    virtual void convertAnimationCurve(AnimationCurve& curve);
};

using EntityConverterPtr = std::shared_ptr<EntityConverter>;

// -90 degrees about X: (-sqrt(1/2), 0, 0, sqrt(1/2)) in single precision.
inline constexpr mu::Quaternion kRotateXMinus90{-0.70710677f, 0.0f, 0.0f, 0.70710677f};

class ScaleConverter : public EntityConverter {
public:
    explicit ScaleConverter(float factor) : factor_(factor) {}
    static EntityConverterPtr create(float factor);

    float factor() const { return factor_; }

    void convertTransform(Transform& t) override;
    void convertCamera(Camera& c) override;
    void convertLight(Light& l) override;
    void convertMesh(Mesh& m) override;
    void convertPoints(Points& p) override;
    void convertCurve(Curve& c) override;
    // Curves with the scale bit: float, float2, float3 and float4 values.
    void convertAnimationCurve(AnimationCurve& curve) override;

private:
    const float factor_;
};

class FlipX_HandednessCorrector : public EntityConverter {
public:
    static EntityConverterPtr create();

    void convertTransform(Transform& t) override;
    void convertCamera(Camera& c) override;
    void convertLight(Light& l) override;
    void convertMesh(Mesh& m) override;
    void convertPoints(Points& p) override;
    void convertCurve(Curve& c) override;
    // Curves with the conversion bit and without the scale-vector bit.
    void convertAnimationCurve(AnimationCurve& curve) override;
};

class FlipYZ_ZUpCorrector : public EntityConverter {
public:
    static EntityConverterPtr create();

    // The curves of the animation; rotation curves of cameras and lights also get the
    // quarter turn their entities get.
    void convertAnimation(Animation& animation) override;
    void convertTransform(Transform& t) override;
    void convertCamera(Camera& c) override;
    void convertLight(Light& l) override;
    void convertMesh(Mesh& m) override;
    void convertPoints(Points& p) override;
    void convertCurve(Curve& c) override;
    // Nothing: convertAnimation converts the curves itself, knowing their animation.
    void convertAnimationCurve(AnimationCurve& curve) override;

    // The matrix seen in the Y/Z-exchanged frame.
    static mu::Matrix4x4 convertMatrix(const mu::Matrix4x4& m);
};

class RotateX_ZUpCorrector : public EntityConverter {
public:
    static EntityConverterPtr create();

    // Top-level animations only.
    void convertAnimation(Animation& animation) override;
    // Top-level entities only; every other kind is converted as its transform part.
    void convertTransform(Transform& t) override;
    void convertCamera(Camera& c) override;
    void convertLight(Light& l) override;
    void convertMesh(Mesh& m) override;
    void convertPoints(Points& p) override;
    void convertCurve(Curve& c) override;
    void convertAnimationCurve(AnimationCurve& curve) override;
};

// The converters scene import applies for these scene settings, in order: the scale
// (1 / scaleFactor) when the factor is not 1; the mirror for handedness 1 or 3; for
// handedness 2 or 3 the Y/Z exchange (up-axis mode 0) or the X rotation (mode 1).
std::vector<EntityConverterPtr> GetEntityConverters(std::int32_t handedness, float scaleFactor, std::int32_t upAxisMode);

// One animation of an imported clip: its unused curves removed, then every converter
// in list order.
void ImportAnimation(const std::vector<EntityConverterPtr>& converters, const std::shared_ptr<Animation>& animation);

}  // namespace ms
