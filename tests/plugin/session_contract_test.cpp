// Contract violations, duplicates and deletions, the proxy set, and the renderer's port
// and version.
#include <cstdlib>
#include <functional>

#include "platform/debug_output.h"
#include "plugin_test_util.h"

namespace {

using namespace plugin_test;
using namespace orvex_plugin;

// Runs whole sessions through the plugin's C interface and checks what each one records, keeps and
// saves. The helpers below write the smallest valid geometry, so a test body shows little besides
// the calls it is about. Results are read in three places: the violation list, the snapshot from
// InspectSession, and a package read back from disk. The violation list outlives the session that
// caused an entry, so a test that counts twice clears it in between. Proxy sets also outlive their
// sessions and are looked up by model file name. The last two tests use no session and depend on
// environment variables alone.
const Matrix kIdentity = Translation(0, 0, 0);
const float kTriangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
const float kTriangleUv[6] = {0, 0, 1, 0, 0, 1};

// Needs an open node on s; called without one, it is itself the TrianglesWithoutNode case. The
// count of 1 matches the nine position floats and six UV floats of the shared arrays.
void Triangle(OrvexSession s, const char16_t* material = u"M") {
    MaxAddTriangles(s, material, 1, kTriangle, nullptr, kTriangleUv, 0);
}

void WriteNode(OrvexSession s, const char16_t* path, const Matrix& m = kIdentity) {
    OrvexBeginNode(s, path, m.data(), path);
    Triangle(s);
    OrvexEndNode(s);
}

// One batch inside a node of its own.
void BatchInNode(OrvexSession s, uint32_t count, const float* positions, int32_t mode) {
    // The node is opened and closed around the batch so that a refused batch is the only break.
    // Without it the cases below would record TrianglesWithoutNode.
    OrvexBeginNode(s, u"n", kIdentity.data(), u"n");
    MaxAddTriangles(s, u"M", count, positions, nullptr, kTriangleUv, mode);
    OrvexEndNode(s);
}

// The version has to be given before any material or node, so it is set here and callers can write
// content at once. The caller destroys the session.
OrvexSession PackageSession() {
    OrvexSession s = CreateSession();
    OrvexSetMaterialVersion(s, 1);
    return s;
}

class PluginContractTest : public PluginTest {};

// Each row breaks the contract once. The break is recorded with its kind, written to the
// debugger output, and the session (when there is one) goes on working: it still ends its
// node, saves and reads back.
TEST_F(PluginContractTest, ViolationsAreRecordedAndNoneIsFatal) {
    struct Case {
        const char* what;
        ViolationKind kind;
        // Receives the session made for this row. Rows about unknown or destroyed sessions ignore
        // it and use a handle of their own.
        std::function<void(OrvexSession)> breakIt;
    };
    const OrvexSession kNever = 0x7fffffff;
    const Case cases[] = {
        {"triangles into a never created session", ViolationKind::UnknownSession,
         [&](OrvexSession) { Triangle(kNever); }},
        {"a destroyed session", ViolationKind::UnknownSession,
         [](OrvexSession) {
             // Destroys a session of its own, because the one passed in must survive for the write
             // and save that follow every row.
             OrvexSession gone = CreateSession();
             DestroySession(gone);
             OrvexEndNode(gone);
         }},
        {"session destroyed twice", ViolationKind::UnknownSession,
         [](OrvexSession) {
             OrvexSession gone = CreateSession();
             DestroySession(gone);
             DestroySession(gone);
         }},
        {"save of an unknown session", ViolationKind::UnknownSession,
         [&](OrvexSession) { EXPECT_FALSE(OrvexSaveRawToZizodo(kNever, u"/tmp/never.zizodo")); }},
        {"triangles with no open node", ViolationKind::TrianglesWithoutNode, [](OrvexSession s) { Triangle(s); }},
        {"a node opened inside another", ViolationKind::NodeInsideNode,
         [](OrvexSession s) {
             OrvexBeginNode(s, u"outer", kIdentity.data(), u"outer");
             // This begin is refused and opens nothing, so the single end below closes outer. A
             // second end would add EndWithoutNode and spoil the count of one.
             OrvexBeginNodeHint(s, u"inner", kIdentity.data(), 1, u"inner", true);
             Triangle(s);
             OrvexEndNode(s);
         }},
        {"end with no node", ViolationKind::EndWithoutNode, [](OrvexSession s) { OrvexEndNode(s); }},
        {"material version after a material", ViolationKind::MaterialVersionNotFirst,
         [](OrvexSession s) {
             // PackageSession has already given the version, so this material is in order and only
             // the second version call breaks the rule.
             ZizodOddMaterial(s, u"X");
             OrvexSetMaterialVersion(s, 1);
         }},
        {"save with a node open", ViolationKind::SaveWithOpenNode,
         [](OrvexSession s) {
             OrvexBeginNode(s, u"open", kIdentity.data(), u"open");
             ScratchDir dir;
             // A refused save returns false and must not leave even a partial file, hence the
             // check for an empty folder.
             EXPECT_FALSE(OrvexSaveRawToZizodo(s, U16((dir / "p.zizodo").string()).c_str()));
             EXPECT_TRUE(fs::is_empty(dir.path()));
             // Closes the node so that the save at the end of the loop is not refused for the same
             // reason.
             OrvexEndNode(s);
         }},
        {"vertex count not whole triangles", ViolationKind::CountMismatch, [](OrvexSession s) { BatchInNode(s, 4, kTriangle, 4); }},
        {"image quad of three triangles", ViolationKind::CountMismatch, [](OrvexSession s) { BatchInNode(s, 3, kTriangle, 2); }},
        {"unknown mode", ViolationKind::CountMismatch, [](OrvexSession s) { BatchInNode(s, 1, kTriangle, 7); }},
        {"a count no array can hold", ViolationKind::CountMismatch, [](OrvexSession s) { BatchInNode(s, 0xFFFFFFFFu, kTriangle, 0); }},
        {"triangles without positions", ViolationKind::NullArgument, [](OrvexSession s) { BatchInNode(s, 1, nullptr, 0); }},
        {"node without matrix", ViolationKind::NullArgument,
         [](OrvexSession s) { OrvexBeginNode(s, u"n", nullptr, u"n"); }},
        {"duplicate of a node never written", ViolationKind::DuplicateOfUnwritten,
         [](OrvexSession s) { OrvexDuplicateNode(s, u"nowhere", u"copy", kIdentity.data(), u"copy", true); }},
        {"duplicate of the node still open", ViolationKind::DuplicateOfUnwritten,
         [](OrvexSession s) {
             // A node counts as written only once it has ended, so its own path is not yet a valid
             // source while it is open.
             OrvexBeginNode(s, u"n", kIdentity.data(), u"n");
             OrvexDuplicateNode(s, u"n", u"copy", kIdentity.data(), u"copy", true);
             OrvexEndNode(s);
         }},
        {"property of an undeclared material", ViolationKind::UndeclaredMaterial,
         [](OrvexSession s) { OrvexSetMaterialIntProperty(s, u"Ghost", u"k", 1); }},
        {"material type 10", ViolationKind::MaterialTypeOutOfRange,
         [](OrvexSession s) {
             // The material is declared first; otherwise the row would test an undeclared material
             // instead of the type's range.
             ZizodOddMaterial(s, u"X");
             OrvexSetMaterialType(s, u"X", 10);
         }},
        {"SetGenMatInstances after a node", ViolationKind::GenMatInstancesLate,
         [](OrvexSession s) {
             WriteNode(s, u"n");
             SetGenMatInstances(s, 1);
         }},
        {"proxy model on a package session", ViolationKind::WrongSessionKind,
         [](OrvexSession s) {
             const float scale[3] = {1, 1, 1};
             ZizodOddProxyModel(s, u"p", u"f", kIdentity.data(), scale);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the session is made, so a violation caused by the setup itself would also
        // show up in the count below.
        ClearViolations();
        OrvexSession s = PackageSession();
        platform::ScopedDebugCapture log;
        c.breakIt(s);
        // Taken before the session is used again, so it holds what the break alone recorded.
        std::vector<Violation> recorded = Violations();
        // Exactly one: a single mistake must not set off follow-up violations. It is an assertion
        // because the next lines read element 0; a failure here ends the whole test, not just this
        // row.
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].kind, c.kind);
        EXPECT_NE(log.joined().find(std::string("contract violation in ") + recorded[0].function), std::string::npos)
            << log.joined();
        EXPECT_NE(log.joined().find(ViolationKindName(c.kind)), std::string::npos);

        // The session is still usable.
        WriteNode(s, u"after");
        ScratchDir dir;
        ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16((dir / "p.zizodo").string()).c_str()));
        EXPECT_NE(ReadPackage((dir / "p.zizodo").string()).scene.findNode("after"), nullptr);
        DestroySession(s);
        // Still the one from the break: writing a node, saving and destroying the session added
        // none.
        EXPECT_EQ(Violations().size(), 1u);
    }
}

