/*
 * Streams a clip as its asset head, frame rate and counted animations, and condenses the curves
 * into two sums. Reading must follow the order of writing.
 */
#include "converter/ms/animation_clip.h"

#include "converter/ms/wire.h"
#include "converter/mu/array_kernels.h"

namespace ms {

std::shared_ptr<AnimationClip> AnimationClip::create() { return MakePooled<AnimationClip>(); }

Asset::Type AnimationClip::getAssetType() const { return Type::Animation; }

void AnimationClip::serialize(std::ostream& os) const {
    Asset::serialize(os);
    write(os, frameRate);
    write(os, wire::countOf(animations.size()));
    for (const auto& a : animations) a->serialize(os);
}

void AnimationClip::deserialize(std::istream& is) {
    Asset::deserialize(is);
    read(is, frameRate);
    const std::uint32_t n = wire::readCount(is);
    // At 12 bytes each, a count of 5 asks for at least 60 bytes of input before the old list is
    // dropped.
    wire::requireAvailable(is, std::uint64_t(n) * Animation::kMinWireBytes);
    animations.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        auto a = Animation::create();
        a->deserialize(is);
        animations.push_back(std::move(a));
    }
}

void AnimationClip::clear() {
    Asset::clear();
    animations.clear();
}

// Cheap but partial: a change before a curve's last 8 bytes does not show.
std::uint64_t AnimationClip::hash() const {
    std::uint64_t sum = 0;
    for (const auto& a : animations)
        for (const auto& c : a->curves) sum += TailHash(c->data);
    return sum;
}

// Addition ignores the order of curves; frame rate, paths and entity types do not enter.
std::uint64_t AnimationClip::checksum() const {
    std::uint64_t sum = 0;
    for (const auto& a : animations)
        for (const auto& c : a->curves) {
            sum += mu::SumWordsOfBuffer(c->name.data(), c->name.size());
            sum += mu::SumWordsOfBuffer(c->data.cdata(), c->data.size());
            sum += std::uint32_t(c->flags);
            // Sign-extended, unlike the flags: a type of -1 takes 1 off the sum.
            sum += std::uint64_t(std::int64_t(c->dataType));
        }
    return sum;
}

}  // namespace ms
