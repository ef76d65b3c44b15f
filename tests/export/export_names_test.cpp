// Materials whose names a package would make equal ("/" and "\" become "_", a name ends at
// its first zero byte) stay apart: every one of them is in the package with its own colour,
// its faces keep it, and a material is named alike in every part. Read back through the
// plug-in stand-in's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "converter/services/export_pipeline.h"
#include "orvex_host/model.h"
#include "orvex_plugin/package.h"
#include "orvex_plugin/testing.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Named {
    std::string name;     // as the model holds it
    std::string colour;   // its diffuse colour as the package writes it
    std::string package;  // the name the package gives it
};

// Each material on a right triangle of its own, legs k + 1 and 1 inch (k its index), so a
// triangle tells by its area which face it came from. The materials "x/y" and "a\0c" also
// colour a face inside a group, which strategy 1 makes a part of its own.
const std::vector<Named> kMaterials = {
    {"x/y", "#FF0000", "x_y#3"},       {"x_y", "#00FF00", "x_y"},    {"x\\y", "#0000FF", "x_y#4"},
    {"x_y#2", "#FFFF00", "x_y#2"},     {"a\0b"s, "#00FFFF", "a"},    {"a\0c"s, "#FF00FF", "a#2"},
    {"p/q", "#808080", "p_q"},
};

std::unique_ptr<orvex_host::Model> NamesModel() {
    auto model = std::make_unique<orvex_host::Model>();
    std::vector<orvex_host::Material*> materials;
    for (const Named& m : kMaterials) {
        orvex_host::MaterialSpec spec;
        spec.name = m.name;
        spec.color = {uint8_t(std::stoi(m.colour.substr(1, 2), nullptr, 16)),
                      uint8_t(std::stoi(m.colour.substr(3, 2), nullptr, 16)),
                      uint8_t(std::stoi(m.colour.substr(5, 2), nullptr, 16)), 255};
        materials.push_back(model->addMaterial(spec));
        EXPECT_EQ(materials.back()->name, m.name) << "the model holds the name as given";
    }
    auto face = [&](orvex_host::Entities* where, size_t k) {
        orvex_host::FaceSpec f;
        const double x = 20.0 * double(k);
        f.outer = {{x, 0, 0}, {x + double(k + 1), 0, 0}, {x, 1, 0}};
        f.front = f.back = materials[k];
        model->addFace(where, f);
    };
    for (size_t k = 0; k < kMaterials.size(); ++k) face(model->root, k);
    orvex_host::Instance* group = model->addGroup(model->root, orvex_host::Transform::Translation(0, 100, 0), "wing");
    face(group->definition->entities, 0);
    face(group->definition->entities, 5);
    return model;
}

// The face index of a triangle: its area in square centimetres is (k + 1) / 2 square inches.
int FaceOf(const std::vector<float>& p, size_t t) {
    const float* a = &p[9 * t];
    const double u[3] = {a[3] - a[0], a[4] - a[1], a[5] - a[2]}, v[3] = {a[6] - a[0], a[7] - a[1], a[8] - a[2]};
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double squareInches = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / 2 / (2.54 * 2.54);
    return int(std::lround(squareInches * 2)) - 1;
}

// Checks one package of the export; `colourOf` gathers every name's colour across parts.
void ExpectApart(const orvex_plugin::Package& package, std::map<std::string, std::string>& colourOf,
                 std::map<int, size_t>& trianglesOfFace) {
    std::map<std::string, std::string> here;
    for (const auto& m : package.scene.materials) {
        const auto* colour = m.find("diffuse_color");
        ASSERT_TRUE(colour) << m.name;
        EXPECT_TRUE(here.emplace(m.name, colour->value.s).second) << "declared twice: " << m.name;
        const auto [it, fresh] = colourOf.emplace(m.name, colour->value.s);
        EXPECT_EQ(it->second, colour->value.s) << "one name, two colours across the parts: " << m.name;
    }
    for (const auto& node : package.scene.nodes) {
        if (node.path.rfind("/[tiny]", 0) == 0) continue;
        for (const auto& batch : node.batches) {
            if (batch.mode != 0 && batch.mode != 4) continue;
            const auto colour = here.find(batch.material);
            ASSERT_NE(colour, here.end()) << "a batch of an undeclared material " << batch.material;
            for (size_t t = 0; t < batch.triangleCount(); ++t) {
                const int k = FaceOf(batch.positions, t);
                ASSERT_TRUE(k >= 0 && size_t(k) < kMaterials.size()) << node.path << " triangle " << t;
                EXPECT_EQ(colour->second, kMaterials[size_t(k)].colour) << "face " << k << " in " << batch.material;
                ++trianglesOfFace[k];
            }
        }
    }
}

TEST(ExportNames, MaterialsThatThePackageWouldNameAlikeStayApart) {
    plugin_test::ScratchDir scratch;
    auto model = NamesModel();
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        const fs::path file = scratch / ("names" + std::to_string(strategy) + ".zizodo");
        SuCacheSettings s;
        s.out_file_path = file.string();
        s.part_strategy = strategy;
        ASSERT_TRUE(ExportToPackage(GetExportProgress(), s, SUModelRef{model.get()}, true));
        std::map<std::string, std::string> colourOf;
        std::map<int, size_t> trianglesOfFace;
        if (strategy == 0) {
            ExpectApart(orvex_plugin::ReadPackage(file.string()), colourOf, trianglesOfFace);
        } else {
            const orvex_plugin::Container container = orvex_plugin::ReadContainer(file.string());
            ASSERT_GE(container.parts.size(), 2u);
            for (const auto& part : container.parts) {
                SCOPED_TRACE(part.folder);
                ExpectApart(part.package, colourOf, trianglesOfFace);
            }
        }
        for (size_t k = 0; k < kMaterials.size(); ++k) {
            SCOPED_TRACE(k);
            const auto it = colourOf.find(kMaterials[k].package);
            ASSERT_NE(it, colourOf.end()) << "lost: " << kMaterials[k].package;
            EXPECT_EQ(it->second, kMaterials[k].colour);
            // Its root face, and its face in the group.
            EXPECT_EQ(trianglesOfFace[int(k)], k == 0 || k == 5 ? 2u : 1u);
        }
    }
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

