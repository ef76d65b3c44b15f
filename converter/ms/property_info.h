#pragma once
// One described value of a whole scene. The converter sends exactly one, "DCC_CONFIG",
// whose text is a JSON document with the data version; the other fields are carried
// through unchanged for the renderer.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "converter/ms/object_pool.h"
#include "converter/mu/aligned_array.h"

namespace ms {

class PropertyInfo {
public:
    static constexpr std::int32_t kTypeIntArray = 2;
    static constexpr std::int32_t kTypeFloatArray = 3;
    static constexpr std::int32_t kTypeString = 4;

    std::string textA;
    std::string textB;
    std::string textC;
    std::string name;
    std::int32_t type = 0;
    std::int32_t auxInt = 0;
    std::uint64_t word1 = 0;
    std::uint64_t word2 = 0;
    mu::BorrowingArray<char> data;

    // A record from PropertyInfoPool, in the state of a new one.
    static std::shared_ptr<PropertyInfo> create();
    // A pooled record read from the stream.
    static std::shared_ptr<PropertyInfo> create(std::istream& is);

    // Type 4 and exactly these bytes (no terminator).
    void setString(const char* bytes, std::size_t length);
    // Elements of the value: 4-byte values for types 2 and 3, bytes for a text, else 0.
    std::uint64_t getArrayLength() const;
    // Copies the value's bytes to dst, and a NUL after a text (dst holds size + 1 then).
    void copyData(char* dst) const;

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);

    // Back to the state of a new record. The pool's releaser calls it, so no field of an
    // earlier use can reach the wire through a reused record.
    void clear();
};

inline ObjectPool<PropertyInfo>& PropertyInfoPool() { return ObjectPool<PropertyInfo>::instance(); }

}  // namespace ms
