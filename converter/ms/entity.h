#pragma once
// Base of every scene entity: a polymorphic record with a type, two ids and a
// "/"-separated hierarchy path. Derived classes (transform, camera, light, mesh, points,
// curve) each fill all the virtual operations below, in this slot order.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "converter/ms/named_id.h"
#include "converter/ms/object_pool.h"

namespace ms {

class Entity {
public:
    enum class Type : std::int32_t {
        Entity = 0,
        Transform = 1,
        Camera = 2,
        Light = 3,
        Mesh = 4,
        Points = 5,
        Curve = 6,
    };

    std::int32_t id = -1;
    std::int32_t hostId = -1;
    std::string path;
    // Kept for peers that test its bit 0 ("unchanged entity"); this system never sets a
    // bit of it, so the operations that test it always go ahead.
    std::uint32_t entityFlags = 0;

    Entity() = default;
    Entity(const Entity&) = default;
    Entity& operator=(const Entity&) = default;

    virtual ~Entity();                                                  // slot 0
    virtual Type getType() const;                                       // slot 1
    virtual bool isGeometry() const;                                    // slot 2
    virtual void serialize(std::ostream& os) const;                     // slot 3
    virtual void deserialize(std::istream& is);                         // slot 4
    virtual void detach();                                              // slot 5
    virtual void updateDataFlags();                                     // slot 6
    virtual bool isUnchanged() const;                                   // slot 7
    virtual bool isTopologyUnchanged() const;                           // slot 8
    virtual bool strip(const Entity& base);                             // slot 9
    virtual bool merge(const Entity& base);                             // slot 10
    virtual bool diff(const Entity& a, const Entity& b);                // slot 11
    virtual bool lerp(const Entity& a, const Entity& b, float t);       // slot 12
    virtual void updateBounds();                                        // slot 13
    virtual bool isCompatible(const Entity& other) const;               // slot 14
    virtual void clear();                                               // slot 15
    virtual std::uint64_t hash() const;                                 // slot 16
    virtual std::uint64_t checksumTransform() const;                    // slot 17
    virtual std::uint64_t checksumGeometry() const;                     // slot 18
    virtual std::uint64_t vertexCount() const;                          // slot 19
    virtual std::shared_ptr<Entity> clone(bool detach = false);        // slot 20

    // A plain entity from EntityPool.
    static std::shared_ptr<Entity> create();
    // Reads an entity of any class from the wire: its type id, then the class's own
    // reader on an object from that class's pool. An unknown type throws
    // std::runtime_error "Entity::create() failed".
    static std::shared_ptr<Entity> create(std::istream& is);

    // The entity's part of the scene hash (slot 16): a quick change indicator for meshes,
    // point clouds and curves, 0 for the others.
    std::uint64_t sceneHash() const { return hash(); }

    NamedId getIdentifier() const { return NamedId(path, hostId); }
    std::string getName() const;
    std::string getParentPath() const;
    bool isRoot() const;

protected:
    static constexpr std::uint32_t kUnchangedBit = 1u;

    // The fields deserialize reads after the type id, through a reader of wire.h (shared by
    // the classes built on this one, which read theirs on the same reader).
    template <class Reader>
    void readEntityFields(Reader& r) {
        r.require(8);
        r.readCovered(id);
        r.readCovered(hostId);
        r.read(path);
    }

    bool entityUnchanged() const { return (entityFlags & kUnchangedBit) != 0; }
};

inline ObjectPool<Entity>& EntityPool() { return ObjectPool<Entity>::instance(); }

}  // namespace ms
