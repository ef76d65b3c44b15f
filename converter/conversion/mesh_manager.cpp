#include "converter/conversion/mesh_manager.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <unordered_set>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/global_merge_mapping.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/material_conversion.h"
#include "converter/conversion/model_queries.h"
#include "converter/ms/entity_merge.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/matrix.h"
#include "platform/debug_output.h"

namespace {

// Variant names stay unique across every cache of the process and across restarts, so a
// renderer never confuses a variant with one it saw earlier.
std::atomic<uint64_t> g_variantCounter{0};

std::atomic<uint64_t> g_recordStamps{0};
uint64_t NewRecordStamp() { return g_recordStamps.fetch_add(1, std::memory_order_relaxed) + 1; }

// The records this thread looked up lately, by definition id: converting the instances of
// a definition asks for its record again and again, and a record stays where it is until
// its cache's shutdown.
struct RecentRecord {
    uint64_t stamp = 0;
    int32_t id = 0;
    MeshManager::MeshRecord* record = nullptr;
};
constexpr size_t kRecentRecords = 16;
thread_local std::array<RecentRecord, kRecentRecords> t_recentRecords;

constexpr char kTemporarySuffix[] = "[Temporary]";
constexpr float kReuseTolerance = 1e-6f;
constexpr double kAxisDotTolerance = 1e-10;
constexpr float kMinAxisLength = 0.001f;
constexpr double kSurelyLongSquared = 4e-6;
constexpr double kInchesToMetres = 0.0254;

std::string DefinitionGuid(SUComponentDefinitionRef definition) {
    return HostText([&](SUStringRef* s) { return SUComponentDefinitionGetGuid(definition, s); });
}

// The material's whole name, a zero byte and what follows it included: the text readers
// stop at a zero byte, and two materials whose names differ only after one would share one
// id, and so one material, in every package and send.
std::string MaterialKey(SUMaterialRef material) {
    if (SUIsInvalid(material)) return "No Material";
    SUStringRef s = SU_INVALID;
    if (SUStringCreate(&s) != SU_ERROR_NONE) return {};
    std::string key;
    size_t length = 0;
    if (SUMaterialGetName(material, &s) == SU_ERROR_NONE && SUStringGetUTF8Length(s, &length) == SU_ERROR_NONE) {
        key.assign(length + 1, '\0');
        size_t copied = 0;
        if (SUStringGetUTF8(s, key.size(), key.data(), &copied) == SU_ERROR_NONE) key.resize(std::min(copied, length));
        else key.clear();
    }
    SUStringRelease(&s);
    return key;
}

int32_t MaterialEntityId(SUMaterialRef material) {
    return SUIsValid(material) ? EntityId(SUMaterialToEntity(material)) : 0;
}

MeshManager::ShapeKey ShapeOf(const mu::Matrix4x4& m) {
    MeshManager::ShapeKey key{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) key[size_t(3 * r + c)] = std::bit_cast<uint32_t>(m[size_t(4 * r + c)]);
    return key;
}

bool IsExactIdentity(const mu::Matrix4x4& m) {
    const mu::Matrix4x4 id = mu::Matrix4x4::identity();
    return std::memcmp(m.m, id.m, sizeof m.m) == 0;
}

// Whether the axes of the world matrix can stay in the instance's transform: pairwise
// orthogonal and none collapsed. Tested in double on the host's matrix, before the
// division by w.
bool AxesKept(const double* v) {
    // Most placements move, turn by quarter turns or scale along the axes: with the entries
    // off the diagonal exactly zero the rows are orthogonal and their squared lengths are
    // the diagonal's squares, and the dot products need not be formed (the same outcome; an
    // infinite or NaN diagonal takes the full test).
    if (v[1] == 0 && v[2] == 0 && v[4] == 0 && v[6] == 0 && v[8] == 0 && v[9] == 0 && std::isfinite(v[0]) &&
        std::isfinite(v[5]) && std::isfinite(v[10])) {
        for (const double d : {v[0], v[5], v[10]}) {
            const double squared = d * d;
            if (squared >= kSurelyLongSquared) continue;
            if (!(float(std::sqrt(squared)) >= kMinAxisLength)) return false;
        }
        return true;
    }
    const double* r0 = v;
    const double* r1 = v + 4;
    const double* r2 = v + 8;
    auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    if (!(std::fabs(dot(r0, r1)) < kAxisDotTolerance && std::fabs(dot(r2, r0)) < kAxisDotTolerance &&
          std::fabs(dot(r2, r1)) < kAxisDotTolerance))
        return false;
    for (const double* r : {r0, r1, r2}) {
        const double squared = dot(r, r);
        // Far above the limit's square no rounding can bring the length below it; only
        // lengths near the limit need the root.
        if (squared >= kSurelyLongSquared) continue;
        if (!(float(std::sqrt(squared)) >= kMinAxisLength)) return false;
    }
    return true;
}

const MeshManager::ShapeKey& KeptShape() {
    static const MeshManager::ShapeKey shape = ShapeOf(mu::Matrix4x4::identity());
    return shape;
}

std::shared_ptr<ms::Mesh> AsMesh(std::shared_ptr<ms::Entity> e) { return std::static_pointer_cast<ms::Mesh>(std::move(e)); }

}  // namespace

