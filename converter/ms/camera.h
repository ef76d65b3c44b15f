#pragma once
// Camera entity (type 2): the transform's placement plus lens parameters and two camera
// matrices. The converter builds none itself; cameras arrive through the reader or as
// clones and travel on unchanged.
#include <cstdint>
#include <memory>

#include "converter/ms/transform.h"

namespace ms {

class Camera : public Transform {
public:
    enum CameraBit : std::uint32_t {
        kCameraUnchanged = 1u << 0,
        kHasModeFlag = 1u << 1,
        kHasFieldOfView = 1u << 2,
        kHasNearPlane = 1u << 3,
        kHasFarPlane = 1u << 4,
        kHasFocalLength = 1u << 5,
        kHasSensorSize = 1u << 6,
        kHasLensShift = 1u << 7,
        kHasMatrixA = 1u << 8,
        kHasMatrixB = 1u << 9,
        kHasMaskBits = 1u << 10,
    };
    static constexpr std::uint32_t kDefaultDataFlags = kHasModeFlag;

    std::uint32_t dataFlags = kDefaultDataFlags;
    bool modeFlag = false;
    float fieldOfView = 0;
    float nearPlane = 0;
    float farPlane = 0;
    float focalLength = 0;
    mu::float2 sensorSize{0, 0};
    mu::float2 lensShift{0, 0};
    mu::Matrix4x4 matrixA = zeroMatrix();
    mu::Matrix4x4 matrixB = zeroMatrix();
    std::int32_t maskBits = -1;

    Camera() = default;
    Camera(const Camera&) = default;
    Camera& operator=(const Camera&) = default;

    static std::shared_ptr<Camera> create();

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

    // The camera levels of a and b: floats and matrices within 1e-4, the rest equal.
    static bool isNearlyEqual(const Camera& a, const Camera& b);

private:
    static constexpr mu::Matrix4x4 zeroMatrix() {
        mu::Matrix4x4 m;
        for (float& v : m.m) v = 0.0f;
        return m;
    }
    void resetCamera();
};

inline ObjectPool<Camera>& CameraPool() { return ObjectPool<Camera>::instance(); }

}  // namespace ms
