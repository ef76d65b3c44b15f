/*
 * Writes the common head of an asset as type id, name and id; reading starts at the name, because
 * Asset::create has already consumed the type id.
 */
#include "converter/ms/asset.h"

#include "converter/ms/wire.h"

namespace ms {

Asset::~Asset() = default;

void Asset::serialize(std::ostream& os) const {
    write(os, static_cast<std::int32_t>(getAssetType()));
    write(os, name);
    write(os, id);
}

void Asset::deserialize(std::istream& is) {
    read(is, name);
    read(is, id);
}

void Asset::clear() {
    name.clear();
    id = -1;
}

std::uint64_t Asset::hash() const { return 0; }
std::uint64_t Asset::checksum() const { return 0; }

}  // namespace ms