MeshManager::MeshManager(msContextBase* owner)
    : owner_(owner), recordStamp_(NewRecordStamp()), entityManager_(std::make_unique<ms::MyEntityManager>()) {
    swatchTemplate_ = ms::Mesh::create();
    swatchTemplate_->setIdentity();
    const mu::float3 pts[3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    const int32_t counts[1] = {3};
    const int32_t indices[3] = {0, 1, 2};
    const int32_t ids[1] = {0};
    swatchTemplate_->points.assign(pts, 3);
    swatchTemplate_->counts.assign(counts, 1);
    swatchTemplate_->indices.assign(indices, 3);
    swatchTemplate_->material_ids.assign(ids, 1);
    swatchTemplate_->visibility &= ~ms::MyEntityManager::kVisibleBit;
}

MeshManager::~MeshManager() { onShutdown(); }

void MeshManager::onStart() {
    platform::DebugOutput("[OrvexConverter Log] MeshManager: onStart\n");
    entityManager_->SetMappingFunction([] { return BuildGlobalMergeMapping(CurrentModel()); });
    entityManager_->RebuildMergeMapping();
}

void MeshManager::onStart(MergeMapping decided) {
    platform::DebugOutput("[OrvexConverter Log] MeshManager: onStart\n");
    entityManager_->SetFixedMapping(std::move(decided));
}

void MeshManager::onShutdown() noexcept {
    try {
        platform::DebugOutput("[OrvexConverter Log] MeshManager: onShutdown\n");
    } catch (...) {
        // A trace line that cannot be written is left out.
    }
    // Each lock is given back before the next is taken, so the record-map and task
    // mutexes stay leaves here too. Records are destroyed after every lock is released:
    // pending builds are discarded unrun either way. Nothing here allocates (a queue of
    // its own for the dropped tasks would): the entity manager's clear, the one step that
    // does, frees on this thread what it has no memory to spread.
    std::unordered_map<int32_t, std::shared_ptr<MeshRecord>> dropped;
    {
        std::lock_guard mapLock(recordMapMutex_);
        dropped.swap(records_);
        recordStamp_.store(NewRecordStamp(), std::memory_order_release);
    }
    {
        std::lock_guard emLock(entityManagerLock_);
        entityManager_->clear();
        materials_.clear();
        materialKeys_.clear();
        ++materialGeneration_;
        std::lock_guard known(convertedMaterialsMutex_);
        convertedMaterialIds_.clear();
    }
    {
        // Queued tasks hold a definition and this cache, nothing to free.
        std::lock_guard taskLock(taskMutex_);
        tasks_.clear();
    }
}

MeshManager::MeshRecord& MeshManager::findRecord(int32_t definitionId) {
    RecentRecord& recent = t_recentRecords[uint32_t(definitionId) % kRecentRecords];
    if (recent.id == definitionId && recent.stamp == recordStamp_.load(std::memory_order_acquire)) return *recent.record;
    MeshRecord* record = nullptr;
    uint64_t stamp = 0;
    {
        std::shared_lock lock(recordMapMutex_);
        if (auto it = records_.find(definitionId); it != records_.end()) record = it->second.get();
        stamp = recordStamp_.load(std::memory_order_relaxed);
    }
    if (!record) {
        std::lock_guard lock(recordMapMutex_);
        std::shared_ptr<MeshRecord>& slot = records_[definitionId];
        if (!slot) slot = std::make_shared<MeshRecord>();
        record = slot.get();
        stamp = recordStamp_.load(std::memory_order_relaxed);
    }
    recent = {stamp, definitionId, record};
    return *record;
}

size_t MeshManager::recordCount() const {
    std::shared_lock lock(recordMapMutex_);
    return records_.size();
}

void MeshManager::setTextureFolder(std::string folder) {
    std::lock_guard lock(textureFolderMutex_);
    textureFolder_ = std::move(folder);
}

std::string MeshManager::textureFolder() const {
    std::lock_guard lock(textureFolderMutex_);
    return textureFolder_;
}

std::future<void> MeshManager::planBuild(MeshRecord& record, SUComponentDefinitionRef definition, int32_t definitionId) {
    return std::async(std::launch::deferred,
                      [this, &record, definition, definitionId] { buildDefinitionMesh(record, definition, definitionId); });
}

void MeshManager::onDefinitionChanged(SUComponentDefinitionRef definition) {
    if (SUIsInvalid(definition)) return;
    const int32_t id = EntityId(SUComponentDefinitionToEntity(definition));
    const std::string guid = DefinitionGuid(definition);
    MeshRecord& record = findRecord(id);
    {
        std::shared_lock check(record.mutex);
        if (record.guid == guid) return;
    }
    std::lock_guard recordLock(record.mutex);
    if (record.guid == guid) return;

    const std::vector<int32_t> open = EditPathDefinitionIds();
    if (std::find(open.begin(), open.end(), id) != open.end()) {
        // While the user edits the definition it changes with every stroke; the check is
        // repeated once the edit path has moved on, and the marked text never equals a
        // real GUID, so that check plans the build again.
        record.guid = guid + kTemporarySuffix;
        std::lock_guard taskLock(taskMutex_);
        tasks_.emplace_back([this, definition] { onDefinitionChanged(definition); });
    } else {
        record.guid = guid;
    }

    const std::vector<std::string> paths = owner_->getInstancePaths(definition);
    {
        // The hooks get here on the main thread while a live send may be collecting or
        // clearing the same flags.
        std::lock_guard emLock(entityManagerLock_);
        for (const std::string& path : paths)
            if (entityManager_->GetMergeRole(path) != 0) entityManager_->markDirty(path);
    }

    // Replacing a deferred future discards the old build without running it.
    record.definition = definition;
    record.pendingBuild = planBuild(record, definition, id);
}

void MeshManager::buildDefinitionMesh(MeshRecord& record, SUComponentDefinitionRef definition, int32_t definitionId) {
    MaterialIdFunction materialId = [this](SUMaterialRef m, const TextureWriterlInfo& info) { return getMaterialId(m, info); };
    SUEntitiesRef entities = SU_INVALID;
    SUComponentDefinitionGetEntities(definition, &entities);
    std::shared_ptr<ms::Mesh> mesh = SUIsValid(entities) ? BuildMeshFromFacesParallel(entities, materialId) : nullptr;
    if (mesh) {
        mesh->path = DefinitionMeshName(definition);
        mesh->visibility &= ~7u;
        mesh->id = definitionId;
        const SUTransformation c = GetCorrectionTransForEntity(SU_INVALID, SU_INVALID, definition);
        mu::Matrix4x4 m;
        for (int i = 0; i < 16; ++i) m[size_t(i)] = float(c.values[i]);
        ms::TransformMeshGeometry(mesh, m);
    }
    record.mesh = mesh;
    ++record.buildCount;

    const SUModelRef model = CurrentModel();
    for (auto& [materialEntityId, list] : record.variants) {
        const SUMaterialRef material = materialEntityId != 0 ? FindMaterialById(model, materialEntityId) : SUMaterialRef SU_INVALID;
        for (std::shared_ptr<ms::Mesh>& old : list.meshes) {
            std::shared_ptr<ms::Mesh> fresh = mesh ? AsMesh(mesh->clone(true)) : ms::Mesh::create();
            fresh->path = old->path;
            applyInstanceMaterial(*fresh, material);
            if (!IsExactIdentity(old->local_matrix)) {
                const mu::Matrix4x4& l = old->local_matrix;
                bake(*fresh, {l[0], l[1], l[2], l[4], l[5], l[6], l[8], l[9], l[10]});
            }
            entityManager_->addEntity(fresh, false, true);
            old = std::move(fresh);
        }
    }
}

void MeshManager::waitForBuild(MeshRecord& record, int32_t definitionId) {
    if (!record.pendingBuild.valid()) return;
    std::future<void> build = std::move(record.pendingBuild);
    try {
        build.get();
        record.buildErrorLogged = false;
    } catch (const mu::ExportStopped&) {
        // The export that asked for the mesh is ending: nothing will ask again.
        throw;
    } catch (const std::exception& e) {
        // Without a new plan the definition would have neither mesh nor build and would
        // vanish from every send until edited again.
        if (SUIsValid(record.definition)) record.pendingBuild = planBuild(record, record.definition, definitionId);
        if (!record.buildErrorLogged && logsBuildFailures_.load(std::memory_order_relaxed)) {
            record.buildErrorLogged = true;
            ConverterLog("Mesh build of definition " + std::to_string(definitionId) + " failed: " + e.what());
        }
        throw;
    }
}

std::shared_ptr<ms::Mesh> MeshManager::getDefinitionMesh(int32_t definitionId) {
    MeshRecord& record = findRecord(definitionId);
    {
        // Every placement of a definition asks for its mesh, from every core at once: once
        // built, it is handed out under the shared lock.
        std::shared_lock lock(record.mutex);
        if (!record.pendingBuild.valid()) return record.mesh;
    }
    std::lock_guard lock(record.mutex);
    waitForBuild(record, definitionId);
    return record.mesh;
}

void MeshManager::waitForPendingBuilds() {
    std::vector<std::pair<int32_t, std::shared_ptr<MeshRecord>>> snapshot;
    {
        std::shared_lock lock(recordMapMutex_);
        snapshot.assign(records_.begin(), records_.end());
    }
    for (auto& [id, record] : snapshot) {
        std::lock_guard lock(record->mutex);
        waitForBuild(*record, id);
    }
}

SUComponentDefinitionRef MeshManager::instanceDefinition(const InstancePathInfo& info) const {
    return info.path.empty() ? SUComponentDefinitionRef SU_INVALID : GetInstanceDefinition(info.path.back());
}

std::shared_ptr<ms::Mesh> MeshManager::getInstanceMesh(const InstancePathInfo& info, ms::Transform& instanceTransform) {
    const SUComponentDefinitionRef definition = instanceDefinition(info);
    if (SUIsInvalid(definition)) return nullptr;
    return getMeshVariant(EntityId(SUComponentDefinitionToEntity(definition)), info, instanceTransform);
}

bool MeshManager::referenceInstanceMesh(int32_t definitionId, const InstancePathInfo& info, ms::Transform& instanceTransform) {
    bool found = false;
    withMeshVariant(definitionId, info, instanceTransform, [&](const std::shared_ptr<ms::Mesh>& variant) {
        instanceTransform.reference = variant->path;
        found = true;
    });
    return found;
}

std::shared_ptr<ms::Mesh> MeshManager::makeVariant(const ms::Mesh& definitionMesh, SUMaterialRef material) {
    auto variant = AsMesh(const_cast<ms::Mesh&>(definitionMesh).clone(true));
    variant->path += "[unique]" + std::to_string(g_variantCounter.fetch_add(1) + 1) + "____";
    applyInstanceMaterial(*variant, material);
    return variant;
}

const std::shared_ptr<ms::Mesh>* MeshManager::findVariant(const VariantList& list, const ShapeKey& shape, bool kept,
                                                   const mu::Matrix4x4& W, const mu::Matrix4x4& translationOnly,
                                                   ms::Transform& instanceTransform) const {
    // The variant made for exactly this shape first, so that an unchanged instance
    // always finds the same one.
    // A kept placement's shape is always the identity's.
    if (kept && list.keptShape != VariantList::kNoVariant) {
        instanceTransform.local_matrix = W;
        return &list.meshes[list.keptShape];
    }
    if (auto it = list.byShape.find(shape); it != list.byShape.end()) {
        instanceTransform.local_matrix = kept ? W : translationOnly;
        return &list.meshes[it->second];
    }
    // Then any variant this placement can stand on, oldest first: a variant found once
    // is found again whatever variants were added after it.
    for (const std::shared_ptr<ms::Mesh>& candidate : list.meshes) {
        const mu::Matrix4x4 inverse = mu::InvertAffineMatrix(candidate->local_matrix);
        // A variant baked flat has no inverse (the identity stands in for it); standing on
        // it would flatten an instance that is not flat. Only its exact shape reuses it.
        if (inverse == mu::Matrix4x4::identity() && !IsExactIdentity(candidate->local_matrix)) continue;
        const mu::Matrix4x4 r = mu::MultiplyMatrices(inverse, W);
        if (IsDecomposableTransform(r, kReuseTolerance)) {
            instanceTransform.local_matrix = r;
            return &candidate;
        }
    }
    return nullptr;
}

std::shared_ptr<ms::Mesh> MeshManager::getMeshVariant(int32_t definitionId, const InstancePathInfo& info,
                                                      ms::Transform& instanceTransform) {
    std::shared_ptr<ms::Mesh> result;
    withMeshVariant(definitionId, info, instanceTransform, [&](const std::shared_ptr<ms::Mesh>& variant) { result = variant; });
    return result;
}

template <class Use>
void MeshManager::withMeshVariant(int32_t definitionId, const InstancePathInfo& info, ms::Transform& instanceTransform,
                                  Use&& use) {
    const double* v = info.transformation.values;
    const double w = v[15] != 0.0 ? v[15] : 1.0;
    mu::Matrix4x4 W;
    // Dividing by 1 changes nothing, and w is 1 for nearly every placement.
    if (w == 1.0)
        for (int i = 0; i < 16; ++i) W[size_t(i)] = float(v[i]);
    else
        for (int i = 0; i < 16; ++i) W[size_t(i)] = float(v[i] / w);
    mu::Matrix4x4 translationOnly;
    translationOnly[12] = W[12];
    translationOnly[13] = W[13];
    translationOnly[14] = W[14];
    const bool kept = AxesKept(v);
    ShapeKey ownShape;
    const ShapeKey& shape = kept ? KeptShape() : (ownShape = ShapeOf(W));
    const int32_t key = MaterialEntityId(info.material);

    MeshRecord& record = findRecord(definitionId);
    {
        // Most instances find a variant that exists: they only read the record.
        std::shared_lock shared(record.mutex);
        if (!record.pendingBuild.valid()) {
            if (!record.mesh) return;
            if (auto it = record.variants.find(key); it != record.variants.end())
                if (auto found = findVariant(it->second, shape, kept, W, translationOnly, instanceTransform)) {
                    use(*found);
                    return;
                }
        }
    }

    std::lock_guard lock(record.mutex);
    waitForBuild(record, definitionId);
    if (!record.mesh) return;
    VariantList& list = record.variants[key];
    if (auto found = findVariant(list, shape, kept, W, translationOnly, instanceTransform)) {
        use(*found);
        return;
    }

    std::shared_ptr<ms::Mesh> variant = makeVariant(*record.mesh, info.material);
    if (kept) {
        instanceTransform.local_matrix = W;
    } else {
        bake(*variant, {W[0], W[1], W[2], W[4], W[5], W[6], W[8], W[9], W[10]});
        instanceTransform.local_matrix = translationOnly;
    }
    const size_t before = list.meshes.size();
    list.meshes.push_back(variant);
    if (list.byShape.emplace(shape, before).second && shape == KeptShape()) list.keptShape = before;
    if (before < kVariantWarningCount && list.meshes.size() == kVariantWarningCount)
        ConverterLog("Record with id:" + std::to_string(definitionId) + " has too many mesh caches:" +
                     std::to_string(kVariantWarningCount));
    entityManager_->addEntity(variant, false, true);
    use(variant);
}

void MeshManager::bake(ms::Mesh& mesh, const std::array<float, 9>& m3) {
    mu::Matrix4x4 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[size_t(4 * r + c)] = m3[size_t(3 * r + c)];
        m[size_t(4 * r + 3)] = 0;
    }
    m[12] = m[13] = m[14] = 0;
    m[15] = 1;
    // TransformMeshGeometry takes a shared pointer; this one does not own the mesh.
    ms::TransformMeshGeometry(std::shared_ptr<ms::Mesh>(std::shared_ptr<ms::Mesh>{}, &mesh), m);
    mesh.local_matrix = m;
}

