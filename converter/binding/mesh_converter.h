#pragma once
// What Ruby sees as Kestrune::MeshConverter. The class has no state: every method acts
// on process-wide objects (the live-sync context, the export progress, the current
// model). The binding's interface file includes this header, so a method declared here
// (and defined in mesh_converter.cpp) becomes a Ruby singleton method of the same name.
#include <cstdint>
#include <string>
#include <vector>

#include "converter/services/export_settings.h"

// The methods that wait for the main thread (on_shutdown, on_sync, on_tick,
// on_path_changed, reset_edit_trans_cache and both exports) raise ThreadError, changing
// nothing, when called on another thread: see RequireMainThread.
class MeshConverter {
public:
    // --- Live-sync switches.
    static void run_mesh_sync_test();
    static bool is_live_on();
    static bool is_live_paused();
    static void set_live(bool on);
    // 1 while an update is collecting or sending, else 0.
    static int get_sync_state();

    // --- Live sync lifecycle: the scripts connect, start, report every edit, sync, tick
    // and stop. Ids arrive as 64-bit integers and are handed on as the host's 32-bit ones.
    // The hooks that need a start do nothing before on_startup and after on_shutdown.
    static void on_new_scene();
    // "" when the renderer answered, else the client's error text.
    static std::string on_pre_start();
    // Does nothing while live sync runs.
    static void on_startup();
    static void on_shutdown();
    static void on_new_operation();
    // `second` is converted and then not used.
    static void on_node_added(int64_t id, int64_t second);
    static void on_node_modified(int64_t id);
    // The id is converted and not used: the next update's walk finds what went.
    static void on_node_deleted(int64_t id);
    static void on_mesh_modified(int64_t id);
    static void on_material_modified(int64_t id);
    // Ruby passes any object; the binding refuses all but an Array of integers (Kestrune.i).
    static void on_layers_change(const std::vector<int32_t>& layer_ids);
    // Blocks until the update it requested has finished.
    static void on_sync();
    static void reset_edit_trans_cache();
    static void on_path_changed();
    // Also bound as on_undo and on_redo (Kestrune.i): none of them has anything to do.
    static void on_commit();
    static void on_tick();

    // --- Renderer link of the live-sync context.
    static std::string send_head_with_path_info();
    // Defined with a Ruby arity of 0 by the binding itself (see Kestrune.i).
    static std::string RENDER_STATE_OK();
    static std::string RENDER_STATE_CANCEL();
    static std::string RENDER_STATE_RENDERING();
    static std::string RENDER_STATE_NOT_OPEN();
    static std::string RENDER_STATE_WAIT();
    static std::string RENDER_STATE_MODEL_INVALID();
    static std::string request_for_render_state();
    // `flag` is converted and then not used.
    static void set_metadata(std::string text, bool flag);
    static std::string send_metadata(std::string text);
    // 0 and 701 are accepted; any other version changes nothing and gives false.
    static bool set_data_version(int version);

    // --- Scene pages and exports.
    // The scene pages of the current model as the JSON text the renderer reads.
    static std::string get_scene_json_str();
    // While an asynchronous export runs, every export call returns false, with a log line,
    // and starts nothing (one whose stage already reads empty is given a moment to return).
    static bool export_zizodo(const SuCacheSettings& settings);
    static bool export_zizodo(std::string skp_file_path_u8, const SuCacheSettings& cache_settings);
    static bool async_export_zizodo(const SuCacheSettings& settings);
    static ExportProgress get_export_progress();
};
