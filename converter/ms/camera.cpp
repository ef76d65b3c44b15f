/*
 * Extends the transform's wire format, delta handling, blending and checksum with lens values and
 * two matrices. dataFlags steers the wire section: updateDataFlags derives presence bits from the
 * field values, serialize writes the fields whose bits are set, and deserialize reads by the same
 * bits in the same order. strip and diff set the unchanged bit, which cuts the section down to the
 * flags word, and merge fills the fields back in from a base. The transform's part runs first
 * throughout, and where it reports failure the camera part is skipped.
 */
#include "converter/ms/camera.h"

#include <cstring>

#include "converter/ms/entity_fields.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

bool anyByteSet(const mu::Matrix4x4& m) {
    unsigned char bytes[sizeof m];
    std::memcpy(bytes, &m, sizeof m);
    for (unsigned char b : bytes)
        if (b) return true;
    return false;
}

// A NaN component does not count as set.
bool nonZero(const mu::float2& v) { return v.x > 0 || v.x < 0 || v.y > 0 || v.y < 0; }

}  // namespace

std::shared_ptr<Camera> Camera::create() { return MakePooled<Camera>(); }

Entity::Type Camera::getType() const { return Type::Camera; }

// The order of the fields is the wire format, so a change here needs the same change in
// deserialize. Presence is taken from dataFlags as it stands; after editing fields, run
// updateDataFlags first or a newly set value is left out.
void Camera::serialize(std::ostream& os) const {
    Transform::serialize(os);
    write(os, dataFlags);
    if (dataFlags & kCameraUnchanged) return;
    if (dataFlags & kHasModeFlag) write(os, modeFlag);
    if (dataFlags & kHasFieldOfView) write(os, fieldOfView);
    if (dataFlags & kHasNearPlane) write(os, nearPlane);
    if (dataFlags & kHasFarPlane) write(os, farPlane);
    if (dataFlags & kHasFocalLength) write(os, focalLength);
    if (dataFlags & kHasSensorSize) write(os, sensorSize);
    if (dataFlags & kHasLensShift) write(os, lensShift);
    if (dataFlags & kHasMatrixA) write(os, matrixA);
    if (dataFlags & kHasMatrixB) write(os, matrixB);
    if (dataFlags & kHasMaskBits) write(os, maskBits);
}

void Camera::deserialize(std::istream& is) {
    Transform::deserialize(is);
    read(is, dataFlags);
    // Fields that are not on the wire keep what the object held before, so an object that is
    // reused needs clear() first to get the defaults.
    if (dataFlags & kCameraUnchanged) return;
    if (dataFlags & kHasModeFlag) read(is, modeFlag);
    if (dataFlags & kHasFieldOfView) read(is, fieldOfView);
    if (dataFlags & kHasNearPlane) read(is, nearPlane);
    if (dataFlags & kHasFarPlane) read(is, farPlane);
    if (dataFlags & kHasFocalLength) read(is, focalLength);
    if (dataFlags & kHasSensorSize) read(is, sensorSize);
    if (dataFlags & kHasLensShift) read(is, lensShift);
    if (dataFlags & kHasMatrixA) read(is, matrixA);
    if (dataFlags & kHasMatrixB) read(is, matrixB);
    if (dataFlags & kHasMaskBits) read(is, maskBits);
}

// Bits 0, 1 and 10 are left alone: the mode switch is sent whenever bit 1 is set (by
// default always) and the mask only when it came from the wire.
void Camera::updateDataFlags() {
    Transform::updateDataFlags();
    auto setBit = [this](std::uint32_t bit, bool on) { SetFlag(dataFlags, bit, on); };
    // The negated comparison lets NaN count as present: 60 and NaN set the bit, 0 and -1 clear it.
    setBit(kHasFieldOfView, !(fieldOfView <= 0));
    setBit(kHasNearPlane, !(nearPlane <= 0));
    setBit(kHasFarPlane, !(farPlane <= 0));
    setBit(kHasFocalLength, !(focalLength <= 0));
    setBit(kHasSensorSize, nonZero(sensorSize));
    setBit(kHasLensShift, nonZero(lensShift));
    setBit(kHasMatrixA, anyByteSet(matrixA));
    setBit(kHasMatrixB, anyByteSet(matrixB));
}

bool Camera::isUnchanged() const { return Transform::isUnchanged() && (dataFlags & kCameraUnchanged); }

bool Camera::isNearlyEqual(const Camera& a, const Camera& b) {
    return a.modeFlag == b.modeFlag && NearlyEqualFloat(a.fieldOfView, b.fieldOfView) &&
           NearlyEqualFloat(a.nearPlane, b.nearPlane) && NearlyEqualFloat(a.farPlane, b.farPlane) &&
           NearlyEqualFloat(a.focalLength, b.focalLength) && NearlyEqualFloats(&a.sensorSize.x, &b.sensorSize.x, 2) &&
           NearlyEqualFloats(&a.lensShift.x, &b.lensShift.x, 2) && NearlyEqualFloats(a.matrixA.m, b.matrixA.m, 16) &&
           NearlyEqualFloats(a.matrixB.m, b.matrixB.m, 16) && a.maskBits == b.maskBits;
}

