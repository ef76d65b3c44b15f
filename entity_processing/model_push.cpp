// The top of a push: the globals the scripts prepared, the plug-in library they name, the
// model's materials, and the walk from the root entities.
#include "entity_processing/model_push.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "entity_processing/host_handles.h"
#include "entity_processing/push_context.h"
#include "entity_processing/ruby_access.h"
#include "entity_processing/scene_walker.h"
#include "platform/shared_library.h"

namespace pellicor {
namespace {

// Empties the caches however the push ends, so the next one starts clean and no mesh
// helper outlives the push; a push that fails also takes back the node it left open.
struct CacheCleanup {
    PushState& st;
    ~CacheCleanup() {
        st.dropOpenNode();
        st.clearCaches();
    }
};

// Every global is read and checked before the plug-in library is touched, so a bad one
// raises with nothing pushed.
void ReadGlobals(PushContext& push) {
    PushState& st = push.state;
    st.faceTotal = ToUnsigned64(Global("$orvexConverter_faceNumber"), "$orvexConverter_faceNumber");
    st.session = ToUnsigned64(Global("$orvexConverter_modelPtr"), "$orvexConverter_modelPtr");
    push.newElementsTree = RequireHash(Global("$orvexConverter_newElementsTree"), "$orvexConverter_newElementsTree");
    push.uniqueAddElementIdMap =
        RequireHash(Global("$orvexConverter_uniqueAddElementIdMap"), "$orvexConverter_uniqueAddElementIdMap");
    push.mergeNodeInstance = RequireHash(Global("$orvexConverter_mergeNodeInstance"), "$orvexConverter_mergeNodeInstance");
    push.materialMap = RequireHash(Global("$orvexConverter_material_map"), "$orvexConverter_material_map");
    push.uniqueFaceIdMap = Global("$orvexConverter_uniqueFaceIdMap");
    // Lookups of absent keys must give nil, whatever default the scripts gave these two.
    Call(push.uniqueAddElementIdMap, "default=", {Qnil});
    Call(push.mergeNodeInstance, "default=", {Qnil});
}

void PushMaterials(PushContext& push, SUModelRef model) {
    const auto materials = HostList<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials);
    if (materials.empty()) return;
    const std::size_t count = materials.size();
    // Kept apart from the face percentage, which starts again from 0 after the materials.
    int last_percent = 0;
    for (std::size_t i = 0; i < materials.size(); ++i) {
        const int percent = static_cast<int>(i * 100 / count);
        if (percent != last_percent) {
            last_percent = std::min(percent, 99);
            ReportProgress(0, 100, MaterialProgressText(last_percent), 0);
        }
        std::int32_t id = 0;
        SUEntityGetID(SUMaterialToEntity(materials[i]), &id);
        Call(push.infoTrans, "add_material_to_map_C", {INT2NUM(id)});
    }
}

}  // namespace

ScriptModules& Modules() {
    static ScriptModules modules;
    return modules;
}

std::u16string MaterialProgressText(int percent) {
    return std::u16string(percent < 10 ? 9 : 7, u' ') + u"Exporting materials - " + DecimalText(percent) + u"%";
}

VALUE ProcessEntities() {
    PushState& st = State();
    st.openNode.clear();
    st.clearCaches();
    CacheCleanup cleanup{st};
    st.faceDone = 0;
    st.lastFacePercent = 0;

    PushContext push{st};
    push.infoTrans = Modules().infoTrans;
    ReadGlobals(push);
    const VALUE connection = Global("$orvexConverter_connectionStatus");

    LoadPlugin(st.plugin, StringBytes(Call(Modules().cHelper, "getOrvexPdll"), "CHelper.getOrvexPdll"));

    const VALUE sketchup = TopConstant("Sketchup");
    const std::uint64_t document = ToUnsigned64(Call(Call(sketchup, "active_model"), "skpdoc", {Qtrue}), "the model's skpdoc");
    const SUModelRef model = SUModelFromExisting(static_cast<uintptr_t>(document));
    if (SUIsInvalid(model)) throw std::runtime_error("no open model behind the active model's document handle");
    st.hostVersion = ToUnsigned64(Call(sketchup, "version_number"), "Sketchup.version_number");

    PushMaterials(push, model);
    st.plugin.setGenMatInstances(st.session, 1);

    WalkArgs root;
    root.entity = SU_INVALID;
    SUModelGetEntities(model, &root.entities);
    root.walk = kIdentityF;
    root.merge = Matrix4D{};
    root.inherited = SU_INVALID;
    root.visible = true;
    root.rootAdd = !NIL_P(HashGet(push.uniqueAddElementIdMap, INT2FIX(0)));
    root.add = connection == Qfalse;
    root.insideMergedNode = false;
    PushEntities(push, root);

    RB_GC_GUARD(push.newElementsTree);
    RB_GC_GUARD(push.uniqueAddElementIdMap);
    RB_GC_GUARD(push.mergeNodeInstance);
    RB_GC_GUARD(push.materialMap);
    RB_GC_GUARD(push.uniqueFaceIdMap);
    return Utf8String("succeed to processEntities in C");
}

void BindProgressLibrary() {
    int state = 0;
    const VALUE path = rb_protect([](VALUE helper) { return rb_funcall(helper, rb_intern("getPBdll"), 0); },
                                  Modules().cHelper, &state);
    if (state != 0) {
        // The scripts may not define the method yet when the extension is required.
        rb_set_errinfo(Qnil);
        return;
    }
    if (!RB_TYPE_P(path, T_STRING)) return;
    const std::string file(RSTRING_PTR(path), static_cast<std::size_t>(RSTRING_LEN(path)));
    if (file.find('\0') != std::string::npos) return;
    platform::SharedLibrary library = platform::SharedLibrary::Open(file);
    void* fn = library.symbol("updateProgress");
    if (!fn) return;
    library.leak();  // bound for the life of the process
    BindProgressFunction(reinterpret_cast<UpdateProgressFn>(fn));
}

}  // namespace pellicor
