#pragma once
// Animation-clip asset (type 2): a frame rate and one animation per animated entity path.
// The system never builds clips itself; it carries them in scenes and converts them on
// scene import.
#include <cstdint>
#include <memory>
#include <vector>

#include "converter/ms/animation.h"
#include "converter/ms/asset.h"
#include "converter/ms/object_pool.h"

namespace ms {

class AnimationClip : public Asset {
public:
    float frameRate = 30;
    std::vector<std::shared_ptr<Animation>> animations;

    AnimationClip() = default;

    // A clip from AnimationClipPool. The asset factory reads type 2 with
    // `asset = AnimationClip::create();`.
    static std::shared_ptr<AnimationClip> create();

    Type getAssetType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    // Asset head cleared, animations released; the frame rate stays.
    void clear() override;
    // Sum of the last 8 data bytes of every curve (0 for shorter curves).
    std::uint64_t hash() const override;
    // Sum over every curve of its name and data words, flags and data type.
    std::uint64_t checksum() const override;
};

inline ObjectPool<AnimationClip>& AnimationClipPool() { return ObjectPool<AnimationClip>::instance(); }

}  // namespace ms
