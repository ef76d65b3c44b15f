#pragma once
// The mesh cache of one conversion context: per component definition, the mesh of the
// definition's own faces (built lazily, once per change, on the thread that first asks
// for it) and the variants its instances need, one per material and shape; the
// context's material table with one invisible swatch mesh per material; the entity
// manager everything made here is registered with; and the queue of definition checks
// put off while a definition is open for editing.
//
// Locks, always taken in this order and never the other way round:
//   record mutex -> entity-manager lock -> the entity manager's own locks.
// The record-map mutex and the task mutex are leaves: held only to look up or insert a
// record or to push or pop one task, never while another lock is taken. Nothing here
// waits for a build while holding the record-map mutex; waitForPendingBuilds waits
// record by record outside it. The record map and the records are read far more often
// than written (once per converted instance), so their locks count readers per thread
// (ReadMostlyMutex), and a thread remembers the records it found until the next shutdown.
#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "converter/conversion/context_base.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/face_mesh.h"
#include "converter/conversion/read_mostly_mutex.h"
#include "converter/ms/asset_registry.h"
#include "converter/ms/merge_mapping.h"
#include "converter/ms/mesh.h"
#include "converter/ms/my_entity_manager.h"
#include "converter/ms/scene_exporter.h"
#include "orvex_host/su_api.h"

class MeshManager {
public:
    // The upper-left 3x3 part of a variant's local matrix, bit for bit: the shape the
    // variant was made for. The variants of one material are found by it first, so an
    // unchanged instance gets the same variant (and the renderer the same path) on every
    // conversion.
    using ShapeKey = std::array<uint32_t, 9>;
    // Any strict order serves; comparing the bytes at once is the quick one.
    struct ShapeLess {
        bool operator()(const ShapeKey& a, const ShapeKey& b) const { return std::memcmp(a.data(), b.data(), sizeof a) < 0; }
    };

    struct VariantList {
        std::vector<std::shared_ptr<ms::Mesh>> meshes;  // creation order
        std::map<ShapeKey, size_t, ShapeLess> byShape;              // first variant of each shape
        // byShape's entry for the identity's shape, held apart: nearly every instance keeps
        // its axes in its transform and asks for that shape, and finding it here spares the
        // map's key comparisons on the path every instance takes.
        static constexpr size_t kNoVariant = size_t(-1);
        size_t keptShape = kNoVariant;
    };

    struct MeshRecord {
        // Guards everything below. Readers that change nothing of the record (a check that
        // finds the GUID unchanged, an instance that finds its variant) share it without
        // writing a line that other cores read, so the instances of one definition are not
        // handed from thread to thread one by one.
        ReadMostlyMutex mutex;
        std::string guid;
        std::shared_ptr<ms::Mesh> mesh;
        // Instance material entity id (0: none) -> variants.
        std::unordered_map<int32_t, VariantList> variants;
        std::future<void> pendingBuild;
        // The definition as last checked: a failed build is planned again for it.
        SUComponentDefinitionRef definition = SU_INVALID;
        // The last build failed and was logged; the next failure is not logged again.
        bool buildErrorLogged = false;
        // Builds that ran to the end (tests count them).
        uint64_t buildCount = 0;
    };

    static constexpr size_t kVariantWarningCount = 500;

    explicit MeshManager(msContextBase* owner);
    virtual ~MeshManager();
    MeshManager(const MeshManager&) = delete;
    MeshManager& operator=(const MeshManager&) = delete;

    void onStart();
    // Starts with a merge mapping its caller has decided (an export decides one for all its
    // parts), so that the cache never walks the model to make one of its own.
    void onStart(MergeMapping decided);
    // Empties the cache. Never fails, also with no memory to be had: the destructors of
    // its owners call it, on the way out of an export that ran out of memory too.
    void onShutdown() noexcept;

    // Created when absent; stays valid until onShutdown.
    MeshRecord& findRecord(int32_t definitionId);
    // Number of records (tests).
    size_t recordCount() const;

    void onDefinitionChanged(SUComponentDefinitionRef definition);
    int32_t getMaterialId(SUMaterialRef material, const TextureWriterlInfo& info);
    // Fixes the ids the keys will get, in the order given, without converting or adding
    // any material: the ids a cache hands out then do not depend on which of several
    // threads asks first. Keys are what getMaterialId looks materials up by.
    void reserveMaterialIds(const std::vector<std::string>& keys);
    // Every key the ids were given for, by id: the materials' whole names (and "No
    // Material"), which tell apart materials that a package would name alike.
    std::unordered_map<int32_t, std::string> materialKeysById();
    void applyInstanceMaterial(ms::Mesh& mesh, SUMaterialRef material);
    std::shared_ptr<ms::Mesh> getInstanceMesh(const InstancePathInfo& info, ms::Transform& instanceTransform);
    // As getInstanceMesh for a caller that knows the entity id of the definition of the
    // path's innermost instance, but only points the transform's reference at the variant's
    // path (left as it was when there is none). Instance conversion needs no more than that;
    // leaving the variant's shared count alone keeps the threads that convert instances of
    // one definition from trading that count's cache line, and the known id saves asking
    // the host for it once per path. Returns whether a variant was found.
    bool referenceInstanceMesh(int32_t definitionId, const InstancePathInfo& info, ms::Transform& instanceTransform);
    std::shared_ptr<ms::Mesh> getMeshVariant(int32_t definitionId, const InstancePathInfo& info,
                                             ms::Transform& instanceTransform);
    // The definition mesh after any pending build has run (empty when there is none).
    std::shared_ptr<ms::Mesh> getDefinitionMesh(int32_t definitionId);
    // Calls fn(const ms::Mesh&) with the definition's mesh, as getDefinitionMesh gives it
    // (not at all when there is none), without taking a share of it: every placement of a
    // definition may ask from every core at once, and the shares' one counter would pass
    // from core to core.
    template <class Fn>
    void withDefinitionMesh(int32_t definitionId, Fn&& fn) {
        MeshRecord& record = findRecord(definitionId);
        {
            std::shared_lock lock(record.mutex);
            if (!record.pendingBuild.valid()) {
                if (record.mesh) fn(static_cast<const ms::Mesh&>(*record.mesh));
                return;
            }
        }
        if (const std::shared_ptr<ms::Mesh> mesh = getDefinitionMesh(definitionId))
            fn(static_cast<const ms::Mesh&>(*mesh));
    }
    // Runs every pending build, one record at a time, with no other lock of this cache
    // held while a build runs.
    void waitForPendingBuilds();

