#pragma once
// A generator of models with many placed instances over a few definitions nested three
// levels deep, for the merging tests and benchmarks.
#include <memory>

#include "orvex_host/model.h"

namespace orvex_host {

// Five definitions on three levels:
//   root: `posts` x "Post" (one face) and `shelves` x "Shelf" (two faces), plus two loose faces;
//   in each Shelf: `bins_per_shelf` x "Bin" (one face) and `lids_per_shelf` x "Lid";
//   in each Bin: `boxes_per_bin` x "Box" (one face) and `lids_per_bin` x "Lid" (one face).
// Placements mix translations, rotations and non-uniform scales. In the Shelf, every 7th
// Bin carries a material of its own, the sixth is sheared and the second is hidden; the
// first Box in the Bin is hidden, and so is every 1000th Post. Instance paths:
//   posts + shelves * (1 + bins * (1 + boxes + lids_per_bin) + lids_per_shelf).
struct AssemblySpec {
    int posts = 9500;
    int shelves = 10;
    int bins_per_shelf = 100;
    int lids_per_shelf = 49;
    int boxes_per_bin = 10;
    int lids_per_bin = 9;
};
std::unique_ptr<Model> MakeNestedAssembly(const AssemblySpec& spec);

// 30 000 paths: Box (10 000) and Post (9 500) are merged, Lid (9 490) is where merging stops.
AssemblySpec Assembly30k();
// 100 000 paths.
AssemblySpec Assembly100k();

}  // namespace orvex_host
