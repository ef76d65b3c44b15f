#pragma once
// The edit context: while the user has groups or components open for editing, the host
// reports the placements inside them relative to the open path, so the local
// transformations the converter reads are corrected with the edit transforms of that path.
// The path and its edit transforms are kept here, in the process-wide edit-path cache,
// until the scripts report the next change.
//
// The converter is built in two forms from these sources. By default the active path comes
// from the host's Ruby API and the converter brings its own SUModelGetActivePath and
// SUModelGetActiveEntities (active_path.h). Built with ORVEX_NATIVE_ACTIVE_PATH, for host
// releases whose C API offers those functions, the ids of the active path and the host's
// selection are read through the C API; the edit transform still comes from Ruby. The
// functions below have one signature in both forms; the default form does not need the
// model handles they take.
#include <chrono>
#include <cstdint>
#include <vector>

#include "converter/conversion/entity_path.h"
#include "orvex_host/su_api.h"

// Main thread only: reads the active path (of `model` in the native form, of
// Sketchup.active_model otherwise) and the current edit transform into the cache. The ids
// of the path replace the cached ones; each element keeps the edit transform captured when
// it was the innermost open level, and the innermost one takes the current edit transform.
// A failed host or Ruby call is logged and leaves the cache as it was. Every call that gets
// this far counts as a refresh and wakes the waiters of WaitForEditPathRefresh.
void UpdateEditPath(SUModelRef model);
// The same for the converter's current model.
void UpdateEditPath();
// Empties the cache: no correction applies until the next update.
void ResetEditPath();
// The entity ids of the definitions of the open path, outermost first.
std::vector<int32_t> EditPathDefinitionIds();
// The entity ids of the instances of the open path, outermost first.
std::vector<int32_t> EditPathInstanceIds();
// The cached edit transforms, one per level of the open path.
std::vector<SUTransformation> EditPathTransforms();
// The number of refreshes so far.
uint64_t EditPathRefreshes();
// Waits until the refresh count differs from `seen`; false when `timeout` passed first.
bool WaitForEditPathRefresh(uint64_t seen, std::chrono::milliseconds timeout);

// The entity's own transformation (GetEntityTransform) corrected for the edit context:
// inverse(EQ) x M x EP, where EP and EQ are the edit transforms at which the entity's own
// definition and its owning (parent) definition lie on the open path (identity when not on
// it). The default form finds them among the cached definition ids; the native form walks
// the host's current active path of `model` and uses the cache only for the transforms.
// When the correction cannot be made, it is logged and the uncorrected transformation is
// returned. Callable from any thread. The entity may be null (a definition's own mesh:
// `own` null and `parent` the definition).
SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUModelRef model, SUComponentDefinitionRef own,
                                             SUComponentDefinitionRef parent);
// The same in the converter's current model.
SUTransformation GetCorrectionTransForEntity(SUEntityRef entity, SUComponentDefinitionRef own,
                                             SUComponentDefinitionRef parent);
// GetCorrectionTransForEntity with the entity's own definition (of an instance, group or
// image) and the definition whose entities hold it (none at the model root).
SUTransformation GetCorrectedEntityTransform(SUModelRef model, SUEntityRef entity);

// Every way of reaching the entity from the model root, with its world transformation,
// inherited material (the innermost wins), visibility and, when asked, selection. An
// entity at the root gives one record with an empty path; one inside a definition that is
// never placed gives none. A path whose world transformation does not fit
// (PlacementFits), or whose instance is nested too deeply (NestedTooDeep), is no record:
// it goes to `left_out` when given, so that every user of the paths leaves the same
// instances out and only one of them reports them. Of a path too deep only the outermost
// instance left out has a record there: the walk up from anything it holds stops one
// level above the limit, with nothing found.
std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection,
                                                   std::vector<InstancePathInfo>* left_out = nullptr);
// The same, also giving the entity's own visibility (IsDrawingElementVisible of the entity),
// which the walk reads anyway; `own_visible` is written only when a record results.
std::vector<InstancePathInfo> CollectInstancePaths(SUModelRef model, SUEntityRef entity, bool ask_selection,
                                                   bool& own_visible, std::vector<InstancePathInfo>* left_out = nullptr);
