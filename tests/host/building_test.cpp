// The generated apartment building: the same spec writes the same file, the file loads, and
// the model holds what its parameters say (counted through the host's C API).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvex_host/building_generator.h"
#include "orvex_host/testing.h"
#include "tests/host/host_model_counts.h"
#include "tests/build_kind.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex_host;

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct BuildingTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("building_test_" + std::to_string(::getpid()));
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(BuildingTest, SameSpecSameFileAndItLoads) {
    const std::string a = Slurp(WriteBuildingModel(SmallBuilding(), (dir / "a").string()));
    const std::string b = Slurp(WriteBuildingModel(SmallBuilding(), (dir / "b").string()));
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    for (const char* png : {"oak.png", "tile.png", "fabric.png", "walnut.png"}) EXPECT_TRUE(fs::exists(dir / "a" / png)) << png;

    auto model = MakeBuilding(SmallBuilding(), (dir / "a").string());
    ASSERT_TRUE(model);
    size_t textured = 0;
    for (const Material* m : model->materials) textured += m->texture != nullptr;
    EXPECT_EQ(textured, 4u);
    // Window holes in the shared layouts' outside walls.
    const Definition* layout = model->findDefinition("Apartment layout 1");
    ASSERT_TRUE(layout);
    size_t holed = 0;
    for (const Face* f : layout->entities->faces) holed += !f->holes.empty();
    EXPECT_GE(holed, 2u);
    EXPECT_EQ(layout->entities->instances.size(), size_t(SmallBuilding().furniture_per_apartment));
}

// The presets have the shape the benchmarks rely on: instance paths as documented (shared
// layouts and unique groups alike), furniture between 1 000 and 50 000 triangles, and for
// the medium building about 2 500 paths and 20 million placed triangles.
TEST_F(BuildingTest, PresetsHoldWhatTheyPromise) {
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    struct Case {
        const char* name;
        BuildingSpec spec;
        size_t minPaths, maxPaths, minTriangles, maxTriangles;
    };
    const Case cases[] = {
        {"small", SmallBuilding(), 150, 200, 1000, 100000},
        {"medium", MediumBuilding(), 2400, 2600, 17000000, 22000000},
    };
    for (const Case& c : cases) {
        auto model = MakeBuilding(c.spec, (dir / c.name).string());
        ASSERT_TRUE(model) << c.name;
        const hostcount::Counts counts = hostcount::CountModel(SUModelRef{model.get()});
        EXPECT_EQ(counts.paths, BuildingInstancePaths(c.spec)) << c.name;
        EXPECT_GE(counts.paths, c.minPaths) << c.name;
        EXPECT_LE(counts.paths, c.maxPaths) << c.name;
        EXPECT_GE(counts.triangles, c.minTriangles) << c.name;
        EXPECT_LE(counts.triangles, c.maxTriangles) << c.name;
        if (c.spec.detail == 1.0) {
            for (const char* name : {"Lamp", "Bed"}) {
                const Definition* d = model->findDefinition(name);
                ASSERT_TRUE(d) << name;
                SUEntitiesRef e{d->entities};
                std::map<void*, hostcount::Counts> seen;
                const size_t t = hostcount::detail::Walk(e, seen).triangles;
                EXPECT_GE(t, 1000u) << name;
                EXPECT_LE(t, 50500u) << name;
            }
        }
    }
}

}  // namespace
