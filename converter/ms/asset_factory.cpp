// Reading an asset of any class: the type id picks the class and its pool.
#include <stdexcept>

#include "converter/ms/animation_clip.h"
#include "converter/ms/asset.h"
#include "converter/ms/material.h"
#include "converter/ms/wire.h"

namespace ms {

// The stream must stand at the type id, which Asset::serialize writes first. An id outside the
// five cases throws before an asset is created, with the id already consumed.
std::shared_ptr<Asset> Asset::create(std::istream& is) {
    std::int32_t type;
    read(is, type);
    std::shared_ptr<Asset> asset;
    switch (static_cast<Type>(type)) {
        case Type::File:
            asset = FileAsset::create();
            break;
        case Type::Animation:
            asset = AnimationClip::create();
            break;
        case Type::Texture:
            asset = Texture::create();
            break;
        case Type::Material:
            asset = Material::create();
            break;
        case Type::Audio:
            asset = Audio::create();
            break;
        default:
            throw std::runtime_error("Asset::create() failed");
    }
    // A virtual call, so the class picked above reads its own data. If it throws, the local
    // pointer gives up the asset and the caller gets nothing.
    asset->deserialize(is);
    return asset;
}

}  // namespace ms
