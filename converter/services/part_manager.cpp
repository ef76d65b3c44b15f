#include "converter/services/part_manager.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/stage_timer.h"
#include "converter/ms/message.h"
#include "converter/mu/matrix.h"
#include "converter/mu/parallel.h"
#include "converter/services/renderer_link.h"
#include "platform/debug_output.h"

namespace {

constexpr char kLog[] = "[OrvexConverter Log] ";

std::string Seconds(double s) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", s);
    return text;
}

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

PartContext::PartContext(std::string key_, std::string name_)
    : name(std::move(name_)), key(std::move(key_)), fileName(PartFileName(key)), meshManager(this) {
    model = CurrentModel();
}

PartContext::~PartContext() {
    // A send still running reads the mesh cache through its callbacks.
    sender.wait();
    meshManager.onShutdown();
}

std::vector<std::string> PartContext::getInstancePaths(SUComponentDefinitionRef) { return {}; }

void PartContext::computePlacement() {
    mu::Matrix4x4 pivot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bounds.valid)
            pivot = Translation((bounds.min.x + bounds.max.x) * 0.5f, (bounds.min.y + bounds.max.y) * 0.5f, bounds.min.z);
    }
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
        entities.updateMerges();
        entities.getDirtyEntities(transforms, geometries);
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
                              Seconds(ProcessClockSeconds() - sendStart_) + " s.\n");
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

std::shared_ptr<PartContext> PartManager::getOrCreatePart(const MyInstancePath& path) {
    const std::string text = EntityPathText(path, false);
    std::shared_ptr<PartContext> part;
    {
        std::lock_guard<std::mutex> lock(mutex);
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
    if (IsDecomposableTransform(m, 1e-6f)) part->rootTransform = m;
    return part;
}

std::vector<std::shared_ptr<PartContext>> PartManager::partsInOrder() const {
    std::lock_guard<std::mutex> lock(mutex);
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
    platform::DebugOutput(std::string(kLog) + "RebuildPartMapping: Cost time: " + Seconds(ProcessClockSeconds() - start) +
                          " s.\n");
}

PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit) {
    return BuildPartMapping(depth, range, visit, CurrentModel());
}

PartMapping BuildPartMapping(int depth, int& range, const PartPathCallback& visit, SUModelRef model) {
    PartMapping mapping;
    mapping.emplace(kRootPartKey, MyInstancePath{});

    InstancePathInfo root;
    root.transformation = IdentityTransformation();
    root.visible = true;
    root.selected = false;
    SUEntitiesParent modelOwner{};
    modelOwner.model = model;
    if (visit) visit(root, MyInstancePath{}, modelOwner);

    for (SUComponentDefinitionRef definition : GetAllDefinitions(model)) {
        if (IsLightDefinition(definition) || IsAssetProxyDefinition(definition)) continue;
        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(definition, &used);
        if (used == 0) continue;
        SUEntitiesParent owner{};
        owner.definition = definition;
        for (SUComponentInstanceRef instance : GetDefinitionInstances(definition)) {
            for (const InstancePathInfo& info :
                 CollectInstancePaths(model, SUComponentInstanceToEntity(instance), range == 1)) {
                const std::string text = EntityPathText(info.path, false);
                const size_t take = size_t(depth) < info.path.size() ? size_t(depth) : info.path.size();
                auto [it, inserted] =
                    mapping.try_emplace(text, MyInstancePath(info.path.begin(), info.path.begin() + ptrdiff_t(take)));
                (void)inserted;
                if (visit) visit(info, it->second, owner);
            }
        }
    }
    return mapping;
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

void visitPartInstancePath(PartVisitState& state, const InstancePathInfo& info, const MyInstancePath& partPath,
                           SUEntitiesParent owner) {
    std::shared_ptr<PartContext> part = state.manager->getOrCreatePart(partPath);
    {
        std::lock_guard<std::mutex> lock(state.preparedMutex);
        if (state.prepared.insert(part.get()).second) {
            part->SetDataVersion(state.settings.data_version);
            part->meshManager.setTextureFolder((state.textureFolder / "").string());
            // Every part gets the export's one decision, cut to the part's own paths: a
            // copy of the whole mapping per part grows with the square of the model, and a
            // cache left to decide alone would walk the whole model once per part.
            if (!state.orderedMergeReady) {
                state.orderedMerge.insert(state.mergeMapping.begin(), state.mergeMapping.end());
                state.orderedMergeReady = true;
            }
            part->meshManager.onStart(MergeMappingOfPart(state.orderedMerge, part->key));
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

    std::shared_ptr<ms::Mesh> mesh;
    if (modelOwner) {
        mesh = BuildRootMesh(state.model, nullptr);
    } else {
        part->meshManager.onDefinitionChanged(owner.definition);
        mesh = part->meshManager.getDefinitionMesh(EntityId(SUComponentDefinitionToEntity(owner.definition)));
    }
    if (!mesh) return;

    mu::Matrix4x4 rootInverse;
    {
        std::lock_guard<std::mutex> lock(part->mutex);
        rootInverse = mu::InvertAffineMatrix(part->rootTransform);
    }
    const mu::Matrix4x4 q = mu::MultiplyMatrices(ToFloatMatrix(info.transformation), rootInverse);
    const MeshBounds b = TransformedMeshBounds(*mesh, q);
    if (!b.valid) return;
    std::lock_guard<std::mutex> lock(part->mutex);
    if (part->bounds.valid) {
        for (const mu::float3& corner : {b.max, b.min}) {
            part->bounds.max.x = std::max(part->bounds.max.x, corner.x);
            part->bounds.max.y = std::max(part->bounds.max.y, corner.y);
            part->bounds.max.z = std::max(part->bounds.max.z, corner.z);
            part->bounds.min.x = std::min(part->bounds.min.x, corner.x);
            part->bounds.min.y = std::min(part->bounds.min.y, corner.y);
            part->bounds.min.z = std::min(part->bounds.min.z, corner.z);
        }
    } else {
        part->bounds = b;
    }
}
