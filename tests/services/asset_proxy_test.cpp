// Asset proxies collected from the host model and sent through plug-in proxy sessions,
// checked against the plug-in stand-in's proxy set (the renderer's copy of the proxies)
// and against paths and placements worked out here from the host objects.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "converter/services/asset_proxies.h"
#include "converter/services/su_context.h"
#include "orvex_plugin/testing.h"
#include "tests/conversion/host_ruby_fixture.h"

using namespace orvex_host;

namespace {

constexpr char kFile[] = "proxies.skp";

class AssetProxyTest : public convtest::HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        ruby_test::Eval(std::string("OrvexScripts.model_file_identifier = '") + kFile + "'");
        orvex_plugin::ClearProxySets();
        orvex_plugin::ResetCallCounts();

        Model& m = *model;
        sofa = m.addDefinition("Sofa");
        m.setValue(m.addDictionary(sofa, "OrvexLiteModeAsset"), "furniture_id", Value::Str("sofa-0042"));
        FaceSpec face;
        face.outer = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
        m.addFace(sofa->entities, face);
        // Only the older dictionary name.
        Definition* lamp = m.addDefinition("Lamp");
        m.setValue(m.addDictionary(lamp, "OrvexLightModeAsset"), "furniture_id", Value::Str("lamp-7"));
        // A furniture id that is no text names no asset.
        Definition* broken = m.addDefinition("Broken");
        m.setValue(m.addDictionary(broken, "OrvexLiteModeAsset"), "furniture_id", Value::Int(12));

        sofaA = m.addInstance(m.root, sofa, Transform::Translation(1, 2, 3));
        sofaB = m.addInstance(m.root, sofa, Transform::Translation(100, 0, 0));
        group = m.addGroup(m.root, Transform::Translation(0, 50, 0));
        lampIn = m.addInstance(group->definition->entities, lamp, Transform::Translation(0, 0, 10));
        m.addInstance(m.root, broken, Transform::Translation(0, 0, 0));

        context = std::make_unique<msSuContext>();
        context->model = convtest::M(model.get());
        context->firstUpdateDone = true;
    }
    void TearDown() override {
        context.reset();
        HostRubyTest::TearDown();
    }

    static std::string PathOf(std::initializer_list<Entity*> chain) {
        std::string path = "/0";
        for (Entity* e : chain) path += "/" + std::to_string(e->pid);
        return path;
    }

    std::map<std::string, orvex_plugin::ProxyModel> Renderer() const { return orvex_plugin::ProxySet(kFile); }

    Definition* sofa = nullptr;
    Instance *sofaA = nullptr, *sofaB = nullptr, *group = nullptr, *lampIn = nullptr;
    std::unique_ptr<msSuContext> context;
};

TEST_F(AssetProxyTest, PlacementsReachTheRendererAndHiddenOnesAreWithdrawn) {
    // No edit yet: nothing collected, no session.
    EXPECT_FALSE(collectAndSendProxyModels(*context));
    EXPECT_EQ(orvex_plugin::CallCount("CreateSession"), 0u);

    ++context->editCounter;
    platform::ScopedDebugCapture log;
    EXPECT_TRUE(collectAndSendProxyModels(*context));
    EXPECT_NE(log.joined().find("msSuContext: Proxy models collect change.\n"), std::string::npos);
    EXPECT_NE(log.joined().find("msSuContext: onIdleTick - proxy models sent.\n"), std::string::npos);

    auto set = Renderer();
    ASSERT_EQ(set.size(), 3u);
    const auto& a = set.at(PathOf({sofaA}));
    EXPECT_EQ(a.furnitureId, "sofa-0042");
    // (1, 2, 3) inches, x and y exchanged, in centimetres.
    EXPECT_FLOAT_EQ(a.matrix[12], 5.08f);
    EXPECT_FLOAT_EQ(a.matrix[13], 2.54f);
    EXPECT_FLOAT_EQ(a.matrix[14], 7.62f);
    EXPECT_FLOAT_EQ(a.matrix[15], 1.0f);
    EXPECT_EQ(a.scale, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(set.at(PathOf({sofaB})).furnitureId, "sofa-0042");
    const auto& lamp = set.at(PathOf({group, lampIn}));
    EXPECT_EQ(lamp.furnitureId, "lamp-7");
    EXPECT_FLOAT_EQ(lamp.matrix[12], 50 * 2.54f);
    EXPECT_FLOAT_EQ(lamp.matrix[14], 10 * 2.54f);
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u) << "the proxy session lives for one send";

    // Hiding one sofa withdraws exactly it, after the next edit.
    model->setHidden(sofaB, true);
    ++context->editCounter;
    orvex_plugin::ResetCallCounts();
    EXPECT_TRUE(collectAndSendProxyModels(*context));
    EXPECT_EQ(orvex_plugin::CallCount("OrvexDeleteProxyModel"), 1u);
    EXPECT_EQ(orvex_plugin::CallCount("ZizodOddProxyModel"), 0u);
    set = Renderer();
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(PathOf({sofaB})), 0u);

    // An edit that changes no proxy: collected, but no session.
    ++context->editCounter;
    orvex_plugin::ResetCallCounts();
    log.clear();
    EXPECT_FALSE(collectAndSendProxyModels(*context));
    EXPECT_NE(log.joined().find("msSuContext: Proxy models collect change.\n"), std::string::npos);
    EXPECT_EQ(orvex_plugin::CallCount("CreateSession"), 0u);

    // Moving one sends that one again.
    model->moveInstance(sofaA, Transform::Translation(0, 0, 0));
    ++context->editCounter;
    orvex_plugin::ResetCallCounts();
    EXPECT_TRUE(collectAndSendProxyModels(*context));
    EXPECT_EQ(orvex_plugin::CallCount("ZizodOddProxyModel"), 1u);
    EXPECT_FLOAT_EQ(Renderer().at(PathOf({sofaA})).matrix[12], 0.0f);
}

TEST_F(AssetProxyTest, NothingBeforeTheFirstUpdate) {
    context->firstUpdateDone = false;
    ++context->editCounter;
    EXPECT_FALSE(collectAndSendProxyModels(*context));
    EXPECT_TRUE(Renderer().empty());
}

// The status thread's pair waits for the main thread (the model-file identifier) while
// the main thread reaches its own pair: the main thread must keep draining, not block.
TEST_F(AssetProxyTest, PairsOnTheMainThreadAndAnotherThreadDoNotDeadlock) {
    for (int round = 0; round < 20; ++round) {
        ++context->editCounter;
        model->moveInstance(sofaA, Transform::Translation(round, 0, 0));
        auto other = std::async(std::launch::async, [&] { return collectAndSendProxyModels(*context); });
        collectAndSendProxyModels(*context);
        while (other.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) DrainMainThreadQueue();
        other.get();
        EXPECT_FLOAT_EQ(Renderer().at(PathOf({sofaA})).matrix[13], round * 2.54f) << round;
    }
}

}  // namespace
