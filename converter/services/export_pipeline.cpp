#include "converter/services/export_pipeline.h"

// Before the Ruby headers, whose macros rename the C library's printf family.
#include "converter/conversion/scene_json.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "converter/conversion/active_path_state.h"
#include "converter/conversion/converter_log.h"
#include "converter/conversion/entity_path.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/face_mesh.h"
#include "converter/conversion/global_merge_mapping.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/instance_conversion.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/ruby_call.h"
#include "converter/conversion/selection_snapshot.h"
#include "converter/conversion/stage_timer.h"
#include "converter/ms/my_entity_manager.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/fault_injection.h"
#include "converter/mu/parallel.h"
#include "converter/services/host_list.h"
#include "converter/services/package_assembly.h"
#include "converter/services/part_manager.h"
#include "converter/services/renderer_link.h"
#include "platform/atomic_file.h"
#include "platform/owned_folder.h"
#include "platform/utf16.h"

// Last: its macros rename the C library's printf family.
#include <ruby.h>

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_export_running{false};

// Runs `undo` when the scope ends, however it ends, unless dismissed first. An undo step
// that fails is logged: it must not hide the failure being reported, nor the other steps.
class ScopeExit {
public:
    ScopeExit(const char* what, std::function<void()> undo) : what_(what), undo_(std::move(undo)) {}
    // A step set later, by the stage that makes it needed.
    explicit ScopeExit(const char* what) : what_(what) {}
    ~ScopeExit() { run(); }
    void arm(std::function<void()> undo) { undo_ = std::move(undo); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    // Runs the step now (once).
    void run() noexcept {
        if (!undo_) return;
        auto undo = std::move(undo_);
        undo_ = nullptr;
        try {
            undo();
        } catch (const std::exception& e) {
            logFailure(e.what());
        } catch (...) {
            logFailure(nullptr);
        }
    }

private:
    // The step's failure was an exception of its own, or the memory ran out in it: the line
    // that says so must not end the process.
    void logFailure(const char* reason) const noexcept {
        try {
            ConverterLog(std::string("Export: ") + what_ +
                         (reason ? std::string(" failed: ") + reason : std::string(" failed.")));
        } catch (...) {
            ConverterLog("Export: a step on the way out failed: ", what_);
        }
    }

    const char* what_;
    std::function<void()> undo_;
};

// A new random UUID as the host platform writes it: lower-case hexadecimal with hyphens.
std::string NewUuidText() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    uint64_t hi, lo;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hi = engine();
        lo = engine();
    }
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string text;
    auto put = [&](uint64_t value, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) text += digits[(value >> (4 * i)) & 0xF];
    };
    put(hi >> 32, 8);
    text += '-';
    put(hi >> 16, 4);
    text += '-';
    put(hi, 4);
    text += '-';
    put(lo >> 48, 4);
    text += '-';
    put(lo, 12);
    return text;
}

// The Ruby value of the open model's active path while an export has cleared it. Registered
// with the garbage collector once: an asynchronous export holds it across many main-thread
// ticks, during which Ruby may collect anything nobody marks.
VALUE g_remembered_active_path = Qnil;

void RegisterRememberedPath() {
    static bool registered = false;
    if (!registered) {
        rb_gc_register_address(&g_remembered_active_path);
        registered = true;
    }
}

// Main thread. True when the path was remembered (and then cleared).
bool RememberAndClearActivePath() {
    RegisterRememberedPath();
    VALUE model = RubyActiveModel();
    g_remembered_active_path = CallRuby(model, "active_path");
    CallRuby(model, "active_path=", {Qnil});
    RB_GC_GUARD(model);
    return true;
}

// Main thread.
void RestoreActivePath() {
    VALUE remembered = g_remembered_active_path;
    g_remembered_active_path = Qnil;
    CallRuby(RubyActiveModel(), "active_path=", {remembered});
    RB_GC_GUARD(remembered);
}

// Makes the loaded model the current one for an export from a file, and the previous one
// current again afterwards.
class CurrentModelSwap {
public:
    explicit CurrentModelSwap(SUModelRef model) : previous_(CurrentModel()) { SetCurrentModel(model); }
    ~CurrentModelSwap() { SetCurrentModel(previous_); }
    CurrentModelSwap(const CurrentModelSwap&) = delete;
    CurrentModelSwap& operator=(const CurrentModelSwap&) = delete;

private:
    SUModelRef previous_;
};

bool IsPlainDefinition(SUComponentDefinitionRef definition) {
    return !IsLightDefinition(definition) && !IsAssetProxyDefinition(definition);
}

// What the data collection works with.
struct Collector {
    PartManager& manager;
    ExportProgressRecord& progress;
    SUModelRef model;
    int range;
    // The definition of the active path's leaf (invalid with no path open).
    SUComponentDefinitionRef activeDefinition;

    MaterialIdFunction materialIds(const std::shared_ptr<PartContext>& part) const {
        return [part](SUMaterialRef material, const TextureWriterlInfo& info) {
            MeshManager& cache = part->meshManager;
            const int32_t id = cache.getMaterialId(material, info);
            std::lock_guard<std::mutex> lock(cache.entityManagerLock());
            cache.materialRegistry().touch(id);
            return id;
        };
    }

