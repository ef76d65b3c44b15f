#pragma once
// The model's scene pages, cameras and sun settings as the JSON the renderer reads: the
// scenes text the Ruby scripts ask for and the side file written next to a package.
#include <string>

#include <nlohmann/json.hpp>

#include "orvex_host/su_api.h"

nlohmann::json CameraToJson(SUCameraRef camera);
nlohmann::json ShadowInfoToJson(SUShadowInfoRef shadow_info);
nlohmann::json ScenePageToJson(SUSceneRef scene, bool with_shadows, bool with_parameters);
nlohmann::json ModelViewToJson(SUModelRef model);

// {"scenes": [...]} with every scene page, indented by 4, UTF-8 as it is.
std::string ScenesToJsonText(SUModelRef model);

// The side document of a package (scenes with their sun, the current view) as text, naming
// the package by the file name of `package_file_path`.
std::string PackageSceneText(SUModelRef model, const std::u16string& package_file_path);

// Writes the side document of a package (scenes with their sun, the current view). The
// file appears whole or not at all; false when it cannot be written.
bool WritePackageSceneFile(SUModelRef model, const std::u16string& json_file_path, const std::u16string& package_file_path);
