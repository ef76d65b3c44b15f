#include "converter/conversion/scene_json.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/host_text.h"
#include "converter/conversion/model_queries.h"
#include "platform/atomic_file.h"
#include "platform/json_nesting.h"

using nlohmann::json;

namespace {

constexpr double kInchToCm = 2.54;
constexpr double kPi = 3.14159265358979323846;

// The first and last second the C calendar functions turn into a four-digit year on every
// platform the converter runs on.
constexpr int64_t kFirstShadowTime = 0;
constexpr int64_t kLastShadowTime = 253402300799;  // 9999-12-31 23:59:59 UTC

// Parameters a scene carries for the renderer are written by the scripts; their nesting is
// bounded so that building, writing and freeing the document never recurse without end.
constexpr int kMaxParameterDepth = 128;

double Degrees(double radians) { return radians * 180.0 / kPi; }
double Radians(double degrees) { return degrees * kPi / 180.0; }

// A value the model gives that is not a finite number would turn into JSON that standard
// readers refuse (or into null): the documented default takes its place, and the caller
// logs once per object.
double Finite(double value, double fallback, bool& replaced) {
    if (std::isfinite(value)) return value;
    replaced = true;
    return fallback;
}

std::string SceneName(SUSceneRef scene) {
    SUStringRef name = SU_INVALID;
    if (SUStringCreate(&name) != SU_ERROR_NONE) return {};
    SUSceneGetName(scene, &name);
    std::string text = Utf8FromSUString(name);
    SUStringRelease(&name);
    return text;
}

// Typed shadow values: a value that is missing or of another type gets its own default.
struct ShadowReader {
    SUShadowInfoRef info;

    template <class T, class Getter>
    T read(const char* key, T fallback, Getter get) const {
        SUTypedValueRef value = SU_INVALID;
        if (SUTypedValueCreate(&value) != SU_ERROR_NONE) return fallback;
        T out = fallback;
        if (SUShadowInfoGetValue(info, key, &value) != SU_ERROR_NONE || get(value, &out) != SU_ERROR_NONE) out = fallback;
        SUTypedValueRelease(&value);
        return out;
    }
    double number(const char* key) const { return read<double>(key, 0.0, SUTypedValueGetDouble); }
    bool flag(const char* key) const { return read<bool>(key, false, SUTypedValueGetBool); }
    int64_t time(const char* key) const { return read<int64_t>(key, 0, SUTypedValueGetTime); }
};

bool DisplayShadows(SUShadowInfoRef info) { return ShadowReader{info}.flag("DisplayShadows"); }

// Moves the keys of `from` that `into` does not hold yet: what is there keeps its value.
void AddMissingKeys(json& into, json&& from) {
    for (auto it = from.begin(); it != from.end(); ++it)
        if (!into.contains(it.key())) into[it.key()] = std::move(it.value());
}

json& EnsureEnvironment(json& page) {
    json& env = page["environment"];
    if (!env.is_object()) env = json::object();
    if (!env.contains("version")) env["version"] = 1;
    return env;
}

// The renderer parameters the scripts keep on a scene, as an object; anything else is
// skipped with one line naming the scene, so one bad scene never costs the others theirs.
json SceneParameters(SUSceneRef scene) {
    SUAttributeDictionaryRef dict = FindAttributeDictionary(SUSceneToEntity(scene), "ORVEX_LM_PARAMS");
    const std::string text = GetAttributeText(dict, "post_params");
    if (text.empty()) return json();

    const platform::JsonNesting nesting = platform::MeasureJsonNesting<json>(text.begin(), text.end());
    std::string problem;
    json parsed;
    if (nesting.deepestValue > kMaxParameterDepth) problem = "nested too deeply";
    else if (!nesting.wellFormed || (parsed = json::parse(text, nullptr, false)).is_discarded()) problem = "not JSON";
    else if (!parsed.empty() && !parsed.is_object()) problem = "not a JSON object";
    if (problem.empty()) return parsed;

    const std::string line = "Scene \"" + SceneName(scene) + "\": renderer parameters skipped (" + problem + ")";
    ConverterLog(line.c_str());
    return json();
}

std::string FormatUtc(int64_t seconds, const char* format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!gmtime_r(&t, &parts)) return {};
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

// Shadow time minus the zone offset, kept inside the calendar range; a value outside it is
// logged and clamped instead of handed to the C time functions.
int64_t ShadowUtcSeconds(int64_t shadow_time, double tz_offset_hours) {
    double offset = tz_offset_hours * 3600.0;
    if (!std::isfinite(offset) || std::fabs(offset) > 1e15) offset = 0;  // no time zone is that far
    const int64_t offset_seconds = static_cast<int64_t>(std::trunc(offset));
    int64_t t = 0;
    if (__builtin_sub_overflow(shadow_time, offset_seconds, &t)) t = shadow_time < 0 ? INT64_MIN : INT64_MAX;
    if (t < kFirstShadowTime || t > kLastShadowTime) {
        const int64_t clamped = t < kFirstShadowTime ? kFirstShadowTime : kLastShadowTime;
        const std::string line = "Shadow time " + std::to_string(t) + " is outside the calendar; " +
                                 std::to_string(clamped) + " is written";
        ConverterLog(line.c_str());
        t = clamped;
    }
    return t;
}

std::string Text(const json& doc) { return doc.dump(4, ' ', false, json::error_handler_t::replace); }

}  // namespace

