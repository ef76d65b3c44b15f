#pragma once
// Base of the named, numbered scene objects that have no place in the hierarchy (files,
// animation clips, textures, materials, audio). Only the common head lives here; each
// class adds its own section after it.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace ms {

class Asset {
public:
    enum class Type : std::int32_t {
        Unknown = 0,
        File = 1,
        Animation = 2,
        Texture = 3,
        Material = 4,
        Audio = 5,
    };

    std::string name;
    std::int32_t id = -1;

    Asset() = default;
    Asset(const Asset&) = default;
    Asset& operator=(const Asset&) = default;

    virtual ~Asset();                                 // slot 0
    virtual Type getAssetType() const = 0;            // slot 1
    virtual void serialize(std::ostream& os) const;   // slot 2: the head
    virtual void deserialize(std::istream& is);       // slot 3: name and id; the type id is the factory's
    virtual void clear();                             // slot 4
    virtual std::uint64_t hash() const;               // slot 5
    virtual std::uint64_t checksum() const;           // slot 6
};

}  // namespace ms
