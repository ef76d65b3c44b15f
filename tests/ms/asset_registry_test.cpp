// Change tracking of assets: ascending ids, touch once per pass, new assets dirty even
// with a zero checksum, same-sum material edits, and parallel use.
#include "converter/ms/asset_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "converter/ms/material.h"

namespace {

std::shared_ptr<ms::Material> material(std::int32_t id, const char* color = nullptr) {
    auto m = ms::Material::create();
    m->id = id;
    m->name = "m" + std::to_string(id);
    if (color) {
        ms::MaterialParam p("diffuse");
        p.setString(color, 8);  // with its terminator
        m->addParam(std::move(p));
    }
    return m;
}

std::vector<std::int32_t> ids(const std::vector<std::shared_ptr<ms::Asset>>& v) {
    std::vector<std::int32_t> out;
    for (const auto& a : v) out.push_back(a->id);
    return out;
}

TEST(AssetRegistry, AddTouchFindAcrossPasses) {
    ms::AssetRegistry reg;
    EXPECT_FALSE(reg.add(nullptr));
    EXPECT_EQ(reg.find(-1), nullptr);
    EXPECT_FALSE(reg.touch(-1));

    for (std::int32_t id : {7, 2, 5}) EXPECT_TRUE(reg.add(material(id, "#102030")));
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{2, 5, 7}));
    ASSERT_NE(reg.find(5), nullptr);
    EXPECT_EQ(reg.find(5)->name, "m5");

    reg.clearDirtyFlags();
    reg.add(material(5, "#102030"));  // unchanged
    EXPECT_TRUE(reg.getDirtyAssets().empty());
    EXPECT_TRUE(reg.touch(5));
    EXPECT_FALSE(reg.touch(5));  // already marked this pass
    EXPECT_FALSE(reg.touch(3));  // never added: nothing created
    EXPECT_EQ(reg.find(3), nullptr);
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{5}));

    reg.clear();
    EXPECT_EQ(reg.find(2), nullptr);
    EXPECT_TRUE(reg.getDirtyAssets().empty());
}

TEST(AssetRegistry, NewAssetIsDirtyEvenWithZeroChecksum) {
    ms::AssetRegistry reg;
    auto blank = material(0);
    ASSERT_EQ(blank->checksum(), 0u);
    reg.add(blank);
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{0}));
    reg.clearDirtyFlags();
    reg.add(material(0));
    EXPECT_TRUE(reg.getDirtyAssets().empty());
}

TEST(AssetRegistry, RedToBlueIsDirtyThoughTheSumIsEqual) {
    ms::AssetRegistry reg;
    reg.add(material(1, "#FF0000"));
    reg.clearDirtyFlags();
    auto blue = material(1, "#0000FF");
    ASSERT_EQ(blue->checksum(), material(1, "#FF0000")->checksum());
    reg.add(blue);
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(reg.find(1), blue);
}

TEST(AssetRegistry, ParallelAddsTouchesAndFinds) {
    ms::AssetRegistry reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 300; ++i) {
                reg.add(material(i, t % 2 ? "#FF0000" : "#00FF00"));
                reg.touch(i);
                auto found = reg.find(i);
                EXPECT_NE(found, nullptr);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(reg.getDirtyAssets().size(), 300u);
}

}  // namespace

// A material edited while a send is on its way (after the collection, before the clear
// that follows its success) is not in that send: it stays dirty for the next one.
TEST(AssetRegistry, ChangeAfterTheCollectionSurvivesTheClear) {
    ms::AssetRegistry reg;
    reg.add(material(1, "#101010"));
    reg.add(material(2, "#202020"));
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{1, 2}));
    reg.add(material(2, "#FF0000"));
    reg.clearDirtyFlags();
    EXPECT_EQ(ids(reg.getDirtyAssets()), (std::vector<std::int32_t>{2}));
    reg.clearDirtyFlags();
    EXPECT_FALSE(reg.findOrCreateRecord(2).dirty);
    // Without a collection a clear clears everything.
    reg.add(material(3, "#303030"));
    reg.clearDirtyFlags();
    EXPECT_FALSE(reg.findOrCreateRecord(3).dirty);
}
