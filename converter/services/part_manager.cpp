#include "converter/services/part_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/stage_timer.h"
#include "converter/ms/mesh.h"
#include "converter/ms/message.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/fault_injection.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"
#include "converter/mu/text.h"
#include "converter/services/renderer_link.h"
#include "platform/debug_output.h"

namespace {

constexpr char kLog[] = "[OrvexConverter Log] ";

bool ForbiddenInFileName(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

mu::Matrix4x4 ToFloatMatrix(const SUTransformation& t) {
    mu::Matrix4x4 m;
    for (int i = 0; i < 16; ++i) m[size_t(i)] = float(t.values[i]);
    return m;
}

// Whether a part can carry its root's placement: finite, decomposable, and with an inverse.
// A root flattened to a plane or a point has no rotation to write and no inverse to bring
// its placements into the part's frame (the identity would stand in, placing them a second
// time); such a part keeps the identity, and its placements their own world matrices.
bool CarriesRoot(const mu::Matrix4x4& m) {
    for (const float v : m.m)
        if (!std::isfinite(v)) return false;
    if (!IsDecomposableTransform(m, 1e-6f)) return false;
    mu::Matrix4x4 axes = m;
    axes[12] = axes[13] = axes[14] = 0;
    const mu::Quaternion q = RotationToQuaternion(axes);
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) return false;
    return ms::NearlyEqualMatrix(mu::MultiplyMatrices(mu::InvertAffineMatrix(axes), axes), mu::Matrix4x4::identity(),
                                 1e-4f);
}

mu::Matrix4x4 Translation(float x, float y, float z) {
    mu::Matrix4x4 m;
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

}  // namespace

std::string PartFileName(const std::string& key) {
    std::string name = key;
    for (char& c : name)
        if (ForbiddenInFileName(static_cast<unsigned char>(c))) c = '_';
    if (name.empty() || name == "." || name == "..")
        throw std::invalid_argument("part key \"" + key + "\" gives no usable file name");
    return name;
}

GrowingBounds::GrowingBounds() {
    for (int i = 0; i < 3; ++i) {
        min_[i].store(std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
        max_[i].store(-std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
    }
}

void GrowingBounds::grow(const MeshBounds& box) {
    if (!box.valid) return;
    const float lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
    for (int i = 0; i < 3; ++i) {
        float current = min_[i].load(std::memory_order_relaxed);
        while (lo[i] < current && !min_[i].compare_exchange_weak(current, lo[i], std::memory_order_relaxed)) {
        }
        current = max_[i].load(std::memory_order_relaxed);
        while (hi[i] > current && !max_[i].compare_exchange_weak(current, hi[i], std::memory_order_relaxed)) {
        }
    }
    if (!valid_.load(std::memory_order_relaxed)) valid_.store(true, std::memory_order_relaxed);
}

MeshBounds GrowingBounds::get() const {
    MeshBounds b;
    b.valid = valid_.load(std::memory_order_relaxed);
    if (!b.valid) return b;
    b.min = {min_[0].load(std::memory_order_relaxed), min_[1].load(std::memory_order_relaxed),
             min_[2].load(std::memory_order_relaxed)};
    b.max = {max_[0].load(std::memory_order_relaxed), max_[1].load(std::memory_order_relaxed),
             max_[2].load(std::memory_order_relaxed)};
    return b;
}

PartContext::PartContext(std::string key_, std::string name_)
    : name(std::move(name_)), key(std::move(key_)), fileName(PartFileName(key)), meshManager(this) {
    model = CurrentModel();
    // A failed build fails the export, which says so itself.
    meshManager.setLogsBuildFailures(false);
}

PartContext::~PartContext() {
    // A send still running reads the mesh cache through its callbacks.
    sender.wait();
    meshManager.onShutdown();
}

std::vector<std::string> PartContext::getInstancePaths(SUComponentDefinitionRef) { return {}; }

void PartContext::computePlacement() {
    mu::Matrix4x4 pivot;
    if (const MeshBounds b = bounds.get(); b.valid)
        pivot = Translation((b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f, b.min.z);
    mu::Matrix4x4 rotation = rootTransform;
    rotation[12] = rotation[13] = rotation[14] = 0;
    const mu::Matrix4x4 placed = mu::MultiplyMatrices(pivot, rootTransform);
    const mu::Matrix4x4 moveTo = Translation(placed[12], placed[13], placed[14]);
    const mu::Matrix4x4 local =
        mu::MultiplyMatrices(mu::MultiplyMatrices(mu::InvertAffineMatrix(moveTo), rotation), moveTo);
    inversePlacement = mu::InvertAffineMatrix(local);
    placement = placed;
}

void PartContext::buildScene() {
    std::shared_ptr<ms::Scene> fresh = ms::Scene::create();
    fresh->settings.handedness = ms::Handedness::RightZUp;
    fresh->settings.scale_factor = 39.3700787f;

    std::vector<std::shared_ptr<ms::Transform>> transforms;
    std::vector<std::shared_ptr<ms::Entity>> geometries;
    std::vector<std::shared_ptr<ms::Asset>> materials;
    {
        std::lock_guard<std::mutex> lock(meshManager.entityManagerLock());
        ms::MyEntityManager& entities = meshManager.entityManager();
        entities.updateMergesAndGetDirtyEntities(transforms, geometries);
        materials = meshManager.materialRegistry().getDirtyAssets();
    }
    // Each entity's flags are its own.
    mu::ParallelFor(transforms.size() + geometries.size(), [&](size_t i) {
        if (i < transforms.size()) transforms[i]->updateDataFlags();
        else geometries[i - transforms.size()]->updateDataFlags();
    });

    fresh->assets.insert(fresh->assets.end(), materials.begin(), materials.end());
    fresh->entities = std::move(transforms);
    for (auto& g : geometries)
        if (auto t = std::dynamic_pointer_cast<ms::Transform>(g)) fresh->entities.push_back(std::move(t));
    scene = std::move(fresh);
}

void PartContext::installSendCallbacks() {
    sender.onPrepare = [this] {
        try {
            std::lock_guard<std::mutex> lock(meshManager.entityManagerLock());
            ms::MyEntityManager& entities = meshManager.entityManager();
            ms::AssetRegistry& registry = meshManager.materialRegistry();
            sender.materials = registry.getDirtyAssets();
            entities.updateMerges();
            sender.transforms = entities.getDirtyTransforms();
            sender.geometries.clear();
            for (auto& g : entities.getDirtyGeometries())
                if (auto t = std::dynamic_pointer_cast<ms::Transform>(g)) sender.geometries.push_back(std::move(t));
            sender.deletedMaterials = registry.getDeleted();
            std::vector<ms::NamedId>& deleted = entities.getDeleted();
            for (ms::NamedId& id : entities.GetDeletedMergedNodes()) deleted.push_back(std::move(id));
            sender.deletedEntities = deleted;
            platform::DebugOutput(std::string(kLog) + "MeshManager: Send " + std::to_string(sender.transforms.size()) +
                                  " transforms and " + std::to_string(sender.geometries.size()) + " geometries.\n");
            platform::DebugOutput(std::string(kLog) + "MeshManager: async_send_on_prepare!\n");
        } catch (...) {
            // Nothing half-collected may go out: an empty sender sends nothing.
            sender.clear();
            sendFailed_ = true;
            platform::DebugOutput(std::string(kLog) + "MeshManager: [exception] in: async_send_on_prepare!\n");
        }
    };
    // The sender's task logs what these throw and goes on to its error and completion
    // callbacks; the part only notes that its send did not succeed.
    auto noting = [this](std::function<void()> body) {
        return [this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                sendFailed_ = true;
                throw;
            }
        };
    };
    sender.onBeforeSend = noting([this] { sendStart_ = ProcessClockSeconds(); });
    sender.onSuccess = noting([this] {
        platform::DebugOutput(std::string(kLog) + "MeshManager: async_send_success!\n");
        std::lock_guard<std::mutex> lock(meshManager.entityManagerLock());
        meshManager.materialRegistry().clearDirtyFlags();
        meshManager.entityManager().clearDirtyFlags();
    });
    sender.onError = [this] {
        sendFailed_ = true;
        platform::DebugOutput(std::string(kLog) + "MeshManager: async_send_on_error!\n");
    };
    sender.onComplete = noting([this] {
        platform::DebugOutput(std::string(kLog) + "MeshManager: Async send complete! Cost time: " +
                              mu::FixedText(ProcessClockSeconds() - sendStart_) + " s.\n");
    });
}

std::string PartContext::sendScene() try {
    if (std::string error = ConnectRenderer(sender, true); !error.empty()) return error;
    return sendConnected();
} catch (const std::exception& e) {
    return std::string(kPartSendFailed) + ": " + e.what();
}

std::string PartContext::sendScene(const std::string& fileIdentifier) try {
    if (std::string error = ConnectRendererWithFenceText(sender, fileIdentifier); !error.empty()) return error;
    return sendConnected();
} catch (const std::exception& e) {
    return std::string(kPartSendFailed) + ": " + e.what();
}

std::string PartContext::sendConnected() try {
    if (sessionId == -1) sessionId = ms::RandomSessionId();
    sender.fenceText = "Separate(" + std::to_string(sessionId) + ")";
    if (std::string state = WaitRenderStateAfterSend(sender); state != "OK") return state;

    sendFailed_ = false;
    installSendCallbacks();
    sender.kick();
    sender.wait();
    PollRenderStateAfterSend(sender);
    // The sender's task swallows what its callbacks throw and reports it as an error;
    // the caller learns that this part did not arrive whole.
    if (sendFailed_) return kPartSendFailed;
    return "";
} catch (const std::exception& e) {
    // Parts are sent from a parallel loop: nothing may leave it but this part's result.
    return std::string(kPartSendFailed) + ": " + e.what();
}

PartManager::PartManager() { partMapping.emplace(kRootPartKey, MyInstancePath{}); }

PartContext& PartManager::partFor(const MyInstancePath& path) {
    {
        const std::string text = EntityPathText(path, false);
        std::shared_lock<ReadMostlyMutex> lock(mutex);
        if (auto it = parts.find(text); it != parts.end()) return *it->second;
    }
    return *getOrCreatePart(path);
}

std::shared_ptr<PartContext> PartManager::getOrCreatePart(const MyInstancePath& path) {
    const std::string text = EntityPathText(path, false);
    {
        std::shared_lock<ReadMostlyMutex> lock(mutex);
        if (auto it = parts.find(text); it != parts.end()) return it->second;
    }
    std::shared_ptr<PartContext> part;
    {
        std::lock_guard<ReadMostlyMutex> lock(mutex);
        if (auto it = parts.find(text); it != parts.end()) return it->second;
        part = std::make_shared<PartContext>(text, path.empty() ? std::string(kRootPartName) : GetEntityName(path.back()));
        if (SUIsValid(model)) part->model = model;
        // The part is set up below under its own mutex, which every reader of its root
        // transform takes after finding it here; the registry lock is not held meanwhile.
        part->mutex.lock();
        parts.emplace(text, part);
    }
    std::lock_guard<std::mutex> adopt(part->mutex, std::adopt_lock);
    SUTransformation world = IdentityTransformation();
    for (SUEntityRef element : path) {
        const SUTransformation local = GetEntityTransform(element);
        SUTransformation next;
        SUTransformationMultiply(&world, &local, &next);
        world = next;
    }
    const mu::Matrix4x4 m = ToFloatMatrix(world);
    if (CarriesRoot(m)) part->rootTransform = m;
    return part;
}

std::vector<std::shared_ptr<PartContext>> PartManager::partsInOrder() const {
    std::shared_lock<ReadMostlyMutex> lock(mutex);
    std::vector<std::shared_ptr<PartContext>> result;
    result.reserve(parts.size());
    for (const auto& [key, part] : parts) result.push_back(part);
    return result;
}

std::shared_ptr<PartContext> getPartForPath(PartManager& manager, const std::string& pathText) {
    auto it = manager.partMapping.find(pathText);
    return manager.getOrCreatePart(it == manager.partMapping.end() ? MyInstancePath{} : it->second);
}

void RebuildPartMapping(PartManager& manager) {
    if (!manager.mappingBuilder) {
        manager.partMapping.clear();
        return;
    }
    const double start = ProcessClockSeconds();
    PartMapping fresh = manager.mappingBuilder();
    manager.partMapping.clear();
    manager.partMapping = std::move(fresh);
    platform::DebugOutput(std::string(kLog) + "RebuildPartMapping: Cost time: " + mu::FixedText(ProcessClockSeconds() - start) +
                          " s.\n");
}

PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit) {
    return BuildPartMapping(depth, range, visit, CurrentModel());
}

namespace {

// The walk behind both forms: every path of every placement of a plain definition, in the
// order of the definitions and their placements. A model's placements may all be of one
// definition (a grid), so a concurrent walk spreads the placements, not the definitions.
PartMapping WalkPartMapping(int depth, bool askSelection, const PartPathCallback& visit, SUModelRef model,
                            bool concurrent) {
    // Only the concurrent form leaves out the paths of the root part, whose lookups find the
    // root part anyway: under depth 0 that is every path.
    const bool rootPathsOut = concurrent;
    static const MyInstancePath kRootPart;
    PartMapping mapping;
    mapping.emplace(kRootPartKey, MyInstancePath{});

    InstancePathInfo root;
    root.transformation = IdentityTransformation();
    root.visible = true;
    root.selected = false;
    SUEntitiesParent modelOwner{};
    modelOwner.model = model;
    if (visit) visit(root, MyInstancePath{}, modelOwner);

    struct Placement {
        SUComponentDefinitionRef definition;
        SUComponentInstanceRef instance;
    };
    std::vector<Placement> placements;
    for (SUComponentDefinitionRef definition : GetAllDefinitions(model)) {
        if (IsLightDefinition(definition) || IsAssetProxyDefinition(definition)) continue;
        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(definition, &used);
        if (used == 0) continue;
        for (SUComponentInstanceRef instance : GetDefinitionInstances(definition))
            placements.push_back(Placement{definition, instance});
    }

    using Entry = std::pair<std::string, MyInstancePath>;
    std::vector<std::vector<Entry>> found(placements.size());
    const auto walk = [&](size_t i) {
        SUEntitiesParent owner{};
        owner.definition = placements[i].definition;
        std::vector<Entry>& entries = found[i];
        for (const InstancePathInfo& info :
             CollectInstancePaths(model, SUComponentInstanceToEntity(placements[i].instance), askSelection)) {
            const size_t take = size_t(depth) < info.path.size() ? size_t(depth) : info.path.size();
            if (take == 0 && rootPathsOut) {
                if (visit) visit(info, kRootPart, owner);
                continue;
            }
            entries.emplace_back(EntityPathText(info.path, false),
                                 MyInstancePath(info.path.begin(), info.path.begin() + ptrdiff_t(take)));
            if (visit) visit(info, entries.back().second, owner);
        }
    };
    if (concurrent) mu::ParallelFor(placements.size(), walk);
    else
        for (size_t i = 0; i < placements.size(); ++i) walk(i);

    // Sorted first, so that each entry goes in at the end of the mapping without a search:
    // stable, so that of equal texts the first found still comes first.
    std::vector<Entry*> all;
    for (std::vector<Entry>& entries : found)
        for (Entry& entry : entries) all.push_back(&entry);
    std::stable_sort(all.begin(), all.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (Entry* entry : all) mapping.emplace_hint(mapping.end(), std::move(entry->first), std::move(entry->second));
    return mapping;
}

}  // namespace

PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit, SUModelRef model) {
    return WalkPartMapping(depth, range == 1, visit, model, false);
}

PartMapping BuildPartMappingConcurrently(int depth, int range, const PartPathCallback& visit, SUModelRef model) {
    return WalkPartMapping(depth, range == 1, visit, model, true);
}

MergeMapping MergeMappingOfPart(const std::map<std::string, std::string>& ordered, const std::string& key) {
    MergeMapping result;
    const std::string below = key + "/";
    // "/" sorts before the digits, so the key's own subtree follows the key unbroken.
    for (auto it = ordered.lower_bound(key); it != ordered.end(); ++it) {
        if (it->first != key && it->first.compare(0, below.size(), below) != 0) break;
        result.insert(*it);
    }
    return result;
}

namespace {

// Whether every path of the mapping is the root's key or lies below it, as every entity
// path text does.
bool UnderRootOnly(const MergeMapping& mapping) {
    const std::string_view root = kRootPartKey;
    return mapping.allPaths([root](const std::string& path) {
        return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
    });
}

}  // namespace

void PartVisitState::takeMergeMapping(MergeMapping mapping) {
    mergeMapping = std::move(mapping);
    mergeUnderRoot = UnderRootOnly(mergeMapping);
}

PartVisitState::PartVisitState() : walk([] {
    static std::atomic<std::uint64_t> walks{0};
    return ++walks;
}()) {}

void visitPartInstancePath(PartVisitState& state, const InstancePathInfo& info, const MyInstancePath& partPath,
                           SUEntitiesParent owner) {
    mu::FaultPoint(mu::FaultSite::PartMapping);
    mu::ExportStopPoint();
    PartContext* part = &state.manager->partFor(partPath);
    // Every path of a part comes here, from several threads at once: only the part's first
    // visit (and the ones that meet it still preparing) takes the lock.
    if (part->preparedBy.load(std::memory_order_acquire) != &state) {
        std::lock_guard<std::mutex> lock(state.preparedMutex);
        if (state.prepared.insert(part).second) {
            part->SetDataVersion(state.settings.data_version);
            part->meshManager.setTextureFolder((state.textureFolder / "").string());
            // Every part gets the export's one decision, cut to the part's own paths: a
            // copy of the whole mapping per part grows with the square of the model, and a
            // cache left to decide alone would walk the whole model once per part.
            MergeMapping mm;
            if (part->key == kRootPartKey && state.mergeUnderRoot) {
                // Every path lies below the root: its share is the whole mapping, taken
                // without ordering it, and given away when no other part can come.
                if (state.rootPartOnly) mm = std::move(state.mergeMapping);
                else mm = state.mergeMapping;
            } else {
                if (!state.orderedMergeReady) {
                    state.orderedMerge.insert(state.mergeMapping.begin(), state.mergeMapping.end());
                    state.orderedMergeReady = true;
                }
                mm = MergeMappingOfPart(state.orderedMerge, part->key);
            }
            part->meshManager.onStart(std::move(mm));
            part->meshManager.reserveMaterialIds(state.materialKeys);
            {
                std::lock_guard<std::mutex> partLock(part->mutex);
                part->rootInverse = mu::InvertAffineMatrix(part->rootTransform);
            }
            part->preparedBy.store(&state, std::memory_order_release);
        }
    }
    if (!info.visible) return;

    if (state.range == 1 && !info.selected && !info.path.empty()) {
        const SUComponentDefinitionRef leafDefinition = GetInstanceDefinition(info.path.back());
        const SUComponentDefinitionRef activeDefinition =
            SUIsValid(state.activeLeaf) ? GetInstanceDefinition(state.activeLeaf) : SUComponentDefinitionRef SU_INVALID;
        if (!SUAreEqual(leafDefinition, activeDefinition)) return;
    }

    const bool modelOwner = SUIsInvalid(owner.definition);
    SUEntitiesRef entities = SU_INVALID;
    if (modelOwner) SUModelGetEntities(state.model, &entities);
    else SUComponentDefinitionGetEntities(owner.definition, &entities);
    size_t faces = 0;
    if (SUIsValid(entities)) SUEntitiesGetNumFaces(entities, &faces);
    if (faces == 0) return;

    const mu::Matrix4x4 q = mu::MultiplyMatrices(ToFloatMatrix(info.transformation), part->rootInverse);
    const auto grow = [&](const ms::Mesh& mesh) { part->bounds.grow(TransformedMeshBounds(mesh, q)); };
    if (modelOwner) {
        if (const std::shared_ptr<ms::Mesh> mesh = BuildRootMesh(state.model, nullptr)) grow(*mesh);
    } else {
        // A definition is checked for changes once per walk, not once per placement:
        // nothing changes it meanwhile, and the placements of one definition mostly come
        // one after the other to each thread.
        thread_local struct {
            std::uint64_t walk = 0;
            const MeshManager* cache = nullptr;
            void* definition = nullptr;
        } checked;
        MeshManager& cache = state.sharedMeshes ? *state.sharedMeshes : part->meshManager;
        if (checked.walk != state.walk || checked.cache != &cache || checked.definition != owner.definition.ptr) {
            cache.onDefinitionChanged(owner.definition);
            checked = {state.walk, &cache, owner.definition.ptr};
        }
        cache.withDefinitionMesh(EntityId(SUComponentDefinitionToEntity(owner.definition)), grow);
    }
}
