#pragma once
// One instance info of a scene: the path of an instanced mesh, the path of its parent
// and the placements of its instances. The system builds none from the model; the
// record exists for the wire format, and every one adds 0 to the scene hash.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "converter/ms/object_pool.h"
#include "converter/mu/aligned_array.h"
#include "converter/mu/vector_types.h"

namespace ms {

class InstanceInfo {
public:
    std::string path;
    std::string parent_path;
    // Read from a mu::MemoryStream these view the stream's buffer until first written.
    mu::BorrowingArray<mu::Matrix4x4> matrices;

    // A record from InstanceInfoPool read from the stream (no type prefix).
    static std::shared_ptr<InstanceInfo> create(std::istream& is);
    static std::shared_ptr<InstanceInfo> create();

    // The record's part of the scene hash. It is not on the wire, so the receiver can
    // only ever see 0; nothing may set it, or every scene carrying the record would fail
    // its hash check.
    std::uint64_t hash() const { return hash_value_; }

    void serialize(std::ostream& os) const;
    void deserialize(std::istream& is);
    // Paths empty, no matrices; owned matrix storage is kept for the next use.
    void clear();

private:
    std::uint64_t hash_value_ = 0;
};

inline ObjectPool<InstanceInfo>& InstanceInfoPool() { return ObjectPool<InstanceInfo>::instance(); }

}  // namespace ms
