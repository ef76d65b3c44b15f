// A model at the scale users reach: many placed instances over a few hundred definitions.
#include <cmath>
#include <string>

#include "orvex_host/testing.h"

namespace orvex_host {

std::unique_ptr<Model> MakeInstancedScene(int definitions, int instances, int triangles_per_definition) {
    auto m = std::make_unique<Model>();
    constexpr int kPaints = 8;
    std::vector<Material*> paints;
    for (int i = 0; i < kPaints; ++i) {
        MaterialSpec ms;
        ms.name = "Paint" + std::to_string(i);
        ms.color = {uint8_t(40 + 25 * i), uint8_t(200 - 20 * i), uint8_t(90 + 15 * (i % 3)), 255};
        paints.push_back(m->addMaterial(ms));
    }
    // Each definition is a row of unit quads (two triangles each), terraced so that faces
    // differ from one definition to the next without being warped.
    const int quads = std::max(1, triangles_per_definition / 2);
    std::vector<Definition*> defs;
    for (int d = 0; d < definitions; ++d) {
        Definition* def = m->addDefinition("Part" + std::to_string(d));
        for (int k = 0; k < quads; ++k) {
            const double z = (d % 10) * 2 + (k % 3);
            FaceSpec f;
            f.outer = {{double(k), 0, z}, {k + 1.0, 0, z}, {k + 1.0, 1, z}, {double(k), 1, z}};
            f.front = paints[size_t((d + k) % kPaints)];
            m->addFace(def->entities, f);
        }
        defs.push_back(def);
    }
    const int side = int(std::ceil(std::sqrt(double(std::max(1, instances)))));
    const double spacing = quads + 10.0;
    for (int i = 0; i < instances && !defs.empty(); ++i)
        m->addInstance(m->root, defs[size_t(i % definitions)], Transform::Translation((i % side) * spacing, (i / side) * 4.0, 0));
    return m;
}

}  // namespace orvex_host
