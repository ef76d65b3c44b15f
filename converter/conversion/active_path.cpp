#include "converter/conversion/active_path.h"

// The native form takes both functions from the host.
#ifndef ORVEX_NATIVE_ACTIVE_PATH

#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_ruby.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"

namespace {

// The persistent-id path text of the host's active path ("" with nothing open); false when
// Ruby could not give it.
bool ActivePathText(std::string& text) {
    bool ok = true;
    RunOnMainThread([&] {
        try {
            VALUE path = CallRuby(RubyActiveModel(), "active_path");
            if (NIL_P(path)) return;
            VALUE instance_path = CallRuby(RubyConstant(RubyConstant(rb_cObject, "Sketchup"), "InstancePath"), "new", {path});
            text = StringFromRuby(CallRuby(instance_path, "persistent_id_path"));
            RB_GC_GUARD(path);
            RB_GC_GUARD(instance_path);
        } catch (const std::exception& e) {
            ok = false;
            ConverterLog(std::string("SUModelGetActivePath: the active path could not be read: ") + e.what());
        }
    });
    return ok;
}

}  // namespace

SUResult SUModelGetActivePath(SUModelRef model, SUInstancePathRef* path) {
    if (SUIsInvalid(model)) return SU_ERROR_INVALID_INPUT;
    if (!path) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (SUIsValid(*path)) return SU_ERROR_OVERWRITE_VALID;
    if (const SUResult created = SUInstancePathCreate(path); created != SU_ERROR_NONE) return created;
    std::string text;
    if (!ActivePathText(text)) return SU_ERROR_GENERIC;
    if (text.empty()) return SU_ERROR_NO_DATA;
    SUStringRef pid_path = SU_INVALID;
    if (const SUResult made = SUStringCreateFromUTF8(&pid_path, text.c_str()); made != SU_ERROR_NONE) return made;
    // A text the host cannot resolve leaves the empty path in place; the caller must not
    // take it for the active path, so the host's answer is passed on.
    const SUResult resolved = SUModelGetInstancePathByPid(model, pid_path, path);
    SUStringRelease(&pid_path);
    return resolved;
}

SUResult SUModelGetActiveEntities(SUModelRef model, SUEntitiesRef* entities) {
    if (!entities) return SU_ERROR_NULL_POINTER_OUTPUT;
    if (SUIsInvalid(model)) return SU_ERROR_INVALID_INPUT;
    SUInstancePathRef path = SU_INVALID;
    const SUResult got = SUModelGetActivePath(model, &path);
    SUEntityRef leaf = SU_INVALID;
    if (SUIsValid(path)) {
        if (got == SU_ERROR_NONE) SUInstancePathGetLeaf(path, &leaf);
        SUInstancePathRelease(&path);
    }
    // Not knowing the open path is not the same as nothing being open: the root entities
    // would be the wrong answer then.
    if (got != SU_ERROR_NONE && got != SU_ERROR_NO_DATA) return got;
    if (SUIsValid(leaf)) {
        SUComponentDefinitionRef definition = SU_INVALID;
        SUComponentInstanceGetDefinition(SUComponentInstanceFromEntity(leaf), &definition);
        return SUComponentDefinitionGetEntities(definition, entities) == SU_ERROR_NONE ? SU_ERROR_NONE
                                                                                      : SU_ERROR_INVALID_INPUT;
    }
    SUModelGetEntities(model, entities);
    return SU_ERROR_NONE;
}

#endif  // ORVEX_NATIVE_ACTIVE_PATH
