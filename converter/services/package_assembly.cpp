#include "converter/services/package_assembly.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "converter/mu/export_stop.h"
#include "converter/mu/fault_injection.h"
#include "converter/mu/parallel.h"
#include "converter/services/group_info.h"
#include "converter/services/package_zip.h"
#include "converter/services/part_manager.h"
#include "converter/services/plugin_scene_writer.h"
#include "orvex_plugin/orvex_plugin.h"
#include "platform/atomic_file.h"
#include "platform/thread_start.h"

namespace fs = std::filesystem;

namespace {

// Destroys the session it holds when it goes, however the step ends.
class SessionGuard {
public:
    SessionGuard() = default;
    ~SessionGuard() { release(); }
    void release() {
        if (session != 0) DestroySession(session);
        session = 0;
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    OrvexSession session = 0;
};

// What the single package no longer needs from the parts, destroyed on a thread of its own
// while the package is written; waited for when this goes, so nothing of the parts outlives
// the step. A part of a large model is tens of thousands of small records, and freeing them
// one by one took longer than writing the whole package. With one thread allowed, they are
// freed at once, as before.
class PartsRelease {
public:
    PartsRelease() = default;
    ~PartsRelease() {
        if (thread_.joinable()) thread_.join();
        release();
    }
    PartsRelease(const PartsRelease&) = delete;
    PartsRelease& operator=(const PartsRelease&) = delete;

    void start(std::map<std::string, std::shared_ptr<PartContext>>&& parts, PartMapping&& mapping) {
        parts_ = std::move(parts);
        mapping_ = std::move(mapping);
        if (mu::ThreadsAvailable() > 1) {
            try {
                thread_ = platform::StartThread([this] { release(); });
                return;
            } catch (...) {
                // No thread to be had (or no memory for one): freed here instead.
            }
        }
        release();
    }

private:
    void release() noexcept {
        parts_.clear();
        mapping_.clear();
    }
    std::map<std::string, std::shared_ptr<PartContext>> parts_;
    PartMapping mapping_;
    platform::Thread thread_;
};

bool BuildSinglePackage(PartManager& manager, const std::string& thumbnail, const SuCacheSettings& settings,
                        ExportProgressRecord& progress) {
    progress.setStage("Build orvexa file", 0, 1);
    PartsRelease release;
    std::shared_ptr<ms::Scene> scene;
    DeferredMergedMeshes deferred;
    MaterialKeyTable materialKeys;
    {
        std::shared_ptr<PartContext> first;
        {
            std::lock_guard lock(manager.mutex);
            if (!manager.parts.empty()) first = manager.parts.begin()->second;
        }
        if (!first || !first->scene) {
            ConverterLog("Export: there is no part to write.");
            return false;
        }
        // The scene is taken from the part and made to own all its arrays: the parts, and
        // with them every buffer their scenes may view, are released while the package is
        // written. Taken rather than copied, so that a large model's merged geometry is
        // not held twice; nothing reads the part's scene after this.
        scene = std::move(first->scene);
        scene->detachInPlace();
        // The merged meshes are made as the writer reaches them, each from what it keeps
        // of the part: the part goes now all the same.
        {
            std::lock_guard<std::mutex> lock(first->meshManager.entityManagerLock());
            deferred = first->meshManager.entityManager().TakeDeferredMergedMeshes();
        }
        materialKeys = first->meshManager.materialKeysById();
        first.reset();
        std::map<std::string, std::shared_ptr<PartContext>> parts;
        PartMapping mapping;
        {
            std::lock_guard lock(manager.mutex);
            parts.swap(manager.parts);
            mapping.swap(manager.partMapping);
        }
        release.start(std::move(parts), std::move(mapping));
    }

    SessionGuard session;
    WriteSceneToPluginSession(session.session, scene, false, [&deferred](ms::Mesh& mesh) {
        const auto it = deferred.find(&mesh);
        if (it == deferred.end()) return;
        it->second->build();
        deferred.erase(it);
    }, materialKeys);
    if (session.session == 0) {
        ConverterLog("Export: no plug-in session could be made.");
        return false;
    }
    mu::ExportStopPoint();
    const fs::path target = fs::u8path(settings.out_file_path);
    // The name beside the target is taken here, exclusively, and the plug-in library saves
    // over it by rename; it is renamed into place once complete.
    platform::AtomicFile partial(target);
    if (!partial.valid() || !partial.closeDescriptor()) {
        ConverterLog("Export: the package could not be saved at " + target.string() + ": " + partial.error());
        return false;
    }
    bool saved = false;
    UnderPluginSaveLock([&] {
        OrvexSetThumbnailPath(session.session, Utf8StringToWide(thumbnail).c_str());
        saved = OrvexSaveRawToZizodo(session.session, partial.temporaryPath().u16string().c_str());
    });
    if (!saved) {
        ConverterLog("Export: the package could not be saved at " + target.string() + ".");
        return false;
    }
    // The session and the scene each hold the model once more, and replacing an earlier
    // package frees that file's blocks: the two are done at once.
    bool placed = false;
    mu::IsolatedInvoke(
        [&] {
            placed = partial.commit();
            if (!placed) ConverterLog("Export: the package could not be put at " + target.string() + ": " + partial.error());
        },
        [&] {
            session.release();
            scene.reset();
        });
    return placed;
}

// How many parts are made ready, saved and unpacked at once. Each part is converted and
// written on every core by itself; a few in flight let the saves (one at a time in the
// library) and unpackings overlap the next parts' conversion, and bound what the export
// holds to those few parts.
constexpr size_t kPartsInFlight = 2;

bool BuildMultiPartPackage(PartManager& manager, const fs::path& packageFolder, const SuCacheSettings& settings,
                           ExportProgressRecord& progress, const PartSceneMaker& makeScene) {
    std::vector<std::shared_ptr<PartContext>> parts = manager.partsInOrder();
    progress.setStage("Build orvexa file", 0, parts.size());
    std::vector<std::string> keys(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) keys[i] = parts[i]->key;
    std::atomic<size_t> next{0};
    // A part that fails ends the export: the other parts in flight finish, no new one starts,
    // and the first that failed is the one logged (what failed it, a full disk or no
    // descriptors left, would fail every other part as well).
    std::atomic<bool> failed{false};
    size_t firstFailed = parts.size();
    mu::ParallelFor(std::min(kPartsInFlight, parts.size()), [&](size_t) {
        for (size_t i = next++; i < parts.size() && !failed; i = next++) {
            try {
                mu::ExportStopPoint();
                PartContext& part = *parts[i];
                if (makeScene) makeScene(part);
                if (!SavePartPackage(packageFolder, progress, part) && !failed.exchange(true)) firstFailed = i;
                part.releasedWithGeometry = part.scene && SceneHasGeometry(*part.scene);
                part.scene.reset();
                part.meshManager.onShutdown();
            } catch (...) {
                failed = true;
                throw;
            }
        }
    });
    parts.clear();
    if (failed) {
        ConverterLog("Export: part " + keys[firstFailed] + " could not be saved.");
        return false;
    }

    {
        // Text mode as the renderer reads it: every line break stored as CR LF.
        std::string text = writeGroupInfoJson(manager);
        std::string stored;
        stored.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') stored += '\r';
            stored += c;
        }
        std::string error;
        if (!platform::WriteFileAtomically(packageFolder / "groupinfo.json", stored, &error)) {
            ConverterLog("Export: the group index could not be written: " + error);
            return false;
        }
    }
    // Writes beside the target and renames; false with nothing left there on any failure.
    if (!ZipPackageFolder(packageFolder, settings.out_file_path)) {
        ConverterLog("Export: the package could not be written at " + settings.out_file_path + ".");
        return false;
    }
    return true;
}

}  // namespace

