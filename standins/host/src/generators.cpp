// Large models for tests and benchmarks, built through the same builder the tests use.
#include <string>

#include "orvex_host/testing.h"

namespace orvex_host {
namespace {

// Builds models that each centre on one shape of data: a flat grid of instances, one mesh of many
// faces, or a chain of nested definitions. Each builder puts its squares into a definition and
// finishes by placing a definition under the root, and the caller owns the result. Squares start
// out at z = 0, and the mesh builder then raises them.
FaceSpec square(double x, double y, double size, Material* m) {
    FaceSpec f;
    f.outer = {{x, y, 0}, {x + size, y, 0}, {x + size, y + size, 0}, {x, y + size, 0}};
    f.front = m;
    return f;
}

}  // namespace

std::unique_ptr<Model> MakeInstanceGrid(int rows, int cols, double spacing) {
    auto m = std::make_unique<Model>();
    MaterialSpec ms;
    ms.name = "Cell";
    ms.color = {180, 120, 60, 255};
    Material* mat = m->addMaterial(ms);
    Definition* cell = m->addDefinition("Cell");
    m->addFace(cell->entities, square(0, 0, spacing * 0.5, mat));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m->addInstance(m->root, cell, Transform::Translation(c * spacing, r * spacing, 0), "cell_" + std::to_string(r) + "_" + std::to_string(c));
    return m;
}

std::unique_ptr<Model> MakeTessellatedMesh(int n) {
    auto m = std::make_unique<Model>();
    MaterialSpec ms;
    ms.name = "Terrain";
    ms.color = {90, 140, 70, 255};
    Material* mat = m->addMaterial(ms);
    Definition* terrain = m->addDefinition("Terrain");
    // Terraces: each quad flat at its own height, so faces differ without being warped.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            FaceSpec f = square(i, j, 1, mat);
            // Neighbours along i or j always land on different heights, as 7 and 13 are not
            // multiples of 17; i = j = 1 gives 3, so z = 0.75.
            for (Vec3& p : f.outer) p.z = ((i * 7 + j * 13) % 17) * 0.25;
            m->addFace(terrain->entities, f);
        }
    m->addInstance(m->root, terrain, Transform{});
    return m;
}

// Each level places the next one fanout times, so stored instances grow linearly and paths
// exponentially: depth 3 and fanout 2 store 6 instances but give 2 + 4 + 8 = 14 paths.
std::unique_ptr<Model> MakeDeepNesting(int depth, int fanout) {
    auto m = std::make_unique<Model>();
    MaterialSpec ms;
    ms.name = "Leaf";
    Material* mat = m->addMaterial(ms);
    std::vector<Definition*> levels;
    for (int d = 0; d < depth; ++d) levels.push_back(m->addDefinition("Level" + std::to_string(d)));
    // A depth of zero or less returns here, before back() and levels[0] would read an empty
    // vector.
    if (levels.empty()) return m;
    m->addFace(levels.back()->entities, square(0, 0, 10, mat));
    for (int d = 0; d + 1 < depth; ++d)
        for (int k = 0; k < fanout; ++k) m->addInstance(levels[size_t(d)]->entities, levels[size_t(d) + 1], Transform::Translation(k * 12.0, 0, 1));
    for (int k = 0; k < fanout; ++k) m->addInstance(m->root, levels[0], Transform::Translation(0, k * 12.0, 0));
    return m;
}

}  // namespace orvex_host
