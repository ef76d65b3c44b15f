#include "converter/binding/mesh_converter.h"

#include <chrono>
#include <future>
#include <memory>

#include "converter/binding/export_seam.h"
#include "converter/conversion/converter_log.h"
#include "converter/conversion/edit_path.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/scene_json.h"
#include "converter/services/render_state_names.h"
#include "converter/services/renderer_link.h"
#include "converter/services/su_context.h"

namespace {

// The context is created by the first method that needs it.
msSuContext& Live() { return msSuContext::Instance(); }

SUModelRef ActiveModel() {
    SUModelRef model = SU_INVALID;
    SUApplicationGetActiveModel(&model);
    return model;
}

// One export at a time: a second one would share the progress record and the host's
// active path. Waiting here for the running asynchronous export would also hold the main
// thread, whose ticks that export needs for its host calls, so a call made meanwhile is
// refused instead.
bool AsyncExportRunning(ExportProgressRecord& progress) {
    platform::Task<bool>& running = progress.lastAsyncExport;
    if (!running.valid() || running.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    // The scripts start the next export once the stage reads empty, which the export sets
    // just before its task returns: give that return a moment rather than refuse. The wait
    // is short and bounded, because an export that has not yet begun reads empty too and
    // needs this thread's ticks to go on.
    if (progress.snapshot().stage.empty() &&
        running.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        return false;
    }
    ConverterLog("Export: refused, another export is running.");
    return true;
}

}  // namespace

void MeshConverter::run_mesh_sync_test() { Live(); }

bool MeshConverter::is_live_on() { return Live().live; }

bool MeshConverter::is_live_paused() { return Live().paused; }

void MeshConverter::set_live(bool on) { Live().live = on; }

int MeshConverter::get_sync_state() { return Live().busy ? 1 : 0; }

// --- Live sync lifecycle.

void MeshConverter::on_new_scene() {
    const SUModelRef model = ActiveModel();
    SetCurrentModel(model);
    Live().model = model;
}

std::string MeshConverter::on_pre_start() { return Live().onPreStart(); }

void MeshConverter::on_startup() { Live().onStartup(); }

void MeshConverter::on_shutdown() {
    RequireMainThread("MeshConverter.on_shutdown");
    Live().onShutdown();
}

void MeshConverter::on_new_operation() { Live().onNewOperation(); }

void MeshConverter::on_node_added(int64_t id, int64_t /*second*/) {
    msSuContext& context = Live();
    if (context.started) context.onNodeModified(static_cast<int32_t>(id));
}

void MeshConverter::on_node_modified(int64_t id) { Live().onNodeModified(static_cast<int32_t>(id)); }

void MeshConverter::on_node_deleted(int64_t /*id*/) { Live().onNodeDeleted(); }

void MeshConverter::on_mesh_modified(int64_t id) { Live().onMeshModified(static_cast<int32_t>(id), false); }

void MeshConverter::on_material_modified(int64_t id) { Live().onMaterialModified(static_cast<int32_t>(id)); }

void MeshConverter::on_layers_change(const std::vector<int32_t>& layer_ids) { Live().onLayersChange(layer_ids); }

void MeshConverter::on_sync() {
    RequireMainThread("MeshConverter.on_sync");
    Live().onSync();
}

// The edit-path cache is held by an update's walk while it asks the main thread for the
// active path.
void MeshConverter::reset_edit_trans_cache() {
    RequireMainThread("MeshConverter.reset_edit_trans_cache");
    ResetEditPath();
}

void MeshConverter::on_path_changed() {
    RequireMainThread("MeshConverter.on_path_changed");
    msSuContext& context = Live();
    UpdateEditPath(context.model);
    if (!context.started) return;
    context.onPathChanged();
    ++context.editCounter;
}

void MeshConverter::on_commit() {}

void MeshConverter::on_tick() {
    RequireMainThread("MeshConverter.on_tick");
    Live().onIdleTick();
}

std::string MeshConverter::send_head_with_path_info() { return SendFencePair(Live().sender); }

std::string MeshConverter::RENDER_STATE_OK() { return RenderStateNames::Ok; }
std::string MeshConverter::RENDER_STATE_CANCEL() { return RenderStateNames::Cancel; }
std::string MeshConverter::RENDER_STATE_RENDERING() { return RenderStateNames::Rendering; }
std::string MeshConverter::RENDER_STATE_NOT_OPEN() { return RenderStateNames::NotOpen; }
std::string MeshConverter::RENDER_STATE_WAIT() { return RenderStateNames::Wait; }
std::string MeshConverter::RENDER_STATE_MODEL_INVALID() { return RenderStateNames::ModelInvalid; }

std::string MeshConverter::request_for_render_state() { return QueryRenderState(Live().sender); }

// A running live send copies the sender's property list on its own task: the context
// changes the list only while no live send holds LiveSendMutex.
void MeshConverter::set_metadata(std::string text, bool /*flag*/) { Live().setMetadata(text); }

std::string MeshConverter::send_metadata(std::string text) { return SendDccConfig(Live().sender, text); }

bool MeshConverter::set_data_version(int version) {
    msSuContext& context = Live();
    if (!msContextBase::IsKnownDataVersion(version)) return false;
    context.SetDataVersion(version);
    return true;
}

std::string MeshConverter::get_scene_json_str() { return ScenesToJsonText(CurrentModel()); }

bool MeshConverter::export_zizodo(const SuCacheSettings& settings) {
    RequireMainThread("MeshConverter.export_zizodo");
    ExportProgressRecord& progress = GetExportProgress();
    if (AsyncExportRunning(progress)) return false;
    const SUModelRef model = ActiveModel();
    SetCurrentModel(model);
    const SuCacheSettings copy = settings;
    return RunOpenModelExport(progress, copy, model);
}

bool MeshConverter::export_zizodo(std::string skp_file_path_u8, const SuCacheSettings& cache_settings) {
    RequireMainThread("MeshConverter.export_zizodo");
    ExportProgressRecord& progress = GetExportProgress();
    if (AsyncExportRunning(progress)) return false;
    const SuCacheSettings copy = cache_settings;
    return RunModelFileExport(progress, skp_file_path_u8, copy);
}

bool MeshConverter::async_export_zizodo(const SuCacheSettings& settings) {
    // Its host calls wait for the main thread's ticks.
    RequireMainThread("MeshConverter.async_export_zizodo");
    ExportProgressRecord& progress = GetExportProgress();
    if (AsyncExportRunning(progress)) return false;
    const SUModelRef model = ActiveModel();
    SetCurrentModel(model);
    // The task keeps its own copy: later changes from Ruby do not reach a running export.
    return StartOpenModelExport(progress, settings, model);
}

ExportProgress MeshConverter::get_export_progress() { return GetExportProgress().snapshot(); }
