#include "converter/conversion/active_path_state.h"

#include "converter/conversion/active_path.h"
#include "converter/conversion/host_handle.h"

ActivePathState GetActivePathState(SUModelRef model) {
    ActivePathState state;
    SUModelGetActiveEntities(model, &state.active_entities);
    // The converter's own function leaves an empty path to release where the host's leaves
    // none; both count as no open path.
    InstancePathHandle path;
    SUModelGetActivePath(model, path.out());
    if (!path.valid()) return state;
    bool empty = true;
    if (SUInstancePathIsEmpty(path.get(), &empty) == SU_ERROR_NONE && !empty) {
        state.path_empty = false;
        SUInstancePathGetLeaf(path.get(), &state.leaf);
    }
    return state;
}
