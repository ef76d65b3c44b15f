#pragma once
// What one push reads from Ruby: the Hashes the scripts prepared and the modules it calls.
// An object of this type lives on the stack of the push for its whole length, so the
// garbage collector, which scans the machine stack, sees every Hash as in use even if the
// scripts reassign the globals while the push calls into them.
#include <ruby.h>

#include "entity_processing/push_state.h"

namespace pellicor {

struct PushContext {
    PushState& state;
    VALUE newElementsTree = Qnil;
    VALUE uniqueAddElementIdMap = Qnil;
    VALUE mergeNodeInstance = Qnil;
    VALUE materialMap = Qnil;
    VALUE uniqueFaceIdMap = Qnil;  // read and kept, as the scripts expect; not used
    VALUE infoTrans = Qnil;        // OrvexInfoTrans
};

}  // namespace pellicor
