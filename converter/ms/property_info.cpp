/*
 * Keeps one property's value as raw bytes beside its texts and numbers, and streams it. type
 * decides how data is read: as 4-byte elements, as characters, or with no array length at all.
 * deserialize must read the fields in serialize's order.
 */
#include "converter/ms/property_info.h"

#include <cstring>

#include "converter/ms/wire.h"

namespace ms {

std::shared_ptr<PropertyInfo> PropertyInfo::create() { return MakePooled<PropertyInfo>(); }

std::shared_ptr<PropertyInfo> PropertyInfo::create(std::istream& is) {
    auto info = create();
    info->deserialize(is);
    return info;
}

void PropertyInfo::setString(const char* bytes, std::size_t length) {
    type = kTypeString;
    data.assign(bytes, length);
}

// Lengths are in elements: 12 bytes of an int or float array give 3, and types not listed give 0.
std::uint64_t PropertyInfo::getArrayLength() const {
    switch (type) {
        case kTypeIntArray:
        case kTypeFloatArray:
            return data.size() / 4;
        case kTypeString:
            return data.size();
        default:
            return 0;
    }
}

// dst needs room for data.size() bytes, plus one for a string: "ab" has length 2 but writes 3
// bytes, and an empty string still writes its terminator.
void PropertyInfo::copyData(char* dst) const {
    if (!data.empty()) std::memcpy(dst, data.cdata(), data.size());
    if (type == kTypeString) dst[data.size()] = '\0';
}

// textB goes before textA on the wire; peers rely on that order.
void PropertyInfo::serialize(std::ostream& os) const {
    write(os, type);
    write(os, auxInt);
    write(os, textB);
    write(os, textA);
    write(os, word1);
    write(os, word2);
    write(os, data);
    write(os, textC);
    write(os, name);
}

void PropertyInfo::deserialize(std::istream& is) {
    read(is, type);
    read(is, auxInt);
    read(is, textB);
    read(is, textA);
    read(is, word1);
    read(is, word2);
    read(is, data);
    read(is, textC);
    read(is, name);
}

void PropertyInfo::clear() {
    textA.clear();
    textB.clear();
    textC.clear();
    name.clear();
    type = 0;
    auxInt = 0;
    word1 = 0;
    word2 = 0;
    data.resizeDiscard(0);  // drops a view of a stream buffer; owned storage is kept
}

}  // namespace ms
