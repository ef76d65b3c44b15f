// Sessions written at once from many threads, as a multi-part export writes its parts,
// with proxy sends and inspection running beside them.
#include <atomic>
#include <mutex>
#include <thread>

#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// Texture coordinates of one triangle: three vertices with two values each.
const float kUv[6] = {0, 0, 1, 0, 0, 1};

class PluginConcurrencyTest : public PluginTest {};

TEST_F(PluginConcurrencyTest, ParallelSessionsSaveTheirOwnScenes) {
    constexpr int kThreads = 8, kNodes = 20;
    ScratchDir dir;
    std::atomic<bool> done{false};
    std::thread inspector([&] {
        while (!done) {
            // A session may be destroyed between being listed and being inspected, so the result
            // is thrown away. What counts is that this neither crashes nor records a violation.
            for (OrvexSession s : LiveSessions()) (void)InspectSession(s);
            (void)AllProxySets();
            (void)Violations();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> saved{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            OrvexSession s = CreateSession();
            OrvexSetMaterialVersion(s, 1);
            const std::u16string material = U16("M" + std::to_string(t));
            ZizodOddMaterial(s, material.c_str());
            for (int n = 0; n < kNodes; ++n) {
                const std::u16string path = U16("/part" + std::to_string(t) + "/" + std::to_string(n));
                const Matrix m = Translation(static_cast<float>(t), static_cast<float>(n), 0);
                OrvexBeginNode(s, path.c_str(), m.data(), path.c_str());
                // The first vertex is (t, n, 0). Its second coordinate is read back from the
                // package, so geometry that strayed into another node would show.
                const float tri[9] = {float(t), float(n), 0, 1, 0, 0, 0, 1, 0};
                MaxAddTriangles(s, material.c_str(), 1, tri, nullptr, kUv, 0);
                OrvexEndNode(s);
            }
            const std::string file = (dir / ("part" + std::to_string(t) + ".zizodo")).string();
            if (OrvexSaveRawToZizodo(s, U16(file).c_str())) ++saved;
            DestroySession(s);

            // A proxy send of this thread's placements into the shared set.
            OrvexSession p = CreateSession();
            // Every thread names the same model file, so the sends meet in one shared set. The
            // proxy names differ, so no send replaces another and the set ends with eight entries.
            SetModelFilePath(p, u"shared.skp");
            const float scale[3] = {1, 1, 1};
            const Matrix m = Translation(float(t), 0, 0);
            ZizodOddProxyModel(p, U16("proxy" + std::to_string(t)).c_str(), u"chair", m.data(), scale);
            OrvexSendProxyModel(p);
            DestroySession(p);
        });
    }
    for (auto& w : writers) w.join();
    // Set after the writers have ended, so inspection goes on beside all of their work.
    done = true;
    inspector.join();

    EXPECT_EQ(saved, kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Scene scene = ReadPackage((dir / ("part" + std::to_string(t) + ".zizodo")).string()).scene;
        ASSERT_EQ(scene.nodes.size(), static_cast<size_t>(kNodes));
        for (int n = 0; n < kNodes; ++n) {
            // Nodes come back in the order they were begun, so index n must hold path n.
            EXPECT_EQ(scene.nodes[n].path, "/part" + std::to_string(t) + "/" + std::to_string(n));
            EXPECT_EQ(scene.nodes[n].batches.at(0).positions[1], float(n));
        }
    }
    EXPECT_EQ(ProxySet("shared.skp").size(), static_cast<size_t>(kThreads));
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginConcurrencyTest, OneNodeFedFromSeveralThreadsUnderTheCallersLock) {
    // One mesh's submeshes are converted in parallel and handed over one at a time.
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    const Matrix m = Translation(0, 0, 0);
    // The hint of 200 triangles is exact: four threads add 50 each.
    OrvexBeginNodeHint(s, u"/mesh", m.data(), 200, u"/mesh", true);
    std::mutex meshLock;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
            for (int i = 0; i < 50; ++i) {
                // Held for one call at a time, so batches from different threads can alternate
                // inside the open node.
                std::lock_guard<std::mutex> lock(meshLock);
                MaxAddTriangles(s, u"M", 1, tri, tri, kUv, 0);
            }
        });
    }
    for (auto& w : workers) w.join();
    // The node may be closed only after all workers have been joined, since their triangles go to
    // the node that is open.
    OrvexEndNode(s);
    EXPECT_EQ(InspectSession(s)->scene.nodes.at(0).triangleCount(), 200u);
    DestroySession(s);
}

TEST_F(PluginConcurrencyTest, CallsRacingTheDestroyOfTheirSessionAreRecordedNotFatal) {
    OrvexSession s = CreateSession();
    SetGenMatInstances(s, 1);
    const Matrix m = Translation(0, 0, 0);
    OrvexBeginNode(s, u"0/", m.data(), u"0/");
    std::atomic<bool> started{false};
    std::thread caller([&] {
        const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        for (int i = 0; i < 2000; ++i) {
            MaxAddTriangles(s, u"M", 1, tri, nullptr, kUv, 0);
            // Set after the first call, so the destroy below cannot come before the thread has
            // begun using the session.
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    DestroySession(s);
    caller.join();
    // No number of violations is required: the thread may finish its 2000 calls before the destroy
    // takes effect. Whatever is recorded must be of this one kind.
    for (const auto& v : Violations()) EXPECT_EQ(v.kind, ViolationKind::UnknownSession);
}

}  // namespace
