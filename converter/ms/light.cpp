/*
 * Adds a light's modes, colour, intensity, range, spot angle and mask to a Transform and carries
 * them over the wire. The methods that read, write, compare or combine lights run the Transform
 * part first. One flag word links them: updateDataFlags derives the field bits from the values,
 * strip and diff decide the unchanged bit, and serialize writes only what the word allows. On the
 * receiving side deserialize reads by the same word, and merge fills an unchanged light from its
 * base.
 */
#include "converter/ms/light.h"

#include "converter/ms/entity_fields.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

// +inf marks "not set"; a NaN is not a value either.
bool isSet(float v) { return v < Transform::kUnset || v > Transform::kUnset; }

}  // namespace

std::shared_ptr<Light> Light::create() { return MakePooled<Light>(); }

Entity::Type Light::getType() const { return Type::Light; }

// Trusts dataFlags as it stands, so updateDataFlags has to run after a value changes. The order of
// fields must match deserialize, since nothing on the stream marks where a field begins.
void Light::serialize(std::ostream& os) const {
    Transform::serialize(os);
    write(os, dataFlags);
    if (dataFlags & kLightUnchanged) return;
    if (dataFlags & kHasMode1) write(os, mode1);
    if (dataFlags & kHasMode2) write(os, mode2);
    if (dataFlags & kHasColor) write(os, color);
    if (dataFlags & kHasIntensity) write(os, intensity);
    if (dataFlags & kHasRange) write(os, range);
    if (dataFlags & kHasSpotAngle) write(os, spotAngle);
    if (dataFlags & kHasMaskBits) write(os, maskBits);
}

// A field whose bit is clear keeps the value the object already had, so a reused object needs
// clear() first if absent fields are to read as unset.
void Light::deserialize(std::istream& is) {
    Transform::deserialize(is);
    read(is, dataFlags);
    if (dataFlags & kLightUnchanged) return;
    if (dataFlags & kHasMode1) read(is, mode1);
    if (dataFlags & kHasMode2) read(is, mode2);
    if (dataFlags & kHasColor) read(is, color);
    if (dataFlags & kHasIntensity) read(is, intensity);
    if (dataFlags & kHasRange) read(is, range);
    if (dataFlags & kHasSpotAngle) read(is, spotAngle);
    if (dataFlags & kHasMaskBits) read(is, maskBits);
}

// Bits 0 and 7 are left alone: the mask is sent only when its bit came from the wire.
void Light::updateDataFlags() {
    Transform::updateDataFlags();
    auto setBit = [this](std::uint32_t bit, bool on) { SetFlag(dataFlags, bit, on); };
    setBit(kHasMode1, mode1 != -1);
    setBit(kHasMode2, mode2 != -1);
    // One set component is enough to send all four; the others then travel as +inf.
    setBit(kHasColor, isSet(color.x) || isSet(color.y) || isSet(color.z) || isSet(color.w));
    setBit(kHasIntensity, isSet(intensity));
    setBit(kHasRange, isSet(range));
    setBit(kHasSpotAngle, isSet(spotAngle));
}

bool Light::isUnchanged() const { return Transform::isUnchanged() && (dataFlags & kLightUnchanged); }

bool Light::isNearlyEqual(const Light& a, const Light& b) {
    return a.mode1 == b.mode1 && a.mode2 == b.mode2 && a.maskBits == b.maskBits &&
           NearlyEqualFloats(&a.color.x, &b.color.x, 4) && NearlyEqualFloat(a.intensity, b.intensity) &&
           NearlyEqualFloat(a.range, b.range) && NearlyEqualFloat(a.spotAngle, b.spotAngle);
}

// Only the flag changes here: the values stay in the object, and serialize leaves them out.
bool Light::strip(const Entity& base) {
    if (!Transform::strip(base)) return false;
    const auto* b = dynamic_cast<const Light*>(&base);
    if (!b) return false;
    SetFlag(dataFlags, kLightUnchanged, isNearlyEqual(*this, *b));
    return true;
}

bool Light::merge(const Entity& base) {
    if (!Transform::merge(base)) return false;
    const auto* b = dynamic_cast<const Light*>(&base);
    if (!b) return false;
    // Copies the base's values but leaves dataFlags alone, so the unchanged bit is still set
    // afterwards.
    if ((dataFlags & kLightUnchanged) && b != this) {
        mode1 = b->mode1;
        mode2 = b->mode2;
        color = b->color;
        intensity = b->intensity;
        range = b->range;
        spotAngle = b->spotAngle;
        maskBits = b->maskBits;
    }
    return true;
}

// Compares a with b, not with this object, whose own light values stay as they were.
bool Light::diff(const Entity& a, const Entity& b) {
    if (!Transform::diff(a, b)) return false;
    const auto* la = dynamic_cast<const Light*>(&a);
    const auto* lb = dynamic_cast<const Light*>(&b);
    if (!la || !lb) return false;
    SetFlag(dataFlags, kLightUnchanged, isNearlyEqual(*la, *lb));
    return true;
}

bool Light::lerp(const Entity& a, const Entity& b, float t) {
    if (!Transform::lerp(a, b, t)) return false;
    const auto* la = dynamic_cast<const Light*>(&a);
    const auto* lb = dynamic_cast<const Light*>(&b);
    if (!la || !lb) return false;
    const float u = 1.0f - t;
    auto blend = [&](float x, float y) { return u * x + t * y; };
    // With t = 0.25, ends of 2 and 6 give 0.75 * 2 + 0.25 * 6 = 3. The modes and the mask are not
    // blended and keep this object's values.
    for (int i = 0; i < 4; ++i) color[i] = blend(la->color[i], lb->color[i]);
    intensity = blend(la->intensity, lb->intensity);
    range = blend(la->range, lb->range);
    spotAngle = blend(la->spotAngle, lb->spotAngle);
    return true;
}

void Light::resetLight() {
    // The values set below are the ones updateDataFlags takes as unset.
    dataFlags = kDefaultDataFlags;
    mode1 = mode2 = -1;
    color = {kUnset, kUnset, kUnset, kUnset};
    intensity = range = spotAngle = kUnset;
    maskBits = -1;
}

void Light::clear() {
    Transform::clear();
    resetLight();
}

// The codes are sign-extended, so an unset code (-1) takes one off the sum.
std::uint64_t Light::checksumTransform() const {
    std::uint64_t sum = Transform::checksumTransform();
    sum += std::uint64_t(std::int64_t(mode1));
    sum += std::uint64_t(std::int64_t(mode2));
    sum += mu::SumWordsOfBuffer(&color, sizeof color);
    sum += FloatBits(intensity);
    sum += FloatBits(range);
    sum += FloatBits(spotAngle);
    // Not sign-extended, unlike the codes above: a mask of -1 adds 4294967295.
    sum += std::uint32_t(maskBits);
    return sum;
}

std::shared_ptr<Entity> Light::clone(bool) {
    return PooledCopy(*this);
}

}  // namespace ms