    // One placement of an entity, made ready for its part (which the part manager keeps
    // for the whole export).
    struct Placement {
        PartContext* part = nullptr;
        InstancePathInfo info;
        std::shared_ptr<ms::Transform> transform;
        SUComponentDefinitionRef definition = SU_INVALID;
        bool hasGeometry = false;
        bool mergeKey = false;
        std::string mergedGeometry;  // the merged node's geometry name (merge keys only)
    };

    // Placements held back, part by part, for an export that converts and saves its parts
    // one after the other: a part's meshes are then made only when its turn comes and let
    // go once it is saved, so that the flattened model is never held whole. Each
    // collection's placements of a part stay one batch, in the collection's order.
    struct DeferredPlacements {
        std::mutex mutex;
        std::unordered_map<PartContext*, std::vector<std::vector<Placement>>> byPart;
    };
    // Set for such an export; null: placements go to their parts as they are collected.
    DeferredPlacements* deferred = nullptr;

    // The part found last: neighbouring placements mostly belong to one part, which is
    // then found without the part registry's lock.
    struct PartLookup {
        const MyInstancePath* key = nullptr;
        PartContext* part = nullptr;
    };

    PartContext& partForPath(const std::string& pathText, PartLookup& last) const {
        // The mapping is only read while data is collected.
        auto it = manager.partMapping.find(pathText);
        const MyInstancePath* key = it == manager.partMapping.end() ? nullptr : &it->second;
        if (!last.part || key != last.key) {
            last.part = &manager.partFor(key ? *key : MyInstancePath{});
            last.key = key;
        }
        return *last.part;
    }

    // Everything of the entity's placements that needs neither a mesh cache nor an entity
    // manager.
    void describeEntity(SUEntityRef entity, std::vector<Placement>& out, PartLookup& parts) const {
        const InstanceFacts facts = DescribeInstance(entity);
        const SUComponentDefinitionRef definition = facts.definition;

        int r = range;
        if (r == 1 && SUIsValid(activeDefinition) && SUAreEqual(definition, activeDefinition)) r = 0;

        // The one place an export meets each path once: the others that walk the paths
        // leave the same ones out without a word.
        std::vector<InstancePathInfo> unfit;
        std::vector<InstancePathInfo> paths = CollectInstancePaths(model, entity, r == 1, &unfit);
        for (const InstancePathInfo& left : unfit)
            if (left.visible && (r != 1 || left.selected)) LogPlacementLeftOut(left);
        for (InstancePathInfo& found : paths) {
            if (!found.visible || (r == 1 && !found.selected)) continue;
            Placement& p = out.emplace_back();
            p.part = &partForPath(EntityPathText(found.path, false), parts);
            const SUTransformation placed = found.transformation;
            p.info = std::move(found);
            SUTransformation inverse;
            for (int i = 0; i < 16; ++i) inverse.values[i] = double(p.part->inversePlacement[size_t(i)]);
            SUTransformationMultiply(&inverse, &placed, &p.info.transformation);

            p.transform = CreateInstanceTransform(p.info, false);
            ms::Transform& t = *p.transform;
            if (facts.ownVisible) t.visibility |= ms::MyEntityManager::kVisibleBit;
            else t.visibility &= ~ms::MyEntityManager::kVisibleBit;
            p.definition = definition;
            p.hasGeometry = facts.hasGeometry;
            if (p.part->meshManager.entityManager().GetMergeRole(t.path) == 2) {
                const int64_t materialPid =
                    SUIsValid(p.info.material) ? EntityPersistentId(SUMaterialToEntity(p.info.material)) : 0;
                p.mergeKey = true;
                p.mergedGeometry = "/" + facts.keyName + "[M]" + std::to_string(materialPid) + "____";
            }
        }
    }

    // Checks the definitions of the placements with geometry for changes, once per cache,
    // not once per placement: nothing changes them meanwhile.
    static void checkDefinitions(const std::vector<Placement*>& placements, bool parallel) {
        std::set<std::pair<MeshManager*, void*>> seen;
        std::vector<const Placement*> checks;
        std::pair<MeshManager*, void*> last{nullptr, nullptr};
        for (const Placement* p : placements) {
            if (!p->hasGeometry) continue;
            const std::pair<MeshManager*, void*> key{&p->part->meshManager, p->definition.ptr};
            if (key == last || !seen.insert(key).second) continue;
            last = key;
            checks.push_back(p);
        }
        auto forEach = [parallel](size_t n, auto&& fn) {
            if (parallel) mu::ParallelFor(n, fn);
            else for (size_t i = 0; i < n; ++i) fn(i);
        };
        forEach(checks.size(), [&](size_t i) { checks[i]->part->meshManager.onDefinitionChanged(checks[i]->definition); });
    }

    // Points a placement with geometry at its mesh. Only the reference is taken, not the
    // mesh: the placements of one definition share one variant, whose shared count would
    // otherwise pass between every core.
    static void placeMesh(Placement& p) {
        if (!p.hasGeometry || SUIsInvalid(p.definition)) return;
        p.part->meshManager.referenceInstanceMesh(EntityId(SUComponentDefinitionToEntity(p.definition)), p.info,
                                                  *p.transform);
    }

