#pragma once
// Keyframe animation of one entity path: named, typed curves, and the typed views that
// name the curves an entity kind uses and say how each reacts to unit and axis changes.
//
// Curves added through the views go in sorted by name (byte order), but curves read from
// the wire keep the stream's order, so lookups by name never rely on the order.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "converter/ms/animation_curve.h"
#include "converter/ms/object_pool.h"

namespace ms {

class Animation {
public:
    // Entity type, empty path, no curves.
    static constexpr std::uint64_t kMinWireBytes = 12;

    std::int32_t entityType = 0;  // type id of the animated entity; 0 when not set
    std::string path;
    std::vector<std::shared_ptr<AnimationCurve>> curves;

    static std::shared_ptr<Animation> create();

    // The first curve of exactly this name, whatever the order of the list.
    std::shared_ptr<AnimationCurve> findCurve(const std::string& name) const;
    // As above, and nothing unless the curve has this data type.
    std::shared_ptr<AnimationCurve> findCurve(const std::string& name, std::int32_t dataType) const;
    // Removes the first entry holding this very curve, keeping the others' order.
    bool eraseCurve(const AnimationCurve* curve);

    // The clean-up scene import runs before converting: curves whose keys all hold the
    // unset value of the entity kind's view go, then every curve without data bytes.
    static void removeUnusedCurves(const std::shared_ptr<Animation>& animation);

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    void clear();
};

inline ObjectPool<Animation>& AnimationPool() { return ObjectPool<Animation>::instance(); }

// What a view binds: a curve name, its data type and the flags create mode gives it.
struct AnimationCurveBinding {
    const char* name;
    std::int32_t dataType;
    std::int32_t flags;
};

// Named access to the transform curves. A view keeps its animation alive but not its
// curves: a pointer is empty when the curve is absent, and erasing a curve through the
// view empties its pointer.
class TransformAnimation {
public:
    static const AnimationCurveBinding kTranslation, kRotation, kScale, kVisible;

    std::shared_ptr<Animation> host;
    AnimationCurve* translation = nullptr;
    AnimationCurve* rotation = nullptr;
    AnimationCurve* scale = nullptr;
    AnimationCurve* visible = nullptr;

    // Wraps the animation and binds the curves it has; without one, a new animation from
    // the pool with every curve of the view created.
    static std::shared_ptr<TransformAnimation> create(std::shared_ptr<Animation> animation = {});

    explicit TransformAnimation(std::shared_ptr<Animation> animation);
    virtual ~TransformAnimation();
    virtual void setup(bool createCurves);
    virtual void reserveKeys(std::size_t n);
    virtual void removeUnsetCurves();

protected:
    // In create mode: the existing curve of that name, or a new one inserted in sorted
    // position; its type set when still unknown and the binding's flags added. In find mode:
    // the curve of that name and type, or none.
    AnimationCurve* bind(const AnimationCurveBinding& binding, bool createCurves);
    // Erases the curve when every component of every key equals `unset` (a NaN counts as
    // equal; a curve without keys qualifies too) and empties the pointer.
    void eraseIfAll(AnimationCurve*& curve, float unset);

    template <class View>
    static std::shared_ptr<View> makeView(std::shared_ptr<Animation> animation) {
        const bool createCurves = !animation;
        if (!animation) animation = Animation::create();
        auto view = std::make_shared<View>(std::move(animation));
        view->setup(createCurves);
        return view;
    }
};

class CameraAnimation : public TransformAnimation {
public:
    static const AnimationCurveBinding kFieldOfView, kNearPlane, kFarPlane, kFocalLength, kSensorSize, kLensShift;

    AnimationCurve* fieldOfView = nullptr;
    AnimationCurve* nearPlane = nullptr;
    AnimationCurve* farPlane = nullptr;
    AnimationCurve* focalLength = nullptr;
    AnimationCurve* sensorSize = nullptr;
    AnimationCurve* lensShift = nullptr;

    static std::shared_ptr<CameraAnimation> create(std::shared_ptr<Animation> animation = {});

    explicit CameraAnimation(std::shared_ptr<Animation> animation);
    void setup(bool createCurves) override;
    void removeUnsetCurves() override;
};

class LightAnimation : public TransformAnimation {
public:
    static const AnimationCurveBinding kColor, kIntensity, kRange, kSpotAngle;

    AnimationCurve* color = nullptr;
    AnimationCurve* intensity = nullptr;
    AnimationCurve* range = nullptr;
    AnimationCurve* spotAngle = nullptr;

    static std::shared_ptr<LightAnimation> create(std::shared_ptr<Animation> animation = {});

    explicit LightAnimation(std::shared_ptr<Animation> animation);
    void setup(bool createCurves) override;
    void removeUnsetCurves() override;
};

class MeshAnimation : public TransformAnimation {
public:
    static std::shared_ptr<MeshAnimation> create(std::shared_ptr<Animation> animation = {});

    explicit MeshAnimation(std::shared_ptr<Animation> animation);
};

}  // namespace ms
