/*
 * Compares a point cloud with a base, reduces it to what changed, restores it, blends it and moves
 * it over a stream. strip and diff set the two unchanged bits, updateDataFlags derives the
 * presence bits from the arrays, and serialize relies on both, so the flags must be current before
 * writing. merge is the counterpart of strip: it fills an emptied array with a view of the base's.
 * A new array has to be added to these steps and also to detach, clear and clone.
 */
#include "converter/ms/points.h"

#include <cmath>
#include <cstring>

#include "converter/ms/entity_fields.h"
#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

// strip and diff both compare through this tolerance, so they agree on which float arrays count as
// changed; ids are compared byte for byte instead.
constexpr float kPointTolerance = 1e-4f;

template <class T>
bool sameBytes(const mu::BorrowingArray<T>& a, const mu::BorrowingArray<T>& b) {
    if (a.size() != b.size()) return false;
    // A view compared with the array it borrows is settled here without reading the elements, and
    // empty arrays never reach memcmp, whose pointers must not be null.
    if (a.cdata() == b.cdata() || a.empty()) return true;
    return std::memcmp(a.cdata(), b.cdata(), a.sizeInBytes()) == 0;
}

bool nearlyEqual(const mu::BorrowingArray<mu::float3>& a, const mu::BorrowingArray<mu::float3>& b) {
    return a.size() == b.size() && mu::NearlyEqualFloat3Arrays(a.cdata(), b.cdata(), a.size(), kPointTolerance);
}
bool nearlyEqual(const mu::BorrowingArray<mu::float4>& a, const mu::BorrowingArray<mu::float4>& b) {
    return a.size() == b.size() && mu::NearlyEqualFloat4Arrays(a.cdata(), b.cdata(), a.size(), kPointTolerance);
}
bool nearlyEqual(const mu::BorrowingArray<mu::Quaternion>& a, const mu::BorrowingArray<mu::Quaternion>& b) {
    // Quaternions go through the four-float kernel by a pointer cast, which needs both types to
    // have the same size.
    static_assert(sizeof(mu::Quaternion) == sizeof(mu::float4));
    return a.size() == b.size() &&
           mu::NearlyEqualFloat4Arrays(reinterpret_cast<const mu::float4*>(a.cdata()),
                                       reinterpret_cast<const mu::float4*>(b.cdata()), a.size(), kPointTolerance);
}

template <class T>
void view(mu::BorrowingArray<T>& dst, const mu::BorrowingArray<T>& src) {
    if (&dst != &src) dst.borrow(src.cdata(), src.size());
}

// Empties an array; a view is let go of so a pooled object never keeps pointing at a
// buffer that may be gone, owned storage stays for the next use.
template <class T>
void emptyArray(mu::BorrowingArray<T>& a) {
    if (a.isBorrowing())
        a.borrow(nullptr, 0);
    else
        a.clear();
}

// A cheap probe for hash: only the last 8 bytes count, so a change earlier in the array does not
// show. Three ids take 12 bytes, of which bytes 4 to 11 (the last two ids) are read; a single id
// has 4 bytes and gives 0. memcpy is used because that offset need not be aligned for a 64-bit
// read.
template <class T>
std::uint64_t lastWord64(const mu::BorrowingArray<T>& a) {
    if (a.sizeInBytes() < 8) return 0;
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(a.cdata()) + a.sizeInBytes() - 8, 8);
    return v;
}

template <class T>
std::uint64_t sumWords(const mu::BorrowingArray<T>& a) {
    return mu::SumWordsOfBuffer(a.cdata(), std::size_t(a.sizeInBytes()));
}

bool nonZero(float v) { return v > 0 || v < 0; }  // a NaN does not count

// Writes a's elements blended with b's into dst. When b holds fewer elements than a
// there is nothing to blend the surplus with, so dst keeps a's values as they are.
template <class T, class Blend>
void blendInto(mu::BorrowingArray<T>& dst, const mu::BorrowingArray<T>& a, const mu::BorrowingArray<T>& b, float t,
               Blend blend) {
    // The length comes from a: with 3 elements in a and 5 in b, 3 are blended; with 4 in a and 3
    // in b, all 4 are taken from a.
    const std::size_t n = a.size();
    if (b.size() < n) {
        if (&dst != &a) dst.assign(a.cdata(), n);
        return;
    }
    dst.resize(n);
    if (n) blend(dst.data(), a.cdata(), b.cdata(), n, t);
}

}  // namespace

std::shared_ptr<Points> Points::create() { return MakePooled<Points>(); }

Entity::Type Points::getType() const { return Type::Points; }
bool Points::isGeometry() const { return true; }

