/*
 * Keeps the curve list of one animated entity, streams it, and wraps it in typed views that bind
 * curves by name. makeView runs a view's constructor, which writes the host's entityType, and then
 * the virtual setup, which fills the raw curve pointers by creating curves or only finding them.
 * The host's list owns the curves, so a bound curve has to be erased through its view, which also
 * empties the pointer. removeUnusedCurves joins the two halves: entityType picks a view, the view
 * drops curves that carry no information, and a last sweep drops those without data.
 */
#include "converter/ms/animation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "converter/ms/wire.h"

namespace ms {

namespace {

// The unset value of transform and light curves; the camera's own curves use 0 instead.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t S = AnimationCurve::kScaleBit;
constexpr std::int32_t C = AnimationCurve::kConversionBit;
constexpr std::int32_t V = AnimationCurve::kScaleVectorBit;

// Exact comparison; a NaN counts as equal to the unset value.
bool equalsUnset(float v, float unset) { return !(v < unset || v > unset); }

// Returns at the first component that differs, so one set component keeps a curve: a translation
// key (inf, inf, 0) is enough. Without keys the loop never runs and the answer is true.
bool allKeysEqual(const AnimationCurve& c, float unset) {
    const std::size_t n = c.size();
    const int k = AnimationCurve::valueComponents(c.dataType);
    float v[4];
    for (std::size_t i = 0; i < n; ++i) {
        c.readValue(i, v);
        for (int j = 0; j < k; ++j)
            if (!equalsUnset(v[j], unset)) return false;
    }
    return true;
}

// Every key's value bytes equal the first key's.
bool allKeysRepeatTheFirst(const AnimationCurve& c) {
    // The first 4 bytes of each key are left out of the comparison, so keys that differ only there
    // still count as repeats. Zero keys or one key give true, which is why the caller checks for
    // an empty curve itself.
    const std::size_t n = c.size();
    const std::size_t ks = AnimationCurve::keySize(c.dataType);
    const char* d = c.data.cdata();
    for (std::size_t i = 1; i < n; ++i)
        if (std::memcmp(d + i * ks + 4, d + 4, ks - 4) != 0) return false;
    return true;
}

}  // namespace

// ---- animation -----------------------------------------------------------------------------

std::shared_ptr<Animation> Animation::create() { return MakePooled<Animation>(); }

// A linear search: the list is only sorted when every curve came in through a view, and
// an animation holds a handful of curves.
std::shared_ptr<AnimationCurve> Animation::findCurve(const std::string& name) const {
    for (const auto& c : curves)
        if (c && c->name == name) return c;
    return {};
}

// The first curve of that name decides: when its type differs the result is empty, even if a later
// curve has the same name and the wanted type.
std::shared_ptr<AnimationCurve> Animation::findCurve(const std::string& name, std::int32_t dataType) const {
    for (const auto& c : curves)
        if (c && c->name == name) return c->dataType == dataType ? c : nullptr;
    return {};
}

// Matches by address, not by name, so another curve of the same name stays. The list's hold on the
// curve ends here, and pointers bound to it must not be used afterwards.
bool Animation::eraseCurve(const AnimationCurve* curve) {
    auto it = std::find_if(curves.begin(), curves.end(), [&](const auto& c) { return c.get() == curve; });
    if (it == curves.end()) return false;
    curves.erase(it);
    return true;
}

// Building the view writes entityType again: type 5 shares the plain transform view and so leaves
// as 1. Types without a case get no view and go through the final sweep only.
void Animation::removeUnusedCurves(const std::shared_ptr<Animation>& animation) {
    if (!animation) return;
    std::shared_ptr<TransformAnimation> view;
    switch (animation->entityType) {
        case 1:
        case 5:
            view = TransformAnimation::create(animation);
            break;
        case 2:
            view = CameraAnimation::create(animation);
            break;
        case 3:
            view = LightAnimation::create(animation);
            break;
        case 4:
            view = MeshAnimation::create(animation);
            break;
        default:
            break;
    }
    if (view) view->removeUnsetCurves();
    // The view holds raw pointers to curves that the sweep below may free, so it goes first.
    view.reset();
    auto& list = animation->curves;
    // Also catches what no view binds: empty list entries and curves under other names. The order
    // of the remaining curves is kept.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& c) { return !c || c->data.empty(); }), list.end());
}

// The field order must match deserialize, and every list entry must hold a curve, since each is
// written through its pointer.
void Animation::serialize(std::ostream& os) const {
    write(os, entityType);
    write(os, path);
    write(os, wire::countOf(curves.size()));
    for (const auto& c : curves) c->serialize(os);
}

// Curves keep the order of the stream. The list grows only as curves are read, so a
// count the input cannot back never sizes it.
void Animation::deserialize(std::istream& is) {
    read(is, entityType);
    read(is, path);
    const std::uint32_t n = wire::readCount(is);
    // The product is formed in 64 bits, because a large count times the minimum size could wrap in
    // 32 and pass as small.
    wire::requireAvailable(is, std::uint64_t(n) * AnimationCurve::kMinWireBytes);
    curves.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        auto c = AnimationCurve::create();
        c->deserialize(is);
        curves.push_back(std::move(c));
    }
}

