#pragma once
// Constraints: records that tie an entity, named by its path, to source entities, in
// five kinds. The system builds none itself; the scene carries them on the wire.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "converter/ms/object_pool.h"
#include "converter/mu/aligned_array.h"

namespace ms {

class Constraint {
public:
    enum class Type : std::int32_t {
        Unknown = 0,
        Aim = 1,
        Parent = 2,
        Position = 3,
        Rotation = 4,
        Scale = 5,
    };
    // Type, empty path, source count.
    static constexpr std::uint64_t kMinWireBytes = 12;

    std::string path;
    std::vector<std::string> source_paths;

    Constraint() = default;
    Constraint(const Constraint&) = default;
    Constraint& operator=(const Constraint&) = default;

    virtual ~Constraint();
    virtual Type getType() const;
    virtual void serialize(std::ostream& os) const;
    virtual void deserialize(std::istream& is);
    virtual void clear();

    // Reads a constraint of any kind: its type id, then the kind's reader on an object
    // from that kind's pool. The rest of a constraint of an unknown kind cannot be
    // measured, so the bytes after it could only be misread: an unknown type id is
    // malformed input (std::runtime_error kMalformedInputText, as from every checked
    // read) and nothing is taken from a pool.
    static std::shared_ptr<Constraint> create(std::istream& is);
};

class AimConstraint : public Constraint {
public:
    static std::shared_ptr<AimConstraint> create();
    Type getType() const override;
};

// An offset per source: 28 bytes that the system carries without reading them.
struct ConstraintOffset {
    std::uint8_t bytes[28];
};
static_assert(sizeof(ConstraintOffset) == 28);

class ParentConstraint : public Constraint {
public:
    // Read from a mu::MemoryStream these view the stream's buffer until first written.
    mu::BorrowingArray<ConstraintOffset> source_offsets;

    static std::shared_ptr<ParentConstraint> create();
    Type getType() const override;
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void clear() override;
};

class PositionConstraint : public Constraint {
public:
    static std::shared_ptr<PositionConstraint> create();
    Type getType() const override;
};

class RotationConstraint : public Constraint {
public:
    static std::shared_ptr<RotationConstraint> create();
    Type getType() const override;
};

class ScaleConstraint : public Constraint {
public:
    static std::shared_ptr<ScaleConstraint> create();
    Type getType() const override;
};

inline ObjectPool<AimConstraint>& AimConstraintPool() { return ObjectPool<AimConstraint>::instance(); }
inline ObjectPool<ParentConstraint>& ParentConstraintPool() { return ObjectPool<ParentConstraint>::instance(); }
inline ObjectPool<PositionConstraint>& PositionConstraintPool() { return ObjectPool<PositionConstraint>::instance(); }
inline ObjectPool<RotationConstraint>& RotationConstraintPool() { return ObjectPool<RotationConstraint>::instance(); }
inline ObjectPool<ScaleConstraint>& ScaleConstraintPool() { return ObjectPool<ScaleConstraint>::instance(); }

}  // namespace ms
