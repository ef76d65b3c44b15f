#pragma once
// What an export needs to know of the open editing path of a model: the entities being
// edited, whether a path is open and its innermost element. Both forms of the converter
// ask through SUModelGetActiveEntities and SUModelGetActivePath: the converter's own by
// default, the host's in the native form (active_path.h).
#include "orvex_host/su_api.h"

struct ActivePathState {
    // The entities of the innermost open definition, the model's root entities with nothing
    // open; invalid when the host could not say.
    SUEntitiesRef active_entities = SU_INVALID;
    bool path_empty = true;
    // The innermost open instance; invalid with nothing open.
    SUEntityRef leaf = SU_INVALID;
};

// The path handle it takes is released before it returns. On a worker thread, the default
// form waits for the next drain of the main-thread queue.
ActivePathState GetActivePathState(SUModelRef model);
