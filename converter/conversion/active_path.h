#pragma once
// The converter's own SUModelGetActivePath and SUModelGetActiveEntities, for host releases
// whose C API does not offer them. They learn the active path through the host's Ruby API.
//
// They are C++ functions on purpose: exported under their type-encoded names, they can sit
// in one process beside a host that exports the plain C functions of the same names, and
// neither replaces the other.
//
// The native form of the converter (ORVEX_NATIVE_ACTIVE_PATH) builds neither: the host's C
// API declares and exports its own, and this header only names them.
#include "orvex_host/su_api.h"

#ifndef ORVEX_NATIVE_ACTIVE_PATH
#ifndef ORVEX_SU_API_NO_ACTIVE_PATH
#error "the converter's active-path functions need the host API without its own (ORVEX_SU_API_NO_ACTIVE_PATH)"
#endif

// 2 (invalid input) for a null model, 3 for a null out pointer, 5 when *path already holds
// a path. Otherwise creates an empty path in *path and fills it with the host's active path,
// resolved by persistent ids: 0 when that worked; 9 with nothing open; the host's error
// when the path could not be resolved, and 6 when the active path could not be read
// through Ruby. In every one of these cases *path holds a path the caller releases.
// On a worker thread it waits for the next drain of the main-thread queue.
__attribute__((visibility("default"))) SUResult SUModelGetActivePath(SUModelRef model, SUInstancePathRef* path);

// 3 for a null out pointer, 2 for a null model. Otherwise the entities of the definition
// of the innermost open instance, or the model's root entities with nothing open: 0. When
// the active path cannot be learnt at all, its error, and *entities is left as it was.
__attribute__((visibility("default"))) SUResult SUModelGetActiveEntities(SUModelRef model, SUEntitiesRef* entities);

#endif  // ORVEX_NATIVE_ACTIVE_PATH
