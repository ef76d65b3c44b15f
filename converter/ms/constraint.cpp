/*
 * Writes and reads constraints, with the concrete class chosen by a type id at the front.
 * serialize writes the id that the virtual getType reports, and Constraint::create consumes it,
 * picks the class and lets that object read the rest. Four of the classes use the common path and
 * source list as they are; ParentConstraint appends its offsets.
 */
#include "converter/ms/constraint.h"

#include "converter/ms/wire.h"

namespace ms {

Constraint::~Constraint() = default;

// create() has no case for this id, so what a plain Constraint writes is rejected on reading.
Constraint::Type Constraint::getType() const { return Type::Unknown; }

void Constraint::serialize(std::ostream& os) const {
    write(os, static_cast<std::int32_t>(getType()));
    write(os, path);
    write(os, source_paths);
}

// The type id has already been read by the factory.
void Constraint::deserialize(std::istream& is) {
    read(is, path);
    read(is, source_paths);
}

void Constraint::clear() {
    path.clear();
    source_paths.clear();
}

// A new constraint class needs a case here for the id its getType returns; otherwise its data can
// be written but not read back.
std::shared_ptr<Constraint> Constraint::create(std::istream& is) {
    std::int32_t type;
    read(is, type);
    std::shared_ptr<Constraint> c;
    switch (static_cast<Type>(type)) {
        case Type::Aim:
            c = AimConstraint::create();
            break;
        case Type::Parent:
            c = ParentConstraint::create();
            break;
        case Type::Position:
            c = PositionConstraint::create();
            break;
        case Type::Rotation:
            c = RotationConstraint::create();
            break;
        case Type::Scale:
            c = ScaleConstraint::create();
            break;
        default:
            ThrowMalformedInput();
    }
    // The default case throws, so c is set here. The call is virtual, which lets a parent
    // constraint read its offsets too.
    c->deserialize(is);
    return c;
}

std::shared_ptr<AimConstraint> AimConstraint::create() { return MakePooled<AimConstraint>(); }
Constraint::Type AimConstraint::getType() const { return Type::Aim; }

std::shared_ptr<PositionConstraint> PositionConstraint::create() { return MakePooled<PositionConstraint>(); }
Constraint::Type PositionConstraint::getType() const { return Type::Position; }

std::shared_ptr<RotationConstraint> RotationConstraint::create() { return MakePooled<RotationConstraint>(); }
Constraint::Type RotationConstraint::getType() const { return Type::Rotation; }

std::shared_ptr<ScaleConstraint> ScaleConstraint::create() { return MakePooled<ScaleConstraint>(); }
Constraint::Type ScaleConstraint::getType() const { return Type::Scale; }

std::shared_ptr<ParentConstraint> ParentConstraint::create() { return MakePooled<ParentConstraint>(); }
Constraint::Type ParentConstraint::getType() const { return Type::Parent; }

// The common part must come first, since it starts with the type id. The offsets follow as a
// 4-byte count and their raw bytes, with no conversion of the elements.
void ParentConstraint::serialize(std::ostream& os) const {
    Constraint::serialize(os);
    const std::uint32_t count = wire::countOf(source_offsets.size());
    wire::writeRaw(os, &count, 4);
    wire::writeRaw(os, source_offsets.cdata(), source_offsets.sizeInBytes());
}

void ParentConstraint::deserialize(std::istream& is) {
    Constraint::deserialize(is);
    // The count is read before the elements, matching serialize; with a count of 0 no element
    // bytes follow.
    wire::readElements(is, source_offsets, wire::readCount(is));
}

void ParentConstraint::clear() {
    Constraint::clear();
    source_offsets.resizeDiscard(0);  // a view is let go, owned storage kept
}

}  // namespace ms
