#include "converter/ms/scene.h"

#include <stdexcept>

#include "converter/ms/wire.h"

namespace ms {

namespace {

// The fewest bytes each element can take, to hold a count against the input before a
// list grows: type id where there is one, then empty texts and lists.
constexpr std::uint64_t kMinEntityBytes = 16;        // type, id, host id, empty path
constexpr std::uint64_t kMinInstanceInfoBytes = 12;  // two empty paths, no matrices
constexpr std::uint64_t kMinPropertyInfoBytes = 44;  // two ints, three empty texts, two words, empty data, name

template <class T>
std::uint32_t liveCount(const std::vector<std::shared_ptr<T>>& list) {
    std::uint64_t n = 0;
    for (const auto& e : list)
        if (e) ++n;
    return wire::countOf(n);
}

template <class T>
void writeSection(std::ostream& os, const std::vector<std::shared_ptr<T>>& list) {
    const std::uint32_t count = liveCount(list);
    write(os, count);
    for (const auto& e : list)
        if (e) e->serialize(os);
}

// Elements already in the list are replaced in order and surplus ones released; new ones
// are appended only as they are read, so the list never holds an empty slot and a count
// the input cannot back never sizes it.
template <class T, class Make>
void readSection(std::istream& is, std::vector<std::shared_ptr<T>>& list, std::uint64_t minBytes, Make make) {
    const std::uint32_t n = wire::readCount(is);
    wire::requireAvailable(is, std::uint64_t(n) * minBytes);
    if (list.size() > n) list.erase(list.begin() + n, list.end());
    for (std::uint32_t i = 0; i < n; ++i) {
        std::shared_ptr<T> e = make(is);
        if (i < list.size())
            list[i] = std::move(e);
        else
            list.push_back(std::move(e));
    }
}

std::shared_ptr<Transform> readEntity(std::istream& is) {
    auto e = std::dynamic_pointer_cast<Transform>(Entity::create(is));
    if (!e) ThrowMalformedInput();  // every kind a scene can hold is a transform
    return e;
}

}  // namespace

std::shared_ptr<Scene> Scene::create() { return MakePooled<Scene>(); }

std::shared_ptr<Scene> Scene::create(std::istream& is) {
    auto scene = create();
    scene->deserialize(is);  // on a throw the pointer's releaser clears and returns it
    return scene;
}

std::uint64_t Scene::hash() const {
    std::uint64_t sum = 0;
    for (const auto& a : assets)
        if (a) sum += a->hash();
    for (const auto& e : entities)
        if (e) sum += e->hash();
    for (const auto& i : instance_infos)
        if (i) sum += i->hash();
    for (const auto& e : solo_entities)
        if (e) sum += e->hash();
    return sum;
}

void Scene::serialize(std::ostream& os) {
    // A list of nothing but empty slots counts as empty, so what is written reads back
    // as the same bytes.
    std::uint32_t f = (flags & ~kSectionBits) | kHasSettings;
    if (liveCount(assets)) f |= kHasAssets;
    if (liveCount(entities)) f |= kHasEntities;
    if (liveCount(constraints)) f |= kHasConstraints;
    if (liveCount(instance_infos)) f |= kHasInstanceInfos;
    if (liveCount(property_infos)) f |= kHasPropertyInfos;
    if (liveCount(solo_entities)) f |= kHasSoloEntities;
    flags = f;

    write(os, hash());
    write(os, flags);
    write(os, static_cast<std::int32_t>(settings.handedness));
    write(os, settings.scale_factor);
    if (flags & kHasAssets) writeSection(os, assets);
    if (flags & kHasEntities) writeSection(os, entities);
    if (flags & kHasConstraints) writeSection(os, constraints);
    if (flags & kHasInstanceInfos) writeSection(os, instance_infos);
    // The second entity list goes before the property infos, whatever the bit order says.
    if (flags & kHasSoloEntities) writeSection(os, solo_entities);
    if (flags & kHasPropertyInfos) writeSection(os, property_infos);
}

void Scene::deserialize(std::istream& is) {
    std::uint64_t stored;
    read(is, stored);
    read(is, flags);
    if (flags & kHasSettings) {
        std::int32_t h;
        read(is, h);
        settings.handedness = static_cast<Handedness>(h);
        read(is, settings.scale_factor);
    }
    if (flags & kHasAssets) readSection(is, assets, Asset::kMinWireBytes, [](std::istream& s) { return Asset::create(s); });
    if (flags & kHasEntities) readSection(is, entities, kMinEntityBytes, readEntity);
    if (flags & kHasConstraints)
        readSection(is, constraints, Constraint::kMinWireBytes, [](std::istream& s) { return Constraint::create(s); });
    if (flags & kHasInstanceInfos)
        readSection(is, instance_infos, kMinInstanceInfoBytes, [](std::istream& s) { return InstanceInfo::create(s); });
    if (flags & kHasSoloEntities) readSection(is, solo_entities, kMinEntityBytes, readEntity);
    if (flags & kHasPropertyInfos)
        readSection(is, property_infos, kMinPropertyInfoBytes, [](std::istream& s) { return PropertyInfo::create(s); });
    if (hash() != stored) throw std::runtime_error(kSceneHashMismatchText);
}

void Scene::clear() {
    flags = 0;
    settings = SceneSettings();
    // Reverse order of declaration, as the members would be destroyed.
    solo_entities.clear();
    property_infos.clear();
    instance_infos.clear();
    constraints.clear();
    entities.clear();
    assets.clear();
}

}  // namespace ms
