// The library as Pellicor binds it: loaded by path, every function found by its C name,
// and a push made through the pointers only.
#include <dlfcn.h>

#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// Opens the library anew for each test. The base fixture is set up before the library is opened
// and torn down after it is closed.
class PluginByNameTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // RTLD_NOW resolves every reference at once, so an unresolved one fails here and not in
        // the middle of a later call. RTLD_LOCAL keeps the names out of the global scope, so
        // lookups go through the handle.
        handle_ = ::dlopen(ORVEX_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no handle to
        // close.
        if (handle_) ::dlclose(handle_);
        PluginTest::TearDown();
    }
    template <class Fn>
    Fn find(const char* name) {
        // dlsym returns an untyped address, so Fn has to be the function's true signature. An
        // unknown name gives null.
        return reinterpret_cast<Fn>(::dlsym(handle_, name));
    }
    void* handle_ = nullptr;
};

TEST_F(PluginByNameTest, EveryFunctionHasItsCName) {
    const char* names[] = {"CreateSession", "DestroySession", "OrvexSetMaterialVersion", "OrvexSetMetaData",
                           "ZizodOddMaterial", "AddMaterial", "OrvexSetMaterialStringProperty",
                           "OrvexSetMaterialIntProperty", "OrvexSetMaterialFloatProperty", "OrvexSetMaterialType",
                           "OrvexBeginNodeHint", "OrvexBeginNode", "MaxAddTriangles", "OrvexEndNode",
                           "OrvexDuplicateNode", "OrvexDeleteNode", "SetGenMatInstances", "OrvexSetThumbnailPath",
                           "OrvexSaveRawToZizodo", "SetModelFilePath", "ZizodOddProxyModel", "OrvexDeleteProxyModel",
                           "OrvexSendProxyModel", "OrvexGetRizuVizoPort", "OrvexGetRenderVersion"};
    // dlsym compares plain strings, so a function exported under a mangled C++ name would not be
    // found.
    for (const char* name : names) EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
}

TEST_F(PluginByNameTest, PushThroughLookedUpPointers) {
    auto create = find<CreateSession_fn>("CreateSession");
    auto destroy = find<DestroySession_fn>("DestroySession");
    auto genMat = find<SetGenMatInstances_fn>("SetGenMatInstances");
    auto addMaterial = find<AddMaterial_fn>("AddMaterial");
    auto begin = find<OrvexBeginNode_fn>("OrvexBeginNode");
    auto triangles = find<MaxAddTriangles_fn>("MaxAddTriangles");
    auto end = find<OrvexEndNode_fn>("OrvexEndNode");
    auto duplicate = find<OrvexDuplicateNode_fn>("OrvexDuplicateNode");
    auto remove = find<OrvexDeleteNode_fn>("OrvexDeleteNode");
    // Checked before the first call, because calling through a null pointer would end the whole
    // test program.
    ASSERT_TRUE(create && destroy && genMat && addMaterial && begin && triangles && end && duplicate && remove);

    const OrvexSession s = create();
    genMat(s, 1);
    addMaterial(s, u"photo.png", u"<Material><Name>photo.png</ Name></Material>");
    const Matrix m = Translation(0, 25.4f, 0), m2 = Translation(0, 50.8f, 0);
    // Two triangles of three vertices with three coordinates each make 18 floats, and two texture
    // coordinates per vertex make the 12 below.
    const float quad[18] = {0, 0, 0, 2.54f, 2.54f, 0, 0, 2.54f, 0, 2.54f, 2.54f, 0, 0, 0, 0, 2.54f, 0, 0};
    const float uv[12] = {0, 0, 1, -1, 0, -1, 1, -1, 0, 0, 1, 0};
    // Deleting a path before writing it is allowed even when no such node exists. This is the
    // third call after the session's creation, hence index 2 in the call list below.
    remove(s, u"0/7");
    begin(s, u"0/7", m.data(), u"0/7");
    triangles(s, u"photo.png", 2, quad, nullptr, uv, 2);
    end(s);
    remove(s, u"0/8");
    duplicate(s, u"0/7", u"0/8", m2.data(), u"0/8", true);
    // Faces go over one at a time; each call stays a batch of its own.
    begin(s, u"0/9/", m.data(), u"0/9/");
    triangles(s, u"Brick", 1, quad, quad, uv, 0);
    // Nine floats further is the second triangle. The positions serve as normals too, and uv is
    // not advanced, so both batches carry the same texture coordinates.
    triangles(s, u"Brick", 1, quad + 9, quad + 9, uv, 0);
    end(s);

    // The session has to be inspected before it is destroyed. InspectSession is called directly
    // and not through the handle, so both ways must reach the same library state.
    auto snap = InspectSession(s);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->kind, SessionKind::Push);
    EXPECT_TRUE(snap->genMatInstances);
    // The nodes are 0/7 and 0/9/. The copy 0/8 is kept in the list of duplicates and holds no
    // geometry of its own here.
    ASSERT_EQ(snap->scene.nodes.size(), 2u);
    EXPECT_EQ(snap->scene.nodes[0].batches.at(0).triangleCount(), 2u);
    EXPECT_EQ(snap->scene.nodes[1].batches.size(), 2u);
    EXPECT_TRUE(snap->scene.nodes[0].batches[0].normals.empty());
    ASSERT_EQ(snap->scene.duplicates.size(), 1u);
    EXPECT_EQ(snap->scene.duplicates[0].source, "0/7");
    EXPECT_EQ(snap->calls.front(), "SetGenMatInstances");
    EXPECT_EQ(snap->calls.at(2), "OrvexDeleteNode 0/7");
    destroy(s);
    EXPECT_TRUE(Violations().empty());
}

}  // namespace