    // Adds the placements to their parts' entity managers, each part's in one locked step,
    // in the placements' order.
    static void addPlacements(const std::vector<Placement*>& placements, bool parallel) {
        const size_t n = placements.size();
        auto forEach = [parallel](size_t count, auto&& fn) {
            if (parallel) mu::ParallelFor(count, fn);
            else for (size_t i = 0; i < count; ++i) fn(i);
        };
        // What the grouping reads of each placement, in one pass on the workers: the
        // placements were made all over the other cores' memory.
        std::vector<PartContext*> partOf(n);
        std::vector<char> keyed(n);
        forEach(n, [&](size_t i) {
            partOf[i] = placements[i]->part;
            keyed[i] = placements[i]->mergeKey;
        });
        // In the order the parts first appear; a root of many parts has many.
        std::vector<std::pair<PartContext*, std::vector<size_t>>> byPart;
        std::unordered_map<PartContext*, size_t> slot;
        PartContext* lastPart = nullptr;
        size_t lastSlot = 0;
        for (size_t i = 0; i < n; ++i) {
            if (partOf[i] != lastPart) {
                auto [it, fresh] = slot.try_emplace(partOf[i], byPart.size());
                if (fresh) byPart.emplace_back(partOf[i], std::vector<size_t>{});
                lastPart = partOf[i];
                lastSlot = it->second;
            }
            byPart[lastSlot].second.push_back(i);
        }
        for (auto& [part, indices] : byPart) {
            std::vector<size_t> keys;
            for (size_t i : indices)
                if (keyed[i]) keys.push_back(i);
            // The placements are done with their transforms: the entity manager takes them
            // (but the keys', whose merged nodes still read them). Gathered before the lock:
            // a worker waiting here may take up a task that wants it.
            std::vector<std::shared_ptr<ms::Entity>> batch(indices.size());
            forEach(indices.size(), [&, &indices = indices](size_t k) {
                Placement& p = *placements[indices[k]];
                if (p.mergeKey) batch[k] = p.transform;
                else batch[k] = std::move(p.transform);
            });
            std::lock_guard<std::mutex> lock(part->meshManager.entityManagerLock());
            ms::MyEntityManager& entities = part->meshManager.entityManager();
            for (size_t i : keys) {
                const Placement& p = *placements[i];
                entities.SetMergedNodeInfo(p.transform->path, p.mergedGeometry, p.transform->global_matrix);
            }
            entities.addEntities(std::move(batch), true, true);
        }
    }

    // The instances (but lights and asset proxies), groups and images of the collection,
    // in that order.
    static std::vector<SUEntityRef> Placed(SUEntitiesRef entities) {
        std::vector<SUEntityRef> placed;
        // A collection mostly places a few definitions many times (a grid, a row of
        // chairs): each definition's attributes are read once.
        std::unordered_map<void*, bool> plain;
        for (SUComponentInstanceRef instance :
             HostList<SUComponentInstanceRef>(entities, SUEntitiesGetNumInstances, SUEntitiesGetInstances)) {
            SUComponentDefinitionRef definition = SU_INVALID;
            SUComponentInstanceGetDefinition(instance, &definition);
            auto [known, fresh] = plain.try_emplace(definition.ptr, false);
            if (fresh) known->second = IsPlainDefinition(definition);
            if (known->second) placed.push_back(SUComponentInstanceToEntity(instance));
        }
        for (SUGroupRef group : HostList<SUGroupRef>(entities, SUEntitiesGetNumGroups, SUEntitiesGetGroups))
            placed.push_back(SUGroupToEntity(group));
        for (SUImageRef image : HostList<SUImageRef>(entities, SUEntitiesGetNumImages, SUEntitiesGetImages))
            placed.push_back(SUImageToEntity(image));
        return placed;
    }

    // From this many placements on, a definition's collection is collected in parallel.
    static constexpr size_t kParallelPlacements = 32;

    // The placements of the collection are described (in chunks), given their meshes and
    // added to each part's entity manager as one list: its lock is held once, not once per
    // placement. In parallel for a collection of many placements: the model's root may
    // hold most of the model's (a grid of instances).
    void collectEntities(SUEntitiesRef entities, bool parallel) const {
        const std::vector<SUEntityRef> placed = Placed(entities);
        constexpr size_t kChunk = 256;
        std::vector<std::vector<Placement>> chunks((placed.size() + kChunk - 1) / kChunk);
        // Each chunk's placements are described, given their meshes and let go by the
        // thread that made them, where it can.
        mu::SameThreads sameThreads;
        const auto forEachChunk = [&](auto&& fn) {
            if (parallel) sameThreads.For(chunks.size(), fn);
            else
                for (size_t chunk = 0; chunk < chunks.size(); ++chunk) fn(chunk);
        };
        forEachChunk([&](size_t chunk) {
            mu::ExportStopPoint();
            PartLookup parts;
            chunks[chunk].reserve(kChunk);
            for (size_t i = chunk * kChunk; i < std::min(placed.size(), (chunk + 1) * kChunk); ++i)
                describeEntity(placed[i], chunks[chunk], parts);
        });
        if (deferred) {
            deferPlacements(chunks);
            return;
        }
        std::vector<Placement*> placements;
        placements.reserve(placed.size());
        for (auto& chunk : chunks)
            for (Placement& p : chunk) placements.push_back(&p);
        checkDefinitions(placements, parallel);
        forEachChunk([&](size_t chunk) {
            for (Placement& p : chunks[chunk]) placeMesh(p);
        });
        addPlacements(placements, parallel);
        // What the placements still hold goes on the workers too.
        forEachChunk([&](size_t chunk) { std::vector<Placement>().swap(chunks[chunk]); });
    }

