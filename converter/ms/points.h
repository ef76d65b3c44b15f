#pragma once
// Point-cloud entity (type 5): per-point positions, rotations, directions, two attribute
// channels and ids, with a box around the points. Arrays read from a mu::MemoryStream,
// merged from a base or cloned without detach view someone else's storage; detach()
// gives them storage of their own.
#include <cstdint>
#include <memory>

#include "converter/ms/transform.h"
#include "converter/mu/aligned_array.h"

namespace ms {

class Points : public Transform {
public:
    enum PointsBit : std::uint32_t {
        kPointsUnchanged = 1u << 0,
        kTopologyUnchanged = 1u << 1,
        kHasPoints = 1u << 2,
        kHasRotations = 1u << 3,
        kHasDirections = 1u << 4,
        kHasAttributes4 = 1u << 5,
        kHasAttributes3 = 1u << 6,
        kHasIds = 1u << 7,
        kHasBounds = 1u << 8,
    };

    // Centre, then the full size (not half of it).
    struct Bounds {
        mu::float3 center{0, 0, 0};
        mu::float3 size{0, 0, 0};
    };

    std::uint32_t dataFlags = 0;
    mu::BorrowingArray<mu::float3> points;
    mu::BorrowingArray<mu::Quaternion> rotations;
    mu::BorrowingArray<mu::float3> directions;
    mu::BorrowingArray<mu::float4> attributes4;
    mu::BorrowingArray<mu::float3> attributes3;
    mu::BorrowingArray<std::int32_t> ids;
    Bounds bounds;

    Points() = default;
    // Copies own their arrays; clone() is the way to get views.
    Points(const Points&) = default;
    Points& operator=(const Points&) = default;

    static std::shared_ptr<Points> create();

    Type getType() const override;
    bool isGeometry() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void detach() override;
    void updateDataFlags() override;
    bool isUnchanged() const override;
    bool isTopologyUnchanged() const override;
    bool strip(const Entity& base) override;
    bool merge(const Entity& base) override;
    bool diff(const Entity& a, const Entity& b) override;
    bool lerp(const Entity& a, const Entity& b, float t) override;
    void updateBounds() override;
    void clear() override;
    std::uint64_t hash() const override;
    std::uint64_t checksumGeometry() const override;
    std::uint64_t vertexCount() const override;
    // Without detach the copy views this cloud's arrays and is valid only while they stay
    // as they are; with detach it owns copies at once.
    std::shared_ptr<Entity> clone(bool detach = false) override;

private:
    void resetPoints();
};

inline ObjectPool<Points>& PointsPool() { return ObjectPool<Points>::instance(); }

}  // namespace ms
