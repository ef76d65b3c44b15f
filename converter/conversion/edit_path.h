#pragma once
// The edit context: while the user has groups or components open for editing, the host
// reports the placements inside them relative to the open path, so the local
// transformations the converter reads are corrected with the edit transforms of that path.
// The path and its edit transforms come from the host's Ruby API and are kept here, in
// the process-wide edit-path cache, until the scripts report the next change.
#include <cstdint>
#include <vector>

#include "converter/conversion/entity_path.h"
#include "orvex_host/su_api.h"

// Main thread only: reads Sketchup.active_model.active_path and the current edit transform
// into the cache. The ids of the path replace the cached ones; each element keeps the edit
// transform captured when it was the innermost open level, and the innermost one takes
// the current edit transform. A Ruby error is logged and leaves the cache as it was.
void UpdateEditPath();
// Empties the cache: no correction applies until the next update.
void ResetEditPath();
// The entity ids of the definitions of the open path, outermost first.
std::vector<int32_t> EditPathDefinitionIds();

// The entity's own transformation (GetEntityTransform) corrected for the edit context:
// inverse(EQ) x M x EP, where EP and EQ are the edit transforms at which the entity's
// definition and its owning definition lie on the open path (identity when not on it).
// When the correction cannot be made, it is logged and the uncorrected transformation is
// returned. Callable from any thread.
SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUComponentDefinitionRef definition,
                                             SUComponentDefinitionRef owner);

// Every way of reaching the entity from the model root, with its world transformation,
// inherited material (the innermost wins), visibility and, when asked, selection. An
// entity at the root gives one record with an empty path; one inside a definition that is
// never placed gives none.
std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection);
