// Fuzz target of the legacy material XML that materials carry in the model: any text,
// as the material conversion hands it over, must convert without a crash or an exception
// and give only what the tables allow.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "converter/conversion/legacy_material.h"
#include "tests/fuzz/fuzz_targets.h"

namespace msfuzz {

namespace {

// Requires '#' and at least six digits, with upper-case letters only: "#FF8000" passes, "#ff8000"
// does not. Longer texts pass too. The cast to unsigned char is needed because isdigit is
// undefined for negative values, which a plain char may hold.
bool isColorText(const std::string& c) {
    if (c.size() < 7 || c[0] != '#') return false;
    for (std::size_t i = 1; i < c.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(c[i])) && !(c[i] >= 'A' && c[i] <= 'F')) return false;
    return true;
}

}  // namespace

void RunLegacyMaterial(const std::uint8_t* data, std::size_t size) {
    auto material = ms::Material::create();
    // Both outputs start at their fallback values, so the checks below can tell a text that set
    // nothing from one that named a type.
    std::string legacy_template = kUnknownLegacyTemplate, legacy_color = kDefaultLegacyColor;
    try {
        ApplyLegacyMaterialText(*material, std::string_view(reinterpret_cast<const char*>(data), size), legacy_template,
                                legacy_color);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        check(false, "an exception left the legacy data reader");
    }
    // The fallback is accepted from the start because the table need not list it; otherwise one
    // row must carry the template.
    bool known = legacy_template == kUnknownLegacyTemplate;
    for (const auto& [key, row] : MaterialTemplateTable) known = known || row.template_name == legacy_template;
    check(known, "a template the table does not hold");
    // An implication written as an or: while the template is still unknown, the colour must still
    // be the default.
    check(legacy_template != kUnknownLegacyTemplate || legacy_color == kDefaultLegacyColor,
          "a colour without a known type");
    check(isColorText(legacy_color), "a colour that is no colour text");
    for (const ms::MaterialParam& p : material->params) {
        bool listed = false;
        for (const auto& [name, key] : MaterialParamKeyMap) listed = listed || key == p.name;
        check(listed, "a parameter key the map does not hold");
        // The size is checked before the memcpy below, which would otherwise read past shorter
        // data.
        check(p.type == ms::MaterialParam::kFloat && p.data.size() == 4, "a parameter that is not one float");
        float v;
        std::memcpy(&v, p.data.cdata(), 4);
        check(std::isfinite(v), "a value that is not finite");
    }
}

std::vector<Input> LegacyMaterialSeeds() {
    // Beyond ordinary values, these reach an XML declaration, a comment, a CDATA section, spaces
    // around colour numbers, an exponent (1e3) and a negative zero. The reference &#48; is the
    // character 0, so that roughness spells 0.5.
    const char* docs[] = {
        "<LMMaterial><type>MATERIAL_WATER</type><color>0,0,255</color><normal>0.3</normal><specular>1</specular>"
        "<depth>2.5</depth></LMMaterial>",
        "<m><type>MATERIAL_EMSSIVE</type><color>255,128,0</color><intensity>5</intensity><temperature>6500</temperature>"
        "<temperature_enable>1</temperature_enable></m>",
        "<?xml version=\"1.0\"?><!-- c --><m a=\"1\"><type>MATERIAL_GLASS</type><color> 1, 2 ,3</color>"
        "<refractive>1.45</refractive><roughness>&#48;.5</roughness><![CDATA[x]]></m>",
        "<m><type>MATERIAL_GRASS</type><density>1e3</density><height>-0</height></m>",
    };
    std::vector<Input> seeds;
    for (const char* d : docs) seeds.emplace_back(d, d + std::strlen(d));
    return seeds;
}

}  // namespace msfuzz