// The flags go out before the arrays because the reader needs them to know which ones follow. An
// array is written if its bit is set, whatever its size, so updateDataFlags has to run after the
// arrays change. With kPointsUnchanged set the record ends at the flags.
void Points::serialize(std::ostream& os) const {
    Transform::serialize(os);
    write(os, dataFlags);
    if (dataFlags & kPointsUnchanged) return;
    if (dataFlags & kHasPoints) write(os, points);
    if (dataFlags & kHasRotations) write(os, rotations);
    if (dataFlags & kHasDirections) write(os, directions);
    if (dataFlags & kHasAttributes4) write(os, attributes4);
    if (dataFlags & kHasAttributes3) write(os, attributes3);
    if (dataFlags & kHasIds) write(os, ids);
    if (dataFlags & kHasBounds) {
        write(os, bounds.center);
        write(os, bounds.size);
    }
}

// Must read in exactly serialize's order. An array whose bit is clear is not touched, so the cloud
// has to be cleared beforehand or it keeps values of its previous use.
void Points::deserialize(std::istream& is) {
    Transform::deserialize(is);
    read(is, dataFlags);
    if (dataFlags & kPointsUnchanged) return;
    if (dataFlags & kHasPoints) read(is, points);
    if (dataFlags & kHasRotations) read(is, rotations);
    if (dataFlags & kHasDirections) read(is, directions);
    if (dataFlags & kHasAttributes4) read(is, attributes4);
    if (dataFlags & kHasAttributes3) read(is, attributes3);
    if (dataFlags & kHasIds) read(is, ids);
    if (dataFlags & kHasBounds) {
        read(is, bounds.center);
        read(is, bounds.size);
    }
}

void Points::detach() {
    Transform::detach();
    points.makeUnique();
    rotations.makeUnique();
    directions.makeUnique();
    attributes4.makeUnique();
    attributes3.makeUnique();
    ids.makeUnique();
}

// Bits 0 and 1 are left alone: they come from strip and diff.
void Points::updateDataFlags() {
    Transform::updateDataFlags();
    auto setBit = [this](std::uint32_t bit, bool on) { SetFlag(dataFlags, bit, on); };
    setBit(kHasPoints, !points.empty());
    setBit(kHasRotations, !rotations.empty());
    setBit(kHasDirections, !directions.empty());
    setBit(kHasAttributes4, !attributes4.empty());
    setBit(kHasAttributes3, !attributes3.empty());
    setBit(kHasIds, !ids.empty());
    const mu::float3& c = bounds.center;
    const mu::float3& s = bounds.size;
    // A single point at the origin has a zero box, so the bit stays clear; a cleared receiver
    // already holds those zeros.
    setBit(kHasBounds, nonZero(c.x) || nonZero(c.y) || nonZero(c.z) || nonZero(s.x) || nonZero(s.y) || nonZero(s.z));
}

bool Points::isUnchanged() const { return Transform::isUnchanged() && (dataFlags & kPointsUnchanged); }
bool Points::isTopologyUnchanged() const { return (dataFlags & kTopologyUnchanged) != 0; }

bool Points::strip(const Entity& base) {
    if (!Transform::strip(base)) return false;
    const auto* b = dynamic_cast<const Points*>(&base);
    if (!b) return false;
    bool all = true;
    // The ids step comes first because it compares the point counts, and stripArray below may
    // empty points. Equal ids with different counts are still dropped but leave kTopologyUnchanged
    // clear.
    if (sameBytes(ids, b->ids)) {
        emptyArray(ids);
        SetFlag(dataFlags, kTopologyUnchanged, b->points.size() == points.size());
    } else {
        dataFlags &= ~kTopologyUnchanged;
        all = false;
    }
    auto stripArray = [&](auto& mine, const auto& theirs) {
        if (nearlyEqual(mine, theirs))
            emptyArray(mine);
        else
            all = false;
    };
    stripArray(points, b->points);
    stripArray(rotations, b->rotations);
    stripArray(directions, b->directions);
    stripArray(attributes4, b->attributes4);
    stripArray(attributes3, b->attributes3);
    SetFlag(dataFlags, kPointsUnchanged, all);
    return true;
}

bool Points::merge(const Entity& base) {
    if (!Transform::merge(base)) return false;
    const auto* b = dynamic_cast<const Points*>(&base);
    if (!b) return false;
    if (b == this) return true;
    const bool all = (dataFlags & kPointsUnchanged) != 0;
    auto mergeArray = [&](auto& mine, const auto& theirs) {
        // With kPointsUnchanged set even a filled array is replaced by the base's; otherwise only
        // empty ones are, so arrays that carry changes win. The results are views, so the base's
        // storage must stay as it is until detach is called.
        if (all || mine.empty()) view(mine, theirs);
    };
    mergeArray(points, b->points);
    mergeArray(rotations, b->rotations);
    mergeArray(directions, b->directions);
    mergeArray(attributes4, b->attributes4);
    mergeArray(attributes3, b->attributes3);
    mergeArray(ids, b->ids);
    return true;
}

