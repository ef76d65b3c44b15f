// Host materials as renderer materials: template, parameters in order, texture file names
// and the files written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/material_conversion.h"
#include "converter/conversion/texture_export.h"
#include "platform/debug_output.h"
#include "tests/conversion/host_fixture.h"
#include "tests/conversion/material_params.h"
#include "tests/host/image_decode.h"

namespace {

using namespace convtest;

// Builds host materials in a small model, runs ConvertMaterial on them and checks both the
// renderer material that comes back and the texture file on disk. The main test is a table: a spec
// and optional legacy XML go in, and an Expected row gives the template, the full parameter list,
// chosen values and the file. Shorter tests cover the missing material, the log line for
// unreadable legacy data, a texture of zero size and the naming of texture files. The fixture
// gives each test a fresh model and an absent texture folder.
class MaterialConversion : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. The folder is only
        // named and cleared here, never created, so a test can tell from folder_ whether
        // ConvertMaterial made it.
        folder_ = std::filesystem::path(::testing::TempDir()) / ("materials_" + std::to_string(::getpid())) / "tex";
        std::filesystem::remove_all(folder_.parent_path());
        // One drain is not enough, since work posted by a drained function waits for the next one;
        // looping to zero keeps an earlier test's leftovers out of this one.
        while (DrainMainThreadQueue() != 0) {
        }
    }
    void TearDown() override {
        std::filesystem::remove_all(folder_.parent_path());
        while (DrainMainThreadQueue() != 0) {
        }
    }
    std::string folderText() const { return folder_.string() + "/"; }

    Model model_;
    std::filesystem::path folder_;
};

// One row's outcome. The names must match in full, while floats and texts check only the entries
// listed; an empty file skips the texture checks.
struct Expected {
    std::string type;
    std::vector<std::string> names = {};       // every parameter, in order
    std::map<std::string, float> floats = {};  // values of some of them
    std::map<std::string, std::string> texts = {};
    std::string file = {};    // texture file leaf; {T} is the texture id, {P} the material's pid
    std::string format = {};  // what the file decodes as
};

// Width and height differ so that swapped sizes would show in the decoded image.
MaterialSpec Textured(const char* file, bool alpha = false, MaterialType type = MaterialType::Textured) {
    MaterialSpec s;
    s.name = "T";
    s.type = type;
    s.texture_file = file;
    s.texture_width = 8;
    s.texture_height = 4;
    s.use_alpha = alpha;
    return s;
}

// The colour 10, 128, 255 is 0A, 80, FF in hex, which is the "#0A80FF" expected in the table.
MaterialSpec Colored(double opacity = 1.0) {
    MaterialSpec s;
    s.name = "C";
    s.color = {10, 128, 255, 255};
    s.opacity = opacity;
    return s;
}

// Ids are known only once the material is in the model, so rows hold placeholders. With pid 7 and
// texture id 3, "{P}_{T}_brick.tif" becomes "7_3_brick.tif". Each search restarts at the front, so
// a value must not contain its own key; plain numbers cannot.
std::string Fill(std::string text, const Material* m) {
    auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    if (m->texture) replace("{T}", std::to_string(m->texture->id));
    replace("{P}", std::to_string(m->pid));
    return text;
}

// The orders for opaque materials with no legacy values; extra parameters go between PersistentID
// and type, as the rows that spell out their list show.
const std::vector<std::string> kTexturedNames = {"PersistentID", "type", "diffuse_color", "diffuse_map", "diffuse_uv_on",
                                                 "diffuse_uv_stretch_x", "diffuse_uv_stretch_y", "KeyForFurniture"};
const std::vector<std::string> kColoredNames = {"PersistentID", "type", "diffuse_color", "KeyForFurniture"};

