#pragma once
// Furnished apartment buildings, the kind of model users export at scale: floors of
// apartments along a corridor, each apartment walls with window holes, a floor and a
// ceiling, and furniture placed as component instances.
//
// The building is written as a model file of the host's own format (with its texture
// files beside it) and loaded from there, so that a benchmark can export "the open model"
// and "its file" and be sure both are one model. Everything is deterministic from its parameters.
#include <memory>
#include <string>

#include "orvex_host/model.h"

namespace orvex_host {

struct BuildingSpec {
    int floors = 6;
    int apartments_per_floor = 15;
    // Apartments are instances of this many shared layout definitions...
    int layouts = 3;
    // ...except every n-th apartment of the building (0: none), a group of its own with
    // walls and furniture of its own.
    int unique_every = 7;
    int furniture_per_apartment = 26;
    // Furniture definitions range from 1 000 to 50 000 triangles at detail 1; a smaller
    // detail makes every piece that much lighter (at least a few triangles each).
    double detail = 1.0;
};

// Instance paths (every placed instance or group under the root, each counted once per
// path that reaches it): one group per floor, its apartments, their furniture.
size_t BuildingInstancePaths(const BuildingSpec& spec);

// 2 x 3 apartments, light furniture: for tests.
BuildingSpec SmallBuilding();
// 6 x 15 apartments: about 2 500 instance paths and 20 million placed triangles.
BuildingSpec MediumBuilding();
// 40 x 26 apartments, furniture at 3/4 detail: about 28 000 instance paths (past the merge
// threshold) and 180 million placed triangles. For benchmarks only.
BuildingSpec LargeBuilding();

// Writes the model file "building.json" and its texture files into `dir` (made when
// missing) and returns the model file's path; throws std::runtime_error when it cannot.
std::string WriteBuildingModel(const BuildingSpec& spec, const std::string& dir);

// The building loaded from the file WriteBuildingModel writes into `dir`; throws
// std::runtime_error when it cannot be written or loaded.
std::unique_ptr<Model> MakeBuilding(const BuildingSpec& spec, const std::string& dir);

}  // namespace orvex_host
