#pragma once
// Order-sensitive 64-bit digests for change tracking.
//
// The checksums that entities and assets report are wrap-around sums of 32-bit words;
// peers see them (the scene hash is built from them), so they stay as they are. A sum
// cannot tell a rearrangement: "#FF0000" and "#0000FF", two faces that swap material
// ids, a rotation (0,0,s,c) that becomes (0,s,0,c) all sum alike. The managers therefore
// also compare these digests, which cover the same bytes as the matching checksum but
// depend on where each byte stands. A class the digests do not know (one added later)
// digests to 0, leaving its change detection to its checksum.
#include <cstddef>
#include <cstdint>
#include <string>

#include "converter/mu/aligned_array.h"

namespace ms {

class Entity;
class Asset;

// Streaming digest: each add covers the bytes and their count, so moving bytes from one
// field to the next changes the value too.
class Digest64 {
public:
    void add(const void* data, std::size_t byte_size);
    void add(const std::string& s) { add(s.data(), s.size()); }
    template <class T>
    void add(const mu::BorrowingArray<T>& a) {
        add(a.cdata(), std::size_t(a.sizeInBytes()));
    }
    template <class T>
    void addValue(const T& v) {
        add(&v, sizeof v);
    }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// The bytes of Entity::checksumTransform (Transform and Camera fields).
std::uint64_t DigestTransform(const Entity& e);
// The bytes of Entity::checksumGeometry (the mesh's refine settings and arrays).
std::uint64_t DigestGeometry(const Entity& e);
// The bytes of Asset::checksum (materials, files, textures, audio).
std::uint64_t DigestAsset(const Asset& a);

}  // namespace ms
