// The part stages of an export over the sample house and the 150 x 150 grid, under part
// strategies 1 and 2: the group-info document is valid JSON to Python, the same bytes
// whatever the number of threads, and every model's placement is the one computed here
// from the model's own records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "converter/mu/parallel_workers.h"
#include "converter/services/group_info.h"
#include "orvex_host/testing.h"
#include "tests/services/part_export_fixture.h"
#include "tests/build_kind.h"

using namespace parttest;

namespace {

// The process id keeps test processes running at the same time out of each other's files.
std::filesystem::path TempDir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("orvex_part_export_" + std::to_string(::getpid())) / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// Each call starts from a fresh ExportedParts, so equal output cannot come from state left by an
// earlier run. The limit object lives until the text has been written.
std::string GroupInfo(Model& model, int strategy, size_t threads) {
    mu::ParallelismLimit limit(threads);
    ExportedParts x;
    RunPartStages(x, model, strategy, TempDir("textures"));
    return writeGroupInfoJson(x.manager);
}

bool PythonReads(const std::string& text) {
    const auto file = TempDir("json") / "groupinfo.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Python opens it.
    std::ofstream(file, std::ios::binary) << text;
    const std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' " + file.string();
    return std::system(cmd.c_str()) == 0;
}

// The rotation a written quaternion stands for, as a row-vector 3x3 (the writer exchanges
// the first two axes and negates w).
std::array<double, 9> RotationOf(const nlohmann::json& r) {
    const double x = r["y"], y = r["x"], z = r["z"], w = -double(r["w"]);
    // Column-vector matrix of (x, y, z, w), transposed for row vectors.
    const double c[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    // A written z of 0.7071 and w of -0.7071 gives the rows (0, 1, 0), (-1, 0, 0), (0, 0, 1), a
    // quarter turn that takes x to y.
    std::array<double, 9> rows{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rows[size_t(3 * i + j)] = c[3 * j + i];
    return rows;
}

bool Near(double got, double want) { return std::fabs(got - want) <= 1e-5 * std::max(1.0, std::fabs(want)); }

// Compares the set of model ids first, then each model's transform with the oracle's matrix split
// into translation, signed scale and rotation.
void ExpectPlacements(const std::string& text, const Model& model, int strategy) {
    const auto oracle = OraclePlacements(model, strategy);
    const auto doc = nlohmann::json::parse(text);
    std::set<std::string> want, got;
    // Parts that no visible face reaches must be absent from the document, so they are left out of
    // the expected set.
    for (const auto& [file, o] : oracle)
        if (o.hasGeometry) want.insert(file);
    for (const auto& m : doc["models"]) got.insert(std::string(m["id"]));
    EXPECT_EQ(got, want);
    for (const auto& m : doc["models"]) {
        const std::string id = m["id"];
        SCOPED_TRACE(id);
        ASSERT_TRUE(oracle.count(id));
        const Mat& p = oracle.at(id).placement;
        double len[3], det = p[0] * (p[5] * p[10] - p[6] * p[9]) - p[1] * (p[4] * p[10] - p[6] * p[8]) +
                              p[2] * (p[4] * p[9] - p[5] * p[8]);
        // For a mirrored matrix all three lengths turn negative, so that dividing the rows by them
        // leaves a proper rotation: scale (-1, 1, 1) becomes scale (-1, -1, -1) with the rows (1,
        // 0, 0), (0, -1, 0), (0, 0, -1).
        for (int i = 0; i < 3; ++i) len[i] = std::sqrt(Dot3(p, i, i)) * (det < 0 ? -1 : 1);
        bool identity = true;
        for (size_t i = 0; i < 16; ++i) identity = identity && std::fabs(p[i] - kIdentity[i]) < 1e-4;
        // A placement within 1e-4 of the identity is written with no transform at all, so there is
        // nothing more to compare.
        ASSERT_EQ(m.contains("transform"), !identity);
        if (identity) continue;
        const auto& t = m["transform"];
        // The first two axes trade places in the document: its x comes from the oracle's y. An
        // oracle value of 10 is expected as 25.4.
        EXPECT_PRED2(Near, double(t["translation"]["x"]), p[13] * 2.54);
        EXPECT_PRED2(Near, double(t["translation"]["y"]), p[12] * 2.54);
        EXPECT_PRED2(Near, double(t["translation"]["z"]), p[14] * 2.54);
        // Scales this close to 1 are expected as exactly 1, because Near is tighter than the 1e-4
        // allowed here. A mirrored part has lengths of -1 and does not qualify.
        const bool unit = std::fabs(len[0] - 1) < 1e-4 && std::fabs(len[1] - 1) < 1e-4 && std::fabs(len[2] - 1) < 1e-4;
        EXPECT_PRED2(Near, double(t["scale3D"]["x"]), unit ? 1 : len[1]);
        EXPECT_PRED2(Near, double(t["scale3D"]["y"]), unit ? 1 : len[0]);
        EXPECT_PRED2(Near, double(t["scale3D"]["z"]), unit ? 1 : len[2]);
        const auto r = RotationOf(t["rotation"]);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_PRED2(Near, r[size_t(3 * i + j)], p[size_t(4 * i + j)] / len[i]) << i << "," << j;
    }
}

void CheckModel(Model& model) {
    CurrentModelScope scope(&model);
    // hardware_concurrency may return 0, so at least two threads are requested.
    const size_t all = std::max(2u, std::thread::hardware_concurrency());
    for (int strategy : {1, 2}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        const std::string first = GroupInfo(model, strategy, 1);
        EXPECT_TRUE(PythonReads(first));
        ExpectPlacements(first, model, strategy);
        // One thread gives the reference text. Going back to 1 and repeating the other counts also
        // catches output that changes from run to run with the same number of threads.
        const std::vector<size_t> repeats{2, all, 1, 2, all};
        for (size_t threads : repeats) EXPECT_EQ(GroupInfo(model, strategy, threads), first) << threads << " threads";
    }
}

TEST(PartExport, SampleHouse) {
    std::string error;
    auto house = LoadModelFile(std::string(ORVEX_SAMPLE_MODELS) + "/house.json", &error);
    ASSERT_TRUE(house) << error;
    CheckModel(*house);
}

TEST(PartExport, Grid150x150) {
    // Comes before the grid is built, so a skipped run does not pay for it.
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    auto grid = MakeInstanceGrid(150, 150);
    CheckModel(*grid);
}

}  // namespace
