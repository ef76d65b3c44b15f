#pragma once
// Instance paths: the ways of reaching an entity from the model root, and the path texts
// and renderer transforms made from them.
#include <memory>
#include <string>
#include <vector>

#include "converter/ms/transform.h"
#include "orvex_host/su_api.h"

// One way of reaching an entity from the model root.
struct InstancePathInfo {
    // Outermost placed instance first, the entity itself last.
    std::vector<SUEntityRef> path;
    // The innermost material set along the path; invalid when none is.
    SUMaterialRef material = SU_INVALID;
    // The entity's world transformation along this path.
    SUTransformation transformation{};
    // Every element along the path is visible.
    bool visible = true;
    // The entity or one of its enclosing instances is selected (only when asked for).
    bool selected = false;
};

// "/0", then "/" and each element's id: its entity id, or its persistent id when asked.
// The text never depends on the locale.
std::string EntityPathText(const std::vector<SUEntityRef>& path, bool use_persistent_ids);

// Whether the world transformation places anything the renderer can hold: every element
// finite, a last element other than 0, and every element divided by it within what float
// arithmetic on the placement holds (about 9.2e18, half the square root of the largest
// float). A placement that is finite but singular (a component flattened to a plane or a
// point) fits; one with a NaN, an infinity, 1e39 or 1e308 does not.
bool PlacementFits(const SUTransformation& t);

// Logs, once for the path, that the instance was left out for its placement.
void LogPlacementLeftOut(const InstancePathInfo& record);

// Sets the transform's placement (setLocalMatrix) with a finite rotation also for a matrix
// flattened along an axis or more, whose rotation would otherwise come out NaN.
void SetFinitePlacement(ms::Transform& t, const mu::Matrix4x4& m);

// A pooled transform for the path: named by its path text, visible bit from the record,
// the world transformation as its local and global matrix, and position, rotation and
// scale taken from it.
std::shared_ptr<ms::Transform> CreateInstanceTransform(const InstancePathInfo& record, bool use_persistent_ids);
