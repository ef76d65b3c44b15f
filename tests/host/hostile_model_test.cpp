// Model files built to hurt the loader: each loads whole in time and memory in proportion
// to its size, or is refused with the load error and one line on the debugger output.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "orvex_host/model.h"
#include "orvex_host/testing.h"
#include "platform/debug_output.h"

namespace {

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Joins n copies with commas and leaves none at the end, so the result fits straight between JSON
// brackets: Listed("{}", 3) gives {},{},{}.
std::string Listed(const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

// Both arguments are pasted in as raw JSON. The file argument brings its own quotes and escapes,
// and extra follows it inside the texture object, so it has to begin with a comma.
std::string Texture(const std::string& file, const std::string& extra = "") {
    return R"({"materials": [{"name": "M", "texture": {"file": )" + file + extra + "}}]}";
}

TEST(HostileModel, RefusedWithTheLoadErrorAndOneLine) {
    const std::string face = R"({"entities": {"faces": [{"outer": [[0,0,0],[1,0,0],[1,1,0]]}]}, "materials": [{"name": "A"}]})";
    // In the raw strings a backslash pair is JSON's escape for one backslash, so "..\\outside.png"
    // reaches the loader as ..\outside.png. Several entries sit just past a limit:
    // 9223372036854775807 is the largest int64, so material B has no higher persistent id left to
    // take, and 2147483647 does the same for 32-bit entity ids.
    const std::pair<std::string, std::string> cases[] = {
        {"arrays nested 40 000 deep", Repeat("[", 40000) + Repeat("]", 40000)},
        {"objects nested 40 000 deep", Repeat("{\"a\":", 40000) + "1" + Repeat("}", 40000)},
        {"deep inside an attribute", R"({"materials": [{"name": "A", "attributes": {"d": {"k": )" + Repeat("[", 5000) + Repeat("]", 5000) + "}}}]}"},
        {"texture name .. and a NUL", Texture(R"("..\u0000")")},
        {"texture name with a NUL inside", Texture(R"("a.png\u0000/..")")},
        {"texture name ..", Texture(R"("sub\\..")")},
        {"texture name ../", Texture(R"("../outside.png")")},
        {"texture name ..\\", Texture(R"("..\\outside.png")")},
        {"texture name climbing after a folder", Texture(R"("a/b/../../../outside.png")")},
        {"texture name climbing in a Windows path", Texture(R"("C:\\x\\..\\outside.png")")},
        {"texture repeat 1e-320", Texture(R"("t.png")", R"(, "repeat": [1e-320, 1])")},
        {"texture repeat 1e300", Texture(R"("t.png")", R"(, "repeat": [1, 1e300])")},
        {"coordinate 1e200", R"({"entities": {"faces": [{"outer": [[0,0,0],[1e200,0,0],[1,1,0]]}]}})"},
        {"transform 1e200", R"({"entities": {"groups": [{"transform": {"scale": 1e200}}]}})"},
        {"translation 1e200", R"({"entities": {"groups": [{"transform": {"translate": [1e200, 0, 0]}}]}})"},
        {"number beyond a double", R"({"entities": {"faces": [{"outer": [[0,0,0],[1e400,0,0],[1,1,0]]}]}})"},
        {"one image too large", R"({"entities": {"images": [{"file": "a.png", "width": 8192, "height": 8192}]}})"},
        {"images too large together", R"({"entities": {"images": [)" + Listed(R"({"file": "a.png", "width": 2048, "height": 2048})", 5) + "]}}"},
        {"too many scenes", R"({"scenes": [)" + Listed("{}", 10001) + "]}"},
        {"persistent ids run out", R"({"materials": [{"name": "A", "pid": 9223372036854775807}, {"name": "B"}]})"},
        {"entity ids run out", R"({"materials": [{"name": "A", "id": 2147483647}, {"name": "B"}]})"},
        {"persistent id beyond int64", R"({"materials": [{"name": "A", "pid": 9223372036854775808}]})"},
        {"trailing garbage", face + "x"},
    };
    for (const auto& [label, text] : cases) {
        // A fresh capture for each case, so the count below sees only the lines of this load.
        platform::ScopedDebugCapture log;
        std::string error;
        EXPECT_EQ(orvex_host::LoadModelText(text, ::testing::TempDir(), &error), nullptr) << label;
        EXPECT_NE(error.find("host: malformed model file"), std::string::npos) << label << ": " << error;
        // Stops the test here if the count is wrong, because the next line indexes the first
        // entry. That entry has to be the returned error text plus a newline and nothing more.
        ASSERT_EQ(log.texts().size(), 1u) << label;
        EXPECT_EQ(log.texts()[0], error + "\n") << label;
    }
    // The limits leave room for what real models hold.
    const std::string fits[] = {
        Texture(R"("t.png")", R"(, "repeat": [1e-6, 1e12])"),
        R"({"entities": {"images": [)" + Listed(R"({"file": "a.png", "width": 2048, "height": 2048})", 4) + "]}}",
        R"({"scenes": [)" + Listed("{}", 10000) + "]}",
        R"({"entities": {"faces": [{"outer": [[0,0,0],[1e12,0,0],[1,-1e12,0]]}]}})",
        R"({"materials": [{"name": "A", "pid": 9223372036854775807, "id": 2147483647}]})",
    };
    // These texts stand on the accepted side of the cases above. Four 2048 x 2048 images make
    // 16777216 pixels and load, while five make 20971520 and do not; 10000 scenes load and 10001
    // do not. The largest id and persistent id are fine as long as nothing after them needs a new
    // one.
    for (const std::string& text : fits) {
        std::string error;
        // Only the first 80 characters go into the message, since the text with the scenes runs to
        // tens of thousands.
        EXPECT_NE(orvex_host::LoadModelText(text, ::testing::TempDir(), &error), nullptr) << error << " in " << text.substr(0, 80);
    }
}

TEST(HostileModel, TextureFilesAreLookedForBesideTheModelOnly) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "hostile_model" / "inner";
    std::filesystem::create_directories(dir);
    // Roots, drive letters and folders are all cut away and the last component is kept. The final
    // name begins with two dots but is an ordinary file name, so it must not be taken for a climb
    // out of the folder.
    const std::pair<const char*, const char*> names[] = {{R"("outside.png")", "outside.png"},  {R"("/etc/outside.png")", "outside.png"},
                                                         {R"("C:\\x\\outside.png")", "outside.png"}, {R"("a/./outside.png")", "outside.png"},
                                                         {R"("..outside.png")", "..outside.png"}};
    for (const auto& [name, leaf] : names) {
        std::string error;
        // The test creates none of the named images, so the load has to succeed without them and
        // still record where they would be looked for.
        auto m = orvex_host::LoadModelText(Texture(name), dir.string(), &error);
        ASSERT_NE(m, nullptr) << name << ": " << error;
        const orvex_host::Texture* t = m->materials[0]->texture;
        EXPECT_EQ(t->file_name, leaf) << name;
        // Compares the folder alone: /etc/outside.png has to end up in dir, not in /etc.
        EXPECT_EQ(std::filesystem::path(t->source_path).parent_path(), dir) << name;
    }
}

TEST(HostileModel, ManyNamesLoadWhole) {
    // Definitions named as the loader names groups, then unnamed groups: each group gets the
    // next free name, and every name stays unique.
    std::string text = R"({"definitions": [)";
    // Takes the names Group#1 to Group#5000, with a comma before each entry but the first.
    for (int i = 1; i <= 5000; ++i) text += std::string(i > 1 ? "," : "") + R"({"name": "Group#)" + std::to_string(i) + "\"}";
    text += R"(], "entities": {"groups": [)" + Listed("{}", 20000) + "]}}";
    std::string error;
    auto m = orvex_host::LoadModelText(text, ".", &error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_EQ(m->groups.size(), 20000u);
    // Numbers 1 to 5000 are taken, so the first unnamed group gets 5001 and the last of the 20000
    // gets 5000 + 20000 = 25000.
    EXPECT_EQ(m->groups.front()->name, "Group#5001");
    EXPECT_EQ(m->groups.back()->name, "Group#25000");
    std::set<std::string> names;
    // Components, groups and images are checked as one set of names. A name used twice would
    // collapse in the set and leave fewer than 5000 + 20000 entries.
    for (auto* list : {&m->components, &m->groups, &m->images})
        for (const auto* d : *list) names.insert(d->name);
    EXPECT_EQ(names.size(), 25000u);

    // An object of 100 000 keys keeps them in file order; a repeated key keeps its last value.
    std::string keys = R"({"materials": [{"name": "A", "attributes": {"d": {)";
    // Each pair ends in a comma, which the repeated k5 added below needs in front of it.
    for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    keys += R"("k5": -5}}}]})";
    m = orvex_host::LoadModelText(keys, ".", &error);
    ASSERT_NE(m, nullptr) << error;
    const auto& values = m->materials[0]->dictionaries[0]->values;
    // The file has 100001 pairs but one key comes twice. The repeat overwrites the value where the
    // key first stood, so k5 stays at index 5 with -5 and k99999 is still the last entry.
    ASSERT_EQ(values.size(), 100000u);
    EXPECT_EQ(values[99999].first, "k99999");
    EXPECT_EQ(values[5].first, "k5");
    EXPECT_EQ(values[5].second.i, -5);
}

TEST(HostileModel, NestingMultipliesUsesWithoutWrapping) {
    // D0 places D1 twice, D1 places D2 twice, ...: D70 is used 2^70 times.
    std::string text = R"({"definitions": [)";
    // Each definition names the next one before the file has defined it, so the loader has to
    // resolve forward references. D70, added after the loop, has no instances and ends the chain.
    for (int i = 0; i < 70; ++i) {
        const std::string next = "\"D" + std::to_string(i + 1) + "\"";
        text += "{\"name\": \"D" + std::to_string(i) + "\", \"entities\": {\"instances\": [{\"definition\": " + next + "}, {\"definition\": " + next + "}]}},";
    }
    text += R"({"name": "D70"}], "entities": {"instances": [{"definition": "D0"}]}})";
    std::string error;
    auto m = orvex_host::LoadModelText(text, ".", &error);
    ASSERT_NE(m, nullptr) << error;
    // The single D0 in the model doubles at each level, so D10 is used 2^10 = 1024 times.
    EXPECT_EQ(m->usedInstanceCount(m->findDefinition("D10")), 1024u);
    // 2^70 does not fit in a 64-bit size_t, where plain doubling would wrap to 0. The count has to
    // stop at the largest value instead.
    EXPECT_EQ(m->usedInstanceCount(m->findDefinition("D70")), std::numeric_limits<size_t>::max());
}

TEST(HostileModel, AnyIdTheFileGivesIsFree) {
    // "Layer0" exists before the file is read; it moves aside for the numbers the file gives,
    // or takes the ones the file gives it.
    const char* texts[] = {
        R"({"materials": [{"name": "A", "id": 1}]})",
        R"({"materials": [{"name": "A", "pid": 1}]})",
        R"({"materials": [{"name": "A", "pid": 10000000001}, {"name": "B", "id": 2}]})",
        R"({"layers": [{"name": "Layer0", "id": 40, "pid": 41}], "materials": [{"name": "A", "id": 1, "pid": 10000000001}]})",
    };
    for (const char* text : texts) {
        std::string error;
        auto m = orvex_host::LoadModelText(text, ".", &error);
        ASSERT_NE(m, nullptr) << text << ": " << error;
        // Layer0 is expected at the front even for the texts that list no layers.
        const orvex_host::Layer* layer0 = m->layers[0];
        EXPECT_EQ(layer0->name, "Layer0");
        // Looking the layer up by its own numbers shows that the indexes followed when it moved,
        // and that no other entity answers to them.
        EXPECT_EQ(m->findById(layer0->id), layer0) << text;
        EXPECT_EQ(m->findByPid(layer0->pid), layer0) << text;
        const orvex_host::Material* a = m->materials[0];
        EXPECT_NE(a->id, layer0->id) << text;
        EXPECT_NE(a->pid, layer0->pid) << text;
        // The material's persistent id is held against the layer's entity id too, so a number
        // given as one kind must not turn up as the other kind on Layer0.
        EXPECT_NE(a->pid, layer0->id) << text;
        EXPECT_EQ(m->findById(a->id), a) << text;
    }
    // The last text gives numbers to both entities, so here the exact values are checked and not
    // just that they differ. The error argument can be left out.
    auto m = orvex_host::LoadModelText(texts[3], ".");
    EXPECT_EQ(m->layers[0]->id, 40);
    EXPECT_EQ(m->layers[0]->pid, 41);
    EXPECT_EQ(m->materials[0]->id, 1);
}

}  // namespace
