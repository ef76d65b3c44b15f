#pragma once
// Which instance paths are drawn as part of a merged mesh: entity path -> merge-key path.
// P -> A (A != P): the geometry of the instance at P goes into the merged mesh of A;
// A -> A: A is a merge key. Paths that are not in the mapping are not merged.
#include <string>
#include <unordered_map>

using MergeMapping = std::unordered_map<std::string, std::string>;
