// The same large scene written on eight threads at once, each into its own session and
// saved under the save lock, as the parts of a multi-part package are, half of them as the
// single package writes a scene that goes once written (its windows prepared on the task
// runtime while the materials are handed over): eight identical packages.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/services/large_scene_fixture.h"

namespace writer_test {
namespace {

TEST_F(WriterTest, EightWritesAtOnceGiveEightIdenticalPackages) {
    const SceneSource src = MakeSource();
    constexpr int kThreads = 8;
    auto file = [&](int i) { return dir / ("part" + std::to_string(i) + ".zizodo"); };
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            OrvexSession s = 0;
            try {
                WriteSceneToPluginSession(s, BuildScene(src), i % 2 == 0);
                std::lock_guard<std::mutex> lock(PluginSaveMutex());
                OrvexSetThumbnailPath(s, u"");
                if (!OrvexSaveRawToZizodo(s, file(i).u16string().c_str())) errors[std::size_t(i)] = "save failed";
            } catch (const std::exception& e) {
                errors[std::size_t(i)] = e.what();
            }
            if (s) DestroySession(s);
        });
    for (auto& t : threads) t.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "");

    // Identical down to the bytes of every entry (the zip's own timestamps aside).
    const auto first = plugin_test::ReadZip(file(0));
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < kThreads; ++i) EXPECT_TRUE(plugin_test::ReadZip(file(i)) == first) << "package " << i;

    const orvex_plugin::Scene read = orvex_plugin::ReadPackage(file(0).string()).scene;
    std::size_t instances = 0, prototypes = 0;
    for (const TransformSource& t : src.transforms) instances += !t.reference.empty();
    for (const MeshSource& m : src.meshes) prototypes += !m.visible;
    EXPECT_EQ(read.duplicates.size(), instances - prototypes);
    EXPECT_EQ(read.nodes.size(), src.meshes.size() + kMaterials);
}

}  // namespace
}  // namespace writer_test