void Animation::clear() {
    entityType = 0;
    path.clear();
    curves.clear();
}

// ---- views ---------------------------------------------------------------------------------

const AnimationCurveBinding TransformAnimation::kTranslation{"Transform.translation", AnimationCurve::kFloat3, S | C};
const AnimationCurveBinding TransformAnimation::kRotation{"Transform.rotation", AnimationCurve::kQuaternion, C};
const AnimationCurveBinding TransformAnimation::kScale{"Transform.scale", AnimationCurve::kFloat3, C | V};
const AnimationCurveBinding TransformAnimation::kVisible{"Transform.visible", AnimationCurve::kInt, AnimationCurve::kVisibilityBit};

// Only the two clip planes, which are distances in the scene, carry the scale bit; the other
// camera values get no flags.
const AnimationCurveBinding CameraAnimation::kFieldOfView{"Camera.fieldOfView", AnimationCurve::kFloat, 0};
const AnimationCurveBinding CameraAnimation::kNearPlane{"Camera.nearPlane", AnimationCurve::kFloat, S};
const AnimationCurveBinding CameraAnimation::kFarPlane{"Camera.farPlane", AnimationCurve::kFloat, S};
const AnimationCurveBinding CameraAnimation::kFocalLength{"Camera.focalLength", AnimationCurve::kFloat, 0};
const AnimationCurveBinding CameraAnimation::kSensorSize{"Camera.sensorSize", AnimationCurve::kFloat2, 0};
const AnimationCurveBinding CameraAnimation::kLensShift{"Camera.lensShift", AnimationCurve::kFloat2, 0};

const AnimationCurveBinding LightAnimation::kColor{"Light.color", AnimationCurve::kFloat4, 0};
const AnimationCurveBinding LightAnimation::kIntensity{"Light.intensity", AnimationCurve::kFloat, 0};
const AnimationCurveBinding LightAnimation::kRange{"Light.range", AnimationCurve::kFloat, S};
const AnimationCurveBinding LightAnimation::kSpotAngle{"Light.spotAngle", AnimationCurve::kFloat, 0};

// Needs a non-null animation, which makeView provides. Derived constructors run after this one and
// replace the 1 with their own type id.
TransformAnimation::TransformAnimation(std::shared_ptr<Animation> animation) : host(std::move(animation)) {
    host->entityType = 1;
}

TransformAnimation::~TransformAnimation() = default;

std::shared_ptr<TransformAnimation> TransformAnimation::create(std::shared_ptr<Animation> animation) {
    return makeView<TransformAnimation>(std::move(animation));
}