    // Runs the tasks queued when the drain began, front first, each outside the task
    // mutex; tasks queued meanwhile wait for the next drain. Returns how many ran.
    size_t drainTasks();
    size_t queuedTaskCount() const;

    // Bakes the 3x3 part into the geometry and makes it the mesh's local matrix.
    static void bake(ms::Mesh& mesh, const std::array<float, 9>& m3);

    void setTextureFolder(std::string folder);
    std::string textureFolder() const;

    // Whether a failed build is logged here (the default). An owner that ends its whole job
    // on the failure and reports it there turns this off, so the failure is told once.
    void setLogsBuildFailures(bool logs) { logsBuildFailures_.store(logs, std::memory_order_relaxed); }

    msContextBase& owner() const { return *owner_; }
    ms::MyEntityManager& entityManager() { return *entityManager_; }
    // Guards the material registry and key table; the live sender takes it around the
    // collection of what to send and the clearing of dirty state.
    std::mutex& entityManagerLock() { return entityManagerLock_; }
    // Callers hold entityManagerLock.
    ms::AssetRegistry& materialRegistry() { return materials_; }

protected:
    // Runs under the record mutex when the pending build is first waited for.
    virtual void buildDefinitionMesh(MeshRecord& record, SUComponentDefinitionRef definition, int32_t definitionId);

private:
    // The variant for the instance, handed to `use` while the record is locked (nothing when
    // the definition has no mesh); getMeshVariant's steps.
    template <class Use>
    void withMeshVariant(int32_t definitionId, const InstancePathInfo& info, ms::Transform& instanceTransform, Use&& use);
    SUComponentDefinitionRef instanceDefinition(const InstancePathInfo& info) const;
    // Waits for the record's pending build (caller holds the record mutex). A build that
    // throws is planned again, so the next request builds once more; the first failure of
    // a run of failures is logged (unless the owner reports it), and the exception goes on
    // to the caller.
    void waitForBuild(MeshRecord& record, int32_t definitionId);
    std::future<void> planBuild(MeshRecord& record, SUComponentDefinitionRef definition, int32_t definitionId);
    std::shared_ptr<ms::Mesh> makeVariant(const ms::Mesh& definitionMesh, SUMaterialRef material);
    // The variant of an existing shape, or one this placement can stand on; the instance's
    // matrix is written when one is found. Reads the record only.
    const std::shared_ptr<ms::Mesh>* findVariant(const VariantList& list, const ShapeKey& shape, bool kept, const mu::Matrix4x4& W,
                                          const mu::Matrix4x4& translationOnly, ms::Transform& instanceTransform) const;

    msContextBase* owner_;
    // Shared for lookups, exclusive for insertions and the shutdown's swap.
    mutable ReadMostlyMutex recordMapMutex_;
    // Names this cache's current set of records, unique in the process and renewed (under
    // the record-map mutex) when onShutdown drops them: each thread remembers the records
    // it looked up lately under the stamp it saw, and a remembered record of an older set
    // is never used.
    std::atomic<uint64_t> recordStamp_;
    std::unordered_map<int32_t, std::shared_ptr<MeshRecord>> records_;
    std::shared_ptr<ms::Mesh> swatchTemplate_;
    std::mutex entityManagerLock_;
    std::unique_ptr<ms::MyEntityManager> entityManager_;
    ms::AssetRegistry materials_;
    ms::StringIdTable materialKeys_;
    // The ids of material keys whose material is converted. Every chunk of every build asks
    // for the ids of its materials, and nearly every ask finds the material converted: those
    // are answered here without queueing for the entity-manager lock behind the builds'
    // additions. A converted material stays in the registry until onShutdown empties both.
    mutable ReadMostlyMutex convertedMaterialsMutex_;
    std::unordered_map<std::string, int32_t> convertedMaterialIds_;
    // Under the entity-manager lock: the ids whose material a thread is converting, and the
    // count of shutdowns, which empty the key table.
    std::unordered_set<int32_t> materialsConverting_;
    std::condition_variable materialConverted_;
    uint64_t materialGeneration_ = 0;
    mutable std::mutex textureFolderMutex_;
    std::string textureFolder_;
    mutable std::mutex taskMutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> logsBuildFailures_{true};
};

// The keys reserveMaterialIds takes for the given materials and for no material, in that
// order.
std::vector<std::string> MaterialKeys(const std::vector<SUMaterialRef>& materials);
