/*
 * Stores, moves, compares and transfers one named value whose bytes may be owned or a view of a
 * stream's buffer.
 */
#include "converter/ms/user_property.h"

#include <cstring>

#include "converter/ms/wire.h"

namespace ms {

UserProperty::UserProperty(UserProperty&& other) noexcept
    : name(std::move(other.name)), type(std::exchange(other.type, 0)), data(std::move(other.data)) {
    // A moved-from std::string is valid but its content is unspecified, so it is cleared
    // explicitly.
    other.name.clear();
}

UserProperty& UserProperty::operator=(UserProperty&& other) noexcept {
    // Without this test a self-move would clear the record's own name.
    if (this != &other) {
        name = std::move(other.name);
        other.name.clear();
        type = std::exchange(other.type, 0);
        data = std::move(other.data);
    }
    return *this;
}

void UserProperty::setInt(std::int32_t value) {
    type = kTypeInt;
    data.resizeDiscard(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
}

void UserProperty::serialize(std::ostream& os) const {
    write(os, name);
    write(os, type);
    write(os, data);
}

void UserProperty::deserialize(std::istream& is) {
    wire::readRecord(is, [this](auto& r) { readFields(r); });
}

bool operator==(const UserProperty& a, const UserProperty& b) {
    if (a.name != b.name || a.type != b.type || a.data.size() != b.data.size()) return false;
    // Sizes are equal here. Shared storage or empty data settles the result without memcmp, which
    // must not be given a null pointer.
    if (a.data.cdata() == b.data.cdata() || a.data.empty()) return true;
    return std::memcmp(a.data.cdata(), b.data.cdata(), a.data.size()) == 0;
}

}  // namespace ms
