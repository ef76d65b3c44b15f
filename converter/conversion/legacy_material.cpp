#include "converter/conversion/legacy_material.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <optional>

#include <tinyxml2.h>

const std::unordered_map<std::string, MaterialTemplateRow> MaterialTemplateTable = {
    {"MATERIAL_GENERAL", {"template_custom", {"normal", "specular", "roughness"}}},
    {"MATERIAL_GLASS", {"template_transparent", {"normal", "specular", "roughness", "refractive"}}},
    {"MATERIAL_METAL", {"template_metal", {"normal", "roughness"}}},
    // Spelt as the earlier tools wrote it; "MATERIAL_EMISSIVE" is not a key.
    {"MATERIAL_EMSSIVE", {"template_emit", {"intensity", "temperature", "temperature_enable"}}},
    {"MATERIAL_WATER", {"template_water", {"normal", "specular", "depth"}}},
    {"MATERIAL_GRASS", {"template_grass", {"density", "height"}}},
};

const std::unordered_map<std::string, std::string> MaterialParamKeyMap = {
    {"normal", "normal_value"},
    {"specular", "specular_value"},
    {"roughness", "roughness_value"},
    {"refractive", "refraction"},
    {"intensity", "emissive_value"},
    {"temperature", "emissive_temperature"},
    {"temperature_enable", "emissive_temperature_enable"},
    {"depth", "water_depth"},
    {"density", "grass_density"},
    {"height", "grass_height"},
};

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A decimal int as the standard string-to-integer conversion reads it (leading blanks, an
// optional sign, digits; the rest ignored). Nothing when no digit follows or the value
// leaves the 32-bit range: the document is untrusted, so that is a bad colour, not an
// exception out of the conversion.
std::optional<long> parseInt32(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    long long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > 1LL + INT_MAX) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return long(v);
}

// A number as the C library's ascii-to-double reads it, in the C locale whatever the
// process's locale is: 0 for a text that does not begin with a number, as the tools that
// wrote these documents read it. Nothing when the value is not a finite float: such a
// parameter stays unset rather than reaching the renderer as infinity or NaN.
std::optional<float> parseNumber(const char* text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double v = c_locale ? strtod_l(text, &end, c_locale) : std::strtod(text, &end);
    if (end == text) return 0.0f;
    const float f = float(v);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

const char* childText(const tinyxml2::XMLElement& parent, const std::string& name) {
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name.c_str());
    return child ? child->GetText() : nullptr;
}

std::string colorOf(const char* text) {
    if (!text) return kDefaultLegacyColor;
    std::vector<std::string_view> parts;
    std::string_view rest(text);
    for (;;) {
        const std::size_t comma = rest.find(',');
        parts.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() < 3) return kDefaultLegacyColor;
    long rgb[3];
    for (int k = 0; k < 3; ++k) {
        const auto v = parseInt32(parts[std::size_t(k)]);
        if (!v) return kDefaultLegacyColor;
        rgb[k] = *v;
    }
    return ColorText(rgb[0], rgb[1], rgb[2]);
}

// The parser checks each attribute it reads against the element's earlier ones by name, so
// an element of n attributes costs n * n comparisons: 100 000 attributes took 34 s in an
// export. Nothing the reading uses lives in attributes, and the tools that wrote these
// documents put few if any on an element, so a document with more than this on one element
// is refused before the parser sees it; the parse then costs at most this many comparisons
// per byte.
constexpr std::size_t kMaxAttributesPerElement = 64;

// Whether every tag of the text has at most kMaxAttributesPerElement attributes. The scan
// reads markup as the parser does: declarations, comments, CDATA sections and other "<!"
// pieces run to their own terminator, text runs to the next "<", and a tag runs to the
// first ">" outside a quoted value, each "=" outside one starting an attribute. Where the
// text is malformed the two readings may part, but only after the point where the parser
// fails anyway.
bool attributesWithinBound(std::string_view xml) {
    constexpr auto npos = std::string_view::npos;
    std::size_t i = 0;
    const auto skipPast = [&](std::size_t from, std::string_view end) {
        const std::size_t at = xml.find(end, from);
        return at == npos ? xml.size() : at + end.size();
    };
    for (;;) {
        i = xml.find('<', i);
        if (i == npos) return true;
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<?")) {
            i = skipPast(i + 2, "?>");
        } else if (rest.starts_with("<!--")) {
            i = skipPast(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (rest.starts_with("<!")) {
            i = skipPast(i + 2, ">");
        } else {
            std::size_t attributes = 0;
            char quote = 0;
            for (++i; i < xml.size(); ++i) {
                const char c = xml[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > kMaxAttributesPerElement) return false;
                } else if (c == '>') {
                    break;
                }
            }
        }
    }
}

}  // namespace

std::string ColorText(long red, long green, long blue) {
    char buf[3 * 8 + 2];
    // Negative components print as their 32-bit two's complement, as "%02X" always has.
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", unsigned(red), unsigned(green), unsigned(blue));
    return buf;
}

void ApplyLegacyMaterialData(ms::Material& material, const tinyxml2::XMLDocument& document,
                             std::string& legacy_template, std::string& legacy_color) {
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (!root) return;
    const char* type = childText(*root, "type");
    if (!type) return;
    const auto row = MaterialTemplateTable.find(type);
    if (row == MaterialTemplateTable.end()) return;

    legacy_template = row->second.template_name;
    legacy_color = colorOf(childText(*root, "color"));

    for (const std::string& name : row->second.parameter_names) {
        const char* text = childText(*root, name);
        if (!text || !*text) continue;
        const auto value = parseNumber(text);
        if (!value) continue;
        ms::MaterialParam param(MaterialParamKeyMap.at(name));
        param.setFloat(*value);
        material.addParam(std::move(param));
    }
}

LegacyParse ApplyLegacyMaterialText(ms::Material& material, std::string_view xml_text,
                                    std::string& legacy_template, std::string& legacy_color) {
    if (!attributesWithinBound(xml_text)) return LegacyParse::kNotXml;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(xml_text.data(), xml_text.size()) != tinyxml2::XML_SUCCESS) return LegacyParse::kNotXml;
    ApplyLegacyMaterialData(material, document, legacy_template, legacy_color);
    return LegacyParse::kApplied;
}
