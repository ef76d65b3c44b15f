#pragma once
// Assets: the named, numbered objects of a scene that have no place in the hierarchy
// (files, animation clips, textures, materials, audio). Every asset's wire form starts
// with the same head: its int32 type, its name and its id. The plain data assets below
// carry a byte payload that, read from a mu::MemoryStream, views the stream's buffer.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "converter/ms/object_pool.h"
#include "converter/mu/aligned_array.h"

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
    // Type, empty name, id.
    static constexpr std::uint64_t kMinWireBytes = 12;

    std::string name;
    std::int32_t id = -1;

    Asset() = default;
    Asset(const Asset&) = default;
    Asset& operator=(const Asset&) = default;

    virtual ~Asset();                                   // slot 0
    virtual Type getAssetType() const = 0;              // slot 1
    virtual void serialize(std::ostream& os) const;     // slot 2
    virtual void deserialize(std::istream& is);         // slot 3
    virtual void clear();                               // slot 4
    virtual std::uint64_t hash() const;                 // slot 5
    virtual std::uint64_t checksum() const;             // slot 6

    // Reads an asset of any class: its type id, then the class's own reader on an object
    // from that class's pool. An unknown type throws std::runtime_error
    // "Asset::create() failed" before anything is taken from a pool.
    static std::shared_ptr<Asset> create(std::istream& is);
};

// The fingerprint of a payload: its last 8 bytes as a little-endian number, 0 when it
// is shorter than that.
std::uint64_t TailHash(const mu::BorrowingArray<char>& data);

class FileAsset : public Asset {
public:
    mu::BorrowingArray<char> data;

    static std::shared_ptr<FileAsset> create();

    Type getAssetType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void clear() override;
    std::uint64_t hash() const override;
    std::uint64_t checksum() const override;
};

class Texture : public Asset {
public:
    // Carried as they come; the system does not interpret them.
    std::int32_t info0 = 0;
    std::int32_t info1 = 0;
    std::int32_t info2 = 0;
    std::int32_t info3 = 0;
    mu::BorrowingArray<char> data;

    static std::shared_ptr<Texture> create();

    Type getAssetType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void clear() override;
    std::uint64_t hash() const override;
    std::uint64_t checksum() const override;
};

class Audio : public Asset {
public:
    std::int32_t info0 = 0;
    std::int32_t info1 = 0;
    std::int32_t info2 = 0;
    mu::BorrowingArray<char> data;

    static std::shared_ptr<Audio> create();

    Type getAssetType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void clear() override;
    std::uint64_t hash() const override;
    std::uint64_t checksum() const override;
};

inline ObjectPool<FileAsset>& FileAssetPool() { return ObjectPool<FileAsset>::instance(); }
inline ObjectPool<Texture>& TexturePool() { return ObjectPool<Texture>::instance(); }
inline ObjectPool<Audio>& AudioPool() { return ObjectPool<Audio>::instance(); }

}  // namespace ms