TEST_F(MaterialConversion, TemplatesParametersAndTextureFiles) {
    struct Case {
        const char* what;
        MaterialSpec spec;
        const char* legacy;  // LMMaterialData, or null
        Expected expected;
    };
    // Transparency is one minus opacity, so 0.9999 gives 0.0001, while 0.99999 is already taken as
    // opaque. A legacy template wins over opacity and alpha: metal at opacity 0.5 gives
    // template_custom without transparency_value, and water on an alpha texture gives
    // template_water. In the emissive rows an intensity of 5 comes out as emissive_value 1, and
    // the emissive colour is the material's own when it is plain but the legacy one when it has a
    // texture.
    const Case cases[] = {
        {"opacity 0.99999 is opaque", Colored(0.99999), nullptr,
         {"template_custom", kColoredNames, {}, {{"diffuse_color", "#0A80FF"}, {"KeyForFurniture", "C"}}}},
        {"opacity 0.9999 is transparent", Colored(0.9999), nullptr,
         {"template_transparent",
          {"PersistentID", "transparency_value", "normal_value", "type", "diffuse_color", "KeyForFurniture"},
          {{"transparency_value", 0.0001f}, {"normal_value", 0.1f}}}},
        {"Wood.JPG with alpha", Textured("Wood.JPG", true), nullptr,
         {"template_custom_alpha", kTexturedNames, {{"diffuse_uv_stretch_x", 1.0f}, {"diffuse_uv_stretch_y", 1.0f}},
          {{"diffuse_color", "#FFFFFF"}}, "{T}_Wood.JPG.png", "png"}},
        {"Wood.JPG without alpha", Textured("Wood.JPG"), nullptr,
         {"template_custom", kTexturedNames, {}, {}, "{T}_Wood.JPG", "jpeg"}},
        {"stone.webp", Textured("stone.webp"), nullptr, {"template_custom", kTexturedNames, {}, {}, "{T}_stone.webp.png", "png"}},
        {"marble.TGA", Textured("marble.TGA"), nullptr, {"template_custom", kTexturedNames, {}, {}, "{T}_marble.TGA", "tga"}},
        {"a name without extension", Textured("grain"), nullptr, {"template_custom", kTexturedNames, {}, {}, "{T}_grain.png", "png"}},
        {"colourised texture", Textured("brick.tif", false, MaterialType::ColorizedTexture), nullptr,
         {"template_custom", kTexturedNames, {}, {}, "{P}_{T}_brick.tif", "tiff"}},
        {"legacy glass on an opaque material", Colored(), "<m><type>MATERIAL_GLASS</type><refractive>1.5</refractive></m>",
         {"template_transparent",
          {"PersistentID", "refraction", "transparency_value", "type", "diffuse_color", "KeyForFurniture"},
          {{"transparency_value", 0.0f}, {"refraction", 1.5f}}}},
        {"legacy metal", Colored(0.5), "<m><type>MATERIAL_METAL</type><roughness>0.25</roughness></m>",
         {"template_custom",
          {"PersistentID", "roughness_value", "metallic_value", "type", "diffuse_color", "KeyForFurniture"},
          {{"metallic_value", 1.0f}, {"roughness_value", 0.25f}}}},
        {"legacy emissive on a colour", Colored(), "<m><type>MATERIAL_EMSSIVE</type><color>1,2,3</color><intensity>5</intensity></m>",
         {"template_custom",
          {"PersistentID", "emissive_value", "emissive_on", "emissive_color", "type", "diffuse_color", "KeyForFurniture"},
          {{"emissive_value", 1.0f}},
          {{"emissive_color", "#0A80FF"}}}},
        {"legacy emissive on a texture takes the legacy colour", Textured("lamp.png"),
         "<m><type>MATERIAL_EMSSIVE</type><color>1,2,3</color></m>",
         {"template_custom",
          {"PersistentID", "emissive_on", "emissive_color", "type", "diffuse_color", "diffuse_map", "diffuse_uv_on",
           "diffuse_uv_stretch_x", "diffuse_uv_stretch_y", "KeyForFurniture"},
          {},
          {{"emissive_color", "#010203"}},
          "{T}_lamp.png",
          "png"}},
        {"legacy water with depth 2.5 wins over alpha", Textured("pool.png", true),
         "<m><type>MATERIAL_WATER</type><color>0,0,255</color><depth>2.5</depth><normal></normal></m>",
         {"template_water",
          {"PersistentID", "water_depth", "type", "diffuse_color", "diffuse_map", "diffuse_uv_on", "diffuse_uv_stretch_x",
           "diffuse_uv_stretch_y", "KeyForFurniture"},
          {{"water_depth", 2.5f}},
          {},
          "{T}_pool.png",
          "png"}},
        {"legacy colour with a bad component", Colored(), "<m><type>MATERIAL_GRASS</type><color>x,1,2</color></m>",
         {"template_grass", kColoredNames}},
        {"legacy data that is not XML is left out", Colored(0.5), "<m><type>MATERIAL_WATER</type>",
         {"template_transparent",
          {"PersistentID", "transparency_value", "normal_value", "type", "diffuse_color", "KeyForFurniture"},
          {{"transparency_value", 0.5f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Material* m = model_.addMaterial(c.spec);
        if (c.legacy) model_.setValue(model_.addDictionary(m, "LMMtlParameters"), "LMMaterialData", Value::Str(c.legacy));
        const auto result = ConvertMaterial(SUMaterialRef{m}, folderText(), TextureWriterlInfo{});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->name, m->name);
        EXPECT_EQ(ParamNames(*result), c.expected.names);
        EXPECT_EQ(TextParam(*result, "type"), c.expected.type);
        EXPECT_EQ(TextParam(*result, "PersistentID"), std::to_string(m->pid));
        EXPECT_EQ(TextParam(*result, "KeyForFurniture"), m->name);
        // No row expects -1, so a missing parameter fails here as well as a wrong value.
        for (const auto& [key, value] : c.expected.floats) EXPECT_FLOAT_EQ(FloatParam(*result, key.c_str()).value_or(-1), value) << key;
        for (const auto& [key, value] : c.expected.texts) EXPECT_EQ(TextParam(*result, key.c_str()), value) << key;
        if (c.expected.file.empty()) continue;
        const std::string path = folderText() + Fill(c.expected.file, m);
        EXPECT_EQ(TextParam(*result, "diffuse_map"), path);
        EXPECT_EQ(IntParam(*result, "diffuse_uv_on"), 1);
        // The file is decoded because its name proves nothing about its content: the one ending in
        // "stone.webp.png" must really hold PNG data, and "marble.TGA" must still be a TGA.
        const auto image = hosttest::DecodeImage(path);
        ASSERT_TRUE(image.has_value()) << path;
        EXPECT_EQ(image->format, c.expected.format);
        EXPECT_EQ(image->width, 8);
        EXPECT_EQ(image->height, 4);
    }
}

TEST_F(MaterialConversion, TheMissingMaterialHasExactlyFourParameters) {
    // An invalid reference has no host material behind it, hence the PersistentID "0" and an order
    // unlike that of the other materials, with diffuse_color first and PersistentID last.
    const auto result = ConvertMaterial(SUMaterialRef SU_INVALID, folderText(), TextureWriterlInfo{});
    EXPECT_EQ(result->name, "No Material");
    EXPECT_EQ(ParamNames(*result), (std::vector<std::string>{"diffuse_color", "type", "KeyForFurniture", "PersistentID"}));
    EXPECT_EQ(TextParam(*result, "diffuse_color"), "#FFFFFF");
    EXPECT_EQ(TextParam(*result, "type"), "template_custom");
    EXPECT_EQ(TextParam(*result, "KeyForFurniture"), "No Material");
    EXPECT_EQ(TextParam(*result, "PersistentID"), "0");
    EXPECT_FALSE(std::filesystem::exists(folder_)) << "nothing to write, no folder made";
}

TEST_F(MaterialConversion, LegacyTextThatIsNotXmlIsLoggedOnce) {
    Material* m = model_.addMaterial(Colored());
    model_.setValue(model_.addDictionary(m, "LMMtlParameters"), "LMMaterialData", Value::Str("<m><type>"));
    Material* none = model_.addMaterial(Colored());
    model_.addDictionary(none, "LMMtlParameters");  // no text at all: nothing to say
    // Capturing starts after the setup, so the list holds only what the two conversions write;
    // exact equality also proves that the second stays silent.
    platform::ScopedDebugCapture capture;
    ConvertMaterial(SUMaterialRef{m}, folderText(), {});
    ConvertMaterial(SUMaterialRef{none}, folderText(), {});
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "[OrvexConverter Log] ConvertMaterial: the legacy material data of \"C\" is not XML; "
                                   "converted without it.\n"}));
}

