// A scene the size of a real export (2 000 meshes with submeshes, 20 000 transforms, half
// of them instances) written, saved and read back against values the test computes itself
// from the scene's source data; and the same scene written on eight threads at once.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/services/writer_fixture.h"

namespace writer_test {
namespace {

// A fixed-seed generator fills plain structs with double-precision source data, and BuildScene
// turns that data into the scene the writer takes, narrowing it to floats. The expected matrices
// and corners are worked out from the same source data, never from the built scene, so an error in
// building or writing shows up as a difference. The first test follows one package from writing
// through saving to reading back. The second compares the packages of eight concurrent writes with
// each other. Saving goes through one shared mutex in both tests.
constexpr int kMeshes = 2000;
constexpr int kTransforms = 20000;
constexpr int kMaterials = 4;
constexpr int kUnknownMaterial = 99;
constexpr double kInch = 2.54;  // centimetres

using Vec3 = std::array<double, 3>;

struct Placement {
    Vec3 position;
    std::array<double, 4> rotation;  // x, y, z, w
    Vec3 scale;
};

// Offsets in submeshes count into indices, and indices count into this mesh's own points.
struct MeshSource {
    std::string path;
    bool visible = true;
    Placement placement;
    std::vector<Vec3> points;  // inches, the export's right-handed Z-up frame
    std::vector<std::int32_t> indices;
    std::vector<Submesh> submeshes;
};

struct TransformSource {
    std::string path;
    // Empty for a plain transform, otherwise the path of the mesh it shows.
    std::string reference;
    Placement placement;
};

struct SceneSource {
    std::vector<MeshSource> meshes;
    std::vector<TransformSource> transforms;
};

// The draws stand in braces, which C++ evaluates left to right, so a given generator state gives
// the same placement each time. Scale stays between 0.5 and 2, so no placement mirrors or flattens
// a mesh.
Placement RandomPlacement(std::mt19937& rng) {
    std::uniform_real_distribution<double> pos(-500, 500), unit(-1, 1), scale(0.5, 2);
    Placement p;
    p.position = {pos(rng), pos(rng), pos(rng)};
    std::array<double, 4> q{unit(rng), unit(rng), unit(rng), unit(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // ExpectedMatrix uses the rotation formula for unit quaternions, so the length has to be 1.
    for (double& v : q) v /= n;
    p.rotation = q;
    p.scale = {scale(rng), scale(rng), scale(rng)};
    return p;
}

SceneSource MakeSource() {
    // Both tests, and every scene built from this source, rest on the same numbers. Adding or
    // moving a draw changes all the data after it, but no expected value is stored, so the tests
    // follow.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> coord(-40, 40);
    SceneSource src;
    for (int m = 0; m < kMeshes; ++m) {
        MeshSource mesh;
        mesh.path = "/model/mesh" + std::to_string(m);
        mesh.visible = m % 10 != 3;  // every tenth one a prototype only instances show
        mesh.placement = RandomPlacement(rng);
        const int points = 6 + m % 5;
        for (int i = 0; i < points; ++i) mesh.points.push_back({coord(rng), coord(rng), coord(rng)});
        const int submeshes = 1 + m % 3;
        for (int s = 0; s < submeshes; ++s) {
            const int triangles = 1 + (m + s) % 4;
            const std::int32_t material = (m + s) % 7 == 0 ? kUnknownMaterial : (m + s) % kMaterials;
            // The offset is the index count before this submesh's own indices are added, so this
            // must come before the loop below. Mesh 2 has three submeshes of 3, 4 and 1 triangles:
            // offsets 0, 9 and 21, counts 9, 12 and 3, materials 2, 3 and 0.
            mesh.submeshes.push_back({std::int32_t(mesh.indices.size()), 3 * triangles, material});
            // Indices are drawn independently, so a triangle may name the same point twice.
            // ExpectTriangles still counts it, so the writer must keep such triangles.
            for (int k = 0; k < 3 * triangles; ++k) mesh.indices.push_back(std::int32_t(rng() % points));
        }
        src.meshes.push_back(std::move(mesh));
    }
    for (int t = 0; t < kTransforms; ++t) {
        TransformSource tr;
        tr.path = "/model/node" + std::to_string(t);
        // Odd transforms become instances. As 7t is odd too and 7 shares no factor with 2000, they
        // reach only odd-numbered meshes, each exactly ten times. Hidden meshes end in 3, so every
        // one of them has instances.
        if (t % 2 == 1) tr.reference = src.meshes[(t * 7) % kMeshes].path;
        tr.placement = RandomPlacement(rng);
        src.transforms.push_back(std::move(tr));
    }
    return src;
}

void Apply(ms::Transform& t, const Placement& p) {
    t.position = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
    t.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
    t.scale = {float(p.scale[0]), float(p.scale[1]), float(p.scale[2])};
}

std::shared_ptr<ms::Scene> BuildScene(const SceneSource& src) {
    auto scene = NewScene(false);
    // Only ids 0 to 3 exist, so submeshes with kUnknownMaterial point at nothing and are expected
    // back with an empty material name.
    for (int i = 0; i < kMaterials; ++i) scene->assets.push_back(NewMaterial("mat" + std::to_string(i), i));
    for (const MeshSource& m : src.meshes) {
        std::vector<mu::float3> pts;
        for (const Vec3& p : m.points) pts.push_back({float(p[0]), float(p[1]), float(p[2])});
        auto mesh = SubmeshMesh(m.path, pts, m.indices, m.submeshes);
        Apply(*mesh, m.placement);
        if (!m.visible) mesh->visibility = 0;
        scene->entities.push_back(mesh);
    }
    for (const TransformSource& t : src.transforms) {
        auto tr = Instance(t.path, t.reference);
        Apply(*tr, t.placement);
        scene->entities.push_back(tr);
    }
    return scene;
}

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
    // Exchanging the axes applies to both rows and columns. With no rotation and scale (1, 2, 3)
    // the diagonal becomes 2, 1, 3. The points are already in centimetres, so the inch factor
    // enters only the translation: position (10, 20, 30) gives (50.8, 25.4, 76.2).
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

// The tolerance is absolute up to 1 and relative above it, as floats lose absolute precision with
// size: a translation of 1270 may be off by 0.127.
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
        // Exchanging two axes mirrors the mesh, so the corner order is reversed to keep each
        // triangle's front side. This reverses the order of the triangles too: with offset 9 and
        // count 12, corner 0 uses index 20 and corner 11 uses index 9.
        for (std::int32_t k = 0; k < s.count; ++k) {
            // Corners from the submesh's last index down to its first.
            const Vec3 want = ToPackage(mesh.points[std::size_t(mesh.indices[std::size_t(s.offset + s.count - 1 - k)])]);
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(batch.positions[std::size_t(3 * k + c)], want[c], 1e-3) << node.path << " corner " << k;
        }
    }
    // The loop notices a missing batch, this a surplus one.
    EXPECT_EQ(b, node.batches.size()) << node.path;
}

void SaveTo(OrvexSession s, const fs::path& file) {
    // The lock covers the thumbnail path and the save together, as in the threaded test.
    std::lock_guard<std::mutex> lock(PluginSaveMutex());
    OrvexSetThumbnailPath(s, u"");
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, file.u16string().c_str()));
}

