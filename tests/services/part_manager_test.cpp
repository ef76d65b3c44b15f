// Parts of an export: which part every instance path goes to, what a part is called and
// where its file goes, its root frame, bounds and placement. The expected values come
// from the model built in each test, computed here in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "converter/conversion/edit_path.h"
#include "converter/conversion/model_queries.h"
#include "converter/services/part_manager.h"
#include "platform/debug_output.h"
#include "tests/conversion/host_fixture.h"

using namespace convtest;

namespace {

std::string Text(const MyInstancePath& p) { return EntityPathText(p, false); }
std::string Id(const Entity* e) { return std::to_string(e->id); }

// Two definitions: "Leaf" (a 10 x 20 face at height 5) and "Box", which holds a face and
// one Leaf. At the root: a loose face, leaf1, box1 and a hidden leaf.
struct SmallModel {
    // The pointers below lead into this model, so the fixture is used in place and not copied.
    Model m;
    Definition* leaf = nullptr;
    Definition* box = nullptr;
    Instance *leaf1 = nullptr, *box1 = nullptr, *inner = nullptr, *hidden = nullptr;

    SmallModel() {
        leaf = m.addDefinition("Leaf");
        FaceSpec f;
        f.outer = {{0, 0, 5}, {10, 0, 5}, {10, 20, 5}, {0, 20, 5}};
        m.addFace(leaf->entities, f);
        box = m.addDefinition("Box");
        m.addFace(box->entities, Square(4));
        // Since inner sits in the definition of Box, its path through box1 lands at x = 100 - 50 =
        // 50 in the world.
        inner = m.addInstance(box->entities, leaf, Transform::Translation(100, 0, 0), "inner");
        m.addFace(m.root, Square(1));
        // In its own frame the face measures 10 by 20, while along the world axes the quarter turn
        // makes it 20 by 10, so the bounds test can tell which frame was used.
        leaf1 = m.addInstance(m.root, leaf, Transform::Then(Transform::RotationZ(90), Transform::Translation(7, 8, 9)),
                              "leaf one");
        box1 = m.addInstance(m.root, box, Transform::Translation(-50, 0, 0), "box one");
        hidden = m.addInstance(m.root, leaf, Transform::Translation(0, 0, 1000), "hidden");
        // Only visibility changes: the mapping still visits this instance and gives it a part,
        // whose bounds then stay empty.
        m.setHidden(hidden, true);
    }
};

// Every path text the mapping visits, with the text of its part and its owner.
struct Visited {
    std::map<std::string, std::string> partOf;
    std::map<std::string, bool> ownerIsModel;
};

// Runs the mapping and checks the returned table against what the visitor was told, so each test
// that calls it covers both. The table is moved out only after the checks.
Visited Map(int depth, PartMapping* mapping = nullptr) {
    Visited v;
    int range = 0;
    PartMapping result = BuildPartMapping(depth, range, [&](const InstancePathInfo& info, const MyInstancePath& part,
                                                            SUEntitiesParent owner) {
        v.partOf[Text(info.path)] = Text(part);
        v.ownerIsModel[Text(info.path)] = SUIsValid(owner.model) && SUIsInvalid(owner.definition);
    });
    // A path that was returned but not visited makes at() throw and fails the test. Together with
    // the equal sizes below, this shows that both hold the same paths.
    for (const auto& [text, part] : result) EXPECT_EQ(v.partOf.at(text), Text(part)) << text;
    EXPECT_EQ(result.size(), v.partOf.size());
    if (mapping) *mapping = std::move(result);
    return v;
}

TEST(PartMapping, ModelWithoutInstancesHasOnlyTheRootPart) {
    Model m;
    m.addFace(m.root, Square(3));
    CurrentModelScope scope(&m);
    PartMapping mapping;
    const Visited v = Map(1, &mapping);
    ASSERT_EQ(mapping.size(), 1u);
    // The root part is represented by an empty instance path, not by a missing entry.
    EXPECT_TRUE(mapping.at("/0").empty());
    EXPECT_TRUE(v.ownerIsModel.at("/0"));

    PartManager manager;
    // The table is set directly and no builder is needed, because the lookup reads only what is
    // already there.
    manager.partMapping = mapping;
    auto part = getPartForPath(manager, "/0");
    EXPECT_EQ(part->key, "/0");
    EXPECT_EQ(part->name, "Default Group");
    EXPECT_EQ(part->fileName, "_0");
    EXPECT_EQ(getPartForPath(manager, "/0/999"), part) << "an unknown path goes to the root part";
    // The lookup of the unknown path must not have left a part of its own behind.
    EXPECT_EQ(manager.parts.size(), 1u);
}

TEST(PartMapping, Depths) {
    SmallModel s;
    CurrentModelScope scope(&s.m);
    const std::string leaf1 = "/0/" + Id(s.leaf1), box1 = "/0/" + Id(s.box1), inner = box1 + "/" + Id(s.inner),
                      hidden = "/0/" + Id(s.hidden);
    // The depth limits how many leading instances name the part: the path box1/inner goes to the
    // root part at 0, to box1 at 1 and to itself at 2. The hidden instance is mapped like the
    // others.
    const struct {
        int depth;
        std::map<std::string, std::string> partOf;
    } cases[] = {
        {0, {{"/0", "/0"}, {leaf1, "/0"}, {box1, "/0"}, {inner, "/0"}, {hidden, "/0"}}},
        {1, {{"/0", "/0"}, {leaf1, leaf1}, {box1, box1}, {inner, box1}, {hidden, hidden}}},
        {2, {{"/0", "/0"}, {leaf1, leaf1}, {box1, box1}, {inner, inner}, {hidden, hidden}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const Visited v = Map(c.depth);
        EXPECT_EQ(v.partOf, c.partOf);
        EXPECT_FALSE(v.ownerIsModel.at(inner)) << "a path inside a definition is owned by that definition";
    }
}

TEST(PartMapping, RebuildReplacesTheMappingAndLogsItsTime) {
    PartManager manager;
    // A leftover entry makes the clearing visible; with an empty table the first check would prove
    // nothing.
    manager.partMapping.emplace("/0/1", MyInstancePath{});
    RebuildPartMapping(manager);
    EXPECT_TRUE(manager.partMapping.empty()) << "no builder: only cleared";

    manager.mappingBuilder = [] { return PartMapping{{"/0", {}}, {"/0/5", {}}}; };
    // Capturing starts after the first rebuild, so the text compared from its first character
    // belongs to the second.
    platform::ScopedDebugCapture capture;
    RebuildPartMapping(manager);
    EXPECT_EQ(manager.partMapping.size(), 2u);
    const std::string log = capture.joined();
    // Only the start and the end of the line are compared, since the time between them differs
    // from run to run.
    EXPECT_EQ(log.rfind("[OrvexConverter Log] RebuildPartMapping: Cost time: ", 0), 0u) << log;
    EXPECT_EQ(log.substr(log.size() - 4), " s.\n");
}

TEST(PartFileName, ForbiddenBytesBecomeUnderscores) {
    // The long key has twelve forbidden bytes between a and b, each replaced by one underscore.
    // Its literal is split before the b, which would otherwise be read as another hex digit of
    // \x7f. The key holding a single NUL needs its explicit length, or the string would be empty.
    // Bytes above 0x7f, as in UTF-8 text, pass unchanged.
    const struct {
        std::string key, fileName;
    } cases[] = {
        {"/0", "_0"},
        {"/0/12/345", "_0_12_345"},
        {"/0/-7", "_0_-7"},
        {std::string("a\x01\x1f\"*/:<>?\\|\x7f" "b", 14), "a____________b"},
        {std::string("\0", 1), "_"},
        {"/0/\xc3\xa9", "_0_\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(PartFileName(c.key), c.fileName) << c.key;
    // An empty name names no file, and the dot names stand for directories, so these are refused
    // and not altered.
    for (const char* bad : {"", ".", ".."}) EXPECT_THROW(PartFileName(bad), std::invalid_argument) << bad;
}

// The double-precision world transform of a path: the innermost placement first.
Mat World(const std::vector<Instance*>& path) {
    // For {box1, inner} the product is inner's matrix followed by box1's, which moves the origin
    // to x = 100 - 50 = 50.
    Mat w = kIdentity;
    for (auto it = path.rbegin(); it != path.rend(); ++it) w = Mul(w, (*it)->transform.m);
    return w;
}

// Takes the instances outermost first, the same order as World, so one list can serve for both. An
// empty list is the path of the root part.
MyInstancePath Path(const std::vector<Instance*>& p) {
    MyInstancePath r;
    for (Instance* i : p) r.push_back(E(i));
    return r;
}

// A tolerance of 0 asks for exact equality, used where the root frame must be the identity itself
// and not something close to it.
void ExpectNear(const mu::Matrix4x4& got, const Mat& want, double tol = 1e-4) {
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

TEST(PartContext, RootTransformIsTheWorldTransformWhenDecomposable) {
    Model m;
    Definition* outer = m.addDefinition("Outer");
    Definition* inner = m.addDefinition("Inner");
    Transform skew;
    skew.m[4] = 0.5;  // the second axis leans towards the first
    // The scale is equal in x and y, so the 30 degree turn about z placed inside it keeps the axes
    // at right angles, and the combined frame can be taken.
    Instance* a = m.addInstance(m.root, outer, Transform::Then(Transform::Scaling(2, 2, 3), Transform::Translation(5, 6, 7)));
    Instance* b = m.addInstance(outer->entities, inner, Transform::Then(Transform::RotationZ(30), Transform::Translation(1, 0, 0)), "seat");
    Instance* s = m.addInstance(m.root, outer, skew);
    // A rotation inside a scaling that differs along the rotated axes skews them too.
    Instance* c = m.addInstance(m.root, outer, Transform::Scaling(2, 3, 1));
    // Turning by 30 degrees inside scale (2, 3, 1) leaves the first two axes with a dot product of
    // about 2.17 in size, (9 - 4) * sin 30 * cos 30, so they are no longer square and the identity
    // is expected.
    Instance* cb = m.addInstance(outer->entities, inner, Transform::RotationZ(30));
    (void)cb;
    CurrentModelScope scope(&m);
    PartManager manager;
    ExpectNear(manager.getOrCreatePart(Path({a, b}))->rootTransform, World({a, b}));
    // Here the second axis is (0.5, 1, 0), whose dot product with the first is 0.5, so this frame
    // is refused for its own skew, with no nesting involved.
    ExpectNear(manager.getOrCreatePart(Path({s}))->rootTransform, kIdentity, 0);
    ExpectNear(manager.getOrCreatePart(Path({c, cb}))->rootTransform, kIdentity, 0);
    ExpectNear(manager.getOrCreatePart({})->rootTransform, kIdentity, 0);
    EXPECT_EQ(manager.getOrCreatePart(Path({a, b}))->name, "seat<Inner>");
}

TEST(PartContext, ConcurrentCreationGivesOnePartPerKey) {
    SmallModel s;
    CurrentModelScope scope(&s.m);
    PartManager manager;
    // Covers the root part, two parts at the first level and one below box1, so the threads
    // compete for short and nested keys alike.
    const std::vector<MyInstancePath> paths = {{}, Path({s.leaf1}), Path({s.box1}), Path({s.box1, s.inner})};
    // Sized before the threads start, so each thread appends to its own inner vector and the outer
    // one does not move; the recording needs no lock.
    std::vector<std::vector<PartContext*>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread asks for the four parts 50 times, which gives 200 pointers per thread in
            // the same order.
            for (int round = 0; round < 50; ++round)
                for (const auto& p : paths) seen[t].push_back(manager.getOrCreatePart(p).get());
        });
    // All threads must have ended before the part table and the recorded pointers are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(manager.parts.size(), paths.size());
    // Equal sequences mean that every thread received the very same objects, including those that
    // asked while a part was being created.
    for (const auto& s2 : seen) EXPECT_EQ(s2, seen[0]);
    ExpectNear(manager.getOrCreatePart(Path({s.box1, s.inner}))->rootTransform, World({s.box1, s.inner}));
}

// Starts inverted, with lo above hi, so the first point added sets both ends. The box is
// meaningful only once a point has been added.
struct Box3 {
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                    -std::numeric_limits<double>::max()};
    void add(const Vec3& p, const Mat& t) {
        // Multiplies the point as a row vector, so the translation comes from elements 12 to 14.
        const double v[3] = {p.x * t[0] + p.y * t[4] + p.z * t[8] + t[12], p.x * t[1] + p.y * t[5] + p.z * t[9] + t[13],
                             p.x * t[2] + p.y * t[6] + p.z * t[10] + t[14]};
        for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], v[i]), hi[i] = std::max(hi[i], v[i]);
    }
};

Mat InverseRigid(const Mat& w) {
    // Rotations and translations only in these fixtures: the inverse is the transpose.
    Mat r = kIdentity;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[size_t(4 * i + j)] = w[size_t(4 * j + i)];
    // The translation is negated and turned by the inverse rotation; for box1, moved by -50 in x,
    // this gives +50.
    for (int j = 0; j < 3; ++j) r[size_t(12 + j)] = -(w[12] * r[size_t(j)] + w[13] * r[size_t(4 + j)] + w[14] * r[size_t(8 + j)]);
    return r;
}

// The mapping and visits of an export at depth 1 over the small model.
struct Collected {
    PartManager manager;
    PartVisitState state;
    explicit Collected(Model& m, int range = 0, SUEntityRef activeLeaf = SU_INVALID) {
        // The state points at the manager member of this same object, so a Collected must stay
        // where it was built.
        state.manager = &manager;
        state.model = M(&m);
        state.range = range;
        state.activeLeaf = activeLeaf;
        state.textureFolder = "/tmp/textures";
        state.settings.data_version = 701;
    }
};

TEST(PartContext, BoundsAndPlacement) {
    SmallModel s;
    CurrentModelScope scope(&s.m);
    Collected c(s.m);
    int range = 0;
    // The visits prepare and measure the parts while the mapping is still being built; the table
    // itself is assigned only when BuildPartMapping returns. At depth 1 the inner leaf shares the
    // part of box1, which leaves four parts: root, leaf1, box1 and the hidden leaf.
    c.manager.partMapping = BuildPartMapping(1, range, [&](const InstancePathInfo& info, const MyInstancePath& part,
                                                           SUEntitiesParent owner) {
        visitPartInstancePath(c.state, info, part, owner);
    });
    // Every part was prepared once: version, texture folder, started mesh cache.
    EXPECT_EQ(c.state.prepared.size(), 4u);
    for (const auto& part : c.manager.partsInOrder()) {
        EXPECT_EQ(part->DataVersion(), 701);
        EXPECT_EQ(part->DataVersionMode(), 1);
        // The folder was given without a trailing slash, and the mesh cache is expected to hold it
        // with one.
        EXPECT_EQ(part->meshManager.textureFolder(), "/tmp/textures/");
        // The bounds are filled by the visits, so the placement is computed only after all of them
        // are done.
        part->computePlacement();
    }

    // Root part: the loose unit square; box1: its own 4 x 4 face and the inner leaf, in
    // box1's frame; leaf1: its face in its own frame; the hidden leaf: nothing.
    struct Want {
        std::vector<Instance*> partPath;
        std::vector<std::pair<std::vector<Instance*>, const Definition*>> pieces;  // path, definition measured
    };
    // The root part lists no pieces because its faces belong to the model and not to a definition;
    // they are added separately below.
    const Want wants[] = {
        {{}, {}},
        {{s.leaf1}, {{{s.leaf1}, s.leaf}}},
        {{s.box1}, {{{s.box1}, s.box}, {{s.box1, s.inner}, s.leaf}}},
    };
    for (const auto& w : wants) {
        auto part = c.manager.getOrCreatePart(Path(w.partPath));
        SCOPED_TRACE(part->key);
        const Mat root = World(w.partPath);
        Box3 box;
        if (w.partPath.empty())
            for (const Face* f : s.m.root->faces)
                for (const Vec3& p : f->outer) box.add(p, kIdentity);
        // Takes each definition's points to the world and back into the part's frame. For the
        // inner leaf x goes from 0..10 to 50..60 and then, undoing box1's -50, to 100..110.
        for (const auto& [path, def] : w.pieces)
            for (const Face* f : def->entities->faces)
                for (const Vec3& p : f->outer) box.add(p, Mul(World(path), InverseRigid(root)));
        const MeshBounds bounds = part->bounds.get();
        ASSERT_TRUE(bounds.valid);
        EXPECT_NEAR(bounds.min.x, box.lo[0], 1e-4);
        EXPECT_NEAR(bounds.min.y, box.lo[1], 1e-4);
        EXPECT_NEAR(bounds.min.z, box.lo[2], 1e-4);
        EXPECT_NEAR(bounds.max.x, box.hi[0], 1e-4);
        EXPECT_NEAR(bounds.max.y, box.hi[1], 1e-4);
        EXPECT_NEAR(bounds.max.z, box.hi[2], 1e-4);
        // Placement: the root frame moved to the centre of the floor of the bounds.
        Mat pivot = kIdentity;
        // For leaf1 the bounds run from (0, 0, 5) to (10, 20, 5), so the pivot is (5, 10, 5) in
        // its own frame, and the root frame then carries it into the world.
        pivot[12] = (box.lo[0] + box.hi[0]) / 2, pivot[13] = (box.lo[1] + box.hi[1]) / 2, pivot[14] = box.lo[2];
        const Mat placement = Mul(pivot, root);
        ExpectNear(part->placement, placement);
        // The inverse placement turns the part about its pivot back to the axes of the world.
        Mat rotation = root, toPivot = kIdentity, fromPivot = kIdentity;
        // Clearing the translation leaves only the turn to undo; the position is handled by the
        // two pivot moves.
        rotation[12] = rotation[13] = rotation[14] = 0;
        // The pivot is moved to the origin, the rotation undone and the pivot moved back, so the
        // pivot point itself stays put. For box1, which has no rotation, the moves cancel and the
        // result is the identity.
        for (size_t i = 12; i < 15; ++i) toPivot[i] = placement[i], fromPivot[i] = -placement[i];
        ExpectNear(part->inversePlacement, Mul(Mul(fromPivot, InverseRigid(rotation)), toPivot));
    }

    auto hidden = c.manager.getOrCreatePart(Path({s.hidden}));
    EXPECT_FALSE(hidden->bounds.get().valid) << "no visible geometry";
    // Its pivot is the origin of its root frame.
    ExpectNear(hidden->placement, World({s.hidden}));
}

TEST(PartContext, RangeOneMeasuresSelectedPathsAndTheActiveDefinition) {
    SmallModel s;
    // A second instance of Box that is neither selected nor an instance of Leaf, which makes it
    // the case that must be left out.
    Instance* other = s.m.addInstance(s.m.root, s.box, Transform::Translation(0, 500, 0), "box two");
    CurrentModelScope scope(&s.m);
    // The active path ends in an instance of Leaf: every Leaf counts, other paths only
    // when selected.
    Collected c(s.m, 1, E(s.leaf1));
    // Makes a single visit by hand, with the first instance as the part as at depth 1, and returns
    // whether that part has valid bounds afterwards.
    auto visit = [&](std::vector<Instance*> path, const Definition* owner, bool selected) {
        InstancePathInfo info;
        info.path = Path(path).empty() ? std::vector<SUEntityRef>{} : Path(path);
        const Mat w = World(path);
        std::copy(w.begin(), w.end(), info.transformation.values);
        info.selected = selected;
        // Zeroed first, so that only the definition is filled in and the path is presented as
        // lying inside it.
        SUEntitiesParent o{};
        o.definition = Def(const_cast<Definition*>(owner));
        visitPartInstancePath(c.state, info, Path({path.front()}), o);
        return c.manager.getOrCreatePart(Path({path.front()}))->bounds.get().valid;
    };
    // Both paths end in Leaf, the active definition, and so count without being selected, even
    // though the second lies in a different part from the active instance.
    EXPECT_TRUE(visit({s.leaf1}, s.leaf, false));
    EXPECT_TRUE(visit({s.box1, s.inner}, s.leaf, false));
    // The unselected visit has to come first: both calls reach the same part, so bounds left by a
    // selected visit would make this check meaningless.
    EXPECT_FALSE(visit({other}, s.box, false));
    EXPECT_TRUE(visit({other}, s.box, true));
}

}  // namespace