// One export of the house below with `name` for its brick: read back by the plug-in's
// reader in this process, by its summary program and by Python's zipfile (both in the C
// locale). The single package holds the brick once; the container twice, in the walls'
// part and in the roof's, and names the roof's part in "groupinfo.json".
void ExpectNameReadBack(const fs::path& file, const std::string& name, int strategy) {
    const size_t times = strategy == 0 ? 1 : 2;
    try {
        std::vector<orvex_plugin::Package> packages;
        std::string groupInfo;
        if (strategy == 0) {
            packages.push_back(orvex_plugin::ReadPackage(file.string()));
        } else {
            orvex_plugin::Container container = orvex_plugin::ReadContainer(file.string());
            for (auto& part : container.parts) packages.push_back(std::move(part.package));
            groupInfo = container.groupInfo;
        }
        size_t textured = 0;
        for (const orvex_plugin::Package& p : packages)
            if (const orvex_plugin::Material* m = p.scene.findMaterial(name))
                for (const auto& t : m->textures) {
                    EXPECT_TRUE(t.entry.starts_with("textures/") && t.entry.ends_with("_" + name + ".png")) << t.entry;
                    textured += p.files.count(t.entry);
                }
        EXPECT_EQ(textured, times);
        if (strategy == 1) {
            EXPECT_NE(groupInfo.find("\"title\": \"" + name + "\""), std::string::npos) << groupInfo;
        }
    } catch (const orvex_plugin::PackageError& e) {
        ADD_FAILURE() << e.what();
    }

    const plugin_test::CommandResult summary =
        plugin_test::RunCommand("LC_ALL=C " + std::string(ORVEX_PACKAGE_SUMMARY) + " " + plugin_test::Quote(file));
    ASSERT_EQ(summary.status, 0) << summary.output;
    const nlohmann::json j = nlohmann::json::parse(summary.output);
    size_t named = 0;
    for (const auto& part : strategy == 0 ? nlohmann::json::array({j}) : j["parts"])
        for (const auto& m : part["materials"]) named += m["name"] == name;
    EXPECT_EQ(named, times);

    const nlohmann::json python = nlohmann::json::parse(plugin_test::ZipTextReport(file));
    EXPECT_TRUE(python["bad"].is_null()) << python;
    size_t textures = 0;
    for (const auto& entry : python["entries"]) {
        EXPECT_EQ(std::count(python["names"].begin(), python["names"].end(), entry), 1) << entry;
        const std::string text = entry.get<std::string>();
        textures += text.find("textures/") != std::string::npos && text.ends_with("_" + name + ".png");
    }
    EXPECT_EQ(textures, times) << python;
    EXPECT_EQ(size_t(std::count(python["materials"].begin(), python["materials"].end(), name)), times) << python;
    if (strategy == 1) {
        EXPECT_EQ(std::count(python["titles"].begin(), python["titles"].end(), name), 1) << python;
    }
}

// The sample house with a name beyond ASCII for its brick material, the brick's texture
// file and the roof group (a part of its own under strategy 1), exported under the C locale
// and a UTF-8 one: the names reach the manifest, "groupinfo.json" and the zip entries as
// the same bytes, which every reader takes as that text. Unpacking a part into the
// container took the zip library's names: none in the C locale (the export failed) and
// accents composed in a UTF-8 one.
TEST(ExportNames, NamesBeyondAsciiReadBackAsTheyAre) {
    plugin_test::ScratchDir scratch;
    const fs::path models(ORVEX_SAMPLE_MODELS);
    const std::string house = plugin_test::ReadFile(models / "house.json");
    for (const std::string& name : plugin_test::kNamesBeyondAscii) {
        SCOPED_TRACE(name);
        std::string text = house;
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"\"Brick\"", "\"" + name + "\""}, {"\"brick.png\"", "\"" + name + ".png\""}, {"\"Roof\"", "\"" + name + "\""}})
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        const fs::path folder = scratch / "model";
        fs::remove_all(folder);
        fs::create_directories(folder);
        plugin_test::WriteFile(folder / "house.json", text);
        fs::copy_file(models / "brick.png", folder / (name + ".png"));
        for (const char* texture : {"wood.png", "leaves.png"}) fs::copy_file(models / texture, folder / texture);

        for (const char* locale : {"C", "C.UTF-8"})
            for (int strategy : {0, 1}) {
                SCOPED_TRACE(std::string(locale) + ", strategy " + std::to_string(strategy));
                plugin_test::LocaleScope scope(locale);
                const fs::path file = scratch / ("house" + std::to_string(strategy) + ".zizodo");
                SuCacheSettings s;
                s.out_file_path = file.string();
                s.part_strategy = strategy;
                if (!LoadModelAndExport(GetExportProgress(), (folder / "house.json").string(), s)) {
                    ADD_FAILURE() << "the export failed";
                    continue;
                }
                ExpectNameReadBack(file, name, strategy);
                fs::remove(file);
            }
    }
    EXPECT_EQ(orvex_plugin::LiveSessionCount(), 0u);
}

}  // namespace
