/*
 * Builds small host models in memory and checks what the converter's queries read from them:
 * visibility, marker dictionaries, attribute text, names, ownership, ids, entity paths and text
 * encodings. Most tests fill a model, run a table of cases through one query and compare with the
 * expected value, with the case's name or input as the failure message where one is given. Queries
 * that take no model work on the current one, so CurrentModelScope has to be in place before they
 * run. Injected failures, the reported API version and the global locale outlive a model, so a
 * test that changes one sets it again before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <locale>

#include "converter/conversion/entity_path.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/model_queries.h"
#include "host_fixture.h"
#include "platform/debug_output.h"

using namespace convtest;

namespace {

// ---------------------------------------------------------------- visibility

TEST(Visibility, Layer0CountsOnlyAtTheModelRoot) {
    Model m;
    Layer* layer0 = m.layers[0];
    Layer* hiddenLayer = m.addLayer("Stored", false);
    Layer* shownLayer = m.addLayer("Shown", true);
    Definition* def = m.addDefinition("Box");
    m.addInstance(m.root, def, {});
    m.setLayerVisible(layer0, false);

    // Two rules meet here. An element's own hidden flag wins over any layer, and a hidden layer
    // hides its elements, except that Layer0 is ignored inside a definition. The first two rows
    // differ only in where the face lies, and give true and false.
    struct Case {
        const char* name;
        Entities* where;
        Layer* layer;
        bool hidden;
        bool expected;
    } cases[] = {
        {"Layer0 hidden, inside a definition", def->entities, layer0, false, true},
        {"Layer0 hidden, at the root", m.root, layer0, false, false},
        {"hidden layer, inside a definition", def->entities, hiddenLayer, false, false},
        {"hidden layer, at the root", m.root, hiddenLayer, false, false},
        {"visible layer, at the root", m.root, shownLayer, false, true},
        {"hidden element on Layer0 inside", def->entities, layer0, true, false},
        {"hidden element on a visible layer", m.root, shownLayer, true, false},
    };
    // The second row depends on this scope: with another model current, a root face on hidden
    // Layer0 counts as visible, as the next test shows.
    CurrentModelScope scope(&m);
    for (const Case& c : cases) {
        FaceSpec f = Square();
        f.layer = c.layer;
        f.hidden = c.hidden;
        Face* face = m.addFace(c.where, f);
        EXPECT_EQ(IsDrawingElementVisible(D(face)), c.expected) << c.name;
    }
    // With Layer0 shown again, the root element is visible too.
    m.setLayerVisible(layer0, true);
    // The root's first face comes from the second row, since the first row put its face inside the
    // definition. The same face gave false above, so the answer has to follow the layer's present
    // state.
    EXPECT_TRUE(IsDrawingElementVisible(D(m.root->faces[0])));
}

// The face lies at the root of m on a hidden Layer0, which would hide it if m were current. The
// root rule needs a known owner, and the search for one covers the current model only, so the
// layer is ignored.
TEST(Visibility, Layer0ElementOfAModelThatIsNotCurrentHasNoOwnerAndIsVisible) {
    Model m, other;
    m.setLayerVisible(m.layers[0], false);
    Face* face = m.addFace(m.root, Square());
    CurrentModelScope scope(&other);
    EXPECT_TRUE(IsDrawingElementVisible(D(face)));
}

// ---------------------------------------------------------------- lights and proxies

TEST(DefinitionMarkers, LightPrefixesAndExactProxyNames) {
    // Light names match as a case-sensitive prefix anchored at the start, so "Lumaveil.Light#7"
    // counts while "My OrvexRenderLight" and the shorter "Lumaveil" do not. Proxy names must match
    // whole: one extra letter or a trailing space is enough to fail. One matching dictionary among
    // several marks the definition.
    struct Case {
        std::vector<const char*> dictionaries;
        bool light, proxy;
    } cases[] = {
        {{"OrvexRenderLight"}, true, false},
        {{"OrvexRenderLight.point"}, true, false},
        {{"Lumaveil.Light"}, true, false},
        {{"Lumaveil.Light#7"}, true, false},
        {{"OrvexRender"}, false, false},
        {{"Lumaveil"}, false, false},
        {{"L"}, false, false},
        {{"orvexrenderlight"}, false, false},
        {{"My OrvexRenderLight"}, false, false},
        {{"OrvexLiteModeAsset"}, false, true},
        {{"OrvexLightModeAsset"}, false, true},
        {{"OrvexLiteModeAssetX"}, false, false},
        {{"OrvexLiteModeAsset "}, false, false},
        {{"XOrvexLightModeAsset"}, false, false},
        {{"OrvexLiteMode"}, false, false},
        {{}, false, false},
        {{"dynamic_attributes", "Lumaveil.Light.spot"}, true, false},
        {{"dynamic_attributes", "OrvexLightModeAsset"}, false, true},
    };
    Model m;
    CurrentModelScope scope(&m);
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh definition, D0 to D17, because dictionaries left from an earlier
        // case would mark the later ones as well.
        Definition* def = m.addDefinition("D" + std::to_string(n++));
        std::string label;
        for (const char* name : c.dictionaries) {
            m.addDictionary(def, name);
            label += std::string("[") + name + "]";
        }
        EXPECT_EQ(IsLightDefinition(Def(def)), c.light) << label;
        EXPECT_EQ(IsAssetProxyDefinition(Def(def)), c.proxy) << label;
    }
}

// ---------------------------------------------------------------- attributes

TEST(Attributes, TextOfTypedValues) {
    Model m;
    Definition* def = m.addDefinition("Lamp");
    AttributeDictionary* dict = m.addDictionary(def, "OrvexRenderLight");
    // Integers 0 to 3 become light type names, and those outside that range, down to INT32_MIN,
    // give empty text. Strings pass through byte for byte. Other types are not converted to an
    // integer first: 1.0 and true stay empty rather than becoming "spotlight".
    struct Case {
        const char* key;
        Value value;
        std::string expected;
    } cases[] = {
        {"i0", Value::Int(0), "pointLight"},
        {"i1", Value::Int(1), "spotlight"},
        {"i2", Value::Int(2), "lightStrip"},
        {"i3", Value::Int(3), "areaLight"},
        {"i4", Value::Int(4), ""},
        {"im1", Value::Int(-1), ""},
        {"imin", Value::Int(INT32_MIN), ""},
        {"str", Value::Str("warm white"), "warm white"},
        {"emoji", Value::Str("lamp \xF0\x9F\x98\x80"), "lamp \xF0\x9F\x98\x80"},
        {"empty", Value::Str(""), ""},
        {"dbl", Value::Dbl(1.0), ""},
        {"bool", Value::Bool(true), ""},
        {"time", Value::Time(12345), ""},
    };
    for (const Case& c : cases) m.setValue(dict, c.key, c.value);
    const SUAttributeDictionaryRef ref = FindAttributeDictionary(E(def), "OrvexRenderLight");
    ASSERT_TRUE(SUIsValid(ref));
    for (const Case& c : cases) EXPECT_EQ(GetAttributeText(ref, c.key), c.expected) << c.key;
    // A missing key and an invalid dictionary both give empty text, so a caller cannot tell them
    // from a stored empty string.
    EXPECT_EQ(GetAttributeText(ref, "missing"), "");
    EXPECT_EQ(GetAttributeText(SUAttributeDictionaryRef SU_INVALID, "i0"), "");
    // Reading a value creates host handles, and they must be given back on the empty results too,
    // not just when text is found.
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

TEST(Attributes, DictionaryLookupIsExactAndFirstWins) {
    Model m;
    Definition* def = m.addDefinition("Chair");
    // One name extends the other, and the lookup of "LMMtl" below is a cut of both. Unlike the
    // light markers, neither may match by prefix.
    AttributeDictionary* first = m.addDictionary(def, "LMMtlParameters");
    m.addDictionary(def, "LMMtlParameters2");
    EXPECT_EQ(FindAttributeDictionary(E(def), "LMMtlParameters").ptr, first);
    EXPECT_TRUE(SUIsInvalid(FindAttributeDictionary(E(def), "LMMtl")));
    EXPECT_TRUE(SUIsInvalid(FindAttributeDictionary(SUEntityRef SU_INVALID, "LMMtlParameters")));
}

TEST(Attributes, FailedTypedValueGivesEmptyTextAndOneDebugLine) {
    Model m;
    Definition* def = m.addDefinition("Lamp");
    AttributeDictionary* dict = m.addDictionary(def, "OrvexRenderLight");
    m.setValue(dict, "type", Value::Int(1));
    platform::ScopedDebugCapture capture;
    // The count of 1 makes a single creation fail. The first read therefore gives empty text and
    // the log line, and the second reads the integer 1 as "spotlight" with nothing reset in
    // between.
    orvex_host::InjectFailure(orvex_host::FailPoint::TypedValueCreate, 1);
    EXPECT_EQ(GetAttributeText({dict}, "type"), "");
    EXPECT_EQ(capture.joined(), "Create SUTypedValue failed\n");
    EXPECT_EQ(GetAttributeText({dict}, "type"), "spotlight");
    orvex_host::ClearFailures();
}

// ---------------------------------------------------------------- names

TEST(Names, DisplayNamesByKind) {
    Model m;
    // An instance's own name goes before its definition's in angle brackets. A group shows its own
    // name if it has one, otherwise its definition's name without the last "#" and what follows:
    // "Shelf#2#14" gives "Shelf#2", and "Cabinet" has nothing to cut.
    Definition* chair = m.addDefinition("Chair");
    Definition* group3 = m.addDefinition("Group#3", DefinitionType::Group);
    Definition* nested = m.addDefinition("Shelf#2#14", DefinitionType::Group);
    Definition* plain = m.addDefinition("Cabinet", DefinitionType::Group);
    Instance* unnamedGroup = m.addInstance(m.root, group3, {});
    Instance* namedGroup = m.addInstance(m.root, group3, {}, "Roof");
    Instance* nestedGroup = m.addInstance(m.root, nested, {});
    Instance* plainGroup = m.addInstance(m.root, plain, {});
    Instance* a = m.addInstance(m.root, chair, {}, "A");
    Instance* anonymous = m.addInstance(m.root, chair, {});
    // Images are named by the last part of their file path, whichever slash the path uses. The
    // test must give the same result on every platform, so both styles are tried.
    Instance* winImage = m.addImage(m.root, "C:\\Users\\designer\\Pictures\\facade.png", 4, 4, {});
    // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
    // "ckseite" would be read as one.
    Instance* posixImage = m.addImage(m.root, "/srv/photos/r\xC3\xBC" "ckseite.jpg", 4, 4, {});
    Instance* bareImage = m.addImage(m.root, "plain.tif", 4, 4, {});
    Face* face = m.addFace(m.root, Square());
    CurrentModelScope scope(&m);

    // The face and the layer cover kinds without a display name: they give empty text, not an
    // error.
    const std::pair<Object*, std::string> cases[] = {
        {unnamedGroup, "Group"},        {namedGroup, "Roof"},           {nestedGroup, "Shelf#2"},
        {plainGroup, "Cabinet"},        {a, "A<Chair>"},                {anonymous, "<Chair>"},
        {chair, "Chair"},               {winImage, "facade.png"},       {posixImage, "r\xC3\xBC" "ckseite.jpg"},
        {bareImage, "plain.tif"},       {face, ""},                     {m.layers[0], ""},
    };
    for (const auto& [object, expected] : cases) EXPECT_EQ(GetEntityName(E(object)), expected) << expected;
}

TEST(Names, MeshAndTextureFileNames) {
    Model m;
    Definition* def = m.addDefinition("Chair");
    MaterialSpec spec;
    spec.name = "Oak";
    spec.type = MaterialType::Textured;
    spec.texture_file = "w\xC3\xB6od.png";
    Material* mat = m.addMaterial(spec);
    // The mesh name is built from the definition's id, not its name. The texture file name starts
    // with the id of the texture, not of the material, which keeps equal file names on different
    // textures apart.
    EXPECT_EQ(DefinitionMeshName(Def(def)), "/[Mesh]" + std::to_string(def->id));
    EXPECT_EQ(TextureExportFileName({mat->texture}), std::to_string(mat->texture->id) + "_w\xC3\xB6od.png");
    EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << orvex_host::LiveHandleReport();
}

// ---------------------------------------------------------------- definitions, owners

TEST(Definitions, OrderOwnersInstancesAndTransforms) {
    Model m;
    Definition* box = m.addDefinition("Box");
    Instance* group = m.addGroup(m.root, Transform::Translation(1, 2, 3), "G");
    Instance* image = m.addImage(m.root, "a.png", 2, 2, Transform::Scaling(2, 2, 2));
    Definition* shelf = m.addDefinition("Shelf");
    Instance* b1 = m.addInstance(shelf->entities, box, Transform::Translation(0, 0, 10));
    Instance* b2 = m.addInstance(m.root, box, Transform::RotationZ(90));
    Instance* s1 = m.addInstance(m.root, shelf, {});
    Instance* s2 = m.addInstance(m.root, shelf, Transform::Translation(50, 0, 0));
    Face* inBox = m.addFace(box->entities, Square());
    Face* atRoot = m.addFace(m.root, Square());
    Model other;
    CurrentModelScope scope(&m);

    // The order goes by kind, not by creation: components first, then groups, then images. The
    // shelf was added after the group and the image and still comes before their definitions.
    const auto all = GetAllDefinitions(M(&m));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].ptr, box);
    EXPECT_EQ(all[1].ptr, shelf);
    EXPECT_EQ(all[2].ptr, group->definition);
    EXPECT_EQ(all[3].ptr, image->definition);

    EXPECT_EQ(FindEntitiesOwner({shelf->entities}).definition.ptr, shelf);
    EXPECT_TRUE(SUIsInvalid(FindEntitiesOwner({shelf->entities}).model));
    EXPECT_EQ(FindEntitiesOwner({m.root}).model.ptr, &m);
    EXPECT_TRUE(SUIsInvalid(FindEntitiesOwner({m.root}).definition));
    // A collection of a model that is not current has no owner to be found, so both fields stay
    // invalid. Callers must allow for this third outcome beside model and definition.
    const SUEntitiesParent foreign = FindEntitiesOwner({other.root});
    EXPECT_TRUE(SUIsInvalid(foreign.model) && SUIsInvalid(foreign.definition));

    // Groups and images are accepted like component instances and lead to their hidden
    // definitions. A face has no definition and gives an invalid handle.
    EXPECT_EQ(GetInstanceDefinition(E(image)).ptr, image->definition);
    EXPECT_EQ(GetInstanceDefinition(E(group)).ptr, group->definition);
    EXPECT_EQ(GetInstanceDefinition(E(b1)).ptr, box);
    EXPECT_TRUE(SUIsInvalid(GetInstanceDefinition(E(atRoot))));
    EXPECT_EQ(FindDefinitionOfInstance(Inst(image)).ptr, image->definition);

    // One box lies inside the shelf and one at the root, so the search has to cover nested
    // placements as well. They come in the order they were added.
    const auto boxInstances = GetDefinitionInstances(Def(box));
    ASSERT_EQ(boxInstances.size(), 2u);
    EXPECT_EQ(boxInstances[0].ptr, b1);
    EXPECT_EQ(boxInstances[1].ptr, b2);
    // The parents are the instances of the definition that directly holds the entity, one level
    // up. The face in the box gives b1 and b2, not the shelves around b1, and anything at the root
    // has none.
    const auto parents = GetParentInstances(E(inBox));
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0].ptr, b1);
    const auto shelfParents = GetParentInstances(E(b1));
    ASSERT_EQ(shelfParents.size(), 2u);
    EXPECT_EQ(shelfParents[0].ptr, s1);
    EXPECT_EQ(shelfParents[1].ptr, s2);
    EXPECT_TRUE(GetParentInstances(E(atRoot)).empty());
    EXPECT_TRUE(GetParentInstances(E(s1)).empty());

    // The comparison is exact on purpose: the query hands on the stored placement, so no rounding
    // is allowed for.
    auto same = [](const SUTransformation& t, const Transform& expected) {
        for (int i = 0; i < 16; ++i)
            if (t.values[i] != expected.m[size_t(i)]) return false;
        return true;
    };
    EXPECT_TRUE(same(GetEntityTransform(E(group)), group->transform));
    EXPECT_TRUE(same(GetEntityTransform(E(image)), image->transform));
    EXPECT_TRUE(same(GetEntityTransform(E(b2)), b2->transform));
    EXPECT_TRUE(same(GetEntityTransform(E(atRoot)), Transform{}));

    EXPECT_EQ(FindDefinitionById(M(&m), shelf->id).ptr, shelf);
    EXPECT_EQ(FindDefinitionById(M(&m), image->definition->id).ptr, image->definition);
    // The id is in use, but by a face, so it must not be taken for a definition.
    EXPECT_TRUE(SUIsInvalid(FindDefinitionById(M(&m), atRoot->id)));
}

TEST(Definitions, MaterialByIdNeedsApiVersion71) {
    Model m;
    MaterialSpec spec;
    spec.name = "Brick";
    Material* brick = m.addMaterial(spec);
    // Major and minor are compared as a pair. 6.9 fails although its minor is above 1, and 8.0
    // passes although its minor is below 1.
    struct Case {
        size_t major, minor;
        bool found;
    } cases[] = {{7, 0, false}, {6, 9, false}, {7, 1, true}, {8, 0, true}, {9, 1, true}};
    for (const Case& c : cases) {
        orvex_host::SetApiVersion(c.major, c.minor);
        EXPECT_EQ(FindMaterialById(M(&m), brick->id).ptr, c.found ? brick : nullptr) << c.major << "." << c.minor;
    }
    // With a version that supports the lookup, the invalid result below can come only from the
    // unknown id.
    orvex_host::SetApiVersion(9, 1);
    EXPECT_TRUE(SUIsInvalid(FindMaterialById(M(&m), brick->id + 1000)));
}

// ---------------------------------------------------------------- entity paths

// Digits grouped in threes with a dot, as some locales print them.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    // The escape is a char of value 3, not the digit "3", because a grouping string holds group
    // sizes as numbers.
    std::string do_grouping() const override { return "\3"; }
};

TEST(EntityPaths, EntityAndPersistentIds) {
    Model m;
    Definition* def = m.addDefinition("Chair");
    Definition* table = m.addDefinition("Table");
    // The ids sit at the limits: entity ids at both ends of 32 bits, persistent ids beyond 32 bits
    // and up to the largest 64-bit value. Narrowing or unsigned handling anywhere would change the
    // text.
    Instance* i12 = PlaceWithIds(m, m.root, def, 12, 4000000000123LL);
    Instance* neg = PlaceWithIds(m, m.root, def, -7, 9223372036854775807LL);
    Instance* t = PlaceWithIds(m, m.root, table, 2147483647, 5000000000LL);
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type.
    Instance* inner = PlaceWithIds(m, table->entities, def, -2147483647 - 1, 6000000001LL);

    // Under this locale a stream would print 4000000000123 as 4.000.000.000.123, which would break
    // the paths. The locale owns the facet and deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    // Paths run from the outermost instance inwards, and the flag picks persistent ids over entity
    // ids. The leading "/0" stands even for an empty path.
    struct Case {
        std::vector<SUEntityRef> path;
        bool pid;
        std::string expected;
    } cases[] = {
        {{}, false, "/0"},
        {{}, true, "/0"},
        {{E(i12)}, false, "/0/12"},
        {{E(i12)}, true, "/0/4000000000123"},
        {{E(neg)}, false, "/0/-7"},
        {{E(neg)}, true, "/0/9223372036854775807"},
        {{E(t), E(inner)}, false, "/0/2147483647/-2147483648"},
        {{E(t), E(inner)}, true, "/0/5000000000/6000000001"},
    };
    // EXPECT rather than ASSERT matters here: a failed ASSERT would return before the old locale
    // is put back.
    for (const Case& c : cases) EXPECT_EQ(EntityPathText(c.path, c.pid), c.expected);
    std::locale::global(previous);
}

TEST(EntityPaths, InstanceTransformFromARecord) {
    Model m;
    Definition* def = m.addDefinition("Chair");
    Instance* i12 = PlaceWithIds(m, m.root, def, 12, 777);
    InstancePathInfo record;
    record.path = {E(i12)};
    record.transformation = IdentityTransformation();
    record.transformation.values[12] = 10;
    record.transformation.values[13] = 20;
    record.transformation.values[14] = 30;
    record.transformation.values[15] = 2;  // homogeneous scale: every element is divided by it
    record.transformation.values[0] = 2;
    record.transformation.values[5] = 2;
    record.transformation.values[10] = 2;

    auto t = CreateInstanceTransform(record, false);
    EXPECT_EQ(t->path, "/0/12");
    EXPECT_EQ(t->visibility & 4u, 4u);
    // Each element is halved: the diagonal 2 becomes 1 and the translation 10, 20, 30 becomes 5,
    // 10, 15. The scale below must therefore read 1, not 2.
    const float expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 10, 15, 1};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(t->local_matrix[size_t(i)], expected[i]) << i;
        EXPECT_EQ(t->global_matrix[size_t(i)], expected[i]) << i;
    }
    EXPECT_EQ(t->position.x, 5.f);
    EXPECT_EQ(t->position.z, 15.f);
    EXPECT_EQ(t->scale.y, 1.f);

    record.visible = false;
    record.transformation.values[15] = 0;  // degenerate: taken as it stands, never infinite
    auto hidden = CreateInstanceTransform(record, true);
    EXPECT_EQ(hidden->path, "/0/777");
    EXPECT_EQ(hidden->visibility & 4u, 0u);
    // The translation keeps its 10, since neither the division by 0 nor the earlier 2 is applied.
    EXPECT_EQ(hidden->local_matrix[12], 10.f);
}

// A placement flattened along an axis or two, or to a point, keeps a finite rotation, and its
// position, rotation and scale still make the placement (the renderer rebuilds it from them).
TEST(EntityPaths, FlattenedPlacementsKeepARotation) {
    const struct {
        const char* what;
        double rows[12];  // three axes, then the translation
    } cases[] = {
        {"turned a quarter about z, z flattened", {0, 1, 0, -1, 0, 0, 0, 0, 0, 5, 6, 7}},
        {"turned about x, y flattened", {1, 0, 0, 0, 0, 0, 0, -0.6, 0.8, 5, 6, 7}},
        {"flattened to a line along a slant", {0, 0, 0, 0, 0.6, 0.8, 0, 0, 0, 5, 6, 7}},
        {"a point", {0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        InstancePathInfo record;
        // Starting from identity leaves the fourth column at 0, 0, 0, 1, because the loop below
        // writes just three columns of each row. For r = 3 and k = 0 it copies rows[9], the 5, to
        // values[12].
        record.transformation = IdentityTransformation();
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 3; ++k) record.transformation.values[4 * r + k] = c.rows[3 * r + k];
        const auto t = CreateInstanceTransform(record, false);
        const mu::Quaternion q = t->rotation;
        // Normalising an axis of length 0 would divide by zero and put NaN into the quaternion, so
        // finiteness is checked before the rebuilt matrix.
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)) << c.what;
        // A flattened axis has scale 0, which cancels whatever direction the rotation gives it.
        // Only the remaining axes and the position pin the result down, within the rounding of
        // float.
        const mu::Matrix4x4 rebuilt = t->toMatrix();
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(rebuilt[size_t(4 * r + k)], c.rows[3 * r + k], 1e-5) << c.what << ", row " << r << ", column " << k;
    }
}

// ---------------------------------------------------------------- text

TEST(Text, RoundTripsBeyondTheBasicPlane) {
    const std::string cases[] = {
        "",
        "Layer0",
        "Gr\xC3\xBC\xC3\x9F" "e",                      // 2-byte forms
        "\xE6\x9D\x90\xE8\xB4\xA8",                    // CJK, 3-byte forms
        "\xF0\x9F\x98\x80",                            // U+1F600 alone
        "Brick \xF0\x9F\x98\x80 \xF0\x9F\x8F\xA0 wall", // two astral characters between ASCII
        "\xF4\x8F\xBF\xBF",                            // U+10FFFF, the last code point
        "\xEF\xBF\xBD",                                // U+FFFD itself
    };
    for (const std::string& utf8 : cases) EXPECT_EQ(WideStringToUtf8(Utf8StringToWide(utf8)), utf8);
    // A round trip could hide an error made the same way in both directions, so the units are
    // checked too. U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its
    // lower ten, 0x200, give DE00.
    EXPECT_EQ(Utf8StringToWide("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Text, BrokenSequencesBecomeReplacementCharacters) {
    const std::u16string R = u"\uFFFD";
    // Each unpaired surrogate becomes one U+FFFD and its neighbours survive. In the last row the
    // first D83D is alone, while the second still pairs with DE00.
    struct Wide {
        std::u16string in;
        std::string out;
    } wide[] = {
        {std::u16string{0xD83D}, "\xEF\xBF\xBD"},
        {std::u16string{0xDE00}, "\xEF\xBF\xBD"},
        {std::u16string{u'a', 0xD83D, u'b'}, "a\xEF\xBF\xBD" "b"},
        {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Wide& c : wide) EXPECT_EQ(WideStringToUtf8(c.in), c.out);

    // One replacement stands for the longest start of a valid sequence, or else for a single byte.
    // F0 9F 98 could still have become a character and gives one, while ED cannot be followed by
    // A0, so each of its three bytes gives its own.
    struct Narrow {
        std::string in;
        std::u16string out;
    } narrow[] = {
        {"\xFF", R},
        {"a\x80z", u"a" + R + u"z"},
        {"\xC0\xAF", R + R},                        // overlong
        {"\xED\xA0\x80", R + R + R},                // an encoded surrogate
        {"\xF0\x9F\x98", R},                        // truncated at the end
        {"\xF0\x9F\x98" "x", R + u"x"},             // truncated before a character
        {"\xF4\x90\x80\x80", R + R + R + R},        // past U+10FFFF
        {"\xE2\x82", R},
    };
    for (const Narrow& c : narrow) EXPECT_EQ(Utf8StringToWide(c.in), c.out);
}

TEST(Text, HostStringsInBothForms) {
    Model m;
    MaterialSpec spec;
    spec.name = "Smile \xF0\x9F\x98\x80";
    Material* mat = m.addMaterial(spec);
    // The test owns this string and reads it twice, so neither conversion may release or change
    // it.
    SUStringRef s = SU_INVALID;
    SUStringCreate(&s);
    SUMaterialGetName({mat}, &s);
    EXPECT_EQ(Utf8FromSUString(s), spec.name);
    // Seven characters make eight units here, because the last one needs a surrogate pair.
    EXPECT_EQ(WideFromSUString(s), (std::u16string{u'S', u'm', u'i', u'l', u'e', u' ', 0xD83D, 0xDE00}));
    SUStringRelease(&s);
    EXPECT_EQ(Utf8FromSUString(SUStringRef SU_INVALID), "");
    EXPECT_EQ(WideFromSUString(SUStringRef SU_INVALID), u"");
}

}  // namespace
