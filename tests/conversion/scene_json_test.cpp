// Scene pages, cameras and the sun as JSON: the documented values, and models whose
// values or renderer parameters are unusable.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "converter/conversion/scene_json.h"
#include "orvex_host/model.h"
#include "platform/debug_output.h"
#include "tests/build_kind.h"

using nlohmann::json;
using orvex_host::Camera;
using orvex_host::Model;
using orvex_host::Scene;
using orvex_host::Value;

namespace {

// The handles only wrap the pointers and own nothing, so the model must outlive them.
SUCameraRef Ref(Camera* c) { return SUCameraRef{c}; }
SUSceneRef Ref(Scene* s) { return SUSceneRef{s}; }
SUModelRef Ref(Model& m) { return SUModelRef{&m}; }

// Overwrites the key where it stands and appends it only when absent, so it adds no second entry
// for a key, of which a lookup might find the older one.
void SetShadow(orvex_host::ShadowInfo* info, const std::string& key, Value v) {
    for (auto& [k, old] : info->values)
        if (k == key) {
            old = v;
            return;
        }
    info->values.emplace_back(key, v);
}

// Stores post_params as a plain string, unparsed, so a test can put in text that is not JSON. The
// camera is off, so the page carries no camera entry.
Scene* SceneWithParameters(Model& m, const std::string& name, const std::string& post_params) {
    Scene* s = m.addScene(name);
    s->use_camera = false;
    auto* dict = m.addDictionary(s, "ORVEX_LM_PARAMS");
    m.setValue(dict, "post_params", Value::Str(post_params));
    return s;
}

}  // namespace

TEST(SceneJson, ModelWithoutScenesGivesAnEmptyList) {
    Model m;
    const json doc = json::parse(ScenesToJsonText(Ref(m)));
    // Compares the whole document: the key stays, with an empty list rather than null.
    EXPECT_EQ(doc, json::parse(R"({"scenes": []})"));
}

TEST(SceneJson, ParallelCameraGivesOrthogonalSizesInCentimetres) {
    Model m;
    Camera* c = m.camera;
    c->perspective = false;
    c->ortho_height = 10;
    c->aspect_ratio = 1.5;
    const json cam = CameraToJson(Ref(c));
    EXPECT_EQ(cam["projection_mode"], 8);
    // The height is in inches: 10 * 2.54 = 25.4 cm, and the width is that times the aspect ratio,
    // 25.4 * 1.5 = 38.1.
    EXPECT_DOUBLE_EQ(cam["orthogonal_height"].get<double>(), 25.4);
    EXPECT_DOUBLE_EQ(cam["orthogonal_width"].get<double>(), 38.1);
    EXPECT_FALSE(cam.contains("fov_h"));
    EXPECT_FALSE(cam.contains("fov_v"));
}

TEST(SceneJson, FieldOfViewTable) {
    struct Case {
        double fov;
        // Tells which angle fov is. The other one can be derived only with an aspect ratio; 0
        // stands for none, and then its key is left out.
        bool is_height;
        double aspect;
        const char* present;  // "v", "h" or "vh"
        double fov_v, fov_h;
    };
    // tan(30°) * 1.5 = 0.8660... -> 2 * atan(0.8660) = 81.787 degrees; tan(30°) / 2 -> 32.204.
    const Case cases[] = {
        {60, true, 0, "v", 60, 0},
        {60, true, 1.5, "vh", 60, 81.78678929826181},
        {60, false, 0, "h", 0, 60},
        {60, false, 2, "vh", 32.20422750397203, 60},
    };
    for (const Case& k : cases) {
        Model m;
        m.camera->fov = k.fov;
        m.camera->fov_is_height = k.is_height;
        m.camera->aspect_ratio = k.aspect;
        const json cam = CameraToJson(Ref(m.camera));
        SCOPED_TRACE(cam.dump());
        EXPECT_EQ(cam["projection_mode"], 0);
        EXPECT_EQ(cam.contains("fov_v"), std::string(k.present).find('v') != std::string::npos);
        EXPECT_EQ(cam.contains("fov_h"), std::string(k.present).find('h') != std::string::npos);
        if (cam.contains("fov_v")) {
            EXPECT_NEAR(cam["fov_v"].get<double>(), k.fov_v, 1e-9);
        }
        if (cam.contains("fov_h")) {
            EXPECT_NEAR(cam["fov_h"].get<double>(), k.fov_h, 1e-9);
        }
    }
}