    // Moves the described placements into the deferred batches of their parts.
    void deferPlacements(std::vector<std::vector<Placement>>& chunks) const {
        std::vector<std::pair<PartContext*, std::vector<Placement>>> groups;
        std::unordered_map<PartContext*, size_t> slot;
        for (auto& chunk : chunks)
            for (Placement& p : chunk) {
                auto [it, fresh] = slot.try_emplace(p.part, groups.size());
                if (fresh) groups.emplace_back(p.part, std::vector<Placement>{});
                groups[it->second].second.push_back(std::move(p));
            }
        std::lock_guard<std::mutex> lock(deferred->mutex);
        for (auto& [part, batch] : groups) deferred->byPart[part].push_back(std::move(batch));
    }

    // Gives the part the placements held back for it: meshes, then its entity manager,
    // batch by batch as they were collected.
    void placeDeferred(PartContext& part) const {
        std::vector<std::vector<Placement>> batches;
        {
            std::lock_guard<std::mutex> lock(deferred->mutex);
            auto it = deferred->byPart.find(&part);
            if (it == deferred->byPart.end()) return;
            batches = std::move(it->second);
            deferred->byPart.erase(it);
        }
        for (std::vector<Placement>& batch : batches) {
            mu::ExportStopPoint();
            std::vector<Placement*> placements;
            placements.reserve(batch.size());
            for (Placement& p : batch) placements.push_back(&p);
            const bool parallel = placements.size() >= kParallelPlacements;
            checkDefinitions(placements, parallel);
            if (parallel) mu::ParallelFor(placements.size(), [&](size_t i) { placeMesh(*placements[i]); });
            else
                for (Placement* p : placements) placeMesh(*p);
            addPlacements(placements, parallel);
            std::vector<Placement>().swap(batch);
        }
    }

    void collectDefinition(SUComponentDefinitionRef definition) const {
        mu::FaultPoint(mu::FaultSite::CollectData);
        mu::ExportStopPoint();
        progress.addCurrent();
        if (!IsPlainDefinition(definition)) return;
        SUEntitiesRef entities = SU_INVALID;
        if (SUComponentDefinitionGetEntities(definition, &entities) != SU_ERROR_NONE) return;
        size_t instances = 0, groups = 0, images = 0;
        SUEntitiesGetNumInstances(entities, &instances);
        SUEntitiesGetNumGroups(entities, &groups);
        SUEntitiesGetNumImages(entities, &images);
        // A definition that places nothing (most of them: a placed definition of faces)
        // has nothing to collect; the count of its uses walks every placement of it.
        if (instances + groups + images == 0) return;
        size_t used = 0;
        SUComponentDefinitionGetNumUsedInstances(definition, &used);
        if (used == 0) return;
        // A model from another tool may hold most of its placements in one group (a
        // building's storey), which then goes the root's way.
        collectEntities(entities, instances + groups >= kParallelPlacements);
    }
};

std::vector<SUMaterialRef> AllMaterials(SUModelRef model) {
    size_t count = 0;
    SUModelGetNumAllMaterials(model, &count);
    std::vector<SUMaterialRef> materials(count);
    size_t got = 0;
    if (count > 0 && SUModelGetAllMaterials(model, count, materials.data(), &got) == SU_ERROR_NONE)
        materials.resize(std::min(got, count));
    else
        materials.clear();
    return materials;
}

// When the settings ask for a side JSON beside the package: its whole text written under a
// temporary name beside its path, left in `file` for PlaceAdditionalJson. False (logged)
// when it cannot be written; nothing is left beside the path then.
bool PrepareAdditionalJson(SUModelRef model, const SuCacheSettings& settings, std::optional<platform::AtomicFile>& file) {
    // Without a package path the package step reports the export's failure.
    if (!settings.with_additional_json || settings.out_file_path.empty()) return true;
    const fs::path target(AdditionalJsonPath(settings.out_file_path));
    // Looked at before the package is put in place: a side JSON that then could not be put
    // beside it (a folder at its name) would fail the export with the package replaced.
    if (std::string why; !platform::ReplaceableByRename(target, &why)) {
        ConverterLog("Export: the side JSON cannot be put at " + target.string() + ": " + why + ".");
        return false;
    }
    const std::string text = PackageSceneText(model, Utf8StringToWide(settings.out_file_path));
    file.emplace(target);
    if (file->valid() && file->write(text)) return true;
    ConverterLog("Export: the side JSON could not be written: " + file->error());
    file.reset();
    return false;
}

// Renames the prepared side JSON into place, the package being there already. Should that
// fail, the side JSON left there by an earlier export (which describes another package) is
// removed, and the export fails.
bool PlaceAdditionalJson(platform::AtomicFile& file) {
    if (file.commit()) return true;
    ConverterLog("Export: the side JSON could not be put beside the package: " + file.error());
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(file.target(), ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::symlink) fs::remove(file.target(), ec);
    return false;
}

// The temporary files beside the package's path that processes killed while writing them
// (SIGKILL, a file-size limit) left there: any export into the folder removes those nobody
// holds, and nothing else.
void RemoveAbandonedTemporariesBeside(const SuCacheSettings& settings) {
    if (settings.out_file_path.empty() || (!settings.export_zizodo && !settings.with_additional_json)) return;
    const fs::path target = fs::u8path(settings.out_file_path);
    const fs::path folder = target.parent_path();
    // The package's own extension too, for a package named otherwise.
    const std::string own = target.extension().string();
    if (const size_t left = platform::RemoveAbandonedTemporaries(folder, {".zizodo", ".json", own}); left > 0)
        ConverterLog("Export: removed " + std::to_string(left) + " temporary file(s) of ended processes in " +
                     (folder.empty() ? std::string(".") : folder.string()) + ".");
}

