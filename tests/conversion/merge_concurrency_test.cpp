// The merged entity manager filled from eight threads at once and collected with its loops
// on eight workers, over the 30 000-path assembly: the same result as one thread gives, and
// a clean run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>

#include "converter/mu/parallel_workers.h"
#include "orvex_host/assembly_generators.h"
#include "tests/conversion/merge_pipeline.h"

namespace {

struct Collected {
    std::vector<std::string> transforms, geometries, deleted;
    size_t points = 0;
};

Collected Collect(ms::MyEntityManager& mgr) {
    Collected c;
    mgr.updateMerges();
    for (const auto& t : mgr.getDirtyTransforms()) c.transforms.push_back(t->path);
    for (const auto& g : mgr.getDirtyGeometries()) {
        c.geometries.push_back(g->path);
        if (auto m = std::dynamic_pointer_cast<ms::Mesh>(g)) c.points += m->points.size();
    }
    for (const auto& d : mgr.getDeleted()) c.deleted.push_back(d.name);
    std::sort(c.transforms.begin(), c.transforms.end());
    std::sort(c.geometries.begin(), c.geometries.end());
    std::sort(c.deleted.begin(), c.deleted.end());
    return c;
}

void ExpectSame(const Collected& a, const Collected& b) {
    EXPECT_EQ(a.transforms, b.transforms);
    EXPECT_EQ(a.geometries, b.geometries);
    EXPECT_EQ(a.deleted, b.deleted);
    EXPECT_EQ(a.points, b.points);
}

TEST(MergeConcurrency, EightThreadsFillAndCollect) {
    auto model = orvex_host::MakeNestedAssembly(orvex_host::Assembly30k());
    mu::ParallelismLimit limit(8);

    ms::MyEntityManager one;
    mergepipe::Fill(one, mergepipe::Convert(*model), 1);
    const Collected expected = Collect(one);
    ASSERT_FALSE(expected.geometries.empty());
    ASSERT_FALSE(expected.transforms.empty());

    const mergepipe::Conversion conversion = mergepipe::Convert(*model);
    ms::MyEntityManager mgr;
    mergepipe::Fill(mgr, conversion, 8);
    ExpectSame(Collect(mgr), expected);
    mgr.clearDirtyFlags();

    // A second round: a tenth of the paths registered again from eight threads, moved, and
    // a few erased; then the same collection twice, as after a failed send.
    std::vector<std::shared_ptr<ms::Transform>> moved;
    for (size_t i = 0; i < conversion.entities.size(); i += 10) {
        auto t = std::dynamic_pointer_cast<ms::Transform>(conversion.entities[i].entity);
        if (!t || t->isGeometry()) continue;
        auto copy = std::static_pointer_cast<ms::Transform>(t->clone(true));
        copy->local_matrix[12] += 1.0f;
        copy->global_matrix[12] += 1.0f;
        copy->setLocalMatrix(copy->local_matrix);
        moved.push_back(copy);
    }
    std::vector<std::thread> pool;
    for (int w = 0; w < 8; ++w)
        pool.emplace_back([&, w] {
            for (size_t i = size_t(w); i < moved.size(); i += 8) mgr.addEntity(moved[i], false, true);
        });
    for (auto& th : pool) th.join();
    for (size_t i = 0; i < 20; ++i) mgr.eraseRecursive(moved[i * 7]->path);

    const Collected first = Collect(mgr);
    const Collected again = Collect(mgr);
    ExpectSame(first, again);
    EXPECT_FALSE(first.deleted.empty());
    mgr.clearDirtyFlags();
    EXPECT_TRUE(Collect(mgr).transforms.empty());
}

}  // namespace
