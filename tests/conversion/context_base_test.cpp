/*
 * Checks the state a context starts in and how its mode follows each data version set, using a
 * minimal subclass that reports no instance paths.
 */
#include "converter/conversion/context_base.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

class BareContext : public msContextBase {
public:
    std::vector<std::string> getInstancePaths(SUComponentDefinitionRef) override { return {}; }
};

TEST(ContextBase, ANewContextHasNoModelTexturesFromTheScriptsAndVersionZero) {
    BareContext context;
    EXPECT_EQ(context.model.ptr, nullptr);
    EXPECT_TRUE(context.textureFolderFromScripts);
    EXPECT_EQ(context.DataVersion(), 0);
    EXPECT_EQ(context.DataVersionMode(), 0);
}

// The mode follows the version whatever came before: 1 exactly while it is 701.
TEST(ContextBase, DataVersionAndModeAreSetTogether) {
    struct Case {
        std::initializer_list<int32_t> versions;
        int32_t version;
        int32_t mode;
    };
    // The earlier versions in a list must leave no trace: 701 then 0 ends in mode 0, and 701 twice
    // stays in mode 1 rather than toggling.
    for (const Case& c : {Case{{701}, 701, 1}, Case{{701, 0}, 0, 0}, Case{{0, 701}, 701, 1},
                          Case{{701, 5}, 5, 0}, Case{{701, 701}, 701, 1}}) {
        BareContext context;
        for (int32_t v : c.versions) context.SetDataVersion(v);
        // Reading the last element needs a non-empty list, so every case sets at least one
        // version.
        EXPECT_EQ(context.DataVersion(), c.version) << "last set " << *(c.versions.end() - 1);
        EXPECT_EQ(context.DataVersionMode(), c.mode) << "last set " << *(c.versions.end() - 1);
    }
    // Asked of the class, without a context; 700 and -1 sit just below the two known values.
    EXPECT_TRUE(msContextBase::IsKnownDataVersion(0));
    EXPECT_TRUE(msContextBase::IsKnownDataVersion(701));
    EXPECT_FALSE(msContextBase::IsKnownDataVersion(700));
    EXPECT_FALSE(msContextBase::IsKnownDataVersion(-1));
}

}  // namespace