json CameraToJson(SUCameraRef camera) {
    json cam = json::object();
    cam["version"] = 1;
    bool replaced = false;

    bool perspective = true, two_d = false;
    SUCameraGetPerspective(camera, &perspective);
    SUCameraGet2D(camera, &two_d);

    if (perspective) {
        if (two_d) {
            cam["projection_mode"] = 1;
            SUPoint3D center{0, 0, 0};
            double scale = 1;
            SUCameraGetCenter2D(camera, &center);
            SUCameraGetScale2D(camera, &scale);
            const double cx = Finite(center.x, 0, replaced), cy = Finite(center.y, 0, replaced);
            scale = Finite(scale, 1, replaced);
            if (scale == 0) scale = 1, replaced = true;  // 1 / 0 is no scale the renderer can use
            const double h = (1 - scale) * 0.5;
            cam["two_point_perspective_shift"] = {-0.5 * cx - h, 0.5 * cy - h};
            cam["two_point_perspective_scale"] = {0.0, 0.0, 1.0 / scale, 0.0, 0.0};
        } else {
            cam["projection_mode"] = 0;
        }
        double fov = 45, aspect = 0;
        bool fov_is_height = true;
        SUCameraGetPerspectiveFrustumFOV(camera, &fov);
        SUCameraGetFOVIsHeight(camera, &fov_is_height);
        SUCameraGetAspectRatio(camera, &aspect);
        fov = Finite(fov, 45, replaced);
        aspect = Finite(aspect, 0, replaced);
        const double half = Radians(fov) / 2;
        if (fov_is_height) {
            cam["fov_v"] = fov;
            if (aspect != 0) cam["fov_h"] = Degrees(2 * std::atan(std::tan(half) * aspect));
        } else {
            cam["fov_h"] = fov;
            if (aspect != 0) cam["fov_v"] = Degrees(2 * std::atan(std::tan(half) / aspect));
        }
    } else {
        cam["projection_mode"] = 8;
        double height = 1, aspect = 0;
        SUCameraGetOrthographicFrustumHeight(camera, &height);
        SUCameraGetAspectRatio(camera, &aspect);
        height = Finite(height, 1, replaced) * kInchToCm;
        aspect = Finite(aspect, 0, replaced);
        cam["orthogonal_height"] = height;
        if (aspect != 0) cam["orthogonal_width"] = aspect * height;
    }

    // Eye and up come from the inverse of the view transformation (camera to world).
    SUTransformation view{}, inverse{};
    for (int i = 0; i < 16; i += 5) view.values[i] = 1;
    inverse = view;
    SUCameraGetViewTransformation(camera, &view);
    SUTransformationGetInverse(&view, &inverse);
    SUVector3D dir{0, 0, 0};
    SUCameraGetDirection(camera, &dir);
    const double* m = inverse.values;
    const double e[3] = {m[12], m[13], m[14]};
    const double u[3] = {m[4], m[5], m[6]};
    cam["transform"] = {Finite(e[1], 0, replaced) * kInchToCm, Finite(e[0], 0, replaced) * kInchToCm,
                        Finite(e[2], 0, replaced) * kInchToCm, Finite(dir.y, 0, replaced),
                        Finite(dir.x, 0, replaced),            Finite(dir.z, 0, replaced),
                        Finite(u[1], 0, replaced),             Finite(u[0], 0, replaced),
                        Finite(u[2], 0, replaced)};
    if (replaced) ConverterLog("Camera values that are not finite numbers were written as their defaults");
    return cam;
}

