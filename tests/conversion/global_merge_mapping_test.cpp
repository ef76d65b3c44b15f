// The global merge mapping: where merging starts and stops, the face arithmetic, hidden,
// nested, light and proxy paths, and the same mapping with any number of threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter/conversion/global_merge_mapping.h"
#include "converter/mu/parallel_workers.h"
#include "orvex_host/assembly_generators.h"
#include "tests/conversion/host_fixture.h"

using namespace convtest;

namespace {

struct Log {
    std::vector<std::string> texts;
    MergeLogFunction fn() {
        return [this](std::string t) { texts.push_back(std::move(t)); };
    }
};

std::string P(std::initializer_list<const Entity*> path) {
    std::string s = "/0";
    for (const Entity* e : path) s += "/" + std::to_string(e->id);
    return s;
}

Definition* WithFaces(Model& m, const std::string& name, int faces) {
    Definition* d = m.addDefinition(name);
    for (int i = 0; i < faces; ++i) m.addFace(d->entities, Square(1 + i));
    return d;
}

std::vector<Instance*> PlaceMany(Model& m, Definition* d, int n, Entities* where = nullptr) {
    std::vector<Instance*> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) out.push_back(m.addInstance(where ? where : m.root, d, Transform::Translation(i * 3.0, 0, 0)));
    return out;
}

MergeMapping Build(Model& m, Log& log) {
    CurrentModelScope scope(&m);
    return BuildGlobalMergeMapping(M(&m), log.fn());
}

const std::string kStartText20001 =
    "Model with 20001 paths will be merged except those with to many faces.(Limit paths num is 20000)";

TEST(GlobalMergeMapping, MergingStartsAbove20000Paths) {
    for (int n : {20000, 20001}) {
        Model m;
        Definition* cell = WithFaces(m, "Cell", 1);
        PlaceMany(m, cell, n);
        PlaceMany(m, m.addDefinition("Empty"), 50);  // no geometry: not counted
        Log log;
        const MergeMapping mapping = Build(m, log);
        if (n == 20000) {
            EXPECT_TRUE(mapping.empty());
            EXPECT_TRUE(log.texts.empty());
            continue;
        }
        EXPECT_EQ(log.texts, std::vector<std::string>{kStartText20001});
        // Every definition is merged: the empty one too, into the root.
        EXPECT_EQ(mapping.size(), size_t(n) + 50 + 1);
        EXPECT_EQ(mapping.at("/0"), "/0");
        EXPECT_EQ(mapping.at(P({cell->instances[17]})), "/0");
    }
}

TEST(GlobalMergeMapping, PathsLimitStopsAtTheNextDefinitionWithGeometry) {
    // Merge order: A (10002), C (10001, no faces), E (10000), B (9999). After A, 19999 paths
    // remain: C passes (no geometry), E stops the walk before its paths are subtracted.
    Model m;
    Definition* a = WithFaces(m, "A", 1);
    Definition* c = m.addDefinition("C");
    Definition* e = WithFaces(m, "E", 1);
    Definition* b = WithFaces(m, "B", 1);
    PlaceMany(m, a, 10002);
    PlaceMany(m, c, 10001);
    PlaceMany(m, e, 10000);
    PlaceMany(m, b, 9999);
    Log log;
    const MergeMapping mapping = Build(m, log);
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Model with 30001 paths will be merged except those with to many faces.(Limit paths num is 20000)",
                             "Reach paths limit(20000). 2 definitions won't be merged"}));
    EXPECT_EQ(mapping.size(), 10002u + 10001u + 1u);
    EXPECT_EQ(mapping.count(P({a->instances[0]})), 1u);
    EXPECT_EQ(mapping.count(P({c->instances[0]})), 1u);
    EXPECT_EQ(mapping.count(P({e->instances[0]})), 0u);
    EXPECT_EQ(mapping.count(P({b->instances[0]})), 0u);
}