TEST_F(PluginContractTest, PackageSessionMustBeginWithItsMaterialVersion) {
    OrvexSession s = CreateSession();
    ZizodOddMaterial(s, u"M");  // recorded, and still applied: nothing is lost
    // Setting the version late breaks the same rule a second time. The expected count of 2 is one
    // for the material that came too early and one for this call.
    OrvexSetMaterialVersion(s, 1);
    ASSERT_EQ(ViolationCount(ViolationKind::MaterialVersionNotFirst), 2u);
    EXPECT_EQ(InspectSession(s)->scene.materials.at(0).name, "M");
    DestroySession(s);

    // Pellicor's sessions begin with SetGenMatInstances instead; thumbnail and save alone
    // (an empty part) need no version either.
    ClearViolations();
    OrvexSession push = CreateSession();
    SetGenMatInstances(push, 1);
    WriteNode(push, u"0/");
    OrvexSession empty = CreateSession();
    OrvexSetThumbnailPath(empty, u"");
    EXPECT_EQ(InspectSession(push)->kind, SessionKind::Push);
    // Setting a thumbnail path does not decide the kind. The session stays Fresh, while
    // SetGenMatInstances made the other one Push.
    EXPECT_EQ(InspectSession(empty)->kind, SessionKind::Fresh);
    DestroySession(push);
    DestroySession(empty);
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginContractTest, NestedNodeLeavesTheOuterNodeWhole) {
    OrvexSession s = PackageSession();
    OrvexBeginNode(s, u"outer", kIdentity.data(), u"outer");
    Triangle(s, u"A");
    OrvexBeginNode(s, u"inner", kIdentity.data(), u"inner");
    // The refused begin leaves outer open, so this triangle joins the one with material A. The
    // result is one node with 2 triangles and no node called inner.
    Triangle(s, u"B");
    OrvexEndNode(s);
    OrvexEndNode(s);  // nothing left open
    auto snap = InspectSession(s);
    ASSERT_EQ(snap->scene.nodes.size(), 1u);
    EXPECT_EQ(snap->scene.nodes[0].path, "outer");
    EXPECT_EQ(snap->scene.nodes[0].triangleCount(), 2u);
    EXPECT_EQ(ViolationCount(ViolationKind::NodeInsideNode), 1u);
    EXPECT_EQ(ViolationCount(ViolationKind::EndWithoutNode), 1u);
    DestroySession(s);
}

