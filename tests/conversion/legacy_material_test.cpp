// The legacy material XML: which template, colour and values a document gives.
#include <gtest/gtest.h>

#include <map>

#include "converter/conversion/legacy_material.h"
#include "tests/conversion/material_params.h"

namespace {

// Feeds short XML documents to ApplyLegacyMaterialText and compares the outcome with literal
// expectations. Table rows go through apply, which starts from an empty material and the default
// template and colour, lets the call change them, and flattens the result into one Applied. The
// rows cover colour and number reading, documents with no known type, text that does not parse and
// the limit on attributes per element. The test of replacing an existing parameter calls the
// function directly, because it needs a material that already holds something.
struct Applied {
    LegacyParse parse;
    // A document that applies nothing must leave these defaults standing; the negative tests
    // compare them with the literals "unknown" and "#FFFFFF".
    std::string template_name = kUnknownLegacyTemplate;
    std::string color = kDefaultLegacyColor;
    std::map<std::string, float> values;
    // Kept beside the map because std::map sorts by name and so loses the order in which the
    // parameters were added.
    std::vector<std::string> order;
};

Applied apply(const std::string& xml) {
    auto m = ms::Material::create();
    Applied a;
    a.parse = ApplyLegacyMaterialText(*m, xml, a.template_name, a.color);
    for (const auto& p : m->params) {
        a.order.push_back(p.name);
        a.values[p.name] = *convtest::FloatParam(*m, p.name.c_str());
    }
    return a;
}

struct Case {
    const char* what;
    std::string xml;
    std::string template_name;
    std::string color;
    std::map<std::string, float> values;
};

TEST(LegacyMaterialData, DocumentsGiveTemplateColourAndValues) {
    // Worked colours: "255,128,0" gives FF, 80 and 00, hence "#FF8000". In " 300, 7px ,15,99" the
    // components read as 300, 7 and 15 and the fourth is dropped; 300 is 12C in hex and is not cut
    // to two digits, so the result has seven digits, "#12C070F". With fewer than three components,
    // or one that cannot be read, the colour stays white.
    const Case cases[] = {
        {"water with depth, normal and specular missing or empty",
         "<m><type>MATERIAL_WATER</type><color>0,0,255</color><depth>2.5</depth><specular></specular></m>",
         "template_water", "#0000FF", {{"water_depth", 2.5f}}},
        {"two colour components", "<m><type>MATERIAL_GENERAL</type><color>10,20</color></m>",
         "template_custom", "#FFFFFF", {}},
        {"no colour", "<m><type>MATERIAL_GRASS</type><density>3</density><height>0.5</height></m>",
         "template_grass", "#FFFFFF", {{"grass_density", 3.0f}, {"grass_height", 0.5f}}},
        {"refractive becomes refraction",
         "<x><type>MATERIAL_GLASS</type><refractive>1.45</refractive><normal>1</normal></x>",
         "template_transparent", "#FFFFFF", {{"normal_value", 1.0f}, {"refraction", 1.45f}}},
        {"intensity becomes emissive_value, any root name",
         "<LMMaterial><type>MATERIAL_EMSSIVE</type><color>255,128,0</color><intensity>5</intensity>"
         "<temperature>6500</temperature><temperature_enable>1</temperature_enable></LMMaterial>",
         "template_emit", "#FF8000",
         {{"emissive_value", 5.0f}, {"emissive_temperature", 6500.0f}, {"emissive_temperature_enable", 1.0f}}},
        {"metal; parameters the row does not list are ignored",
         "<m><type>MATERIAL_METAL</type><roughness>0.2</roughness><depth>9</depth></m>",
         "template_metal", "#FFFFFF", {{"roughness_value", 0.2f}}},
        {"components: blanks skipped, trailing text ignored, 300 not clamped",
         "<m><type>MATERIAL_GENERAL</type><color> 300, 7px ,15,99</color></m>", "template_custom", "#12C070F", {}},
        {"numbers read as ascii-to-double does: blanks, exponent, trailing text",
         "<m><type>MATERIAL_WATER</type><normal> 1e-1 </normal><specular>0.75mm</specular></m>",
         "template_water", "#FFFFFF", {{"normal_value", 0.1f}, {"specular_value", 0.75f}}},
        {"entities are processed", "<m><type>MATERIAL_&#71;ENERAL</type><normal>&#50;</normal></m>",
         "template_custom", "#FFFFFF", {{"normal_value", 2.0f}}},
        // Faults that once aborted the whole conversion with an uncaught exception, or sent
        // values the document never held.
        {"a component that is no number gives white",
         "<m><type>MATERIAL_GENERAL</type><color>red,0,0</color></m>", "template_custom", "#FFFFFF", {}},
        {"a component out of the 32-bit range gives white",
         "<m><type>MATERIAL_GENERAL</type><color>99999999999,0,0</color></m>", "template_custom", "#FFFFFF", {}},
        {"an empty component gives white", "<m><type>MATERIAL_GENERAL</type><color>,0,0</color></m>",
         "template_custom", "#FFFFFF", {}},
        {"a value that is no number is 0, as ascii-to-double reads it",
         "<m><type>MATERIAL_WATER</type><normal>abc</normal><specular>0.5</specular><depth>-x</depth></m>",
         "template_water", "#FFFFFF", {{"normal_value", 0.0f}, {"specular_value", 0.5f}, {"water_depth", 0.0f}}},
        {"a value that is not finite stays unset", "<m><type>MATERIAL_WATER</type><depth>nan</depth></m>",
         "template_water", "#FFFFFF", {}},
        {"values beyond a float stay unset", "<m><type>MATERIAL_GRASS</type><density>1e300</density><height>-inf</height></m>",
         "template_grass", "#FFFFFF", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Applied a = apply(c.xml);
        // A bad colour or number still counts as applied: it affects only that colour or value,
        // and the rest of the document takes effect.
        EXPECT_EQ(a.parse, LegacyParse::kApplied);
        EXPECT_EQ(a.template_name, c.template_name);
        EXPECT_EQ(a.color, c.color);
        // Whole maps are compared, so an unexpected parameter fails as surely as a missing one:
        // the empty specular of the first row must give no specular_value at all, whereas the
        // normal "abc" must give a normal_value of 0.
        EXPECT_EQ(a.values, c.values);
    }
}

TEST(LegacyMaterialData, ValuesFollowTheRowOrder) {
    // The values stand in reverse and the type comes last, so adding parameters as they are met
    // would give water_depth, specular_value, normal_value.
    const Applied a = apply("<m><depth>3</depth><specular>2</specular><normal>1</normal><type>MATERIAL_WATER</type></m>");
    EXPECT_EQ(a.order, (std::vector<std::string>{"normal_value", "specular_value", "water_depth"}));
}

TEST(LegacyMaterialData, DocumentsWithoutAKnownTypeChangeNothing) {
    const std::pair<const char*, std::string> cases[] = {
        {"no root element", "<!-- only a comment -->"},
        {"no type", "<m><color>1,2,3</color><normal>1</normal></m>"},
        {"empty type", "<m><type></type><normal>1</normal></m>"},
        {"type with an element in place of text", "<m><type><b>MATERIAL_GENERAL</b></type></m>"},
        {"the spelling the table does not hold", "<m><type>MATERIAL_EMISSIVE</type><intensity>5</intensity></m>"},
        {"keys are case-sensitive", "<m><type>material_water</type><depth>1</depth></m>"},
        {"type on the second root is not read", "<a/><m><type>MATERIAL_WATER</type></m>"},
    };
    for (const auto& [what, xml] : cases) {
        SCOPED_TRACE(what);
        const Applied a = apply(xml);
        // kApplied says only that the text was accepted as XML, not that a template was found;
        // even a lone comment passes.
        EXPECT_EQ(a.parse, LegacyParse::kApplied);
        EXPECT_EQ(a.template_name, "unknown");
        EXPECT_EQ(a.color, "#FFFFFF");
        EXPECT_TRUE(a.values.empty());
    }
}

TEST(LegacyMaterialData, TextThatIsNotXmlIsReportedAndChangesNothing) {
    // The last two texts hold a readable MATERIAL_WATER before the error, so they show that
    // nothing is taken from a document that fails further on.
    for (const char* xml : {"", "plain", "<m><type>MATERIAL_WATER</type>", "<m><type>MATERIAL_WATER</m>"}) {
        SCOPED_TRACE(xml);
        const Applied a = apply(xml);
        EXPECT_EQ(a.parse, LegacyParse::kNotXml);
        EXPECT_EQ(a.template_name, "unknown");
        EXPECT_TRUE(a.values.empty());
    }
}

TEST(LegacyMaterialData, ALaterValueReplacesAnEarlierParameterInPlace) {
    // The apply helper cannot serve here: it starts from an empty material and reads every
    // parameter as a float, while KeyForFurniture is an integer.
    auto m = ms::Material::create();
    ms::MaterialParam first("water_depth");
    first.setFloat(1.0f);
    m->addParam(std::move(first));
    ms::MaterialParam other("KeyForFurniture");
    other.setInt(1);
    m->addParam(std::move(other));
    std::string t = kUnknownLegacyTemplate, c = kDefaultLegacyColor;
    ApplyLegacyMaterialText(*m, "<m><type>MATERIAL_WATER</type><depth>7</depth></m>", t, c);
    // Appending instead of replacing would leave two water_depth entries, the stale 1 in front and
    // the 7 at the end.
    EXPECT_EQ(convtest::ParamNames(*m), (std::vector<std::string>{"water_depth", "KeyForFurniture"}));
    EXPECT_EQ(convtest::FloatParam(*m, "water_depth"), 7.0f);
}

// The XML parser compares each attribute with the element's earlier ones, so one element of
// 100 000 attributes took 34 s: an element of more than 64 is refused before parsing. Only
// real attributes count: "=" in comments, CDATA, declarations, quoted values and text do not,
// nor do attributes spread over many elements.
TEST(LegacyMaterialData, ElementsOfManyAttributesAreRefusedBeforeParsing) {
    // Names are numbered because XML forbids repeated attributes in one element. The leading blank
    // lets the text follow a tag name directly: attributes(2) gives " a0='0' a1='1'".
    auto attributes = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
        return out;
    };
    const std::string equals(1000, '=');
    std::string spread;
    for (int i = 0; i < 100; ++i) spread += "<x" + attributes(64) + "/>";
    const std::string body = "<type>MATERIAL_WATER</type><depth>2.5</depth>";
    // The rows of 64 and 65 on the root pin both sides of the limit. In the last row the quoted
    // value also holds a ">", so a scan that ended the tag there would misjudge what follows.
    const struct {
        const char* what;
        std::string xml;
        bool applied;
    } cases[] = {
        {"64 attributes on the root", "<m" + attributes(64) + ">" + body + "</m>", true},
        {"65 attributes on the root", "<m" + attributes(65) + ">" + body + "</m>", false},
        {"100 000 attributes on an ignored child", "<m>" + body + "<x" + attributes(100000) + "/></m>", false},
        {"65 attributes on a closing tag", "<m>" + body + "</m" + attributes(65) + ">", false},
        {"64 attributes on each of 100 elements", "<m>" + body + spread + "</m>", true},
        {"= in a comment, CDATA, a declaration, a DTD piece, a quoted value and text",
         "<?xml version='1.0' x" + equals + "?><!DOCTYPE m " + equals + "><m q=\"" + equals + ">\"><!--" + equals +
             "--><![CDATA[" + equals + "]]>" + equals + body + "</m>",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Applied a = apply(c.xml);
        // A refusal is reported with the same kNotXml as malformed text, so the result alone does
        // not tell the two apart.
        EXPECT_EQ(a.parse, c.applied ? LegacyParse::kApplied : LegacyParse::kNotXml);
        EXPECT_EQ(a.template_name, c.applied ? "template_water" : "unknown");
        EXPECT_EQ(a.values.size(), c.applied ? 1u : 0u);
    }
}

}  // namespace
