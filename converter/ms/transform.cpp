/*
 * Writes and reads an entity's placement, compares and blends placements, and converts them to and
 * from matrices. updateDataFlags turns the values that are set into presence bits in
 * transform_flags, so it has to run after the values change and before serialize, which writes the
 * fields those bits name. strip and diff mark matching placements as unchanged, which cuts the
 * record down to its flags, and merge fills such a record again from its base. strip, merge, diff
 * and lerp run the Entity step first and stop when it refuses.
 */
#include "converter/ms/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "converter/ms/entity_fields.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"
#include "converter/mu/matrix.h"

namespace ms {

namespace {

constexpr float kTolerance = 1e-4f;

// +inf marks "no value"; a NaN component compares as unset as well.
bool allUnset(const float* v, int n) {
    // One component below +inf is enough to make the whole vector count as set: (inf, 2, inf) is
    // sent, inf included.
    for (int i = 0; i < n; ++i)
        if (v[i] < Transform::kUnset) return false;
    return true;
}

}  // namespace

std::shared_ptr<Transform> Transform::create() { return MakePooled<Transform>(); }

Entity::Type Transform::getType() const { return Type::Transform; }

void Transform::serialize(std::ostream& os) const {
    Entity::serialize(os);
    write(os, transform_flags);
    // The flags go out ahead of the fields because the reader learns from them what follows. With
    // kUnchanged nothing follows, even when presence bits are set too.
    if (transform_flags & kUnchanged) return;
    if (transform_flags & kHasPosition) write(os, position);
    if (transform_flags & kHasRotation) write(os, rotation);
    if (transform_flags & kHasScale) write(os, scale);
    if (transform_flags & kHasVisibility) write(os, visibility);
    if (transform_flags & kHasExtraInt1) write(os, extra_int1);
    if (transform_flags & kHasExtraInt2) write(os, extra_int2);
    if (transform_flags & kHasReference) write(os, reference);
    if (transform_flags & kHasUserProperties) write(os, user_properties);
}

void Transform::deserialize(std::istream& is) {
    // The generic lambda lets one field list serve both the stream reader and the in-memory
    // reader.
    wire::readRecord(is, [this](auto& r) { readTransformFields(r); });
}

template <class Reader>
void Transform::readTransformFields(Reader& r) {
    // Fields must be read in exactly the order serialize writes them; the format has no tags to
    // recover by.
    readEntityFields(r);
    r.read(transform_flags);
    // An unchanged record leaves the placement fields as they were in this object; merge supplies
    // them from the base.
    if (transform_flags & kUnchanged) return;
    const std::uint32_t f = transform_flags;
    // The fixed-size fields the flags announce are checked as one block.
    r.require(((f & kHasPosition) ? sizeof position : 0) + ((f & kHasRotation) ? sizeof rotation : 0) +
              ((f & kHasScale) ? sizeof scale : 0) + ((f & kHasVisibility) ? sizeof visibility : 0) +
              ((f & kHasExtraInt1) ? sizeof extra_int1 : 0) + ((f & kHasExtraInt2) ? sizeof extra_int2 : 0));
    // readCovered may do no check of its own, so a fixed-size field added here must also be added
    // to the sum above. With the default flags that sum is 12 + 16 + 12 = 40 bytes.
    if (f & kHasPosition) r.readCovered(position);
    if (f & kHasRotation) r.readCovered(rotation);
    if (f & kHasScale) r.readCovered(scale);
    if (f & kHasVisibility) r.readCovered(visibility);
    if (f & kHasExtraInt1) r.readCovered(extra_int1);
    if (f & kHasExtraInt2) r.readCovered(extra_int2);
    // The path and the property list have lengths of their own on the wire, so they use the
    // checked reads instead of the block check.
    if (f & kHasReference) r.read(reference);
    if (f & kHasUserProperties) r.readList(user_properties);
}

void Transform::detach() {
    for (UserProperty& p : user_properties) p.detach();
}

void Transform::updateDataFlags() {
    // Each bit is set or cleared from the current value, so a bit left from earlier contents does
    // not survive.
    auto setBit = [this](std::uint32_t bit, bool on) { SetFlag(transform_flags, bit, on); };
    setBit(kHasPosition, !allUnset(&position.x, 3));
    setBit(kHasRotation, !allUnset(&rotation.x, 4));
    setBit(kHasScale, !allUnset(&scale.x, 3));
    setBit(kHasVisibility, visibility != kVisibilityUnset);
    setBit(kHasReference, !reference.empty());
    setBit(kHasUserProperties, !user_properties.empty());
}

bool Transform::isUnchanged() const { return (transform_flags & kUnchanged) != 0; }

// Only the placement floats get a tolerance; the remaining fields must match exactly. Property
// lists compare element by element, which relies on both being sorted by name.
bool Transform::isNearlyEqual(const Transform& a, const Transform& b) {
    return NearlyEqualFloats(&a.position.x, &b.position.x, 3) && NearlyEqualFloats(&a.rotation.x, &b.rotation.x, 4) &&
           NearlyEqualFloats(&a.scale.x, &b.scale.x, 3) && a.visibility == b.visibility &&
           a.extra_int1 == b.extra_int1 && a.extra_int2 == b.extra_int2 && a.reference == b.reference &&
           a.user_properties == b.user_properties;
}

// The type ids of a and b (or of the base) may match without naming a transform, for
// instance two plain entities handed to a transform's diff: such input is refused rather
// than read as a transform.
bool Transform::strip(const Entity& base) {
    if (!Entity::strip(base)) return false;
    const auto* b = dynamic_cast<const Transform*>(&base);
    if (!b) return false;
    // The fields themselves stay in place; the flag alone makes serialize leave them out.
    SetFlag(transform_flags, kUnchanged, isNearlyEqual(*this, *b));
    return true;
}

bool Transform::merge(const Entity& base) {
    if (!Entity::merge(base)) return false;
    const auto* b = dynamic_cast<const Transform*>(&base);
    if (!b) return false;
    // A record not marked unchanged carries its own values and keeps them. Merging with itself
    // would only copy each field onto itself.
    if ((transform_flags & kUnchanged) && b != this) {
        position = b->position;
        rotation = b->rotation;
        scale = b->scale;
        visibility = b->visibility;
        extra_int1 = b->extra_int1;
        extra_int2 = b->extra_int2;
        reference = b->reference;
        user_properties = b->user_properties;
    }
    return true;
}

bool Transform::diff(const Entity& a, const Entity& b) {
    if (!Entity::diff(a, b)) return false;
    const auto* ta = dynamic_cast<const Transform*>(&a);
    const auto* tb = dynamic_cast<const Transform*>(&b);
    if (!ta || !tb) return false;
    // The outcome goes into this object's flags; a and b are only read.
    SetFlag(transform_flags, kUnchanged, isNearlyEqual(*ta, *tb));
    return true;
}

bool Transform::lerp(const Entity& a, const Entity& b, float t) {
    if (!Entity::lerp(a, b, t)) return false;
    const auto* ta = dynamic_cast<const Transform*>(&a);
    const auto* tb = dynamic_cast<const Transform*>(&b);
    if (!ta || !tb) return false;
    // t = 0 gives a and t = 1 gives b. With x going from 2 to 6 and t = 0.25, the result is 2 *
    // 0.75 + 6 * 0.25 = 3.
    const float u = 1.0f - t;
    for (int i = 0; i < 3; ++i) {
        position[i] = ta->position[i] * u + tb->position[i] * t;
        scale[i] = ta->scale[i] * u + tb->scale[i] * t;
    }
    rotation = QuaternionSlerp(ta->rotation, tb->rotation, t);
    return true;
}

// Both inputs should have unit length: the dot product is used as the cosine of the angle between
// them, and the arc branch does not renormalise.
mu::Quaternion QuaternionSlerp(const mu::Quaternion& a, mu::Quaternion b, float t) {
    float d = ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
    // q and -q describe the same rotation, so negating b when the dot product is negative picks
    // the shorter way round.
    if (d < 0.0f) {
        d = -d;
        b = {-b.x, -b.y, -b.z, -b.w};
    }
    mu::Quaternion r;
    // For close quaternions sin(theta) nears zero and rounding can push d above 1, where acos
    // gives NaN. The linear branch avoids both, and rescales because a straight blend falls inside
    // the unit sphere.
    if (d >= 0.95f) {
        r = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t};
        const float k = 1.0f / std::sqrt(((r.x * r.x + r.y * r.y) + r.z * r.z) + r.w * r.w);
        r = {r.x * k, r.y * k, r.z * k, r.w * k};
    } else {
        // With d = 0.5, theta is 60 degrees; at t = 0.5 both weights are sin 30 / sin 60, about
        // 0.577, and the result keeps unit length.
        const float theta = std::acos(d);
        const float sa = std::sin((1.0f - t) * theta);
        const float sb = std::sin(t * theta);
        const float k = 1.0f / std::sin(theta);
        r = {(a.x * sa + b.x * sb) * k, (a.y * sa + b.y * sb) * k, (a.z * sa + b.z * sb) * k, (a.w * sa + b.w * sb) * k};
    }
    return r;
}