int32_t MeshManager::getMaterialId(SUMaterialRef material, const TextureWriterlInfo& info) {
    const std::string key = MaterialKey(material);
    {
        std::shared_lock known(convertedMaterialsMutex_);
        if (auto it = convertedMaterialIds_.find(key); it != convertedMaterialIds_.end()) return it->second;
    }
    // The key table is guarded by the entity-manager lock like the registry, since
    // builds of several definitions ask for ids at once.
    std::unique_lock lock(entityManagerLock_);
    const int32_t id = materialKeys_.getOrAssign(key);
    // One thread converts a material; others asking for it meanwhile wait for it.
    materialConverted_.wait(lock, [&] { return !materialsConverting_.count(id); });
    bool isConverted = materials_.find(id) != nullptr;
    if (!isConverted) {
        // Converting (which may write a texture) and making the swatch take a while: the
        // other builds' asks and additions go on meanwhile.
        const uint64_t generation = materialGeneration_;
        materialsConverting_.insert(id);
        std::shared_ptr<ms::Material> converted;
        std::shared_ptr<ms::Mesh> swatch;
        lock.unlock();
        try {
            converted = ConvertMaterial(material, textureFolder(), info);
            swatch = AsMesh(swatchTemplate_->clone(true));
            swatch->path = "/[tiny]" + std::to_string(id);
            for (size_t f = 0; f < swatch->material_ids.size(); ++f) swatch->material_ids[f] = id;
            swatch->updateDataFlags();
        } catch (...) {
            lock.lock();
            materialsConverting_.erase(id);
            materialConverted_.notify_all();
            throw;
        }
        lock.lock();
        materialsConverting_.erase(id);
        materialConverted_.notify_all();
        // A shutdown meanwhile emptied the tables: this ask counts as made before it.
        if (generation != materialGeneration_) return id;
        if (converted) {
            converted->id = id;
            materials_.add(converted);
            isConverted = true;
        }
        entityManager_->addEntity(swatch, false, false);
    }
    if (isConverted) {
        std::lock_guard known(convertedMaterialsMutex_);
        convertedMaterialIds_.emplace(key, id);
    }
    return id;
}

