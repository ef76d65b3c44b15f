/*
 * Supplies the base behaviour of a scene entity, which derived classes override or extend: wire
 * output of type id, ids and path, comparison with a base entity, and path queries. The strip and
 * merge operations form a pair, one dropping what equals the base and the other filling it back
 * in. Operations on two entities report false when their types differ.
 */
#include "converter/ms/entity.h"

#include "converter/ms/wire.h"

namespace ms {

Entity::~Entity() = default;

Entity::Type Entity::getType() const { return Type::Entity; }
bool Entity::isGeometry() const { return false; }

void Entity::serialize(std::ostream& os) const {
    write(os, static_cast<std::int32_t>(getType()));
    write(os, id);
    write(os, hostId);
    write(os, path);
}

// The type id has already been read by the factory, which needed it to pick the class.
void Entity::deserialize(std::istream& is) {
    wire::readRecord(is, [this](auto& r) { readEntityFields(r); });
}

void Entity::detach() {}
void Entity::updateDataFlags() {}
bool Entity::isUnchanged() const { return false; }
bool Entity::isTopologyUnchanged() const { return false; }

bool Entity::strip(const Entity& base) {
    if (base.getType() != getType()) return false;
    // An empty path then means "same as the base", which merge turns back into the base's path.
    if (path == base.path) path.clear();
    return true;
}

bool Entity::merge(const Entity& base) {
    if (entityUnchanged() || base.getType() != getType()) return false;
    if (path.empty() && &base != this) path = base.path;
    return true;
}

bool Entity::diff(const Entity& a, const Entity& b) { return !entityUnchanged() && a.getType() == b.getType(); }

bool Entity::lerp(const Entity& a, const Entity& b, float) { return !entityUnchanged() && a.getType() == b.getType(); }

void Entity::updateBounds() {}

bool Entity::isCompatible(const Entity& other) const { return !entityUnchanged() && other.getType() == getType(); }

void Entity::clear() {
    id = -1;
    hostId = -1;
    path.clear();
    // Drops bits 0 and 1 and leaves the higher bits as they were.
    entityFlags &= ~3u;
}

std::uint64_t Entity::hash() const { return 0; }
std::uint64_t Entity::checksumTransform() const { return 0; }
std::uint64_t Entity::checksumGeometry() const { return 0; }
std::uint64_t Entity::vertexCount() const { return 0; }

std::shared_ptr<Entity> Entity::clone(bool) {
    return PooledCopy(*this);
}

std::shared_ptr<Entity> Entity::create() { return MakePooled<Entity>(); }

std::string Entity::getName() const {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Entity::getParentPath() const {
    auto slash = path.find_last_of('/');
    // A top-level path such as "/a" has no parent and gives an empty string; "/a/b" gives "/a".
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

// True for "/a", false for "/a/b" and for a path with no slash.
bool Entity::isRoot() const { return path.find_last_of('/') == 0; }

}  // namespace ms