TEST(SceneJson, TransformSwapsTheFirstTwoAxesAndScalesOnlyThePosition) {
    Model m;
    m.camera->eye = {1, 2, 3};
    m.camera->target = {1, 12, 3};  // looking along +y
    m.camera->up = {0, 0, 1};
    // The eye (1, 2, 3) in inches is (2.54, 5.08, 7.62) cm, swapped to (5.08, 2.54, 7.62). The
    // view direction is target minus eye, (0, 10, 0), made unit length and swapped to (1, 0, 0).
    // The up vector (0, 0, 1) has zeros in both swapped places and stays as it is.
    const json t = CameraToJson(Ref(m.camera))["transform"];
    const double expected[9] = {5.08, 2.54, 7.62, 1, 0, 0, 0, 0, 1};
    ASSERT_EQ(t.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(t[i].get<double>(), expected[i], 1e-12) << i;
}

TEST(SceneJson, TwoPointPerspectiveShiftAndScale) {
    Model m;
    m.camera->two_d = true;
    m.camera->center_2d = {0.1, -0.2, 0};
    m.camera->scale_2d = 0.8;
    const json cam = CameraToJson(Ref(m.camera));
    EXPECT_EQ(cam["projection_mode"], 1);
    // h is 0.1. The shift halves each centre value, flips the sign of x alone, then takes h off:
    // -0.05 - 0.1 = -0.15 and -0.1 - 0.1 = -0.2. The scale is the reciprocal, 1 / 0.8 = 1.25.
    const double h = (1 - 0.8) * 0.5;
    EXPECT_NEAR(cam["two_point_perspective_shift"][0].get<double>(), -0.05 - h, 1e-12);
    EXPECT_NEAR(cam["two_point_perspective_shift"][1].get<double>(), -0.1 - h, 1e-12);
    EXPECT_EQ(cam["two_point_perspective_scale"], json({0.0, 0.0, 1.25, 0.0, 0.0}));
}

TEST(SceneJson, NonFiniteCameraValuesBecomeDefaultsAndAreLogged) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    Model m;
    // Each value gets its own fallback: the angle becomes 45, the ratio counts as missing, so
    // fov_h is left out, and the eye still gives numbers.
    m.camera->fov = nan;
    m.camera->aspect_ratio = inf;
    m.camera->eye = {inf, 2, 3};
    platform::ScopedDebugCapture capture;
    const json cam = CameraToJson(Ref(m.camera));
    EXPECT_EQ(cam["fov_v"], 45.0);
    EXPECT_FALSE(cam.contains("fov_h"));
    // nlohmann::json writes a non-finite number as null, so checking the type here does not
    // suffice and the dumped text is searched below.
    for (const json& v : cam["transform"]) EXPECT_TRUE(v.is_number_float()) << cam.dump();
    EXPECT_NE(capture.joined().find("not finite"), std::string::npos);
    // What a strict reader sees: no null, no NaN literal.
    EXPECT_EQ(cam.dump().find("null"), std::string::npos);

    Model two;
    two.camera->two_d = true;
    two.camera->scale_2d = 0;  // would be a scale of 1 / 0
    // A scale that cannot be inverted gives 1.0, which is no scaling.
    EXPECT_EQ(CameraToJson(Ref(two.camera))["two_point_perspective_scale"][2], 1.0);
}

TEST(SceneJson, ShadowTimeIsUtcOfTimeMinusOffset) {
    Model m;
    SetShadow(m.shadow, "ShadowTime", Value::Time(1000000));
    SetShadow(m.shadow, "TZOffset", Value::Dbl(8));
    // 1000000 s less 8 * 3600 is 971200 s: 11 full days (950400 s) and 20800 s, which is 5 h 46
    // min 40 s on 12 January.
    const json s = ShadowInfoToJson(SUShadowInfoRef{m.shadow});
    EXPECT_EQ(s["Date"], "1970-01-12");
    EXPECT_EQ(s["Time"], "05:46:40");
    EXPECT_EQ(s["version"], 1);
}