// Removes the work folder on the export's way out. A process out of descriptors (the host
// may hold all but a few) cannot list the folder: the marker's own descriptor is let go and
// the removal tried once more, and what then still stands is an abandoned folder, which the
// next export removes.
void RemoveWorkFolder(const fs::path& work, platform::FolderOwnership& ownership) {
    std::error_code ec;
    if (platform::RemoveTree(work, ec)) return;
    const bool outOfDescriptors =
        ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
    if (outOfDescriptors) {
        ownership.release();
        ec.clear();
        if (platform::RemoveTree(work, ec)) return;
    }
    ConverterLog("Export: the work folder " + work.string() + " could not be removed: " + ec.message() +
                 (outOfDescriptors ? "; the next export removes it." : ""));
}

// One export holding the claim, as the list of its stages. What a stage leaves for the
// later ones is a member, and so is each step that must be undone on every way out: the
// members are declared in the order the stages set them up, so that they are undone in the
// reverse order, however the export ends. A stage throws on failure.
class ExportRun {
public:
    ExportRun(ExportProgressRecord& progress, const SuCacheSettings& settings, SUModelRef model, bool fromFile)
        : progress_(progress), settings_(settings), model_(model), fromFile_(fromFile) {
        // Armed first, so it runs last: whatever happened, the record says that no export
        // runs.
        stageReset_.arm([this] { progress_.setStage("", 1); });
        if (fromFile_) swap_.emplace(model_);
    }

    // True when the package was written (or the parts sent); false for the failures it
    // reports itself.
    bool run() {
        makeWorkFolder();
        takeHostState();
        buildMergeMapping();
        buildPartMapping();
        preWork();
        collectData();
        giveHostStateBack();
        // A package's side JSON is written whole beside its path before the package step
        // and renamed right after the package: the two are replaced together or not at all.
        if (settings_.export_zizodo && !PrepareAdditionalJson(model_, settings_, sideJson_)) return false;
        bool result = false;
        if (partsInTurn_) result = writePackagePartsInTurn();
        else if (settings_.export_zizodo) result = writePackage();
        else result = sendParts();
        // A side file describes a package: none is written beside one that failed.
        return result && writeSideJson();
    }

private:
    // "Started": the export's own work folder, marked as this process's while it runs and
    // removed on every way out.
    void makeWorkFolder() {
        progress_.setStage("Started", 1);
        // The work root sits in the shared temporary folder: a link or another user's folder
        // planted at its name would take the export's files, and the final removal, elsewhere.
        std::string unusableRoot;
        if (!platform::EnsurePrivateFolder(ExportWorkRoot(), &unusableRoot))
            throw std::runtime_error("the work folder cannot be made in " + unusableRoot);
        // The folders of exports whose process was killed before it could remove them.
        if (const size_t abandoned = platform::RemoveAbandonedFolders(ExportWorkRoot()); abandoned > 0)
            ConverterLog("Export: removed " + std::to_string(abandoned) + " work folder(s) of ended processes.");
        RemoveAbandonedTemporariesBeside(settings_);
        work_ = ExportWorkRoot() / NewUuidText();
        packageFolder_ = work_ / "zizodo";
        textureFolder_ = work_ / "textures";
        if (std::string why; !ownership_.take(work_, &why)) throw std::runtime_error("the work folder cannot be made: " + why);
        // Removed on every way out, once taken (a name that was taken is not ours).
        removeWork_.arm([this] {
            StageTimer timer("Export - End and clear");
            RemoveWorkFolder(work_, ownership_);
        });
        fs::create_directories(packageFolder_);
    }

    // "Preparing": the open model's selection and active path are taken now, and given back
    // at the end of the data collection or on the way out, whichever comes first.
    void takeHostState() {
        mu::ExportStopPoint();
        progress_.setStage("Preparing", 1);
        if (fromFile_) SUModelGetEntities(model_, &active_.active_entities);
        else active_ = GetActivePathState(model_);
        scopeReset_.arm([] {
            ActiveExportRange = 0;
            SelectionScopeEntities = SUEntitiesRef SU_INVALID;
        });
        ActiveExportRange = settings_.range;
        SelectionScopeEntities = active_.active_entities;

        // The workers' snapshot goes after the host has its selection back: parts converted
        // in turn read it until the last part is made.
        snapshotEnd_.arm([] {
            ClearSelectionSnapshot();
            SetSelectionSnapshotExclusive(false);
        });
        if (!fromFile_) selectionBack_.arm([] { RestoreSelection(); });
        if (!fromFile_) RunOnMainThread(CollectSelection);
        // A model file has nothing selected; the open model's snapshot is all the workers ask.
        SetSelectionSnapshotExclusive(true);

        pathBack_.arm([this] {
            if (pathRemembered_) RunOnMainThread(RestoreActivePath);
            pathRemembered_ = false;
        });
        if (!fromFile_) {
            RunOnMainThread([this] {
                try {
                    pathRemembered_ = RememberAndClearActivePath();
                } catch (const RubyError& e) {
                    ConverterLog(std::string("Export: the active path could not be cleared: ") + e.what());
                }
            });
        }
    }