TEST_F(PluginContractTest, DuplicatesKeepTheirGeometryWhateverBecomesOfTheSource) {
    // Pellicor deletes every node before writing it again, and a later delete may take
    // the node a duplicate was made from: the duplicate still shows what it showed.
    OrvexSession s = CreateSession();
    SetGenMatInstances(s, 1);
    WriteNode(s, u"0/1/", Translation(1, 0, 0));
    OrvexDuplicateNode(s, u"0/1/", u"0/2/", Translation(2, 0, 0).data(), u"0/2/", true);
    OrvexDuplicateNode(s, u"0/2/", u"0/3/", Translation(3, 0, 0).data(), u"0/3/", true);  // of a duplicate
    // Removes the source of a chain. Before this call 0/1/ is the only node, with 0/2/ and 0/3/ as
    // duplicates; afterwards 0/2/ must be a node with geometry of its own and 0/3/ a duplicate of
    // 0/2/.
    OrvexDeleteNode(s, u"0/1/");
    OrvexBeginNode(s, u"0/1/", kIdentity.data(), u"0/1/");  // written again, other geometry
    // Two triangles with another material make the new 0/1/ easy to tell from the old one. A
    // duplicate that still looked up its source by path would now show these.
    Triangle(s, u"Other");
    Triangle(s, u"Other");
    OrvexEndNode(s);

    Scene scene = InspectSession(s)->scene;
    ASSERT_EQ(scene.nodes.size(), 2u);
    EXPECT_EQ(scene.nodes[0].path, "0/2/");  // now carries the first geometry itself
    EXPECT_EQ(scene.nodes[0].batches.at(0).material, "M");
    EXPECT_EQ(scene.nodes[1].path, "0/1/");
    EXPECT_EQ(scene.nodes[1].triangleCount(), 2u);
    ASSERT_EQ(scene.duplicates.size(), 1u);
    EXPECT_EQ(scene.duplicates[0].path, "0/3/");
    EXPECT_EQ(scene.duplicates[0].source, "0/2/");

    ScratchDir dir;
    ASSERT_TRUE(OrvexSaveRawToZizodo(s, U16((dir / "p.zizodo").string()).c_str()));
    Scene read = ReadPackage((dir / "p.zizodo").string()).scene;
    // The whole lists are compared, so the package must keep the handed-over geometry and the
    // duplicate's new source as they were in memory.
    EXPECT_EQ(read.nodes, scene.nodes);
    EXPECT_EQ(read.duplicates, scene.duplicates);
    // The deletion stays listed although 0/1/ was written again afterwards, and saving does not
    // clear it.
    EXPECT_EQ(InspectSession(s)->deletedPaths, std::vector<std::string>{"0/1/"});
    DestroySession(s);
    EXPECT_TRUE(Violations().empty());
}

