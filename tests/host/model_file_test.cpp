/*
 * Loads model files and compares what the SU C API reports with what the files declare. Tests on
 * the LoadedHouse fixture get a freshly loaded house.json each, and when they end the fixture
 * releases the model and expects no handle left open, so a test must release each helper, string,
 * value or image it creates. The ModelFile tests build their own JSON instead: some write it to
 * the temp folder and read it through SUModelCreateFromFile, others pass it to LoadModelText and
 * look at the model's members directly. They cover refused files, the depth limit, id assignment
 * and references between elements.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "host_test_util.h"
#include "orvex_host/su_api.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"
#include "platform/thread_start.h"
#include "tests/build_kind.h"

using namespace hostutil;

namespace {

const std::string kHouse = std::string(ORVEX_SAMPLE_MODELS) + "/house.json";

// GoogleTest builds a new fixture object for each test, so each one has its own copy of the model
// and nothing done to it carries over.
struct LoadedHouse : ::testing::Test {
    SUModelRef model = SU_INVALID;
    // A failed ASSERT here skips the test body, so tests may use the model without checking it.
    // TearDown still runs.
    void SetUp() override { ASSERT_EQ(SUModelCreateFromFile(&model, kHouse.c_str()), SU_ERROR_NONE); }
    void TearDown() override {
        EXPECT_EQ(SUModelRelease(&model), SU_ERROR_NONE);
        // Asked after the release and compared as text, so a handle that a test left open is
        // described in the failure message itself.
        EXPECT_EQ(orvex_host::LiveHandleReport(), "");
    }
    SUEntitiesRef root() {
        SUEntitiesRef e = SU_INVALID;
        SUModelGetEntities(model, &e);
        return e;
    }
    // Searches the component definitions in order and returns the first with this exact name, or a
    // null reference when there is none. Definitions behind groups and images come from separate
    // lists and are not searched.
    SUComponentDefinitionRef definition(const std::string& name) {
        for (auto d : List<SUComponentDefinitionRef>(model, SUModelGetNumComponentDefinitions, SUModelGetComponentDefinitions))
            if (Name(d, SUComponentDefinitionGetName) == name) return d;
        return SUComponentDefinitionRef{nullptr};
    }
};

TEST_F(LoadedHouse, DeclaredCountsAndNames) {
    const auto layers = List<SULayerRef>(model, SUModelGetNumLayers, SUModelGetLayers);
    // An ASSERT, because indexes 0 and 2 are read next and a shorter list would be read past its
    // end.
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(Name(layers[0], SULayerGetName), "Layer0");
    // Starts as true, the opposite of the expected value, so the check below can pass only if the
    // call really wrote the flag.
    bool visible = true;
    SULayerGetVisibility(layers[2], &visible);
    EXPECT_EQ(Name(layers[2], SULayerGetName), "Hidden stuff");
    EXPECT_FALSE(visible);

    const auto materials = List<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials);
    std::vector<std::string> names;
    for (auto m : materials) names.push_back(Name(m, SUMaterialGetName));
    // Comparing whole vectors fixes the order as well as the names. Other tests rely on that order
    // when they pick materials by index, such as mats[0] for Brick and mats[5] for Legacy Metal.
    EXPECT_EQ(names, (std::vector<std::string>{"Brick", "Plaster", "Oak", "Hedge", "Glass", "Legacy Metal", "Fabric"}));

    EXPECT_EQ(List<SUComponentDefinitionRef>(model, SUModelGetNumComponentDefinitions, SUModelGetComponentDefinitions).size(), 5u);
    // Groups have definitions too, listed apart from components although the reference type is the
    // same. The 4 here agree with the 3 groups at the root plus the one nested in the storage
    // group.
    EXPECT_EQ(List<SUComponentDefinitionRef>(model, SUModelGetNumGroupDefinitions, SUModelGetGroupDefinitions).size(), 4u);
    EXPECT_EQ(List<SUComponentDefinitionRef>(model, SUModelGetNumImageDefinitions, SUModelGetImageDefinitions).size(), 1u);

    SUEntitiesRef r = root();
    size_t n = 0;
    SUEntitiesGetNumFaces(r, &n);
    EXPECT_EQ(n, 5u);
    SUEntitiesGetNumInstances(r, &n);
    EXPECT_EQ(n, 7u);
    SUEntitiesGetNumGroups(r, &n);
    EXPECT_EQ(n, 3u);
    SUEntitiesGetNumImages(r, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(List<SUSceneRef>(model, SUModelGetNumScenes, SUModelGetScenes).size(), 4u);
}

TEST_F(LoadedHouse, GivenIdsAndAssignedIdsAreDistinctAndStable) {
    const auto instances = List<SUComponentInstanceRef>(root(), SUEntitiesGetNumInstances, SUEntitiesGetInstances);
    EXPECT_EQ(Id(SUComponentInstanceToEntity(instances[0])), 500);
    EXPECT_EQ(Pid(SUComponentInstanceToEntity(instances[0])), 9000500);
    EXPECT_EQ(Name(instances[0], SUComponentInstanceGetName), "Kitchen table");
    EXPECT_EQ(Id(SUComponentDefinitionToEntity(definition("Chair"))), 100);

    // Loading the same file again gives the same ids; ids and persistent ids never meet.
    SUModelRef again = SU_INVALID;
    // Loaded while the fixture's model is still open, so ids drawn from a counter shared by both
    // models would come out different and fail the comparison below.
    ASSERT_EQ(SUModelCreateFromFile(&again, kHouse.c_str()), SU_ERROR_NONE);
    SUEntitiesRef r2 = SU_INVALID;
    SUModelGetEntities(again, &r2);
    const auto instances2 = List<SUComponentInstanceRef>(r2, SUEntitiesGetNumInstances, SUEntitiesGetInstances);
    // One map serves both kinds of id on purpose. Were one instance's id 500 also another's
    // persistent id, seen[500] would reach 2 and the check would fail.
    std::map<int64_t, int> seen;
    for (size_t i = 0; i < instances.size(); ++i) {
        SUEntityRef a = SUComponentInstanceToEntity(instances[i]), b = SUComponentInstanceToEntity(instances2[i]);
        EXPECT_EQ(Id(a), Id(b));
        EXPECT_EQ(Pid(a), Pid(b));
        EXPECT_EQ(++seen[Id(a)], 1);
        EXPECT_EQ(++seen[Pid(a)], 1);
    }
    // The fixture releases only its own model, so this second one has to go before the handle
    // report is read.
    SUModelRelease(&again);
}

TEST_F(LoadedHouse, UsedInstanceCountsCountPathsFromTheRoot) {
    // Chair: 4 in each of 2 dining sets, plus 2 at the root.
    size_t n = 0;
    ASSERT_EQ(SUComponentDefinitionGetNumUsedInstances(definition("Chair"), &n), SU_ERROR_NONE);
    EXPECT_EQ(n, 10u);
    // Counts placements where they are written, not paths: the 4 chairs inside the DiningSet
    // definition count once however often that set is placed, so 4 + 2 at the root = 6, against 10
    // used instances.
    SUComponentDefinitionGetNumInstances(definition("Chair"), &n);
    EXPECT_EQ(n, 6u);
    SUComponentDefinitionGetNumUsedInstances(definition("DiningSet"), &n);
    EXPECT_EQ(n, 2u);
}

TEST_F(LoadedHouse, FacesAndGroupsCarryTheListedFeatures) {
    // Root faces in file order: floor, south wall with two windows, north wall, a garage
    // door painted only on its back, a poster with explicit texture coordinates.
    struct FaceRow { const char* ref; size_t holes; bool front, back; };
    // The ref is only printed when a check fails. The faces are matched to these rows by position,
    // so a change of face order in the file needs the same change here.
    const FaceRow rows[] = {{"floor", 0, true, false}, {"south_wall", 2, true, true}, {"north_wall", 0, true, false},
                            {"garage_door", 0, false, true}, {"poster", 0, true, false}};
    const auto faces = List<SUFaceRef>(root(), SUEntitiesGetNumFaces, SUEntitiesGetFaces);
    ASSERT_EQ(faces.size(), std::size(rows));
    for (size_t i = 0; i < faces.size(); ++i) {
        // No row has 9 holes, so a call that fails without writing the count shows up as a
        // mismatch.
        size_t holes = 9;
        SUFaceGetNumInnerLoops(faces[i], &holes);
        SUMaterialRef f = SU_INVALID, b = SU_INVALID;
        EXPECT_EQ(holes, rows[i].holes) << rows[i].ref;
        // The result code carries the answer: a side without a material gives something other than
        // SU_ERROR_NONE, and that is compared with the row's flag.
        EXPECT_EQ(SUFaceGetFrontMaterial(faces[i], &f) == SU_ERROR_NONE, rows[i].front) << rows[i].ref;
        EXPECT_EQ(SUFaceGetBackMaterial(faces[i], &b) == SU_ERROR_NONE, rows[i].back) << rows[i].ref;
    }
    EXPECT_EQ(Id(SUFaceToEntity(faces[1])), 11);
    SUMeshHelperRef h = SU_INVALID;
    ASSERT_EQ(SUMeshHelperCreate(&h, faces[4]), SU_ERROR_NONE);
    SUPoint3D stq[4];
    size_t n = 0;
    // The 4 is the capacity of stq, and n receives how many entries were filled.
    SUMeshHelperGetFrontSTQCoords(h, 4, stq, &n);
    // Released before the ASSERT that follows, since a failed ASSERT leaves the test at once and
    // would leave the helper open.
    SUMeshHelperRelease(&h);
    ASSERT_EQ(n, 4u);
    // The z member holds Q, the divisor of S and T. A value of 2 shows that the coordinates come
    // through in projective form and are not already divided down to Q = 1.
    EXPECT_EQ(stq[2].z, 2.0);

    // Groups: the roof, a hidden scaffold, and storage on the hidden layer holding a crate.
    const auto groups = List<SUGroupRef>(root(), SUEntitiesGetNumGroups, SUEntitiesGetGroups);
    ASSERT_EQ(groups.size(), 3u);
    bool hidden[3] = {};
    for (size_t i = 0; i < 3; ++i) SUDrawingElementGetHidden(SUGroupToDrawingElement(groups[i]), &hidden[i]);
    EXPECT_FALSE(hidden[0]);
    EXPECT_TRUE(hidden[1]);
    SULayerRef layer = SU_INVALID;
    SUDrawingElementGetLayer(SUGroupToDrawingElement(groups[2]), &layer);
    EXPECT_EQ(Name(layer, SULayerGetName), "Hidden stuff");
    SUEntitiesRef storage = SU_INVALID;
    SUGroupGetEntities(groups[2], &storage);
    SUEntitiesGetNumGroups(storage, &n);
    EXPECT_EQ(n, 1u);
    // The material is read from the group itself, not from the faces inside it.
    SUMaterialRef roof = SU_INVALID;
    SUDrawingElementGetMaterial(SUGroupToDrawingElement(groups[0]), &roof);
    EXPECT_EQ(Name(roof, SUMaterialGetName), "Brick");
}

TEST_F(LoadedHouse, MarkersScenesAndSelection) {
    auto dictValue = [](SUEntityRef e, const char* dict, const char* key) {
        SUAttributeDictionaryRef d = SU_INVALID;
        // Returns before the value and the string are created, so there is nothing to release on
        // this path.
        if (SUEntityGetAttributeDictionary(e, dict, &d) != SU_ERROR_NONE) return std::string("<no dict>");
        SUTypedValueRef v = SU_INVALID;
        SUTypedValueCreate(&v);
        SUStringRef s = SU_INVALID;
        SUStringCreate(&s);
        // The && stops at the first failing call, so the string is read only after the value was
        // found. The text is copied into out before both handles are released.
        std::string out = SUAttributeDictionaryGetValue(d, key, &v) == SU_ERROR_NONE && SUTypedValueGetString(v, &s) == SU_ERROR_NONE ? Text(s) : "<none>";
        SUStringRelease(&s);
        SUTypedValueRelease(&v);
        return out;
    };
    EXPECT_EQ(dictValue(SUComponentDefinitionToEntity(definition("SofaProxy")), "OrvexLiteModeAsset", "furniture_id"), "sofa-0042");
    EXPECT_EQ(dictValue(SUComponentDefinitionToEntity(definition("CeilingLight")), "OrvexRenderLight.point", "color"), "#FFF4E0");
    const auto mats = List<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials);
    // Only part of the stored text is looked for. The marker texts do not contain it, so a missing
    // dictionary or key fails here as well.
    EXPECT_NE(dictValue(SUMaterialToEntity(mats[5]), "LMMtlParameters", "LMMaterialData").find("MATERIAL_METAL"), std::string::npos);

    SUComponentBehavior b{};
    SUComponentDefinitionGetBehavior(definition("Shrub"), &b);
    EXPECT_TRUE(b.component_always_face_camera);

    const auto scenes = List<SUSceneRef>(model, SUModelGetNumScenes, SUModelGetScenes);
    // The attribute holds JSON as plain text and is compared character by character, so even its
    // spacing must survive the load.
    EXPECT_EQ(dictValue(SUSceneToEntity(scenes[0]), "ORVEX_LM_PARAMS", "post_params"), "{\"exposure\": 1.25, \"version\": 7}");
    struct Expect { bool perspective, two_d, use_camera; };
    // One row per scene: perspective, parallel, perspective with the 2D flag, and a perspective
    // camera that the scene is told not to use. The last one can still be read from its scene.
    const Expect expect[] = {{true, false, true}, {false, false, true}, {true, true, true}, {true, false, false}};
    for (size_t i = 0; i < 4; ++i) {
        SUCameraRef cam = SU_INVALID;
        SUSceneGetCamera(scenes[i], &cam);
        // All three start as false, so each true in the table has to come from the call.
        bool p = false, two = false, use = false;
        SUCameraGetPerspective(cam, &p);
        SUCameraGet2D(cam, &two);
        SUSceneGetUseCamera(scenes[i], &use);
        EXPECT_EQ(p, expect[i].perspective) << i;
        EXPECT_EQ(two, expect[i].two_d) << i;
        EXPECT_EQ(use, expect[i].use_camera) << i;
    }
    SUCameraRef plan = SU_INVALID;
    // Scene 1 is the one with a parallel camera, the kind that an orthographic frustum height
    // applies to.
    SUSceneGetCamera(scenes[1], &plan);
    double h = 0, aspect = 0;
    EXPECT_EQ(SUCameraGetOrthographicFrustumHeight(plan, &h), SU_ERROR_NONE);
    EXPECT_EQ(h, 10);
    SUCameraGetAspectRatio(plan, &aspect);
    EXPECT_EQ(aspect, 1.5);

    SUShadowInfoRef sh = SU_INVALID;
    SUSceneGetShadowInfo(scenes[0], &sh);
    SUTypedValueRef v = SU_INVALID;
    // One value object takes both answers in turn. The time must be read out before the second
    // lookup, which replaces it with a double.
    SUTypedValueCreate(&v);
    int64_t t = 0;
    double tz = 0;
    SUShadowInfoGetValue(sh, "ShadowTime", &v);
    SUTypedValueGetTime(v, &t);
    SUShadowInfoGetValue(sh, "TZOffset", &v);
    SUTypedValueGetDouble(v, &tz);
    SUTypedValueRelease(&v);
    EXPECT_EQ(t, 1000000);
    EXPECT_EQ(tz, 8.0);

    SUSelectionRef sel = SU_INVALID;
    SUModelGetSelection(model, &sel);
    size_t count = 0;
    SUSelectionGetNumElements(sel, &count);
    EXPECT_EQ(count, 2u);
}

TEST_F(LoadedHouse, ImageAndTextureWrite) {
    const auto images = List<SUImageRef>(root(), SUEntitiesGetNumImages, SUEntitiesGetImages);
    ASSERT_EQ(images.size(), 1u);
    // The stored name is a Windows path and comes back unchanged, backslashes included, whatever
    // system the test runs on.
    EXPECT_EQ(Name(images[0], SUImageGetFileName), "C:\\Users\\designer\\Pictures\\facade.png");
    SUImageRepRef rep = SU_INVALID;
    // The image representation is created by the caller and then filled by SUImageGetImageRep, so
    // the caller also releases it.
    SUImageRepCreate(&rep);
    ASSERT_EQ(SUImageGetImageRep(images[0], rep), SU_ERROR_NONE);
    size_t w = 0, h = 0;
    SUImageRepGetPixelDimensions(rep, &w, &h);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 24u);
    const std::string out = ::testing::TempDir() + "/host_image.png";
    EXPECT_EQ(SUImageRepSaveToFile(rep, out.c_str()), SU_ERROR_NONE);
    std::ifstream png(out, std::ios::binary);
    char sig[4] = {};
    png.read(sig, 4);
    // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison begins
    // at the second byte.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
    SUImageRepRelease(&rep);

    // A texture shipped beside the model is written byte for byte; its size comes from the file.
    const auto mats = List<SUMaterialRef>(model, SUModelGetNumMaterials, SUModelGetMaterials);
    SUTextureRef tex = SU_INVALID;
    ASSERT_EQ(SUMaterialGetTexture(mats[0], &tex), SU_ERROR_NONE);
    double s = 0, t = 0;
    SUTextureGetDimensions(tex, &w, &h, &s, &t);
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 16u);
    // Neither 1/48 nor 1/24 has an exact binary form, so these are compared with a small rounding
    // tolerance.
    EXPECT_DOUBLE_EQ(s, 1.0 / 48);
    EXPECT_DOUBLE_EQ(t, 1.0 / 24);
    const std::string texOut = ::testing::TempDir() + "/host_brick.png";
    ASSERT_EQ(SUTextureWriteToFile(tex, texOut.c_str()), SU_ERROR_NONE);
    // Both streams are binary and read with istreambuf_iterator, which does not skip whitespace,
    // so the comparison covers each byte and the length.
    std::ifstream a(std::string(ORVEX_SAMPLE_MODELS) + "/brick.png", std::ios::binary), b(texOut, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
    // Another extension names another format: the pixels are encoded in it.
    auto head = [](const std::string& path, size_t n) {
        std::ifstream f(path, std::ios::binary);
        std::string h(n, '\0');
        f.read(h.data(), std::streamsize(n));
        return h;
    };
    // The names show two rules: upper and lower case are treated alike (.BMP, .JPG), and only the
    // last extension counts, so "host_brick.jpg.png" is a PNG. The TIFF signature ends in a zero
    // byte, so its length is given; otherwise the string would stop before it.
    const std::pair<const char*, std::string> formats[] = {{"/host_brick.BMP", "BM"},
                                                           {"/host_brick.tif", std::string("II*\0", 4)},
                                                           {"/host_brick.jpg.png", "\x89PNG"},
                                                           {"/host_brick.JPG", "\xFF\xD8\xFF"}};
    for (const auto& [name, magic] : formats) {
        const std::string p = ::testing::TempDir() + name;
        EXPECT_EQ(SUTextureWriteToFile(tex, p.c_str()), SU_ERROR_NONE) << name;
        EXPECT_EQ(head(p, magic.size()), magic) << name;
    }
    const std::string tga = ::testing::TempDir() + "/host_image.tga";
    // The earlier representation was released above, so a new one is created in the same variable
    // and filled again.
    SUImageRepCreate(&rep);
    SUImageGetImageRep(images[0], rep);
    EXPECT_EQ(SUImageRepSaveToFile(rep, tga.c_str()), SU_ERROR_NONE);
    // The third byte of a TGA header is the image type, and 2 means uncompressed true colour. The
    // length 3 is needed because the text begins with zero bytes.
    EXPECT_EQ(head(tga, 3), std::string("\0\0\x02", 3));
    // An 18-byte header plus 32 * 24 pixels of 4 bytes: 18 + 3072 = 3090. The exact size also
    // rules out compression or a trailing footer.
    EXPECT_EQ(std::filesystem::file_size(tga), 18u + 32u * 24u * 4u);
    const std::string jpg = ::testing::TempDir() + "/host_image.jpeg";
    EXPECT_EQ(SUImageRepSaveToFile(rep, jpg.c_str()), SU_ERROR_NONE);
    EXPECT_EQ(head(jpg, 3), "\xFF\xD8\xFF");
    // A folder that does not exist: an error, and nothing written.
    const std::string nowhere = ::testing::TempDir() + "/no_such_folder/x.png";
    EXPECT_EQ(SUImageRepSaveToFile(rep, nowhere.c_str()), SU_ERROR_SERIALIZATION);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    SUImageRepRelease(&rep);

    // Makes one texture write fail. The second write must succeed, which shows that the failure
    // was used up and does not reach later tests.
    orvex_host::InjectFailure(orvex_host::FailPoint::TextureWrite, 1);
    EXPECT_EQ(SUTextureWriteToFile(tex, texOut.c_str()), SU_ERROR_SERIALIZATION);
    EXPECT_EQ(SUTextureWriteToFile(tex, texOut.c_str()), SU_ERROR_NONE);
}

TEST(ModelFile, MalformedFilesGiveAnErrorAMessageAndNoModel) {
    // Each text breaks one rule. For example 4294967296 is 2^32, above the int32 limit of
    // 2147483647; 16384 * 16384 is 268435456 pixels; one STQ entry is given for three corners; and
    // the active path names a face, which cannot be opened.
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "{ \"layers\": [ "},
        {"not an object", "[1, 2]"},
        {"unknown definition", R"({"entities": {"instances": [{"definition": "Nope"}]}})"},
        {"unknown material", R"({"entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]], "front": "Nope"}]}})"},
        {"bad point", R"({"entities": {"faces": [{"outer": [[0,0],[1,0,0],[1,1,0]]}]}})"},
        {"duplicate id", R"({"materials": [{"name": "A", "id": 7}, {"name": "B", "id": 7}]})"},
        {"int32 overflow", R"({"definitions": [{"name": "D", "attributes": {"x": {"n": 4294967296}}}]})"},
        {"self containment", R"({"definitions": [{"name": "D", "entities": {"instances": [{"definition": "D"}]}}]})"},
        {"huge image", R"({"entities": {"images": [{"file": "a.png", "width": 16384, "height": 16384}]}})"},
        {"stq count", R"({"entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]], "front_stq": [[0,0,1]]}]}})"},
        {"pid equals a given id", R"({"materials": [{"name": "A", "id": 7}, {"name": "B", "pid": 7}]})"},
        {"bad active path", R"({"entities": {"faces": [{"ref": "f", "outer": [[0,0,0],[1,0,0],[1,1,0]]}]}, "active_path": ["f"]})"},
    };
    // Opens 300 nested groups around an empty object and closes them again. The JSON is well
    // formed, so only the depth can get it refused: the limit lies at 256 levels of groups.
    std::string deep = "{\"entities\": ";
    for (int i = 0; i < 300; ++i) deep += "{\"groups\": [{\"entities\": ";
    deep += "{}";
    for (int i = 0; i < 300; ++i) deep += "}]}";
    deep += "}";
    // D0 places D1, D1 places D2, and so on to the empty D300. Each name is used before it is
    // listed, so the depth is known only once the references are resolved.
    std::string chain = "{\"definitions\": [";
    for (int i = 0; i < 300; ++i)
        chain += std::string(i ? "," : "") + "{\"name\": \"D" + std::to_string(i) + "\", \"entities\": {\"instances\": [{\"definition\": \"D" + std::to_string(i + 1) + "\"}]}}";
    chain += ",{\"name\": \"D300\"}]}";
    std::vector<std::pair<std::string, std::string>> all(std::begin(cases), std::end(cases));
    all.emplace_back("deep groups", deep);
    all.emplace_back("deep definitions", chain);
    // The same chain listed innermost first.
    std::string reversed = "{\"definitions\": [{\"name\": \"D300\"}";
    // Here each definition refers to one already listed, so a depth check that worked in just one
    // listing order would let one of the two chains through.
    for (int i = 299; i >= 0; --i)
        reversed += ",{\"name\": \"D" + std::to_string(i) + "\", \"entities\": {\"instances\": [{\"definition\": \"D" + std::to_string(i + 1) + "\"}]}}";
    reversed += "]}";
    all.emplace_back("deep definitions, innermost first", reversed);
    for (const auto& [label, text] : all) {
        const std::string path = ::testing::TempDir() + "/malformed.json";
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before it is loaded. Each case overwrites the last.
        std::ofstream(path) << text;
        // Made anew for each case, so the message from one file cannot satisfy the check for the
        // next.
        platform::ScopedDebugCapture log;
        SUModelRef m = SU_INVALID;
        EXPECT_EQ(SUModelCreateFromFile(&m, path.c_str()), SU_ERROR_MODEL_INVALID) << label;
        EXPECT_TRUE(SUIsInvalid(m)) << label;
        EXPECT_NE(log.joined().find("host: malformed model file"), std::string::npos) << label << ": " << log.joined();
        // A load that fails halfway must also give up the handles it had opened.
        EXPECT_EQ(orvex_host::TotalLiveHandles(), 0u) << label;
    }
    SUModelRef m = SU_INVALID;
    EXPECT_EQ(SUModelCreateFromFile(&m, "/nonexistent/model.json"), SU_ERROR_MODEL_INVALID);
    // The file is a good one, so the refusal can come only from the injected failure.
    orvex_host::InjectFailure(orvex_host::FailPoint::FileLoad, 1);
    EXPECT_EQ(SUModelCreateFromFile(&m, kHouse.c_str()), SU_ERROR_MODEL_INVALID);
    EXPECT_TRUE(SUIsInvalid(m));
}

// The deepest files read: 256 levels of groups, and a chain of 257 definitions, each level
// with a face. Read on a thread with a small stack (more under the address sanitizer,
// whose frames are larger): the read recurses once per level of groups, in a frame kept
// small, and walks the definitions with a list of its own.
TEST(ModelFile, TheDeepestFilesReadOnASmallStack) {
    const std::string square = R"({"outer": [[0,0,0],[10,0,0],[10,10,0],[0,10,0]]})";
    // The innermost level. The loop wraps it 255 times from the inside out, which makes 256 levels
    // with one face each, and the line after the loop puts the outermost into a group at the root.
    std::string groups = "{\"faces\": [" + square + "]}";
    for (int i = 1; i < 256; ++i) groups = "{\"faces\": [" + square + "], \"groups\": [{\"entities\": " + groups + "}]}";
    groups = "{\"entities\": {\"groups\": [{\"entities\": " + groups + "}]}}";
    std::string chain = "{\"definitions\": [";
    // D0 to D256, each with one face. The last has no instance, which ends the chain.
    for (int i = 0; i < 257; ++i)
        chain += std::string(i ? "," : "") + "{\"name\": \"D" + std::to_string(i) + "\", \"entities\": {\"faces\": [" + square + "]" +
                 (i < 256 ? ", \"instances\": [{\"definition\": \"D" + std::to_string(i + 1) + "\"}]" : std::string()) + "}}";
    chain += "], \"entities\": {\"instances\": [{\"definition\": \"D0\"}]}}";
    const size_t stack = kSanitizedBuild ? 256 * 1024 : 96 * 1024;
    for (const auto& [label, text] : {std::pair<const char*, std::string>{"groups", groups}, {"definitions", chain}}) {
        const std::string path = ::testing::TempDir() + "/deepest_" + label + ".json";
        std::ofstream(path) << text;
        SUModelRef m = SU_INVALID;
        // Starts as an error, so a thread that did not run the load cannot pass for a success.
        SUResult loaded = SU_ERROR_GENERIC;
        // The thread writes to m and loaded by reference, so it is joined in the same statement,
        // before either is read.
        platform::StartThread([&] { loaded = SUModelCreateFromFile(&m, path.c_str()); }, stack).join();
        ASSERT_EQ(loaded, SU_ERROR_NONE) << label;
        // Adds up the faces directly inside each listed definition. The count and list functions
        // are parameters, so the same code serves group and component definitions.
        const auto facesIn = [&](auto count, auto get) {
            size_t faces = 0;
            for (SUComponentDefinitionRef d : List<SUComponentDefinitionRef>(m, count, get)) {
                size_t n = 0;
                SUEntitiesRef e = SU_INVALID;
                SUComponentDefinitionGetEntities(d, &e);
                SUEntitiesGetNumFaces(e, &n);
                faces += n;
            }
            return faces;
        };
        // Only one of the two sums matters for each file: the nested groups give 256 + 0 and the
        // definition chain 0 + 257. A level lost while reading would lower the total.
        const size_t faces = facesIn(SUModelGetNumGroupDefinitions, SUModelGetGroupDefinitions) +
                             facesIn(SUModelGetNumComponentDefinitions, SUModelGetComponentDefinitions);
        EXPECT_EQ(faces, std::string(label) == "groups" ? 256u : 257u) << label;
        EXPECT_EQ(SUModelRelease(&m), SU_ERROR_NONE);
    }
}

TEST(ModelFile, AssignedIdsStepOverGivenPersistentIds) {
    // Small persistent ids given in the file are never handed out as entity ids.
    const char* text = R"({"materials": [{"name": "A", "pid": 3}, {"name": "B"}, {"name": "C"}, {"name": "D", "pid": 5}],
                           "entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]], "pid": 4}]}})";
    std::string error;
    auto m = orvex_host::LoadModelText(text, ".", &error);
    ASSERT_TRUE(m) << error;
    std::set<int64_t> ids, pids;
    // Four materials, a face and a layer make six entities. Ids counted up from 1 without skipping
    // would run into 3, 4 and 5, the persistent ids given above.
    std::vector<orvex_host::Entity*> all(m->materials.begin(), m->materials.end());
    all.push_back(m->root->faces[0]);
    // The text declares no layers, yet the model has one.
    all.push_back(m->layers[0]);
    for (auto* e : all) {
        ids.insert(e->id);
        pids.insert(e->pid);
    }
    for (int64_t id : ids) EXPECT_EQ(pids.count(id), 0u) << id;
    // A set drops duplicates, so equal sizes mean that no two entities share an id.
    EXPECT_EQ(ids.size(), all.size());
}

TEST(ModelFile, ActivePathAndSelectionByRef) {
    const char* text = R"({
      "definitions": [{"name": "Inner", "entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]]}]}}],
      "entities": {"groups": [{"ref": "g", "transform": {"translate": [5, 0, 0]},
                                "entities": {"instances": [{"ref": "i", "definition": "Inner", "transform": {"translate": [0, 3, 0]}}]}}]},
      "active_path": ["g", "i"], "selection": ["i"]})";
    std::string error;
    auto m = orvex_host::LoadModelText(text, ".", &error);
    ASSERT_TRUE(m) << error;
    ASSERT_EQ(m->active_path.size(), 2u);
    // Elements 12 and 13 hold the x and y translation. The group moves by 5 in x and the instance
    // inside it by 3 in y, so both show only if the whole path is combined.
    EXPECT_EQ(m->editTransform().m[12], 5);
    EXPECT_EQ(m->editTransform().m[13], 3);
    EXPECT_EQ(m->selection.size(), 1u);
}

}  // namespace