DefinitionMergeStats Stats(int32_t id, uint64_t faces, size_t paths, std::unordered_map<int32_t, uint64_t> parents) {
    DefinitionMergeStats s;
    s.id = id;
    s.faces = faces;
    s.has_geometry = faces > 0;
    s.path_count = paths;
    s.parent_counts = std::move(parents);
    return s;
}

TEST(GlobalMergeMapping, FaceArithmeticOfADefinitionPlacedFourTimes) {
    // K placed 4 times in Q; Q placed `q_placements` times at the root.
    struct Case {
        uint64_t k_faces;
        uint64_t q_placements;
        size_t merged;
        const char* text;
    } cases[] = {
        // K adds 3 x 1M; Q then carries 1 + 4 x 1M faces, and its 5 placements add 4 x that.
        {1000000, 5, 1, "Reach faces limit(15000000). 1 definitions won't be merged"},
        // 3 x 4M on top of the 4M counted already passes the limit at K itself.
        {4000000, 5, 0, "Reach faces limit(15000000). 2 definitions won't be merged"},
        // One placement of Q duplicates nothing.
        {1000000, 1, 2, nullptr},
    };
    for (const Case& k : cases) {
        DefinitionMergeStats kd = Stats(2, k.k_faces, 40, {{7, 4}});
        DefinitionMergeStats q = Stats(7, 1, 10, {{0, k.q_placements}});
        Log log;
        const size_t merged = SelectMergedDefinitions({&kd, &q}, 100000, k.k_faces + 1, log.fn());
        EXPECT_EQ(merged, k.merged) << k.k_faces;
        EXPECT_EQ(log.texts, k.text ? std::vector<std::string>{k.text} : std::vector<std::string>{}) << k.k_faces;
    }
}

TEST(GlobalMergeMapping, SortOrderBreaksTiesByEntityId) {
    DefinitionMergeStats a = Stats(9, 3, 0, {}), b = Stats(4, 3, 0, {}), c = Stats(1, 5, 0, {}), d = Stats(2, 1, 0, {});
    a.used_instances = b.used_instances = c.used_instances = 10;
    d.used_instances = 11;
    std::vector<DefinitionMergeStats*> v{&a, &b, &c, &d};
    std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return CompareDefinitionsForMerge(*x, *y); });
    EXPECT_EQ(v[0]->id, 2);  // most used instances
    EXPECT_EQ(v[1]->id, 1);  // then most faces
    EXPECT_EQ(v[2]->id, 4);  // then the lower id
    EXPECT_EQ(v[3]->id, 9);
}

TEST(GlobalMergeMapping, NestedAndHiddenPaths) {
    Model m;
    Definition* x = WithFaces(m, "X", 1);
    Definition* y = WithFaces(m, "Y", 2);
    const auto xs = PlaceMany(m, x, 20001);
    Instance* inner = m.addInstance(x->entities, y, Transform::Translation(0, 0, 1));
    m.setHidden(xs[5], true);
    Log log;
    const MergeMapping mapping = Build(m, log);
    // The hidden paths count...
    ASSERT_FALSE(log.texts.empty());
    EXPECT_EQ(log.texts[0], "Model with 40002 paths will be merged except those with to many faces.(Limit paths num is 20000)");
    // ...but are not mapped.
    EXPECT_EQ(mapping.count(P({xs[5]})), 0u);
    EXPECT_EQ(mapping.count(P({xs[5], inner})), 0u);
    EXPECT_EQ(mapping.size(), 2 * 20000u + 1);
    EXPECT_EQ(mapping.at(P({xs[12]})), "/0");
    EXPECT_EQ(mapping.at(P({xs[12], inner})), "/0");
    EXPECT_EQ(mapping.at("/0"), "/0");
}