TEST_F(MaterialConversion, ATextureOfZeroSizeIsNamedButNotWritten) {
    MaterialSpec spec = Textured("empty.png");
    spec.texture_width = 0;
    Material* m = model_.addMaterial(spec);
    const auto result = ConvertMaterial(SUMaterialRef{m}, folderText(), {});
    const std::string path = folderText() + std::to_string(m->texture->id) + "_empty.png";
    // The material still refers to the path although no file is there, so code that reads
    // diffuse_map must not take the file for granted.
    EXPECT_EQ(TextParam(*result, "diffuse_map"), path);
    EXPECT_TRUE(std::filesystem::is_directory(folder_)) << "the folder is made all the same";
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TextureFileNames, ExtensionsAreKeptOrCompleted) {
    // The last extension decides, compared without regard to case but kept as spelled: "a.Bmp"
    // stays. Types outside the kept set, such as gif and webp, get ".png" added rather than
    // swapped in, so "a.png.webp" ends as "a.png.webp.png". JPEG has no alpha channel, so with
    // alpha "a.jpeg" becomes "a.jpeg.png". A bare trailing dot counts as no extension and gives
    // "a..png".
    const std::tuple<const char*, bool, const char*> cases[] = {
        {"a.jpg", false, "a.jpg"},     {"a.jpeg", true, "a.jpeg.png"}, {"a.JPG", true, "a.JPG.png"},
        {"a.Bmp", true, "a.Bmp"},      {"a.png", true, "a.png"},       {"a.tif", false, "a.tif"},
        {"a.TIFF", false, "a.TIFF"},   {"a.tga", true, "a.tga"},       {"a.gif", false, "a.gif.png"},
        {"a", false, "a.png"},         {"a.png.webp", false, "a.png.webp.png"}, {"a.", false, "a..png"},
        {"", false, ".png"},
    };
    for (const auto& [name, alpha, expected] : cases) EXPECT_EQ(NormalizeTextureFileName(name, alpha), expected) << name;
}

}  // namespace
