/*
 * Turns one host material into the renderer's parameter list, each value added under the key the
 * renderer reads. ConvertMaterial first gathers what the host reports, then lets the legacy XML
 * add its parameters, picks a template name, and passes that name through ApplyTemplateDefaults
 * before adding the diffuse colour or texture. The order matters: the template step rescales a
 * value that the legacy step may have added, and it may rename the template before writing it as
 * "type". Host reads that fail fall back to defaults, so a material still comes out.
 */
#include "converter/conversion/material_conversion.h"

#include <cmath>
#include <cstring>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/legacy_material.h"
#include "converter/conversion/model_queries.h"
#include "converter/conversion/texture_export.h"

namespace {

void addFloat(ms::Material& material, const char* key, float value) {
    ms::MaterialParam p(key);
    p.setFloat(value);
    material.addParam(std::move(p));
}

void addInt(ms::Material& material, const char* key, int32_t value) {
    ms::MaterialParam p(key);
    p.setInt(value);
    material.addParam(std::move(p));
}

// An empty name stands for any failed read; once created, the host string is released whether or
// not the name was read.
std::string materialName(SUMaterialRef material) {
    SUStringRef s = SU_INVALID;
    if (SUStringCreate(&s) != SU_ERROR_NONE) return {};
    std::string name;
    if (SUMaterialGetName(material, &s) == SU_ERROR_NONE) name = Utf8FromSUString(s);
    SUStringRelease(&s);
    return name;
}

}  // namespace

void AddTextParam(ms::Material& material, const std::string& key, const std::string& value) {
    ms::MaterialParam p(key);
    p.setString(value.c_str(), value.size() + 1);
    material.addParam(std::move(p));
}

// Call this after the legacy values have been added, since the emissive branch looks up
// "emissive_value" among them. template_name is changed in place, so the caller sees the final
// name too.
void ApplyTemplateDefaults(ms::Material& material, std::string& template_name, const std::string& legacy_template,
                           const std::string& legacy_color, const std::string& color_text, double opacity,
                           bool textured) {
    if (template_name == "template_metal") {
        template_name = "template_custom";
        addFloat(material, "metallic_value", 1.0f);
    }
    if (template_name == "template_transparent") {
        // Opacity 0.3 gives transparency 0.7. The 0.1 normal is added only without a legacy type,
        // because a legacy glass document can bring its own "normal_value".
        addFloat(material, "transparency_value", float(1.0 - opacity));
        if (legacy_template == kUnknownLegacyTemplate) addFloat(material, "normal_value", 0.1f);
    }
    if (template_name == "template_emit") {
        template_name = "template_custom";
        addInt(material, "emissive_on", 1);
        AddTextParam(material, "emissive_color", textured ? legacy_color : color_text);
        // A document without a readable intensity leaves no such parameter, so there is nothing to
        // scale. The type and size checks guard the raw copy below; an intensity of 5 becomes 1.
        if (ms::MaterialParam* p = material.findParam("emissive_value"); p && p->type == ms::MaterialParam::kFloat &&
                                                                         p->data.size() == sizeof(float)) {
            float v;
            std::memcpy(&v, p->data.cdata(), sizeof v);
            p->setFloat(v * 0.2f);
        }
    }
    AddTextParam(material, "type", template_name);
}

std::shared_ptr<ms::Material> ConvertMaterial(SUMaterialRef material, const std::string& texture_folder,
                                              const TextureWriterlInfo&) {
    auto result = ms::Material::create();
    // Returns before any host call, as there is no entity to ask.
    if (SUIsInvalid(material)) {
        result->name = "No Material";
        AddTextParam(*result, "diffuse_color", kDefaultLegacyColor);
        AddTextParam(*result, "type", "template_custom");
        AddTextParam(*result, "KeyForFurniture", "No Material");
        AddTextParam(*result, "PersistentID", "0");
        return result;
    }

    const SUEntityRef entity = SUMaterialToEntity(material);
    const std::string name = materialName(material);
    const int64_t persistent_id = EntityPersistentId(entity);
    SUTextureRef texture = SU_INVALID;
    bool uses_alpha = false;
    if (SUMaterialGetTexture(material, &texture) == SU_ERROR_NONE && SUIsValid(texture))
        SUTextureGetUseAlphaChannel(texture, &uses_alpha);
    double opacity = 1.0;
    if (SUMaterialGetOpacity(material, &opacity) != SU_ERROR_NONE) opacity = 1.0;
    SUMaterialType type = SUMaterialType_Colored;
    SUMaterialGetType(material, &type);
    SUColor color{255, 255, 255, 255};
    SUMaterialGetColor(material, &color);
    const std::string color_text = ColorText(color.red, color.green, color.blue);
    const bool textured = type == SUMaterialType_Textured || type == SUMaterialType_ColorizedTexture;

    result->name = name;
    AddTextParam(*result, "PersistentID", std::to_string(persistent_id));

    // Both keep these values when the text is empty, is not XML or names no known type, so a
    // changed template below means that a known legacy type was found.
    std::string legacy_template = kUnknownLegacyTemplate, legacy_color = kDefaultLegacyColor;
    const std::string legacy_text = GetAttributeText(FindAttributeDictionary(entity, "LMMtlParameters"), "LMMaterialData");
    if (!legacy_text.empty() &&
        ApplyLegacyMaterialText(*result, legacy_text, legacy_template, legacy_color) == LegacyParse::kNotXml)
        ConverterLog("ConvertMaterial: the legacy material data of \"" + name + "\" is not XML; converted without it.");

    // First match wins: legacy type, then texture alpha, then opacity. A material with an alpha
    // texture and opacity 0.5 therefore gets "template_custom_alpha" and no transparency value.
    // The tolerance lets 0.999995 count as opaque, while 0.999 is transparent.
    std::string template_name;
    if (legacy_template != kUnknownLegacyTemplate)
        template_name = legacy_template;
    else if (uses_alpha)
        template_name = "template_custom_alpha";
    else if (std::fabs(opacity - 1.0) >= 0.00001)
        template_name = "template_transparent";
    else
        template_name = "template_custom";
    ApplyTemplateDefaults(*result, template_name, legacy_template, legacy_color, color_text, opacity, textured);

    if (textured) {
        AddTextParam(*result, "diffuse_color", kDefaultLegacyColor);
        std::string file_name = NormalizeTextureFileName(TextureExportFileName(texture), uses_alpha);
        // The id prefix keeps colorized materials that share a texture file name from using one
        // file: id 42 turns "wood.png" into "42_wood.png".
        if (type == SUMaterialType_ColorizedTexture) file_name = std::to_string(persistent_id) + "_" + file_name;
        AddTextParam(*result, "diffuse_map", ExportTexture(texture_folder, texture, file_name));
        addInt(*result, "diffuse_uv_on", 1);
        addFloat(*result, "diffuse_uv_stretch_x", 1.0f);
        addFloat(*result, "diffuse_uv_stretch_y", 1.0f);
    } else {
        AddTextParam(*result, "diffuse_color", color_text);
    }
    AddTextParam(*result, "KeyForFurniture", name);
    return result;
}