TEST_F(WriterTest, LargeSceneReadsBackAsItsSourceSays) {
    const SceneSource src = MakeSource();
    OrvexSession s = 0;
    WriteSceneToPluginSession(s, BuildScene(src), false);
    SaveTo(s, dir / "large.zizodo");
    DestroySession(s);
    const orvex_plugin::Scene read = orvex_plugin::ReadPackage((dir / "large.zizodo").string()).scene;

    std::map<std::string, const MeshSource*> meshes;
    for (const MeshSource& m : src.meshes) meshes[m.path] = &m;
    // What each mesh path is written as: its own node when visible, else the first
    // instance of it.
    std::map<std::string, std::string> writtenAs;
    std::size_t expectNodes = 0, expectDuplicates = 0;
    for (const MeshSource& m : src.meshes) {
        if (!m.visible) continue;
        writtenAs[m.path] = m.path;
        const orvex_plugin::Node* node = read.findNode(m.path);
        ASSERT_NE(node, nullptr) << m.path;
        ExpectMatrix(node->matrix, m.placement, m.path);
        ExpectTriangles(*node, m);
        ++expectNodes;
    }
    for (const TransformSource& t : src.transforms) {
        // A transform that shows no mesh must leave neither a node nor a duplicate.
        if (t.reference.empty()) {
            EXPECT_EQ(read.findNode(t.path), nullptr);
            EXPECT_EQ(read.findDuplicate(t.path), nullptr);
            continue;
        }
        auto it = writtenAs.find(t.reference);
        if (it == writtenAs.end()) {
            // The first instance of a hidden mesh carries the geometry under its own path and
            // placement, and later instances must name it as their source. This relies on walking
            // the transforms in the order BuildScene added them.
            writtenAs[t.reference] = t.path;
            const orvex_plugin::Node* node = read.findNode(t.path);
            ASSERT_NE(node, nullptr) << t.path;
            ExpectMatrix(node->matrix, t.placement, t.path);
            ExpectTriangles(*node, *meshes.at(t.reference));
            ++expectNodes;
            continue;
        }
        const orvex_plugin::Duplicate* dup = read.findDuplicate(t.path);
        ASSERT_NE(dup, nullptr) << t.path;
        EXPECT_EQ(dup->source, it->second);
        ExpectMatrix(dup->matrix, t.placement, t.path);
        ++expectDuplicates;
    }
    // 1800 visible meshes, 200 first instances of hidden ones and 4 materials make 2004 nodes.
    EXPECT_EQ(read.nodes.size(), expectNodes + kMaterials);  // and one tiny node per material
    EXPECT_EQ(read.duplicates.size(), expectDuplicates);
    // This guards the test's own data: 10000 instances less 200 first ones is 9800, exactly the
    // bound.
    EXPECT_GE(expectDuplicates, std::size_t(kTransforms / 2 - kMeshes / 10));  // half, less the prototypes
}