TEST_F(PluginContractTest, ProxySendAppliesAddsAndDeletesInOrder) {
    const float scale[3] = {1, 1, 1};
    const Matrix m1 = Translation(5.08f, 2.54f, 7.62f), m2 = Translation(1, 1, 1);
    // Each call is a complete round: a new session, its model file, the changes, the send, and the
    // end of the session. What a later round finds must therefore have been kept outside the
    // session, under the file name.
    auto send = [&](const std::function<void(OrvexSession)>& changes, const char16_t* file = u"house.skp") {
        OrvexSession s = CreateSession();
        SetModelFilePath(s, file);
        changes(s);
        OrvexSendProxyModel(s);
        DestroySession(s);
    };
    send([&](OrvexSession s) {
        ZizodOddProxyModel(s, u"1/2", u"chair-7", m1.data(), scale);
        ZizodOddProxyModel(s, u"1/3", u"chair-7", m2.data(), scale);
        ZizodOddProxyModel(s, u"1/4", u"sofa", m2.data(), scale);
        OrvexDeleteProxyModel(s, u"1/4");  // added and withdrawn in one send
    });
    auto set = ProxySet("house.skp");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set["1/2"].furnitureId, "chair-7");
    EXPECT_EQ(set["1/2"].matrix, m1);
    EXPECT_EQ(set["1/2"].scale, (std::array<float, 3>{1, 1, 1}));

    send([&](OrvexSession s) {
        OrvexDeleteProxyModel(s, u"1/3");
        // Deleting a path that is not in the set changes nothing and is no violation; the check at
        // the end expects none.
        OrvexDeleteProxyModel(s, u"never/there");
        // Adding a path that already exists replaces its entry. The set goes from 2 entries to 1
        // through the delete of 1/3 alone, and 1/2 now holds chair-8.
        ZizodOddProxyModel(s, u"1/2", u"chair-8", m2.data(), scale);
    });
    set = ProxySet("house.skp");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set["1/2"].furnitureId, "chair-8");

    // Another model file keeps its own set; changes never sent change nothing.
    send([&](OrvexSession s) { ZizodOddProxyModel(s, u"9", u"lamp", m2.data(), scale); }, u"Default file name");
    OrvexSession unsent = CreateSession();
    SetModelFilePath(unsent, u"house.skp");
    OrvexDeleteProxyModel(unsent, u"1/2");
    // The change waits in the session until it is sent. Destroying the session drops it, so
    // house.skp keeps its one entry.
    EXPECT_EQ(InspectSession(unsent)->pendingProxyChanges.size(), 1u);
    DestroySession(unsent);
    EXPECT_EQ(ProxySet("house.skp").size(), 1u);
    EXPECT_EQ(ProxySet("Default file name").count("9"), 1u);
    // Two sends for house.skp and one for the other file; the session that was never sent does not
    // count.
    EXPECT_EQ(ProxySendCount(), 3u);
    EXPECT_TRUE(Violations().empty());
}

