#pragma once
// One named value attached to a transform. The converter only ever stores one int32
// (kind 2) here, for switches such as "use_back_uv".
//
// A copy owns its bytes: transforms are copied into managers, clones and merged entities
// that outlive the record they came from, so a copy must never view its source's storage.
// Only a record read from a mu::MemoryStream views the stream's buffer, until detach().
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "converter/mu/aligned_array.h"

namespace ms {

class UserProperty {
public:
    static constexpr std::uint64_t kMinWireBytes = 12;  // empty name, kind, empty data
    static constexpr std::int32_t kTypeInt = 2;

    std::string name;
    std::int32_t type = 0;
    mu::BorrowingArray<char> data;

    UserProperty() = default;
    UserProperty(const UserProperty&) = default;
    UserProperty& operator=(const UserProperty&) = default;
    // A moved-from record is empty: no name, kind 0, no data.
    UserProperty(UserProperty&& other) noexcept;
    UserProperty& operator=(UserProperty&& other) noexcept;

    void setInt(std::int32_t value);
    // Makes data that views a stream buffer into storage of its own.
    void detach() { data.makeUnique(); }

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    // The fields, through a reader of wire.h: a transform reads its list on its own reader.
    template <class Reader>
    void readFields(Reader& r) {
        r.read(name);
        r.read(type);
        r.read(data);
    }

    friend bool operator==(const UserProperty& a, const UserProperty& b);
};

}  // namespace ms