TEST(SceneJson, UnreadableShadowValuesGetTheirOwnDefaults) {
    Model m;
    // Replaces the whole list, so TZOffset is missing too: 86400 s with nothing taken off is
    // exactly the start of 2 January.
    m.shadow->values = {{"NorthAngle", Value::Dbl(33)},
                        {"Longitude", Value::Str("east")},  // wrong type: not NorthAngle's value
                        {"Latitude", Value::Dbl(std::numeric_limits<double>::infinity())},
                        {"ShadowTime", Value::Time(86400)},
                        {"DisplayShadows", Value::Str("yes")}};
    const json s = ShadowInfoToJson(SUShadowInfoRef{m.shadow});
    EXPECT_EQ(s["NorthAngle"], 33.0);
    EXPECT_EQ(s["Longitude"], 0.0);
    EXPECT_EQ(s["Latitude"], 0.0);
    EXPECT_EQ(s["Date"], "1970-01-02");
    // A DisplayShadows that is not a boolean counts as off.
    EXPECT_FALSE(ModelViewToJson(Ref(m)).contains("environment"));
}

TEST(SceneJson, ShadowTimesOutsideTheCalendarAreClampedAndLogged) {
    struct Case {
        int64_t time;
        double offset;
        const char* date;
        const char* clock;
    };
    // The two int64 extremes have offsets that push them further out, so subtracting in int64
    // would overflow before any clamp. An offset that is NaN or far too large counts as 0: 1000 s
    // is 00:16:40. In the second row 100 - 3600 = -3500 is clamped to the start of 1970.
    const Case cases[] = {
        {-5, 0, "1970-01-01", "00:00:00"},
        {100, 1, "1970-01-01", "00:00:00"},  // 100 s minus one hour is before 1970
        {std::numeric_limits<int64_t>::max(), -8, "9999-12-31", "23:59:59"},
        {std::numeric_limits<int64_t>::min(), 8, "1970-01-01", "00:00:00"},
        {1000, std::numeric_limits<double>::quiet_NaN(), "1970-01-01", "00:16:40"},
        {1000, 1e300, "1970-01-01", "00:16:40"},
    };
    for (const Case& k : cases) {
        Model m;
        SetShadow(m.shadow, "ShadowTime", Value::Time(k.time));
        SetShadow(m.shadow, "TZOffset", Value::Dbl(k.offset));
        const json s = ShadowInfoToJson(SUShadowInfoRef{m.shadow});
        EXPECT_EQ(s["Date"], k.date) << k.time;
        EXPECT_EQ(s["Time"], k.clock) << k.time;
    }
    Model m;
    // One second before 1970 is already out of range; clamping must not be silent.
    SetShadow(m.shadow, "ShadowTime", Value::Time(-1));
    platform::ScopedDebugCapture capture;
    ShadowInfoToJson(SUShadowInfoRef{m.shadow});
    EXPECT_NE(capture.joined().find("outside the calendar"), std::string::npos);
}

TEST(SceneJson, ScenePageCameraShadowsAndParameters) {
    Model m;
    Scene* s = SceneWithParameters(m, "Front", R"({"exposure": 1.25, "version": 7})");
    s->use_camera = true;
    SetShadow(s->shadow, "DisplayShadows", Value::Bool(true));
    SetShadow(s->shadow, "NorthAngle", Value::Dbl(10));

    // The first flag asks for the shadow values, the second for the renderer parameters.
    const json with_params = ScenePageToJson(Ref(s), false, true);
    EXPECT_EQ(with_params["name"], "Front");
    EXPECT_EQ(with_params["id"], s->pid);
    EXPECT_TRUE(with_params.contains("camera"));
    // The version is the writer's own 1: the 7 in the parameters must not replace it.
    EXPECT_EQ(with_params["environment"], json::parse(R"({"version": 1, "exposure": 1.25})"));

    const json with_shadows = ScenePageToJson(Ref(s), true, false);
    EXPECT_EQ(with_shadows["environment"]["NorthAngle"], 10.0);
    EXPECT_FALSE(with_shadows["environment"].contains("exposure"));

    // Shadows on but not displayed: the environment holds its version alone.
    SetShadow(s->shadow, "DisplayShadows", Value::Bool(false));
    EXPECT_EQ(ScenePageToJson(Ref(s), true, false)["environment"], json::parse(R"({"version": 1})"));
    // A scene that does not use its camera has none.
    s->use_camera = false;
    EXPECT_FALSE(ScenePageToJson(Ref(s), false, false).contains("camera"));
    EXPECT_FALSE(ScenePageToJson(Ref(s), false, false).contains("environment"));
}