    void buildMergeMapping() {
        mu::ExportStopPoint();
        progress_.setStage("Build merge mapping", 1);
        StageTimer timer("Export - Build global merge mapping");
        mergeMapping_ = BuildGlobalMergeMapping(model_);
    }

    // "Build part mapping": the parts, with the meshes of the definitions they place.
    void buildPartMapping() {
        // Parts are released before the merge mapping and the work folder go: their
        // destructors shut their caches down and wait for their senders.
        manager_ = std::make_shared<PartManager>();
        manager_->model = model_;
        releaseParts_.arm([this] {
            std::lock_guard<ReadMostlyMutex> lock(manager_->mutex);
            manager_->parts.clear();
            manager_->partMapping.clear();
        });
        // A package of several parts takes its parts one after the other, each converted
        // only when its turn comes and let go once saved: the parts hold the model
        // flattened, and all of them at once would hold it whole several times over. The
        // host gives faces in the frame of an opened group, so with a group open every part
        // is converted while the path is still cleared, as a single package is.
        partsInTurn_ = settings_.export_zizodo && settings_.part_strategy != 0 && (fromFile_ || active_.path_empty);

        mu::ExportStopPoint();
        progress_.setStage("Build part mapping", 1);
        StageTimer timer("Export - Build part mapping");
        auto state = std::make_unique<PartVisitState>();
        // The cache the visits measure the definitions in when the parts' own stay empty
        // until their turn; gone with the walk.
        std::unique_ptr<PartContext> measure;
        if (partsInTurn_) {
            measure = std::make_unique<PartContext>(kRootPartKey, kRootPartName);
            measure->model = model_;
            measure->SetDataVersion(settings_.data_version);
            measure->meshManager.setTextureFolder((textureFolder_ / "").string());
            measure->meshManager.onStart(MergeMapping{});
            measure->meshManager.reserveMaterialIds(MaterialKeys(AllMaterials(model_)));
            state->sharedMeshes = &measure->meshManager;
        }
        state->manager = manager_.get();
        state->settings = settings_;
        state->textureFolder = textureFolder_;
        state->takeMergeMapping(std::move(mergeMapping_));
        state->rootPartOnly = settings_.part_strategy == 0;
        state->range = settings_.range;
        state->activeLeaf = active_.leaf;
        state->model = model_;
        state->materialKeys = MaterialKeys(AllMaterials(model_));
        const int depth = settings_.part_strategy;
        const int range = settings_.range;
        manager_->mappingBuilder = [&] {
            // The visits build the definitions' meshes, the bulk of this stage: they run on
            // every core.
            return BuildPartMappingConcurrently(
                depth, range,
                [&](const InstancePathInfo& info, const MyInstancePath& part, SUEntitiesParent owner) {
                    visitPartInstancePath(*state, info, part, owner);
                },
                model_);
        };
        RebuildPartMapping(*manager_);
        manager_->mappingBuilder = nullptr;
    }

    // "Pre work": each part's placement.
    void preWork() {
        mu::ExportStopPoint();
        progress_.setStage("Pre work", 1);
        StageTimer timer("Export - Pre work");
        const auto parts = manager_->partsInOrder();
        mu::ParallelFor(parts.size(), [&](size_t i) { parts[i]->computePlacement(); });
    }

    // "Collect Data": every placement of the model, into its part (or held back for it,
    // for parts taken in turn).
    void collectData() {
        StageTimer timer("Export - Convert to MS Data");
        mu::ExportStopPoint();
        progress_.setStage("Collect Data", 1);
        const SUComponentDefinitionRef activeDefinition =
            SUIsValid(active_.leaf) ? GetInstanceDefinition(active_.leaf) : SUComponentDefinitionRef SU_INVALID;
        collector_.emplace(Collector{*manager_, progress_, model_, settings_.range, activeDefinition,
                                     partsInTurn_ ? &deferred_ : nullptr});

        if (settings_.range != 1 || active_.path_empty) {
            std::shared_ptr<PartContext> root = getPartForPath(*manager_, kRootPartKey);
            if (std::shared_ptr<ms::Mesh> mesh = BuildRootMesh(model_, collector_->materialIds(root))) {
                root->meshManager.applyInstanceMaterial(*mesh, SUMaterialRef SU_INVALID);
                std::lock_guard<std::mutex> lock(root->meshManager.entityManagerLock());
                root->meshManager.entityManager().addEntity(mesh, false, true);
            }
        }
        if (settings_.part_strategy == 0) {
            // Every material of the model enters the single package, also those no face
            // carries.
            std::shared_ptr<PartContext> root = getPartForPath(*manager_, kRootPartKey);
            for (SUMaterialRef material : AllMaterials(model_))
                root->meshManager.getMaterialId(material, TextureWriterlInfo{});
        }
        SUEntitiesRef rootEntities = SU_INVALID;
        SUModelGetEntities(model_, &rootEntities);
        collector_->collectEntities(rootEntities, true);

        const std::vector<SUComponentDefinitionRef> definitions = GetAllDefinitions(model_);
        mu::ExportStopPoint();
        progress_.setStage("Collect Data", 0, definitions.size());
        mu::ParallelFor(definitions.size(), [&](size_t i) { collector_->collectDefinition(definitions[i]); });
        // Parts taken in turn are converted while the package is built, still under the
        // export's selection scope.
        if (!partsInTurn_) scopeReset_.run();
    }