// The field values stay in this object; the bit just keeps them off the wire. A base that is not a
// camera gives false, after the transform's part has already run.
bool Camera::strip(const Entity& base) {
    if (!Transform::strip(base)) return false;
    const auto* b = dynamic_cast<const Camera*>(&base);
    if (!b) return false;
    SetFlag(dataFlags, kCameraUnchanged, isNearlyEqual(*this, *b));
    return true;
}

bool Camera::merge(const Entity& base) {
    if (!Transform::merge(base)) return false;
    const auto* b = dynamic_cast<const Camera*>(&base);
    if (!b) return false;
    // The unchanged bit means the fields were not sent, so the base supplies them; without it this
    // camera's own values stand. dataFlags is not copied, so the bit remains set afterwards.
    if ((dataFlags & kCameraUnchanged) && b != this) {
        modeFlag = b->modeFlag;
        fieldOfView = b->fieldOfView;
        nearPlane = b->nearPlane;
        farPlane = b->farPlane;
        focalLength = b->focalLength;
        sensorSize = b->sensorSize;
        lensShift = b->lensShift;
        matrixA = b->matrixA;
        matrixB = b->matrixB;
        maskBits = b->maskBits;
    }
    return true;
}

// Compares a with b, not with this object, and records the outcome in this object's flags; its
// lens fields are not touched here.
bool Camera::diff(const Entity& a, const Entity& b) {
    if (!Transform::diff(a, b)) return false;
    const auto* ca = dynamic_cast<const Camera*>(&a);
    const auto* cb = dynamic_cast<const Camera*>(&b);
    if (!ca || !cb) return false;
    SetFlag(dataFlags, kCameraUnchanged, isNearlyEqual(*ca, *cb));
    return true;
}

bool Camera::lerp(const Entity& a, const Entity& b, float t) {
    if (!Transform::lerp(a, b, t)) return false;
    const auto* ca = dynamic_cast<const Camera*>(&a);
    const auto* cb = dynamic_cast<const Camera*>(&b);
    if (!ca || !cb) return false;
    // With t = 0.25, fields of view of 40 and 60 give 0.75 * 40 + 0.25 * 60 = 45. The mode flag,
    // both matrices and the mask are not blended and keep this object's values.
    const float u = 1.0f - t;
    auto blend = [&](float x, float y) { return u * x + t * y; };
    fieldOfView = blend(ca->fieldOfView, cb->fieldOfView);
    nearPlane = blend(ca->nearPlane, cb->nearPlane);
    farPlane = blend(ca->farPlane, cb->farPlane);
    focalLength = blend(ca->focalLength, cb->focalLength);
    for (int i = 0; i < 2; ++i) {
        sensorSize[i] = blend(ca->sensorSize[i], cb->sensorSize[i]);
        lensShift[i] = blend(ca->lensShift[i], cb->lensShift[i]);
    }
    return true;
}

// Resets the camera level alone; clear() runs the transform's reset before it. These values must
// match the member initialisers in the header, so that a cleared camera equals a new one.
void Camera::resetCamera() {
    dataFlags = kDefaultDataFlags;
    modeFlag = false;
    fieldOfView = nearPlane = farPlane = focalLength = 0;
    sensorSize = {0, 0};
    lensShift = {0, 0};
    matrixA = zeroMatrix();
    matrixB = zeroMatrix();
    maskBits = -1;
}

void Camera::clear() {
    Transform::clear();
    resetCamera();
}

// Addition ignores order, so exchanging the near and far planes leaves the sum as it was;
// DigestTransform covers the same fields and tells the two apart.
std::uint64_t Camera::checksumTransform() const {
    std::uint64_t sum = Transform::checksumTransform();
    sum += FloatBits(fieldOfView);
    sum += FloatBits(nearPlane);
    sum += FloatBits(farPlane);
    sum += FloatBits(focalLength);
    sum += modeFlag ? 1u : 0u;
    sum += mu::SumWordsOfBuffer(&sensorSize, sizeof sensorSize);
    sum += mu::SumWordsOfBuffer(&lensShift, sizeof lensShift);
    sum += mu::SumWordsOfBuffer(&matrixA, sizeof matrixA);
    sum += mu::SumWordsOfBuffer(&matrixB, sizeof matrixB);
    // The cast keeps the default mask of -1 at 0xFFFFFFFF; adding it as a signed value would widen
    // it to 64 set bits and give another sum.
    sum += std::uint32_t(maskBits);
    return sum;
}

std::shared_ptr<Entity> Camera::clone(bool) {
    return PooledCopy(*this);
}

}  // namespace ms
