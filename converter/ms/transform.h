#pragma once
// The entity with a placement: position, rotation and scale, a visibility bit set, the
// path of the entity it instantiates and named user properties; in memory also its place
// in the hierarchy and its local and global matrices. The converter sends its instance
// placements as transforms; mesh, camera, light, points and curve derive from it.
//
// Unset values are marked (+inf floats, all-ones visibility); updateDataFlags turns the
// set ones into presence bits, and the section carries exactly those.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "converter/ms/entity.h"
#include "converter/ms/user_property.h"
#include "converter/mu/vector_types.h"

namespace ms {

class Transform : public Entity {
public:
    enum FlagBit : std::uint32_t {
        kUnchanged = 1u << 0,
        kHasPosition = 1u << 1,
        kHasRotation = 1u << 2,
        kHasScale = 1u << 3,
        kHasVisibility = 1u << 4,
        kHasExtraInt1 = 1u << 5,
        kHasExtraInt2 = 1u << 6,
        kHasReference = 1u << 7,
        kHasUserProperties = 1u << 8,
    };
    static constexpr float kUnset = std::numeric_limits<float>::infinity();
    static constexpr std::uint32_t kVisibilityUnset = 0xFFFFFFFFu;
    static constexpr std::uint32_t kDefaultFlags = kHasPosition | kHasRotation | kHasScale;

    std::uint32_t transform_flags = kDefaultFlags;
    mu::float3 position{kUnset, kUnset, kUnset};
    mu::Quaternion rotation{kUnset, kUnset, kUnset, kUnset};
    mu::float3 scale{kUnset, kUnset, kUnset};
    std::uint32_t visibility = kVisibilityUnset;
    std::int32_t extra_int1 = 0;
    std::int32_t extra_int2 = 0;
    std::string reference;
    std::vector<UserProperty> user_properties;
    std::int32_t order = 0;
    Transform* parent = nullptr;  // not owned; valid while the scene holding both is unchanged
    mu::Matrix4x4 global_matrix;
    mu::Matrix4x4 local_matrix;

    Transform() = default;
    Transform(const Transform&) = default;
    // Copies every member clone copies; the managers keep copies this way.
    Transform& operator=(const Transform&) = default;

    static std::shared_ptr<Transform> create();

    Type getType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    // User-property bytes read from a stream view its buffer; give them storage of their
    // own so the transform may outlive the buffer.
    void detach() override;
    void updateDataFlags() override;
    bool isUnchanged() const override;
    bool strip(const Entity& base) override;
    bool merge(const Entity& base) override;
    bool diff(const Entity& a, const Entity& b) override;
    bool lerp(const Entity& a, const Entity& b, float t) override;
    void clear() override;
    std::uint64_t checksumTransform() const override;
    std::shared_ptr<Entity> clone(bool detach = false) override;

    // Appends the record and keeps the list sorted by name.
    void addUserProperty(UserProperty prop);
    // Position, rotation and scale from the matrix; the stored matrices are not touched.
    void setLocalMatrix(const mu::Matrix4x4& m);
    void setIdentity();
    mu::Matrix4x4 toMatrix() const;
    // Placement fields within 1e-4, everything else sent equal; ids, path, flags, order
    // and matrices are not compared.
    static bool isNearlyEqual(const Transform& a, const Transform& b);

protected:
    void resetTransform();
    template <class Reader>
    void readTransformFields(Reader& r);
};

// Spherical blend along the shorter arc; linear and renormalised when the two are close.
mu::Quaternion QuaternionSlerp(const mu::Quaternion& a, mu::Quaternion b, float t);

// A transform holds only its own texts and property bytes: see ClearedWhenTaken.
template <>
struct ClearedWhenTaken<Transform> : std::true_type {};

inline ObjectPool<Transform>& TransformPool() { return ObjectPool<Transform>::instance(); }

}  // namespace ms