// Compares a with b and leaves the answer in this cloud's flags; its arrays are not touched. If
// one point moves beyond the tolerance while ids and count stay the same, kTopologyUnchanged is
// set and kPointsUnchanged is cleared.
bool Points::diff(const Entity& a, const Entity& b) {
    if (!Transform::diff(a, b)) return false;
    const auto* pa = dynamic_cast<const Points*>(&a);
    const auto* pb = dynamic_cast<const Points*>(&b);
    if (!pa || !pb) return false;
    const bool sameIds = sameBytes(pa->ids, pb->ids);
    SetFlag(dataFlags, kTopologyUnchanged, sameIds && pa->points.size() == pb->points.size());
    const bool all = sameIds && nearlyEqual(pa->points, pb->points) && nearlyEqual(pa->rotations, pb->rotations) &&
                     nearlyEqual(pa->directions, pb->directions) && nearlyEqual(pa->attributes4, pb->attributes4) &&
                     nearlyEqual(pa->attributes3, pb->attributes3);
    SetFlag(dataFlags, kPointsUnchanged, all);
    return true;
}

bool Points::lerp(const Entity& a, const Entity& b, float t) {
    const auto* pa = dynamic_cast<const Points*>(&a);
    const auto* pb = dynamic_cast<const Points*>(&b);
    if (!pa || !pb) return false;
    // Checked before Transform::lerp runs, so a mismatched pair is refused with this cloud
    // unchanged. Ids must match because elements are paired by index; they are not written to the
    // target.
    if (pa->points.size() != pb->points.size() || !sameBytes(pa->ids, pb->ids)) return false;
    if (!Transform::lerp(a, b, t)) return false;
    blendInto(points, pa->points, pb->points, t, mu::BlendFloat3Arrays);
    blendInto(directions, pa->directions, pb->directions, t, mu::BlendFloat3Arrays);
    blendInto(attributes3, pa->attributes3, pb->attributes3, t, mu::BlendFloat3Arrays);
    blendInto(attributes4, pa->attributes4, pb->attributes4, t, mu::BlendFloat4Arrays);
    // Rotations are blended on the sphere, and only where a and b pair up one to one; a
    // target that held none before (a fresh cloud) receives them too.
    blendInto(rotations, pa->rotations, pb->rotations, t,
              [](mu::Quaternion* dst, const mu::Quaternion* qa, const mu::Quaternion* qb, std::size_t n, float s) {
                  for (std::size_t i = 0; i < n; ++i) dst[i] = QuaternionSlerp(qa[i], qb[i], s);
              });
    updateBounds();
    return true;
}

void Points::updateBounds() {
    mu::float3 lo{0, 0, 0}, hi{0, 0, 0};
    mu::ArrayBoundsFloat3(points.cdata(), points.size(), lo, hi);
    // On an axis running from -1 to 3 this gives centre 1 and size 4.
    for (int i = 0; i < 3; ++i) {
        bounds.center[i] = (lo[i] + hi[i]) * 0.5f;
        bounds.size[i] = std::fabs(hi[i] - lo[i]);
    }
}

void Points::resetPoints() {
    // Also clears the two unchanged bits, which updateDataFlags leaves alone; a leftover
    // kPointsUnchanged would make the next serialize skip the arrays.
    dataFlags = 0;
    emptyArray(points);
    emptyArray(rotations);
    emptyArray(directions);
    emptyArray(attributes4);
    emptyArray(attributes3);
    emptyArray(ids);
    bounds = Bounds{};
}

// The transform level is reset as well: a cloud taken again from its pool and read from
// the wire gets only the transform fields the wire carries, and must not keep the others
// from its previous use.
void Points::clear() {
    Transform::clear();
    resetPoints();
}

// Counts only what serialize puts on the wire, as the receiver can only hash what it read.
std::uint64_t Points::hash() const {
    if (dataFlags & kPointsUnchanged) return 0;
    auto tail = [this](std::uint32_t bit, const auto& array) -> std::uint64_t {
        return (dataFlags & bit) ? lastWord64(array) : 0;
    };
    return tail(kHasPoints, points) + tail(kHasRotations, rotations) + tail(kHasDirections, directions) +
           tail(kHasAttributes4, attributes4) + tail(kHasAttributes3, attributes3) + tail(kHasIds, ids);
}

// Unlike hash, this sums the full arrays and ignores dataFlags; bounds and the transform are left
// out.
std::uint64_t Points::checksumGeometry() const {
    return sumWords(points) + sumWords(rotations) + sumWords(directions) + sumWords(attributes4) +
           sumWords(attributes3) + sumWords(ids);
}

std::uint64_t Points::vertexCount() const { return points.size(); }

std::shared_ptr<Entity> Points::clone(bool detachCopy) {
    auto copy = create();
    // Only the Transform part is assigned; assigning the whole cloud would copy the arrays that
    // the views below share instead.
    static_cast<Transform&>(*copy) = *this;
    copy->dataFlags = dataFlags;
    copy->bounds = bounds;
    view(copy->points, points);
    view(copy->rotations, rotations);
    view(copy->directions, directions);
    view(copy->attributes4, attributes4);
    view(copy->attributes3, attributes3);
    view(copy->ids, ids);
    if (detachCopy) copy->detach();
    return copy;
}

}  // namespace ms