// Puts the fields back to the unset values the header gives a new object, so that nothing from an
// earlier use shows through. A new member needs a line here as well.
void Transform::resetTransform() {
    transform_flags = kDefaultFlags;
    position = {kUnset, kUnset, kUnset};
    rotation = {kUnset, kUnset, kUnset, kUnset};
    scale = {kUnset, kUnset, kUnset};
    visibility = kVisibilityUnset;
    extra_int1 = 0;
    extra_int2 = 0;
    order = 0;
    reference.clear();
    user_properties.clear();  // the list's storage stays for the next use
    parent = nullptr;
    // Transforms read from a message never set their matrices: a matrix that already holds
    // the identity is left unwritten, which spares two cache lines a write-back per object.
    static const mu::Matrix4x4 identity = mu::Matrix4x4::identity();
    if (std::memcmp(&global_matrix, &identity, sizeof identity) != 0) global_matrix = identity;
    if (std::memcmp(&local_matrix, &identity, sizeof identity) != 0) local_matrix = identity;
}

void Transform::clear() {
    Entity::clear();
    resetTransform();
}

std::uint64_t Transform::checksumTransform() const {
    std::uint64_t sum = 0;
    sum += mu::SumWordsOfBuffer(&position, sizeof position);
    sum += mu::SumWordsOfBuffer(&rotation, sizeof rotation);
    sum += mu::SumWordsOfBuffer(&scale, sizeof scale);
    // The cast to unsigned stops sign extension: -1 adds 4294967295 instead of wrapping the 64-bit
    // sum back by one.
    sum += std::uint32_t(extra_int1);
    sum += std::uint32_t(extra_int2);
    sum += visibility;
    sum += mu::SumWordsOfBuffer(reference.data(), reference.size());
    return sum;
}

