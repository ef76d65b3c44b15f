// Nested assemblies for the merging tests and benchmarks, built through the same builder
// the tests use.
#include "orvex_host/assembly_generators.h"

#include <string>

namespace orvex_host {
namespace {

// Builds a model whose root holds posts and shelves, whose shelf definition holds bins and lids,
// and whose bin definition holds boxes and lids. The loops over bins, boxes and lids run once per
// definition, and the placements of that definition share what they add, so few stored instances
// stand for many nested ones. Remainders of the loop index choose rotation, scale, hiding and
// paint, so equal specs give equal models.
FaceSpec Square(double x, double y, double z, double size, Material* m) {
    FaceSpec f;
    f.outer = {{x, y, z}, {x + size, y, z}, {x + size, y + size, z}, {x, y + size, z}};
    f.front = m;
    return f;
}

Transform Place(double x, double y, double z, double degrees, double sx, double sy, double sz) {
    // Scale comes first, then rotation, then translation; unequal scales applied after a turn
    // would shear the square.
    return Transform::Then(Transform::Then(Transform::Scaling(sx, sy, sz), Transform::RotationZ(degrees)),
                           Transform::Translation(x, y, z));
}

}  // namespace

std::unique_ptr<Model> MakeNestedAssembly(const AssemblySpec& spec) {
    auto m = std::make_unique<Model>();
    MaterialSpec grey;
    grey.name = "Grey";
    grey.color = {128, 128, 128, 255};
    Material* base = m->addMaterial(grey);
    MaterialSpec red;
    red.name = "Red";
    red.color = {200, 30, 30, 255};
    Material* paint = m->addMaterial(red);

    Definition* post = m->addDefinition("Post");
    m->addFace(post->entities, Square(0, 0, 0, 2, base));
    Definition* shelf = m->addDefinition("Shelf");
    m->addFace(shelf->entities, Square(0, 0, 0, 400, base));
    m->addFace(shelf->entities, Square(0, 0, 50, 400, base));
    Definition* bin = m->addDefinition("Bin");
    m->addFace(bin->entities, Square(0, 0, 0, 30, base));
    Definition* box = m->addDefinition("Box");
    m->addFace(box->entities, Square(0, 0, 0, 4, nullptr));
    Definition* lid = m->addDefinition("Lid");
    m->addFace(lid->entities, Square(0, 0, 0, 3, nullptr));

    m->addFace(m->root, Square(-100, -100, 0, 50, base));
    m->addFace(m->root, Square(-200, -100, 0, 50, base));

    for (int i = 0; i < spec.posts; ++i) {
        // Posts stand 100 to a row: post 205 sits at x 25, y 2010, turned 90 degrees, with z scale
        // 2.
        Instance* p = m->addInstance(m->root, post, Place((i % 100) * 5.0, 2000 + (i / 100) * 5.0, 0, (i % 4) * 90.0, 1, 1, 1 + (i % 3)));
        if (i % 1000 == 999) m->setHidden(p, true);
    }
    for (int s = 0; s < spec.shelves; ++s) {
        Instance* sh = m->addInstance(m->root, shelf, Place(s * 500.0, 0, 0, s % 2 ? 90.0 : 0.0, 1, 1, 1));
        (void)sh;
    }
    for (int k = 0; k < spec.bins_per_shelf; ++k) {
        Transform t = Place((k % 10) * 35.0, (k / 10) * 35.0, 1, (k % 3) * 30.0, 1, 1 + (k % 2), 1);
        if (k == 5) t.m[4] += 0.5;  // sheared: its y axis leans along x
        Instance* b = m->addInstance(shelf->entities, bin, t);
        if (k % 7 == 3) m->setMaterial(b, paint);
        if (k == 1) m->setHidden(b, true);
    }
    for (int k = 0; k < spec.lids_per_shelf; ++k)
        m->addInstance(shelf->entities, lid, Place(10 + (k % 40) * 9.0, 380 + (k / 40) * 9.0, 60, k * 15.0, 1, 1, 1));
    for (int k = 0; k < spec.boxes_per_bin; ++k) {
        // Box 7 lands at x 12, y 6.5, turned 135 degrees, with x scale 0.6.
        Instance* x = m->addInstance(bin->entities, box, Place(1 + (k % 5) * 5.5, 1 + (k / 5) * 5.5, 2, (k % 4) * 45.0, 0.5 + 0.1 * (k % 3), 1, 1));
        if (k == 0) m->setHidden(x, true);
    }
    for (int k = 0; k < spec.lids_per_bin; ++k)
        m->addInstance(bin->entities, lid, Place(1 + (k % 7) * 4.0, 1 + (k / 7) * 4.0, 8, k * 10.0, 1, 1, 1));
    return m;
}

AssemblySpec Assembly30k() { return AssemblySpec{}; }

// Gives 100000 nested placements: 30000 posts plus 20 shelves, each counting 1 for itself, 99 lids
// and 100 bins of 1 + 20 + 13, which is 3500 per shelf.
AssemblySpec Assembly100k() {
    AssemblySpec s;
    s.posts = 30000;
    s.shelves = 20;
    s.bins_per_shelf = 100;
    s.lids_per_shelf = 99;
    s.boxes_per_bin = 20;
    s.lids_per_bin = 13;
    return s;
}

}  // namespace orvex_host
