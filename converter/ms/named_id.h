#pragma once
// A name (an entity path or a material name) with an optional id; deletions travel as
// lists of these.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace ms {

struct NamedId {
    static constexpr std::uint64_t kMinWireBytes = 8;  // empty name and the id

    std::string name;
    std::int32_t id = -1;

    NamedId() = default;
    NamedId(std::string n, std::int32_t i) : name(std::move(n)), id(i) {}

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);

    friend bool operator==(const NamedId&, const NamedId&) = default;
};

}  // namespace ms