// Record copies own their bytes, so a clone stands on its own with or without detach.
std::shared_ptr<Entity> Transform::clone(bool) {
    return PooledCopy(*this);
}

void Transform::addUserProperty(UserProperty prop) {
    user_properties.push_back(std::move(prop));
    // Sorting makes lists comparable whatever order their names were added in. A repeated name is
    // kept, not replaced, and the stable sort leaves such records in the order they were added.
    std::stable_sort(user_properties.begin(), user_properties.end(),
                     [](const UserProperty& a, const UserProperty& b) { return a.name < b.name; });
}

void Transform::setLocalMatrix(const mu::Matrix4x4& m) {
    // Elements 12 to 14 are the translation, in the row-vector layout that toMatrix writes back.
    position = {m[12], m[13], m[14]};
    rotation = RotationToQuaternion(m);
    // A mirrored matrix has a negative determinant, which row lengths cannot show, so the sign
    // goes onto all three scales: lengths 2, 3, 4 become -2, -3, -4.
    const float s = DeterminantSign(m);
    auto axis = [&](int g) {
        const float* v = &m.m[4 * g];
        return std::sqrt(((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]) + v[3] * v[3]);
    };
    scale = {s * axis(0), s * axis(1), s * axis(2)};
    // Rounding noise is removed only when all three axes are close to one: (1.00005, 1, 0.99995)
    // becomes exactly 1, while (1.00005, 1, 2) stays as it is.
    bool nearOne = true;
    for (int i = 0; i < 3; ++i)
        if (std::fabs(scale[i] - 1.0f) >= kTolerance) nearOne = false;
    if (nearOne) scale = {1.0f, 1.0f, 1.0f};
}

void Transform::setIdentity() {
    global_matrix = mu::Matrix4x4::identity();
    local_matrix = mu::Matrix4x4::identity();
    // setLocalMatrix fills only position, rotation and scale, which is why both stored matrices
    // are assigned separately.
    setLocalMatrix(mu::Matrix4x4::identity());
}

// Scale first, then the rotation. The rotation block is the one that turns a row vector
// the way the quaternion does, the same convention RotationToQuaternion reads, so a
// matrix taken apart by setLocalMatrix is put back together as it was.
mu::Matrix4x4 Transform::toMatrix() const {
    const float x = rotation.x, y = rotation.y, z = rotation.z, w = rotation.w;
    mu::Matrix4x4 R;
    // Expects a unit quaternion. For a quarter turn about z, z and w are both about 0.7071 and the
    // first row becomes (0, 1, 0): x turns into y.
    const float r[16] = {
        1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w),        2.0f * (x * z - y * w),        0.0f,
        2.0f * (x * y - z * w),        1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w),        0.0f,
        2.0f * (x * z + y * w),        2.0f * (y * z - x * w),        1.0f - 2.0f * (x * x + y * y), 0.0f,
        0.0f,                          0.0f,                          0.0f,                          1.0f,
    };
    std::copy(r, r + 16, R.m);
    mu::Matrix4x4 S;
    S[0] = scale.x;
    S[5] = scale.y;
    S[10] = scale.z;
    mu::Matrix4x4 M = mu::MultiplyMatrices(S, R);
    // The translation is written after the product, so neither scale nor rotation affects it.
    M[12] = position.x;
    M[13] = position.y;
    M[14] = position.z;
    M[15] = 1.0f;
    return M;
}

}  // namespace ms
