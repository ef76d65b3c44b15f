#pragma once
// One named, typed keyframe curve of an animation. The keys are one byte array: each key
// a float time followed by its value, packed without padding. The array may view a
// received buffer; anything that writes to the keys first gives it storage of its own.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "converter/ms/object_pool.h"
#include "converter/mu/aligned_array.h"

namespace ms {

class AnimationCurve;

// Key access by data type: one row per type 0 to 6. A row other than 0, called on a
// curve whose type is still unknown (0), first gives the curve its own type.
struct KeyAccess {
    std::int32_t dataType;
    std::size_t keySize;
    std::size_t (*size)(AnimationCurve& curve);
    // Pointer to key i (its time) after the data owns its bytes; the caller keeps i below
    // size(). Row 0 gives no pointer.
    char* (*at)(AnimationCurve& curve, std::size_t index);
    // Owned storage with room for n keys (growth to at least twice the byte size).
    void (*reserve)(AnimationCurve& curve, std::size_t n);
    // Drops trailing keys that repeat the value before them.
    void (*reduce)(AnimationCurve& curve, bool keepTwo);
};

class AnimationCurve {
public:
    enum DataType : std::int32_t {
        kUnknown = 0,
        kInt = 1,
        kFloat = 2,
        kFloat2 = 3,
        kFloat3 = 4,
        kFloat4 = 5,
        kQuaternion = 6,
    };
    enum Flag : std::int32_t {
        kScaleBit = 1 << 0,        // values are lengths
        kConversionBit = 1 << 1,   // positions, directions or rotations
        kScaleVectorBit = 1 << 2,  // per-axis scales: swapped without a sign, never mirrored
        kVisibilityBit = 1 << 3,
    };
    // Name, byte count, data type and flags with no name and no keys.
    static constexpr std::uint64_t kMinWireBytes = 16;

    std::string name;
    mu::BorrowingArray<char> data;
    std::int32_t dataType = kUnknown;
    std::int32_t flags = 0;

    static std::shared_ptr<AnimationCurve> create();

    // The row of a data type; a type outside 0 to 6 (possible on the wire) gets row 0.
    static const KeyAccess& keyAccess(std::int32_t dataType);
    // Key size of a data type; 0 for unknown types.
    static std::size_t keySize(std::int32_t dataType);
    // Number of value components of a key (an int counts as one); 0 for unknown types.
    static int valueComponents(std::int32_t dataType) { return keySize(dataType) ? int(keySize(dataType) - 4) / 4 : 0; }

    // Forward to the row of the curve's current data type.
    std::size_t size() const { return dataType >= 1 && dataType <= 6 ? data.size() / keySize(dataType) : 0; }
    char* at(std::size_t index) { return keyAccess(dataType).at(*this, index); }
    void reserve(std::size_t n) { keyAccess(dataType).reserve(*this, n); }
    void reduce(bool keepTwo) { keyAccess(dataType).reduce(*this, keepTwo); }

    // Value of key i as floats (an int value is widened), valueComponents() of them. Reads
    // without copying a viewed buffer.
    void readValue(std::size_t index, float* out) const;

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    // Name empty, no keys (owned storage kept, a view let go), type 0, flags 0.
    void clear();
};

inline ObjectPool<AnimationCurve>& AnimationCurvePool() { return ObjectPool<AnimationCurve>::instance(); }

}  // namespace ms
