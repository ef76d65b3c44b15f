#pragma once
// Light entity (type 3): the transform's placement plus two light codes, colour,
// intensity, range, spot angle and a mask. The converter builds none itself; lights
// arrive through the reader or as clones. Unset floats carry +inf, unset codes -1.
#include <cstdint>
#include <memory>

#include "converter/ms/transform.h"

namespace ms {

class Light : public Transform {
public:
    enum LightBit : std::uint32_t {
        kLightUnchanged = 1u << 0,
        kHasMode1 = 1u << 1,
        kHasMode2 = 1u << 2,
        kHasColor = 1u << 3,
        kHasIntensity = 1u << 4,
        kHasRange = 1u << 5,
        kHasSpotAngle = 1u << 6,
        kHasMaskBits = 1u << 7,
    };
    static constexpr std::uint32_t kDefaultDataFlags = 62;  // bits 1 to 5

    std::uint32_t dataFlags = kDefaultDataFlags;
    std::int32_t mode1 = -1;
    std::int32_t mode2 = -1;
    mu::float4 color{kUnset, kUnset, kUnset, kUnset};
    float intensity = kUnset;
    float range = kUnset;
    float spotAngle = kUnset;
    std::int32_t maskBits = -1;

    Light() = default;
    Light(const Light&) = default;
    Light& operator=(const Light&) = default;

    static std::shared_ptr<Light> create();

    Type getType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void updateDataFlags() override;
    bool isUnchanged() const override;
    bool strip(const Entity& base) override;
    bool merge(const Entity& base) override;
    bool diff(const Entity& a, const Entity& b) override;
    bool lerp(const Entity& a, const Entity& b, float t) override;
    void clear() override;
    std::uint64_t checksumTransform() const override;
    std::shared_ptr<Entity> clone(bool detach = false) override;

    // The light levels of a and b: codes and mask equal, floats within 1e-4.
    static bool isNearlyEqual(const Light& a, const Light& b);

private:
    void resetLight();
};

inline ObjectPool<Light>& LightPool() { return ObjectPool<Light>::instance(); }

}  // namespace ms
