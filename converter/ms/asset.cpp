#include "converter/ms/asset.h"

#include <cstring>

#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

namespace {

// A cleared payload lets go of a view and frees what it owned: assets can carry whole
// files, which should not stay allocated in a pooled object.
void releasePayload(mu::BorrowingArray<char>& data) {
    data.resizeDiscard(0);
    data.freeStorage();
}

std::uint64_t payloadSum(const mu::BorrowingArray<char>& data) {
    return data.empty() ? 0 : mu::SumWordsOfBuffer(data.cdata(), data.size());
}

}  // namespace

Asset::~Asset() = default;

void Asset::serialize(std::ostream& os) const {
    write(os, static_cast<std::int32_t>(getAssetType()));
    write(os, name);
    write(os, id);
}

// The type id has already been read by the factory.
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

std::uint64_t TailHash(const mu::BorrowingArray<char>& data) {
    if (data.size() < 8) return 0;
    std::uint64_t v;
    std::memcpy(&v, data.cdata() + data.size() - 8, 8);
    return v;
}

// ---- file ----

std::shared_ptr<FileAsset> FileAsset::create() { return MakePooled<FileAsset>(); }

Asset::Type FileAsset::getAssetType() const { return Type::File; }

void FileAsset::serialize(std::ostream& os) const {
    Asset::serialize(os);
    write(os, data);
}

void FileAsset::deserialize(std::istream& is) {
    Asset::deserialize(is);
    read(is, data);
}

void FileAsset::clear() {
    Asset::clear();
    releasePayload(data);
}

std::uint64_t FileAsset::hash() const { return TailHash(data); }
std::uint64_t FileAsset::checksum() const { return payloadSum(data); }

// ---- texture ----

std::shared_ptr<Texture> Texture::create() { return MakePooled<Texture>(); }

Asset::Type Texture::getAssetType() const { return Type::Texture; }

void Texture::serialize(std::ostream& os) const {
    Asset::serialize(os);
    write(os, info0);
    write(os, info1);
    write(os, info2);
    write(os, info3);
    write(os, data);
}

void Texture::deserialize(std::istream& is) {
    Asset::deserialize(is);
    read(is, info0);
    read(is, info1);
    read(is, info2);
    read(is, info3);
    read(is, data);
}

void Texture::clear() {
    Asset::clear();
    info0 = info1 = info2 = info3 = 0;
    releasePayload(data);
}

std::uint64_t Texture::hash() const { return TailHash(data); }

std::uint64_t Texture::checksum() const {
    return std::uint64_t(std::uint32_t(info0)) + std::uint32_t(info1) + std::uint32_t(info2) + std::uint32_t(info3) +
           payloadSum(data);
}

// ---- audio ----

std::shared_ptr<Audio> Audio::create() { return MakePooled<Audio>(); }

Asset::Type Audio::getAssetType() const { return Type::Audio; }

void Audio::serialize(std::ostream& os) const {
    Asset::serialize(os);
    write(os, info0);
    write(os, info1);
    write(os, info2);
    write(os, data);
}

void Audio::deserialize(std::istream& is) {
    Asset::deserialize(is);
    read(is, info0);
    read(is, info1);
    read(is, info2);
    read(is, data);
}

void Audio::clear() {
    Asset::clear();
    info0 = info1 = info2 = 0;
    releasePayload(data);
}

std::uint64_t Audio::hash() const { return TailHash(data); }

std::uint64_t Audio::checksum() const {
    return std::uint64_t(std::uint32_t(info0)) + std::uint32_t(info1) + std::uint32_t(info2) + payloadSum(data);
}

}  // namespace ms
