#pragma once
// One host material as the renderer's material: a template chosen from the material's
// legacy data, its texture's alpha and its opacity, the template's extra values, the
// diffuse colour or texture (written into the context's texture folder) and identifying
// values.
#include <memory>
#include <string>

#include "converter/conversion/face_mesh.h"
#include "converter/ms/material.h"
#include "orvex_host/su_api.h"

// A pooled material with name and parameters set; the caller sets its id. An invalid
// handle gives the material "No Material". The texture folder is a UTF-8 path ending with
// a separator; the texture-writer information is not consulted.
std::shared_ptr<ms::Material> ConvertMaterial(SUMaterialRef material, const std::string& texture_folder,
                                              const TextureWriterlInfo& info);

// The template's extra values, in order, on the template chosen so far: the legacy metal
// and emissive templates become "template_custom" with their values, a transparent one
// gets its transparency; then "type" names the final template.
void ApplyTemplateDefaults(ms::Material& material, std::string& template_name, const std::string& legacy_template,
                           const std::string& legacy_color, const std::string& color_text, double opacity,
                           bool textured);

// Adds a text parameter; its bytes carry the terminating NUL.
void AddTextParam(ms::Material& material, const std::string& key, const std::string& value);
