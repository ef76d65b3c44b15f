#pragma once
// Instance paths: the ways of reaching an entity from the model root, and the path texts
// and renderer transforms made from them.
#include <cstddef>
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

// Groups and components are converted down to this many levels inside one another, as
// deep as the host's model files are read: an instance inside more others is left out with
// everything it holds. The host's API nests without limit, and no walk may then hold more
// levels than a thread's stack can take.
inline constexpr std::size_t kMaxInstanceNesting = 256;

// Whether the path's instance lies inside more than kMaxInstanceNesting others.
inline bool NestedTooDeep(const InstancePathInfo& record) { return record.path.size() > kMaxInstanceNesting + 1; }

// Logs, once for the path, that the instance was left out: nested too deeply
// (NestedTooDeep), or for its placement.
void LogPlacementLeftOut(const InstancePathInfo& record);

// Sets the transform's placement (setLocalMatrix) with a finite rotation also for a matrix
// flattened along an axis or more, whose rotation would otherwise come out NaN.
void SetFinitePlacement(ms::Transform& t, const mu::Matrix4x4& m);

// A pooled transform for the path: named by its path text, visible bit from the record,
// the world transformation as its local and global matrix, and position, rotation and
// scale taken from it.
std::shared_ptr<ms::Transform> CreateInstanceTransform(const InstancePathInfo& record, bool use_persistent_ids);
