// Reading an entity of any class: the type id picks the class and its pool.
#include "converter/ms/camera.h"
#include "converter/ms/curve.h"
#include "converter/ms/entity.h"
#include "converter/ms/light.h"
#include "converter/ms/mesh.h"
#include "converter/ms/points.h"
#include "converter/ms/transform.h"
#include "converter/ms/wire.h"

namespace ms {

std::shared_ptr<Entity> Entity::create(std::istream& is) {
    std::int32_t type;
    read(is, type);
    std::shared_ptr<Entity> entity;
    switch (static_cast<Type>(type)) {
        case Type::Transform:
            entity = Transform::create();
            break;
        case Type::Camera:
            entity = Camera::create();
            break;
        case Type::Light:
            entity = Light::create();
            break;
        case Type::Mesh:
            entity = Mesh::create();
            break;
        case Type::Points:
            entity = Points::create();
            break;
        case Type::Curve:
            entity = Curve::create();
            break;
        default:  // plain entities never travel on their own
            throw std::runtime_error("Entity::create() failed");
    }
    entity->deserialize(is);
    return entity;
}

}  // namespace ms