// Paths are made from the paths of the definition holding each instance; a definition that
// (wrongly) holds itself ends each of its branches instead, as the walk up from an instance does.
TEST(GlobalMergeMapping, DefinitionHoldingItself) {
    Model m;
    Definition* cell = WithFaces(m, "Cell", 1);
    Definition* loop = WithFaces(m, "Loop", 1);
    const auto cells = PlaceMany(m, cell, 20001);
    Instance* outer = m.addInstance(m.root, loop, Transform::Translation(0, 5, 0));
    Instance* inner = m.addInstance(loop->entities, loop, Transform::Translation(0, 0, 1));
    Log log;
    const MergeMapping mapping = Build(m, log);
    // Loop's two paths, /outer and /outer/inner, are counted; the walk stops before Loop.
    ASSERT_FALSE(log.texts.empty());
    EXPECT_EQ(log.texts[0], "Model with 20003 paths will be merged except those with to many faces.(Limit paths num is 20000)");
    EXPECT_EQ(mapping.size(), 20001u + 1u);
    EXPECT_EQ(mapping.at(P({cells[20000]})), "/0");
    EXPECT_EQ(mapping.count(P({outer})), 0u);
    EXPECT_EQ(mapping.count(P({outer, inner})), 0u);
}

TEST(GlobalMergeMapping, LightsAndProxiesAreNeitherCountedNorMerged) {
    for (int cells : {15000, 20001}) {
        Model m;
        Definition* cell = WithFaces(m, "Cell", 1);
        Definition* light = WithFaces(m, "Lamp", 1);
        m.addDictionary(light, "OrvexRenderLight.spot");
        Definition* proxy = WithFaces(m, "Sofa", 1);
        m.addDictionary(proxy, "OrvexLiteModeAsset");
        PlaceMany(m, cell, cells);
        const auto lamps = PlaceMany(m, light, 20001);
        const auto sofas = PlaceMany(m, proxy, 20001);
        Log log;
        const MergeMapping mapping = Build(m, log);
        if (cells == 15000) {
            EXPECT_TRUE(mapping.empty());
            EXPECT_TRUE(log.texts.empty());
            continue;
        }
        EXPECT_EQ(log.texts, std::vector<std::string>{kStartText20001});
        EXPECT_EQ(mapping.size(), 20001u + 1u);
        EXPECT_EQ(mapping.count(P({lamps[0]})), 0u);
        EXPECT_EQ(mapping.count(P({sofas[0]})), 0u);
    }
}

// The 30 000-path assembly against a mapping worked out from the model's own structure,
// and the same result on one thread and on many.
TEST(GlobalMergeMapping, AssemblyMappingFromTheModelOnAnyNumberOfThreads) {
    auto model = MakeNestedAssembly(Assembly30k());
    Model& m = *model;
    Definition* post = m.findDefinition("Post");
    Definition* shelf = m.findDefinition("Shelf");
    Definition* bin = m.findDefinition("Bin");
    Definition* box = m.findDefinition("Box");

    // Box (10 000 paths) and Post (9 500) are merged; Lid is where the walk stops.
    MergeMapping expected{{"/0", "/0"}};
    for (Instance* p : post->instances)
        if (!p->hidden) expected[P({p})] = "/0";
    for (Instance* s : shelf->instances)
        for (Instance* b : bin->instances) {
            if (b->parent != shelf->entities) continue;
            for (Instance* x : box->instances) {
                if (s->hidden || b->hidden || x->hidden) continue;
                expected[P({s, b, x})] = P({s, b});
                expected[P({s, b})] = P({s, b});
            }
        }

    std::vector<std::string> first_texts;
    for (int threads : {1, 8, 3}) {
        mu::ParallelismLimit limit{size_t(threads)};
        Log log;
        const MergeMapping mapping = Build(m, log);
        EXPECT_EQ(mapping, expected) << threads;
        EXPECT_EQ(log.texts, (std::vector<std::string>{
                                 "Model with 30000 paths will be merged except those with to many faces.(Limit paths num is 20000)",
                                 "Reach paths limit(20000). 3 definitions won't be merged"}))
            << threads;
    }
}

}  // namespace