TEST_F(WriterTest, EightWritesAtOnceGiveEightIdenticalPackages) {
    const SceneSource src = MakeSource();
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<ms::Scene>> scenes;
    // Each thread gets its own scene, built before any thread starts, so no scene is shared
    // between writers.
    for (int i = 0; i < kThreads; ++i) scenes.push_back(BuildScene(src));
    // Sized beforehand, so each thread writes only its own element and needs no lock.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Declared outside the try block so that the session is also destroyed after an
            // exception.
            OrvexSession s = 0;
            try {
                WriteSceneToPluginSession(s, scenes[std::size_t(i)], true);
                // Taken only after the scene is written, so the writes overlap while the saves
                // take turns. It is released at the end of the try block, before the session is
                // destroyed.
                std::lock_guard<std::mutex> lock(PluginSaveMutex());
                OrvexSetThumbnailPath(s, u"");
                if (!OrvexSaveRawToZizodo(s, (dir / ("part" + std::to_string(i) + ".zizodo")).u16string().c_str()))
                    errors[std::size_t(i)] = "save failed";
            } catch (const std::exception& e) {
                // An exception leaving a thread would end the whole test program, so its text is
                // kept and checked after the join.
                errors[std::size_t(i)] = e.what();
            }
            if (s) DestroySession(s);
        });
    // All threads must be joined before the first assertion that can return, since destroying a
    // joinable thread terminates the program.
    for (auto& t : threads) t.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "");

    const orvex_plugin::Scene first = orvex_plugin::ReadPackage((dir / "part0.zizodo").string()).scene;
    // Without this, eight equally empty packages would pass the comparisons below.
    EXPECT_GE(first.duplicates.size(), std::size_t(kTransforms / 2 - kMeshes / 10));
    for (int i = 1; i < kThreads; ++i) {
        const orvex_plugin::Scene other = orvex_plugin::ReadPackage((dir / ("part" + std::to_string(i) + ".zizodo")).string()).scene;
        EXPECT_EQ(other.materials, first.materials) << i;
        EXPECT_TRUE(other.nodes == first.nodes) << i;
        EXPECT_TRUE(other.duplicates == first.duplicates) << i;
    }
}

}  // namespace
}  // namespace writer_test
