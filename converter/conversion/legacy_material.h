#pragma once
// Materials prepared for the renderer by earlier tools carry a small XML document in the
// model (dictionary "LMMtlParameters", key "LMMaterialData"): a material type, a colour
// and a few numbers. The two load-time tables here interpret it; ApplyLegacyMaterialData
// copies what the document holds into an ms::Material.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "converter/ms/material.h"

namespace tinyxml2 {
class XMLDocument;
}

struct MaterialTemplateRow {
    std::string template_name;
    std::vector<std::string> parameter_names;  // in the order they are read
};

// Type key (exact, case-sensitive) to renderer template and the parameters it reads.
extern const std::unordered_map<std::string, MaterialTemplateRow> MaterialTemplateTable;
// Parameter name of the document to the renderer's float parameter key.
extern const std::unordered_map<std::string, std::string> MaterialParamKeyMap;

// What the caller starts from and keeps when the document names no known type.
inline constexpr const char* kUnknownLegacyTemplate = "unknown";
inline constexpr const char* kDefaultLegacyColor = "#FFFFFF";

// Adds the document's values to the material and sets the legacy template name and colour
// when the document names a type of the table. The document comes from the model and may
// be anything: a colour that does not read gives "#FFFFFF", a number that does not read
// leaves its parameter unset, and nothing here throws for malformed content.
void ApplyLegacyMaterialData(ms::Material& material, const tinyxml2::XMLDocument& document,
                             std::string& legacy_template, std::string& legacy_color);

enum class LegacyParse { kApplied, kNotXml };
// Parses the text (entities processed, whitespace kept) and applies it. kNotXml when the
// text is not a well-formed document, or has an element of more than 64 attributes (which
// the parser would take quadratic time over); the material is then left as it was.
LegacyParse ApplyLegacyMaterialText(ms::Material& material, std::string_view xml_text,
                                    std::string& legacy_template, std::string& legacy_color);

// The colour text "#RRGGBB" of three components, each as at least two upper-case
// hexadecimal digits (values are not clamped: 300 gives "12C").
std::string ColorText(long red, long green, long blue);
