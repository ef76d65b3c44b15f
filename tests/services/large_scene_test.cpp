// The large scene written, saved and read back: every triangle and every matrix against
// values computed from the scene's source data.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <mutex>

#include "tests/services/large_scene_fixture.h"
#include "tests/build_kind.h"

namespace writer_test {
namespace {

// The package frame: the scene's first two axes exchanged, lengths in centimetres.
Vec3 ToPackage(const Vec3& p) { return {p[1] * kInch, p[0] * kInch, p[2] * kInch}; }

// The placement as a row-vector matrix (scale, then rotation, then translation), seen in
// the package frame.
std::array<double, 16> ExpectedMatrix(const Placement& p) {
    const double x = p.rotation[0], y = p.rotation[1], z = p.rotation[2], w = p.rotation[3];
    // Row i is where the scene's axis i goes.
    const double R[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
        {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
        {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)},
    };
    const int swap[3] = {1, 0, 2};
    std::array<double, 16> m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[4 * i + j] = p.scale[swap[i]] * R[swap[i]][swap[j]];
    const Vec3 t = ToPackage(p.position);
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1;
    return m;
}

void ExpectMatrix(const orvex_plugin::Matrix& got, const Placement& p, const std::string& what) {
    const auto want = ExpectedMatrix(p);
    for (int i = 0; i < 16; ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << what << " element " << i;
}

void ExpectTriangles(const orvex_plugin::Node& node, const MeshSource& mesh) {
    std::size_t b = 0;
    for (const Submesh& s : mesh.submeshes) {
        ASSERT_LT(b, node.batches.size()) << node.path;
        const orvex_plugin::TriangleBatch& batch = node.batches[b++];
        EXPECT_EQ(batch.material, s.material == kUnknownMaterial ? "" : "mat" + std::to_string(s.material));
        ASSERT_EQ(batch.count, std::uint32_t(s.count / 3)) << node.path;
        ASSERT_EQ(batch.positions.size(), std::size_t(s.count) * 3) << node.path;
        for (std::int32_t k = 0; k < s.count; ++k) {
            // Corners from the submesh's last index down to its first.
            const Vec3 want = ToPackage(mesh.points[std::size_t(mesh.indices[std::size_t(s.offset + s.count - 1 - k)])]);
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(batch.positions[std::size_t(3 * k + c)], want[c], 1e-3) << node.path << " corner " << k;
        }
    }
    EXPECT_EQ(b, node.batches.size()) << node.path;
}

void SaveTo(OrvexSession s, const fs::path& file) {
    std::lock_guard<std::mutex> lock(PluginSaveMutex());
    OrvexSetThumbnailPath(s, u"");
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, file.u16string().c_str()));
}

TEST_F(WriterTest, LargeSceneReadsBackAsItsSourceSays) {
    SKIP_SCALE_TEST_UNDER_SANITIZERS();
    const SceneSource src = MakeSource();
    OrvexSession s = 0;
    WriteSceneToPluginSession(s, BuildScene(src), false);
    SaveTo(s, dir / "large.zizodo");
    DestroySession(s);
    const orvex_plugin::Scene read = orvex_plugin::ReadPackage((dir / "large.zizodo").string()).scene;

    // The reader's own finders search the lists; the scene is large, so index it once.
    std::unordered_map<std::string, const orvex_plugin::Node*> nodes;
    std::unordered_map<std::string, const orvex_plugin::Duplicate*> duplicates;
    for (const auto& n : read.nodes) nodes[n.path] = &n;
    for (const auto& d : read.duplicates) duplicates[d.path] = &d;
    auto findNode = [&](const std::string& p) { auto it = nodes.find(p); return it == nodes.end() ? nullptr : it->second; };
    auto findDuplicate = [&](const std::string& p) {
        auto it = duplicates.find(p);
        return it == duplicates.end() ? nullptr : it->second;
    };
    std::map<std::string, const MeshSource*> meshes;
    for (const MeshSource& m : src.meshes) meshes[m.path] = &m;
    // What each mesh path is written as: its own node when visible, else the first
    // instance of it.
    std::map<std::string, std::string> writtenAs;
    std::size_t expectNodes = 0, expectDuplicates = 0;
    for (const MeshSource& m : src.meshes) {
        if (!m.visible) continue;
        writtenAs[m.path] = m.path;
        const orvex_plugin::Node* node = findNode(m.path);
        ASSERT_NE(node, nullptr) << m.path;
        ExpectMatrix(node->matrix, m.placement, m.path);
        ExpectTriangles(*node, m);
        ++expectNodes;
    }
    for (const TransformSource& t : src.transforms) {
        if (t.reference.empty()) {
            EXPECT_EQ(findNode(t.path), nullptr);
            EXPECT_EQ(findDuplicate(t.path), nullptr);
            continue;
        }
        auto it = writtenAs.find(t.reference);
        if (it == writtenAs.end()) {
            writtenAs[t.reference] = t.path;
            const orvex_plugin::Node* node = findNode(t.path);
            ASSERT_NE(node, nullptr) << t.path;
            ExpectMatrix(node->matrix, t.placement, t.path);
            ExpectTriangles(*node, *meshes.at(t.reference));
            ++expectNodes;
            continue;
        }
        const orvex_plugin::Duplicate* dup = findDuplicate(t.path);
        ASSERT_NE(dup, nullptr) << t.path;
        EXPECT_EQ(dup->source, it->second);
        ExpectMatrix(dup->matrix, t.placement, t.path);
        ++expectDuplicates;
    }
    EXPECT_EQ(read.nodes.size(), expectNodes + kMaterials);  // and one tiny node per material
    EXPECT_EQ(read.duplicates.size(), expectDuplicates);
    EXPECT_GE(expectDuplicates, std::size_t(kTransforms / 2 - kMeshes / 10));  // half, less the prototypes
}

}  // namespace
}  // namespace writer_test