void MeshManager::reserveMaterialIds(const std::vector<std::string>& keys) {
    std::lock_guard lock(entityManagerLock_);
    for (const std::string& key : keys) materialKeys_.getOrAssign(key);
}

std::unordered_map<int32_t, std::string> MeshManager::materialKeysById() {
    std::lock_guard lock(entityManagerLock_);
    std::unordered_map<int32_t, std::string> byId;
    materialKeys_.forEach([&](const std::string& key, int32_t id) { byId.emplace(id, key); });
    return byId;
}

std::vector<std::string> MaterialKeys(const std::vector<SUMaterialRef>& materials) {
    std::vector<std::string> keys;
    keys.reserve(materials.size() + 1);
    for (SUMaterialRef material : materials) keys.push_back(MaterialKey(material));
    keys.push_back(MaterialKey(SU_INVALID));
    return keys;
}

void MeshManager::applyInstanceMaterial(ms::Mesh& mesh, SUMaterialRef material) {
    if (mesh.points.empty()) return;
    const TextureWriterlInfo none;
    const int32_t b = getMaterialId(SU_INVALID, none);
    const int32_t c = getMaterialId(material, none);
    const bool backTakesInstance = owner_->DataVersionMode() == 1;

    const size_t faces = std::min(mesh.counts.size(), mesh.material_ids.size());
    const size_t nIndices = mesh.indices.size();
    const size_t nPoints = mesh.points.size();
    int32_t* ids = mesh.material_ids.data();
    const int32_t* counts = mesh.counts.cdata();
    const int32_t* indices = mesh.indices.cdata();
    const bool hasFront = mesh.m_uv[1].size() == nPoints && mesh.m_uv[0].size() == nPoints;
    std::unordered_set<int32_t> touched;
    size_t offset = 0;
    for (size_t j = 0; j < faces; ++j) {
        const size_t n = counts[j] > 0 ? size_t(counts[j]) : 0;
        const bool inRange = offset + n <= nIndices;
        const int32_t id = ids[j];
        if (c != b && (id == b || (backTakesInstance && id < 0))) {
            ids[j] = c;
            for (size_t k = 0; inRange && k < n; ++k) {
                const int32_t vi = indices[offset + k];
                if (vi < 0 || size_t(vi) >= nPoints) continue;
                touched.insert(vi);
                if (id < 0 && hasFront) mesh.m_uv[0][size_t(vi)] = mesh.m_uv[1].cdata()[vi];
            }
        }
        if (ids[j] < 0) ids[j] = int32_t(0u - uint32_t(ids[j]));
        offset += n;
    }
    if (touched.empty() || mesh.m_uv[0].size() != nPoints) return;

    float su = 1, sv = 1;
    SUTextureRef texture = SU_INVALID;
    if (SUIsValid(material) && SUMaterialGetTexture(material, &texture) == SU_ERROR_NONE && SUIsValid(texture)) {
        size_t width = 0, height = 0;
        double s = 0, t = 0;
        if (SUTextureGetDimensions(texture, &width, &height, &s, &t) != SU_ERROR_NONE) s = t = 0;
        su = float((s != 0 ? s : 1.0) / kInchesToMetres);
        sv = float((t != 0 ? t : 1.0) / kInchesToMetres);
    }
    if (su == 1 && sv == 1) return;
    mu::float2* uv = mesh.m_uv[0].data();
    for (int32_t vi : touched) {
        uv[vi].x *= su;
        uv[vi].y *= sv;
    }
}

size_t MeshManager::drainTasks() {
    size_t count = 0;
    {
        std::lock_guard lock(taskMutex_);
        count = tasks_.size();
    }
    size_t ran = 0;
    for (; ran < count; ++ran) {
        std::function<void()> task;
        {
            std::lock_guard lock(taskMutex_);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    return ran;
}

size_t MeshManager::queuedTaskCount() const {
    std::lock_guard lock(taskMutex_);
    return tasks_.size();
}