bool SavePartPackage(const fs::path& packageFolder, ExportProgressRecord& progress, PartContext& part) {
    mu::FaultPoint(mu::FaultSite::PartSave);
    const fs::path folder = packageFolder / part.fileName;
    SessionGuard session;
    // Every part's cache holds the keys of all the model's materials: the parts name each
    // material alike.
    WriteSceneToPluginSession(session.session, part.scene, true, {}, part.meshManager.materialKeysById());
    const std::u16string unpacked = SaveSessionPackage(session.session, folder.u16string());
    progress.addCurrent();
    return !unpacked.empty();
}

void SaveThumbnail(const std::string& path) {
    try {
        CallRuby(RubyActiveModel(), "save_thumbnail", {RubyUtf8String(path)});
    } catch (const RubyError& e) {
        ConverterLog(std::string("Export: the thumbnail was not made: ") + e.what());
    }
}

bool BuildPackageFile(PartManager& manager, bool fromFile, const fs::path& packageFolder,
                      const SuCacheSettings& settings, ExportProgressRecord& progress, const PartSceneMaker& makeScene) {
    mu::ExportStopPoint();
    progress.setStage("Build orvexa file", 1);
    std::string thumbnail;
    if (!fromFile && settings.skip_thumbnail == 0) {
        thumbnail = (packageFolder / "icon.png").string();
        RunOnMainThread([&thumbnail] { SaveThumbnail(thumbnail); });
    }
    if (settings.out_file_path.empty()) {
        ConverterLog("Export: no package path was given.");
        return false;
    }
    if (settings.part_strategy != 0)
        return BuildMultiPartPackage(manager, packageFolder, settings, progress, makeScene);
    return BuildSinglePackage(manager, thumbnail, settings, progress);
}