    // The host has its active path (none, for parts taken in turn) and selection back.
    void giveHostStateBack() {
        pathBack_.run();
        selectionBack_.run();
        if (!partsInTurn_) snapshotEnd_.run();
    }

    static void buildScene(PartContext& part) {
        mu::FaultPoint(mu::FaultSite::SceneBuild);
        mu::ExportStopPoint();
        part.buildScene();
        if (part.scene) part.scene->property_infos.push_back(MakeDccConfigProperty(part.DataVersion()));
    }

    // A package of several parts, each converted, built and saved in its turn.
    bool writePackagePartsInTurn() {
        {
            // Each part's scene is built in its turn, by the package step below.
            StageTimer timer("Export - Build scenes");
            mu::ExportStopPoint();
            progress_.setStage("Build cache files", 0, manager_->partsInOrder().size());
        }
        StageTimer timer("Export - Scenes to ZizodO");
        const bool result =
            BuildPackageFile(*manager_, fromFile_, packageFolder_, settings_, progress_, [&](PartContext& part) {
                collector_->placeDeferred(part);
                buildScene(part);
            });
        scopeReset_.run();
        snapshotEnd_.run();
        return result;
    }

    // A package whose parts' scenes are all built first, on every core.
    bool writePackage() {
        {
            StageTimer timer("Export - Build scenes");
            // The package step releases each part as soon as it has what it needs from it
            // (the single package takes the scene and lets the part go before it writes):
            // this list must not outlive the scenes' building.
            const auto parts = manager_->partsInOrder();
            mu::ExportStopPoint();
            progress_.setStage("Build cache files", 0, parts.size());
            mu::ParallelFor(parts.size(), [&](size_t i) {
                progress_.addCurrent();
                PartContext& part = *parts[i];
                if (settings_.part_strategy == 0) {
                    // The single package is written mesh by mesh: its merged meshes are made
                    // as the writer reaches them, not all before it starts.
                    std::lock_guard<std::mutex> lock(part.meshManager.entityManagerLock());
                    part.meshManager.entityManager().SetDeferredMergedMeshes(true);
                }
                buildScene(part);
            });
        }
        StageTimer timer("Export - Scenes to ZizodO");
        return BuildPackageFile(*manager_, fromFile_, packageFolder_, settings_, progress_);
    }

    // Every part sent to the running renderer instead of a package.
    bool sendParts() {
        StageTimer timer("Export - Send scenes");
        // Read here, once: the sends run on workers that the main thread may be waiting for.
        const std::string identifier = GetModelFileIdentifier(!MainThreadQueue::Instance().OnMainThread());
        const auto parts = manager_->partsInOrder();
        mu::ExportStopPoint();
        progress_.setStage("Build cache files", 0, parts.size());
        std::vector<std::string> outcomes(parts.size());
        mu::ParallelFor(parts.size(), [&](size_t i) {
            mu::ExportStopPoint();
            progress_.addCurrent();
            outcomes[i] = parts[i]->sendScene(identifier);
        });
        bool result = true;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (outcomes[i].empty()) continue;
            ConverterLog("Export: part " + parts[i]->key + " was not sent: " + outcomes[i]);
            result = false;
        }
        return result;
    }

    // "Build Additional Json": the side JSON of a written package (or of sent parts).
    bool writeSideJson() {
        StageTimer timer("Export - Build Additional Json");
        progress_.setStage("Build Additional Json", 0, 1);
        if (sideJson_) return PlaceAdditionalJson(*sideJson_);
        if (!settings_.export_zizodo) {
            // Parts sent to the renderer: no package goes with it, and one that cannot be
            // written fails nothing.
            try {
                if (!WriteAdditionalJson(model_, settings_)) ConverterLog("Export: the side JSON was not written.");
            } catch (const std::exception& e) {
                ConverterLog(std::string("Export: the side JSON was not written: ") + e.what());
            }
        }
        return true;
    }

    ExportProgressRecord& progress_;
    const SuCacheSettings& settings_;
    const SUModelRef model_;
    const bool fromFile_;

    StageTimer exportTimer_{"Export"};
    ScopeExit stageReset_{"the progress reset"};
    std::optional<CurrentModelSwap> swap_;

    fs::path work_, packageFolder_, textureFolder_;
    // Let go only after the work folder is removed.
    platform::FolderOwnership ownership_;
    ScopeExit removeWork_{"removing the work folder"};

    ActivePathState active_;
    ScopeExit scopeReset_{"resetting the selection scope"};
    ScopeExit snapshotEnd_{"releasing the selection snapshot"};
    ScopeExit selectionBack_{"restoring the selection"};
    bool pathRemembered_ = false;
    ScopeExit pathBack_{"restoring the active path"};

    MergeMapping mergeMapping_;
    std::shared_ptr<PartManager> manager_;
    ScopeExit releaseParts_{"releasing the parts"};
    bool partsInTurn_ = false;

    Collector::DeferredPlacements deferred_;
    std::optional<Collector> collector_;
    std::optional<platform::AtomicFile> sideJson_;
};

// Refuses a part strategy other than 0, 1 or 2 before anything is done for the export.
bool KnownPartStrategy(ExportProgressRecord& progress, const SuCacheSettings& settings) {
    if (settings.part_strategy >= 0 && settings.part_strategy <= 2) return true;
    ConverterLog("Export: refused, part strategy " + std::to_string(settings.part_strategy) + " is not 0, 1 or 2.");
    progress.setStage("", 1);
    return false;
}

}  // namespace

