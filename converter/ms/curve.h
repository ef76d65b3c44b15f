#pragma once
// Curve entity (type 6): the transform's placement plus a list of splines, each three
// point arrays and a flag. Splines are pooled and shared: a clone holds the same spline
// objects as its source, so anything that changes a spline's points goes through
// mutableSpline(), which gives the curve a spline of its own first.
#include <cstdint>
#include <memory>
#include <vector>

#include "converter/ms/transform.h"
#include "converter/mu/aligned_array.h"

namespace ms {

class CurveSpline {
public:
    static constexpr std::uint64_t kMinWireBytes = 16;  // three empty arrays and the flag

    mu::BorrowingArray<mu::float3> points0;
    mu::BorrowingArray<mu::float3> points1;
    mu::BorrowingArray<mu::float3> points2;
    bool flag = false;

    static std::shared_ptr<CurveSpline> create();

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    bool isBorrowing() const;
    // Copies arrays that view a stream buffer into storage of their own.
    void detach();
    // Back to the state of a new spline; owned storage stays for the next use.
    void clear();
};

inline ObjectPool<CurveSpline>& CurveSplinePool() { return ObjectPool<CurveSpline>::instance(); }

class Curve : public Transform {
public:
    std::vector<std::shared_ptr<CurveSpline>> splines;

    Curve() = default;
    Curve(const Curve&) = default;
    Curve& operator=(const Curve&) = default;

    static std::shared_ptr<Curve> create();

    Type getType() const override;
    bool isGeometry() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    // Splines whose arrays view a stream buffer are replaced by copies that own their
    // points, so the curve may outlive the stream. Shared splines are never changed in
    // place: another curve may be reading them.
    void detach() override;
    bool isUnchanged() const override;
    void clear() override;
    std::uint64_t hash() const override;
    std::uint64_t checksumGeometry() const override;
    // The copy shares the spline objects; with detach, splines that view a stream buffer
    // are copied so the copy outlives the stream.
    std::shared_ptr<Entity> clone(bool detach = false) override;

    // Spline i, made this curve's own (copied when another holder shares it) and owning
    // its arrays, ready to be changed.
    CurveSpline& mutableSpline(std::size_t i);
};

inline ObjectPool<Curve>& CurvePool() { return ObjectPool<Curve>::instance(); }

}  // namespace ms