// Sets an environment variable for the length of a scope, or unsets it when value is null, and
// puts the earlier state back at the end. The name is kept as a pointer, so it must outlive the
// object; the tests pass literals.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // Copied into a string before the change below, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        // An empty optional means the variable did not exist, so it is removed again; setting it
        // to an empty text would not be the same state.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PluginRendererInfoTest, PortComesFromTheEnvironment) {
    // The whole text must be a number that fits 32 bits, or the result is 0: 12ab gives 0 rather
    // than 12, and 99999999999 is too large. Numbers that fit come back unchanged, as 70000 and -1
    // show.
    const struct {
        const char* value;
        int32_t port;
    } cases[] = {{nullptr, 0}, {"", 0}, {"41000", 41000}, {"70000", 70000}, {"12ab", 0}, {"-1", -1}, {"99999999999", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EnvVar env("ORVEX_RIZUVIZO_PORT", c.value);
        EXPECT_EQ(OrvexGetRizuVizoPort(), c.port);
    }
}

TEST(PluginRendererInfoTest, VersionBufferProtocol) {
    EnvVar env("ORVEX_RENDER_VERSION", "2.10.3");
    // The result is the full length without a terminator, 6 for 2.10.3. A null buffer just asks
    // for that length, whatever size is passed with it.
    EXPECT_EQ(OrvexGetRenderVersion(nullptr, 0), 6);
    EXPECT_EQ(OrvexGetRenderVersion(nullptr, 50), 6);

    // A buffer of exactly the length: the version fills it, nothing is written beyond.
    char16_t exact[7] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    EXPECT_EQ(OrvexGetRenderVersion(exact, 6), 6);
    EXPECT_EQ(std::u16string(exact, 7), u"2.10.3#");

    char16_t roomy[10];
    // Filled with marks first, so the comparison below holds only if a terminator was written
    // after the sixth character.
    std::fill(std::begin(roomy), std::end(roomy), u'#');
    EXPECT_EQ(OrvexGetRenderVersion(roomy, 10), 6);
    EXPECT_EQ(std::u16string(roomy), u"2.10.3");

    char16_t small[4] = {u'#', u'#', u'#', u'#'};
    // With room for 3, the first three characters are written without a terminator and the result
    // is still 6. A caller sees the cut by comparing the result with the size it passed.
    EXPECT_EQ(OrvexGetRenderVersion(small, 3), 6);
    EXPECT_EQ(std::u16string(small, 4), u"2.1#");

    EXPECT_EQ(OrvexGetRenderVersion(small, -5), 6);
    EXPECT_EQ(small[0], u'2');

    // Overrides the outer setting until the test ends. Destructors run in reverse order, so this
    // one restores 2.10.3 before the outer one restores the original state.
    EnvVar unset("ORVEX_RENDER_VERSION", nullptr);
    char16_t fallback[16] = {};
    ASSERT_EQ(OrvexGetRenderVersion(fallback, 16), 5);
    EXPECT_EQ(std::u16string(fallback), u"3.1.0");
}

}  // namespace
