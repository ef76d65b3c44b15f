#include "converter/ms/curve.h"

#include <cstring>

#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

std::uint64_t lastWord64(const mu::BorrowingArray<mu::float3>& a) {
    if (a.sizeInBytes() < 8) return 0;
    std::uint64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(a.cdata()) + a.sizeInBytes() - 8, 8);
    return v;
}

std::uint64_t sumWords(const mu::BorrowingArray<mu::float3>& a) {
    return mu::SumWordsOfBuffer(a.cdata(), std::size_t(a.sizeInBytes()));
}

void emptyArray(mu::BorrowingArray<mu::float3>& a) {
    if (a.isBorrowing())
        a.borrow(nullptr, 0);
    else
        a.clear();
}

std::shared_ptr<CurveSpline> ownedCopy(const CurveSpline& s) {
    auto copy = CurveSpline::create();
    copy->points0.assign(s.points0.cdata(), s.points0.size());
    copy->points1.assign(s.points1.cdata(), s.points1.size());
    copy->points2.assign(s.points2.cdata(), s.points2.size());
    copy->flag = s.flag;
    return copy;
}

}  // namespace

// ---- spline ------------------------------------------------------------------------------

std::shared_ptr<CurveSpline> CurveSpline::create() { return MakePooled<CurveSpline>(); }

void CurveSpline::serialize(std::ostream& os) const {
    write(os, points0);
    write(os, points1);
    write(os, points2);
    write(os, flag);
}

void CurveSpline::deserialize(std::istream& is) {
    read(is, points0);
    read(is, points1);
    read(is, points2);
    read(is, flag);
}

bool CurveSpline::isBorrowing() const { return points0.isBorrowing() || points1.isBorrowing() || points2.isBorrowing(); }

void CurveSpline::detach() {
    points0.makeUnique();
    points1.makeUnique();
    points2.makeUnique();
}

// The flag is reset too: a spline taken again from the pool must look new.
void CurveSpline::clear() {
    emptyArray(points0);
    emptyArray(points1);
    emptyArray(points2);
    flag = false;
}

// ---- curve -------------------------------------------------------------------------------

std::shared_ptr<Curve> Curve::create() { return MakePooled<Curve>(); }

Entity::Type Curve::getType() const { return Type::Curve; }
bool Curve::isGeometry() const { return true; }

// Written in full whatever the transform's flags say.
void Curve::serialize(std::ostream& os) const {
    Transform::serialize(os);
    // Empty slots are skipped and not counted, as the mesh writer skips empty bone slots.
    std::uint64_t live = 0;
    for (const auto& s : splines)
        if (s) ++live;
    write(os, wire::countOf(live));
    for (const auto& s : splines)
        if (s) s->serialize(os);
}

// Each entry gets a new spline from the pool; the list grows only as splines are read, so
// a count the input cannot back never sizes it.
void Curve::deserialize(std::istream& is) {
    Transform::deserialize(is);
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) * CurveSpline::kMinWireBytes);
    splines.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        auto s = CurveSpline::create();
        s->deserialize(is);
        splines.push_back(std::move(s));
    }
}

void Curve::detach() {
    Transform::detach();
    for (auto& s : splines)
        if (s && s->isBorrowing()) s = ownedCopy(*s);
}

bool Curve::isUnchanged() const { return false; }

void Curve::clear() {
    Transform::clear();
    splines.clear();
}

std::uint64_t Curve::hash() const {
    std::uint64_t sum = 0;
    for (const auto& s : splines)
        if (s) sum += lastWord64(s->points0) + lastWord64(s->points1) + lastWord64(s->points2) + (s->flag ? 1u : 0u);
    return sum;
}

std::uint64_t Curve::checksumGeometry() const {
    std::uint64_t sum = 0;
    for (const auto& s : splines)
        if (s) sum += sumWords(s->points0) + sumWords(s->points1) + sumWords(s->points2) + (s->flag ? 1u : 0u);
    return sum;
}

std::shared_ptr<Entity> Curve::clone(bool detachCopy) {
    auto copy = PooledCopy(*this);
    if (detachCopy) copy->detach();
    return copy;
}

// A holder count of one means no other curve can see the spline, so it may change in
// place; otherwise this curve takes a copy (a spurious copy is harmless, a shared write
// is not).
CurveSpline& Curve::mutableSpline(std::size_t i) {
    std::shared_ptr<CurveSpline>& s = splines[i];
    if (s.use_count() > 1) s = ownedCopy(*s);
    s->detach();
    return *s;
}

}  // namespace ms
