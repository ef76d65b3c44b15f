#pragma once
// The push of the open model into the renderer's plug-in library, behind
// Pellicor.processEntitiesC, and the binding of the progress library.
#include <ruby.h>

#include <string>

namespace pellicor {

// The modules the push calls into, fetched or defined when the extension loads.
struct ScriptModules {
    VALUE cHelper = Qnil;    // CHelper
    VALUE infoTrans = Qnil;  // OrvexInfoTrans
};
ScriptModules& Modules();

// Runs a whole push and returns "succeed to processEntities in C". Ruby errors come back
// as platform::RubyError, other failures as C++ exceptions; either way both caches are
// empty and every mesh helper is released when it returns or throws.
VALUE ProcessEntities();

// Binds updateProgress from the library CHelper.getPBdll names. Without the method, with
// an answer that is not a path, or without the library or its function, progress is simply
// not reported: nothing raises.
void BindProgressLibrary();

// The material-progress text for a percentage: nine spaces before a one-digit value,
// seven otherwise, then "Exporting materials - ", the percentage and "%".
std::u16string MaterialProgressText(int percent);

}  // namespace pellicor