AnimationCurve* TransformAnimation::bind(const AnimationCurveBinding& binding, bool createCurves) {
    // The raw pointer outlives the temporary shared_ptr because the host's list still owns the
    // curve.
    if (!createCurves) return host->findCurve(binding.name, binding.dataType).get();
    // Looked up by name first, so a curve the wire delivered out of order is found and
    // never doubled; a new one goes where a sorted list wants it.
    AnimationCurve* curve = host->findCurve(binding.name).get();
    if (!curve) {
        auto& list = host->curves;
        // Finds the first entry not less than the name. Creating a transform view inserts
        // translation at 0, rotation at 0, scale at 1 and visible at 3, giving rotation, scale,
        // translation, visible. In an unsorted list the index is still within bounds, but the
        // place is arbitrary.
        std::size_t lo = 0, hi = list.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (list[mid] && list[mid]->name.compare(binding.name) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        auto fresh = AnimationCurve::create();
        fresh->name = binding.name;
        fresh->dataType = binding.dataType;
        // Taken before the move empties fresh. Later insertions shift the shared pointers, not the
        // curve, so this address stays good.
        curve = fresh.get();
        list.insert(list.begin() + std::ptrdiff_t(lo), std::move(fresh));
    }
    // A curve that already has another known type keeps it, so create mode can return a type other
    // than the binding's. Flags are only added, never taken away.
    if (curve->dataType == AnimationCurve::kUnknown) curve->dataType = binding.dataType;
    curve->flags |= binding.flags;
    return curve;
}

// Runs after construction, so the derived override is the one called; overrides call this first to
// bind the shared transform curves.
void TransformAnimation::setup(bool createCurves) {
    translation = bind(kTranslation, createCurves);
    rotation = bind(kRotation, createCurves);
    scale = bind(kScale, createCurves);
    visible = bind(kVisible, createCurves);
}

void TransformAnimation::reserveKeys(std::size_t n) {
    for (const auto& c : host->curves)
        if (c) c->reserve(n);
}

// Takes the pointer by reference so that the view's own member is emptied along with the erased
// curve.
void TransformAnimation::eraseIfAll(AnimationCurve*& curve, float unset) {
    if (!curve) return;
    if (allKeysEqual(*curve, unset)) {
        host->eraseCurve(curve);
        curve = nullptr;
    }
}

void TransformAnimation::removeUnsetCurves() {
    eraseIfAll(translation, kInf);
    eraseIfAll(rotation, kInf);
    eraseIfAll(scale, kInf);
    // Visibility is an integer with no unset value, so a curve that never changes is dropped
    // instead: 1, 1, 1 goes, as does a single key, while 1, 0, 1 stays.
    if (visible && visible->size() >= 1 && allKeysRepeatTheFirst(*visible)) {
        host->eraseCurve(visible);
        visible = nullptr;
    }
}

CameraAnimation::CameraAnimation(std::shared_ptr<Animation> animation) : TransformAnimation(std::move(animation)) {
    host->entityType = 2;
}

std::shared_ptr<CameraAnimation> CameraAnimation::create(std::shared_ptr<Animation> animation) {
    return makeView<CameraAnimation>(std::move(animation));
}

void CameraAnimation::setup(bool createCurves) {
    TransformAnimation::setup(createCurves);
    fieldOfView = bind(kFieldOfView, createCurves);
    nearPlane = bind(kNearPlane, createCurves);
    farPlane = bind(kFarPlane, createCurves);
    focalLength = bind(kFocalLength, createCurves);
    sensorSize = bind(kSensorSize, createCurves);
    lensShift = bind(kLensShift, createCurves);
}

void CameraAnimation::removeUnsetCurves() {
    TransformAnimation::removeUnsetCurves();
    // Zero means unset here, so a lens shift that is (0, 0) in every key goes too. Member
    // addresses are listed so that eraseIfAll can empty the pointers.
    for (AnimationCurve** c : {&fieldOfView, &nearPlane, &farPlane, &focalLength, &sensorSize, &lensShift}) eraseIfAll(*c, 0.0f);
}

LightAnimation::LightAnimation(std::shared_ptr<Animation> animation) : TransformAnimation(std::move(animation)) {
    host->entityType = 3;
}

std::shared_ptr<LightAnimation> LightAnimation::create(std::shared_ptr<Animation> animation) {
    return makeView<LightAnimation>(std::move(animation));
}

void LightAnimation::setup(bool createCurves) {
    TransformAnimation::setup(createCurves);
    color = bind(kColor, createCurves);
    intensity = bind(kIntensity, createCurves);
    range = bind(kRange, createCurves);
    spotAngle = bind(kSpotAngle, createCurves);
}

// Unlike the camera's curves, a light curve that is 0 throughout stays, because only infinity
// counts as unset.
void LightAnimation::removeUnsetCurves() {
    TransformAnimation::removeUnsetCurves();
    for (AnimationCurve** c : {&color, &intensity, &range, &spotAngle}) eraseIfAll(*c, kInf);
}

// Binds nothing beyond the transform curves; setup and clean-up are inherited, and only the type
// id differs.
MeshAnimation::MeshAnimation(std::shared_ptr<Animation> animation) : TransformAnimation(std::move(animation)) {
    host->entityType = 4;
}

std::shared_ptr<MeshAnimation> MeshAnimation::create(std::shared_ptr<Animation> animation) {
    return makeView<MeshAnimation>(std::move(animation));
}

}  // namespace ms