json ShadowInfoToJson(SUShadowInfoRef shadow_info) {
    const ShadowReader read{shadow_info};
    bool replaced = false;
    json shadow = json::object();
    shadow["version"] = 1;
    shadow["NorthAngle"] = Finite(read.number("NorthAngle"), 0, replaced);
    shadow["Longitude"] = Finite(read.number("Longitude"), 0, replaced);
    shadow["Latitude"] = Finite(read.number("Latitude"), 0, replaced);
    const int64_t t = ShadowUtcSeconds(read.time("ShadowTime"), read.number("TZOffset"));
    shadow["Date"] = FormatUtc(t, "%Y-%m-%d");
    shadow["Time"] = FormatUtc(t, "%H:%M:%S");
    if (replaced) ConverterLog("Shadow values that are not finite numbers were written as 0");
    return shadow;
}

json ScenePageToJson(SUSceneRef scene, bool with_shadows, bool with_parameters) {
    json page = json::object();
    page["version"] = 1;
    int64_t pid = 0;
    SUEntityGetPersistentID(SUSceneToEntity(scene), &pid);
    page["id"] = pid;
    page["name"] = SceneName(scene);

    bool use_camera = false;
    SUSceneGetUseCamera(scene, &use_camera);
    if (use_camera) {
        SUCameraRef camera = SU_INVALID;
        if (SUSceneGetCamera(scene, &camera) == SU_ERROR_NONE) page["camera"] = CameraToJson(camera);
    }

    if (with_shadows) {
        json& env = EnsureEnvironment(page);
        bool use_shadows = false;
        SUShadowInfoRef info = SU_INVALID;
        SUSceneGetUseShadowInfo(scene, &use_shadows);
        if (use_shadows && SUSceneGetShadowInfo(scene, &info) == SU_ERROR_NONE && DisplayShadows(info))
            AddMissingKeys(env, ShadowInfoToJson(info));
    }
    if (with_parameters) {
        json parameters = SceneParameters(scene);
        if (!parameters.empty()) AddMissingKeys(EnsureEnvironment(page), std::move(parameters));
    }
    return page;
}

json ModelViewToJson(SUModelRef model) {
    json view = json::object();
    SUCameraRef camera = SU_INVALID;
    SUModelGetCamera(model, &camera);
    view["camera"] = CameraToJson(camera);
    SUShadowInfoRef info = SU_INVALID;
    if (SUModelGetShadowInfo(model, &info) == SU_ERROR_NONE && DisplayShadows(info)) {
        json env = json::object();
        env["version"] = 1;
        AddMissingKeys(env, ShadowInfoToJson(info));
        view["environment"] = std::move(env);
    }
    return view;
}

namespace {

json ScenePages(SUModelRef model, bool with_shadows, bool with_parameters) {
    json pages = json::array();
    size_t count = 0;
    SUModelGetNumScenes(model, &count);
    std::vector<SUSceneRef> scenes(count);
    if (count) SUModelGetScenes(model, count, scenes.data(), &count);
    scenes.resize(count);
    for (SUSceneRef scene : scenes) pages.push_back(ScenePageToJson(scene, with_shadows, with_parameters));
    return pages;
}

}  // namespace

std::string ScenesToJsonText(SUModelRef model) {
    json doc = json::object();
    doc["scenes"] = ScenePages(model, /*with_shadows=*/false, /*with_parameters=*/true);
    return Text(doc);
}

std::string PackageSceneText(SUModelRef model, const std::u16string& package_file_path) {
    const std::filesystem::path package(WideStringToUtf8(package_file_path));

    json doc = json::object();
    doc["version"] = 1;
    doc["generator"] = "SkpToZizodo";
    doc["zizodo_filename"] = package.filename().string();
    doc["scenes"] = ScenePages(model, /*with_shadows=*/true, /*with_parameters=*/false);
    doc["current"] = ModelViewToJson(model);

    return Text(doc);
}

bool WritePackageSceneFile(SUModelRef model, const std::u16string& json_file_path, const std::u16string& package_file_path) {
    const std::filesystem::path target(WideStringToUtf8(json_file_path));
    // Made under a fresh name beside the target and renamed into place: a reader never
    // meets half a file, a failed write leaves nothing behind, and nothing planted in the
    // folder under a name we would use is written through.
    std::string error;
    if (platform::WriteFileAtomically(target, PackageSceneText(model, package_file_path), &error)) return true;
    ConverterLog("Export: the scene file was not written: " + error);
    return false;
}