TEST(SceneJson, HostileParametersSkipOnlyTheirSceneAndLogItsName) {
    // Both deep texts are well-formed JSON, so depth alone is what refuses them. Unbounded nesting
    // of this size could use up the stack of recursive code.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_object = [] {
        std::string t;
        for (int i = 0; i < 5000; ++i) t += "{\"a\":";
        t += "1";
        t += std::string(5000, '}');
        return t;
    }();
    std::string long_text = "{\"k\": \"" + std::string(1 << 20, 'x') + "\"}";
    const struct {
        std::string text;
        // True means accepted without a log line, not that an environment appears: [] and null
        // count as no parameters and leave the page without one.
        bool kept;
    } cases[] = {
        {"not json", false}, {"[1, 2]", false},   {"42", false},         {"\"text\"", false},
        {deep, false},       {deep_object, false}, {"{\"a\": 1", false}, {"\xff\xfe", false},
        {"[]", true},        {"null", true},       {long_text, true},
    };
    Model m;
    SceneWithParameters(m, "Good one", R"({"exposure": 2})");
    for (size_t i = 0; i < std::size(cases); ++i) SceneWithParameters(m, "Bad " + std::to_string(i), cases[i].text);
    SceneWithParameters(m, "Last", R"({"bloom": true})");

    platform::ScopedDebugCapture capture;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(ScenesToJsonText(Ref(m))));
    const json& pages = doc["scenes"];
    // Refused parameters cost a scene its environment, not its page: 11 cases and the two good
    // scenes around them give 13 pages.
    ASSERT_EQ(pages.size(), std::size(cases) + 2);
    EXPECT_EQ(pages.front()["environment"]["exposure"], 2);
    EXPECT_EQ(pages.back()["environment"]["bloom"], true);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Page 0 is "Good one", so case i is on page i + 1.
        const json& page = pages[i + 1];
        const std::string name = "Bad " + std::to_string(i);
        EXPECT_EQ(page["name"], name);
        // The quotes are part of the search: without them "Bad 1" would also match "Bad 10".
        const bool logged = capture.joined().find("\"" + name + "\"") != std::string::npos;
        if (cases[i].text == long_text) {
            EXPECT_EQ(page["environment"]["k"].get<std::string>().size(), 1u << 20);
        } else {
            EXPECT_FALSE(page.contains("environment")) << name;
        }
        EXPECT_EQ(logged, !cases[i].kept) << name;
    }
}

// The nesting bound on renderer parameters costs one pass, however many values a level holds:
// 200 000 objects took 10 s when the bound was checked after every value.
TEST(SceneJson, ManyParameterObjectsReadInLinearTime) {
    // A tenth as many under a sanitizer, which slows the parser tenfold and more: still
    // minutes where each value cost a scan of its parent.
    const size_t kObjects = kSanitizedBuild ? 100000 : 1000000;
    std::string objects = "{\"list\": [";
    for (size_t i = 0; i < kObjects; ++i) objects += i ? ",{}" : "{}";
    objects += "]}";
    Model m;
    SceneWithParameters(m, "Busy", objects);

    // The processor time the process spent, not the time on the wall: on a machine busy
    // with other suites the wall clock says more about them than about this parse.
    const std::clock_t start = std::clock();
    const std::string text = ScenesToJsonText(Ref(m));
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    const json doc = json::parse(text);
    EXPECT_EQ(doc["scenes"][0]["environment"]["list"].size(), kObjects);
    // A scan of the earlier siblings for each object would visit about n * n / 2 values, 5 * 10^11
    // for a million objects, far beyond this limit.
    EXPECT_LT(seconds, 10.0);
}

TEST(SceneJson, SideFileIsWholeOrAbsent) {
    Model m;
    m.addScene("Only");
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("scene_json_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "house.json";

    // The folder "out" does not exist: only the file name of the third argument is used, as
    // zizodo_filename below.
    ASSERT_TRUE(WritePackageSceneFile(Ref(m), file.u16string(), (dir / "out" / "house.zizodo").u16string()));
    std::ifstream in(file);
    const json doc = json::parse(in);
    EXPECT_EQ(doc["version"], 1);
    EXPECT_EQ(doc["generator"], "SkpToZizodo");
    EXPECT_EQ(doc["zizodo_filename"], "house.zizodo");
    EXPECT_EQ(doc["scenes"].size(), 1u);
    EXPECT_TRUE(doc["current"].contains("camera"));

    const auto missing = dir / "no such folder" / "x.json";
    EXPECT_FALSE(WritePackageSceneFile(Ref(m), missing.u16string(), u"x.zizodo"));
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    // Nothing but the finished file is left in the folder.
    size_t entries = 0;
    // Counts every entry but the finished file, such as a temporary file left behind.
    for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path() == file ? 0 : 1;
    EXPECT_EQ(entries, 0u);
    std::filesystem::remove_all(dir);
}