ExportClaim ExportClaim::TryClaim() {
    ExportClaim claim;
    auto take = [&] {
        bool expected = false;
        claim.held_ = g_export_running.compare_exchange_strong(expected, true);
        if (claim.held_) mu::ExportBegins();
        return claim.held_;
    };
    if (take()) return claim;
    // An export's stage reads "" just before it lets go of the claim, and the scripts start
    // the next export as soon as they see that: give the running one that moment. Bounded,
    // since an export that has not yet set its first stage reads "" as well.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (GetExportProgress().snapshot().stage.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (take()) break;
    }
    return claim;
}

ExportClaim& ExportClaim::operator=(ExportClaim&& other) noexcept {
    if (this != &other) {
        if (held_) Release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

ExportClaim::~ExportClaim() {
    if (held_) Release();
}

void ExportClaim::Release() {
    // The stop asked of this export ends with it, before the next one can begin.
    mu::ExportEnds();
    g_export_running = false;
}

bool ExportRunning() { return g_export_running.load(); }

fs::path ExportWorkRoot() { return fs::temp_directory_path() / "OrvexSyncExport"; }

bool ExportToPackage(ExportProgressRecord& progress, SuCacheSettings settings, SUModelRef model, bool fromFile) {
    const ExportClaim claim = ExportClaim::TryClaim();
    if (!claim) {
        ConverterLog("Export: refused, another export is running.");
        return false;
    }
    return ExportToPackage(claim, progress, std::move(settings), model, fromFile);
}

bool ExportToPackage(const ExportClaim& claim, ExportProgressRecord& progress, SuCacheSettings settings,
                     SUModelRef model, bool fromFile) {
    if (!claim) {
        ConverterLog("Export: refused, another export is running.");
        return false;
    }
    // The checks too: a path checked with no memory left fails the export, and nothing
    // leaves here, not even into an asynchronous export's task.
    try {
        if (!KnownPartStrategy(progress, settings)) return false;
        if (!UsableExportTarget(settings) || !UsableWorkRoot()) {
            progress.setStage("", 1);
            return false;
        }
        if (SUIsInvalid(model)) {
            ConverterLog("Export: refused, there is no model.");
            progress.setStage("", 1);
            return false;
        }
        return ExportRun(progress, settings, model, fromFile).run();
    } catch (const mu::ExportStopped&) {
        ConverterLog("Export: stopped before its end, as asked; no package was written.");
    } catch (const std::exception& e) {
        ConverterLog("Export: failed: ", e.what());
    } catch (...) {
        ConverterLog("Export: failed.");
    }
    return false;
}

bool LoadModelAndExport(ExportProgressRecord& progress, const std::string& path, const SuCacheSettings& settings) {
    const ExportClaim claim = ExportClaim::TryClaim();
    if (!claim) {
        ConverterLog("Export: refused, another export is running.");
        return false;
    }
    if (!KnownPartStrategy(progress, settings)) return false;
    if (!UsableExportTarget(settings) || !UsableWorkRoot()) {
        progress.setStage("", 1);
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        ConverterLog("Export: refused, the model file path holds a zero byte.");
        progress.setStage("", 1);
        return false;
    }
    progress.setStage("Load skp", 1);
    SUModelRef model = SU_INVALID;
    bool result = false;
    if (SUModelCreateFromFile(&model, path.c_str()) == SU_ERROR_NONE && SUIsValid(model)) {
        result = ExportToPackage(claim, progress, settings, model, true);
    } else {
        ConverterLog("Export: the model file " + path + " could not be loaded.");
    }
    if (SUIsValid(model)) SUModelRelease(&model);
    progress.setStage("", 1);
    return result;
}

bool UsableExportTarget(const SuCacheSettings& settings) {
    std::string why;
    if (settings.out_file_path.empty() || platform::UsableOutputPath(settings.out_file_path, &why)) return true;
    ConverterLog("Export: refused, the package path cannot be written as given: " + why + ".");
    return false;
}

bool UsableWorkRoot() {
    fs::path root;
    try {
        root = ExportWorkRoot();
    } catch (const std::exception&) {
        return true;  // no temporary directory at all: the export says so
    }
    if (platform::IsValidUtf8(root.native())) return true;
    // Shown with U+FFFD for what is not UTF-8, as the log carries UTF-8 only.
    ConverterLog("Export: refused, the temporary directory (TMPDIR) " +
                 platform::Utf16ToUtf8(platform::Utf8ToUtf16(root.parent_path().native())) +
                 " is not valid UTF-8: the plug-in library takes paths as UTF-16, so the work folder there "
                 "would be written under another name.");
    return false;
}

std::string AdditionalJsonPath(const std::string& outFilePath) {
    static const std::string suffix = ".zizodo";
    if (outFilePath.size() > suffix.size() &&
        outFilePath.compare(outFilePath.size() - suffix.size(), suffix.size(), suffix) == 0)
        return outFilePath.substr(0, outFilePath.size() - suffix.size()) + ".json";
    return outFilePath + ".json";
}

bool WriteAdditionalJson(SUModelRef model, const SuCacheSettings& settings) {
    if (!settings.with_additional_json) return true;
    if (SUIsInvalid(model) || settings.out_file_path.empty()) return false;
    return WritePackageSceneFile(model, Utf8StringToWide(AdditionalJsonPath(settings.out_file_path)),
                                 Utf8StringToWide(settings.out_file_path));
}
