// Models that other tools wrote, exported as packages: each file of the table under every
// part strategy through the export of a model file, and the IFC house as the open model
// with its thumbnail. The plug-in library's own reader reads the packages back, and what
// they hold must be what libassimp reports for the file
// (tests/services/imported_models_oracle.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "converter/binding/export_seam.h"
#include "orvex_plugin/package.h"
#include "platform/debug_output.h"
#include "tests/host/image_decode.h"
#include "tests/services/imported_models_oracle.h"
#include "tests/build_kind.h"

using namespace importtest;

namespace {

// The same figures from an exported package, read by the plug-in library's own reader:
// every node and duplicate but the one-triangle nodes each material carries, placed by its
// matrix (row vectors, translation last), and for a multi-part package each part moved by
// its placement in the group index. The package's lengths are centimetres with the host's
// first two axes exchanged.
using PackageFigures = Copy;

using Mat4 = std::array<double, 16>;  // row vectors, translation in the last row
constexpr Mat4 kIdentity4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void AddPackage(const orvex_plugin::Package& package, const Mat4& placement, PackageFigures& out) {
    const orvex_plugin::Scene& scene = package.scene;
    std::set<std::string> used;
    auto tiny = [](const std::string& path) { return path.rfind("/[tiny]", 0) == 0; };
    auto add = [&](const orvex_plugin::Node& node, const orvex_plugin::Matrix& matrix) {
        for (const orvex_plugin::TriangleBatch& b : node.batches) {
            const orvex_plugin::Material* mat = scene.findMaterial(b.material);
            if (!mat) {
                ADD_FAILURE() << node.path << ": a batch of the undeclared material \"" << b.material << "\"";
                continue;
            }
            used.insert(b.material);
            const orvex_plugin::MaterialProperty* map = mat->find("diffuse_map");
            const orvex_plugin::MaterialProperty* colour = mat->find("diffuse_color");
            out.trianglesByPaint[map ? Paint("texture") : colour ? colour->value.s : Paint("?")] += b.triangleCount();
            out.triangles += b.triangleCount();
            for (size_t i = 0; i + 2 < b.positions.size(); i += 3) {
                const double p[3] = {b.positions[i], b.positions[i + 1], b.positions[i + 2]};
                double q[3], w[3];
                for (int c = 0; c < 3; ++c) q[c] = p[0] * matrix[size_t(c)] + p[1] * matrix[size_t(4 + c)] + p[2] * matrix[size_t(8 + c)] + matrix[size_t(12 + c)];
                // Through the part's placement, which is given in the host's frame.
                const double h[3] = {q[1] / 2.54, q[0] / 2.54, q[2] / 2.54};
                for (int c = 0; c < 3; ++c) w[c] = h[0] * placement[size_t(c)] + h[1] * placement[size_t(4 + c)] + h[2] * placement[size_t(8 + c)] + placement[size_t(12 + c)];
                const double back[3] = {w[1] * 2.54, w[0] * 2.54, w[2] * 2.54};
                out.bounds.add(back);
            }
        }
    };
    std::map<std::string, size_t> placementsOf;
    for (const orvex_plugin::Node& n : scene.nodes) {
        if (tiny(n.path)) continue;
        add(n, n.matrix);
        if (n.triangleCount()) ++placementsOf[n.path];
    }
    for (const orvex_plugin::Duplicate& d : scene.duplicates) {
        const orvex_plugin::Node* source = scene.findNode(d.source);
        if (!source) {
            ADD_FAILURE() << d.path << " duplicates " << d.source << ", which the package does not hold";
            continue;
        }
        add(*source, d.matrix);
        if (source->triangleCount()) ++placementsOf[d.source];
    }
    for (auto [node, n] : placementsOf)
        if (n > 1) out.sharedPlacements.insert(n);
    // A material that several parts declare is one material of the model.
    for (const std::string& name : used)
        if (std::find(out.materialNames.begin(), out.materialNames.end(), name) == out.materialNames.end()) out.materialNames.push_back(name);
}

// Where a part's geometry lands, from its model entry in the group index, as a matrix of
// the host's frame (inches, row vectors). The index gives the part's placement with the
// first two axes exchanged, w negated and the translation in centimetres; the translation
// is the part's pivot in the world, where its geometry already stands but unturned: the
// renderer turns and scales the geometry about that point.
Mat4 PlacementOf(const nlohmann::json& transform) {
    if (transform.is_null()) return kIdentity4;
    const auto& r = transform.at("rotation");
    const double x = r.at("y"), y = r.at("x"), z = r.at("z"), w = -double(r.at("w"));
    const auto& t = transform.at("translation");
    const auto& s = transform.at("scale3D");
    const double length[3] = {s.at("y"), s.at("x"), s.at("z")};
    // The rotation acting on column vectors, row by row.
    const double rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                              {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                              {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat4 m{};
    // Row i: the image of axis i, at its length.
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) m[size_t(4 * i + c)] = rot[c][i] * length[i];
    const double pivot[3] = {double(t.at("y")) / 2.54, double(t.at("x")) / 2.54, double(t.at("z")) / 2.54};
    for (int c = 0; c < 3; ++c)
        m[size_t(12 + c)] = pivot[c] - (pivot[0] * m[size_t(c)] + pivot[1] * m[size_t(4 + c)] + pivot[2] * m[size_t(8 + c)]);
    m[15] = 1;
    return m;
}

PackageFigures FromPackageFile(const std::string& path) {
    PackageFigures out;
    if (!orvex_plugin::IsContainer(path)) {
        AddPackage(orvex_plugin::ReadPackage(path), kIdentity4, out);
        return out;
    }
    const orvex_plugin::Container container = orvex_plugin::ReadContainer(path);
    const nlohmann::json index = nlohmann::json::parse(container.groupInfo);
    std::map<std::string, nlohmann::json> transforms;
    for (const auto& model : index.at("models")) transforms[model.at("id")] = model.value("transform", nlohmann::json());
    for (const orvex_plugin::ContainerPart& part : container.parts) {
        auto it = transforms.find(part.folder);
        AddPackage(part.package, it == transforms.end() ? kIdentity4 : PlacementOf(it->second), out);
    }
    return out;
}

class ImportedModelExportTest : public ImportedModelFixture, public ::testing::WithParamInterface<Case> {};

// The file exported as a package under each part strategy, through the export of a model
// file (the file is loaded by the export itself), read back with the plug-in library's
// reader.
TEST_P(ImportedModelExportTest, ExportsUnderEveryStrategyAsTheFileDescribes) {
    const Case& c = GetParam();
    const std::string path = kModels + "/" + c.file;
    const fs::path outDir = fs::path(scratch) / "packages";
    fs::create_directories(outDir);
    if (!c.loads) {
        SuCacheSettings settings;
        settings.out_file_path = (outDir / "refused.zizodo").string();
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(RunModelFileExport(GetExportProgress(), path, settings));
        EXPECT_FALSE(fs::exists(settings.out_file_path));
        EXPECT_NE(log.joined().find("host: cannot import model file " + path + ": "), std::string::npos) << log.joined();
        return;
    }
    const Expected want = FromImporter(path);
    ASSERT_GT(want.triangles, 0u);
    // Inches to centimetres, the first two axes exchanged.
    Box wantCm;
    for (const double* corner : {want.bounds.lo, want.bounds.hi}) {
        const double p[3] = {corner[1] * 2.54, corner[0] * 2.54, corner[2] * 2.54};
        wantCm.add(p);
    }
    const double tolerance = 1e-5 * wantCm.extent() + 1e-3;
    for (int strategy : {0, 1, 2}) {
        // The large files take a minute in the sanitizer builds; one package is enough there.
        if (kSanitizedBuild && c.large && strategy > 0) break;
        SCOPED_TRACE("part strategy " + std::to_string(strategy));
        SuCacheSettings settings;
        settings.out_file_path = (outDir / ("model" + std::to_string(strategy) + ".zizodo")).string();
        settings.part_strategy = strategy;
        ASSERT_TRUE(RunModelFileExport(GetExportProgress(), path, settings));
        const PackageFigures got = FromPackageFile(settings.out_file_path);
        EXPECT_EQ(got.triangles, want.triangles);
        EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);
        EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
        // Instancing is kept inside one package.
        if (strategy == 0) {
            EXPECT_EQ(got.sharedPlacements, want.sharedPlacements);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got.bounds.lo[i], wantCm.lo[i], tolerance) << "axis " << i;
            EXPECT_NEAR(got.bounds.hi[i], wantCm.hi[i], tolerance) << "axis " << i;
        }
    }
}

// The IFC house as the open model, exported as one package with its thumbnail: the plug-in
// library's reader finds every triangle the importer gives, nothing outside the file's
// bounds, every material of the file, and a thumbnail that shows something.
TEST_F(ImportedModelFixture, TheIfcHouseExportsWithEveryTriangleMaterialAndAThumbnail) {
    const std::string path = kModels + "/IFC/AC14-FZK-Haus.ifc";
    std::string error;
    std::unique_ptr<Model> loaded = LoadModelFile(path, &error);
    ASSERT_TRUE(loaded) << error;
    open(std::move(loaded));
    const Expected want = FromImporter(path);

    SuCacheSettings settings;
    settings.out_file_path = scratch + "house.zizodo";
    settings.part_strategy = 0;
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), settings, convtest::M(model.get())));
    const orvex_plugin::Package package = orvex_plugin::ReadPackage(settings.out_file_path);
    PackageFigures got;
    AddPackage(package, kIdentity4, got);

    EXPECT_EQ(got.triangles, want.triangles);
    const double slack = 1e-5 * want.bounds.extent() * 2.54 + 1e-3;
    for (int i = 0; i < 3; ++i) {
        const int host = i == 0 ? 1 : i == 1 ? 0 : 2;
        EXPECT_GE(got.bounds.lo[i], want.bounds.lo[host] * 2.54 - slack) << "axis " << i;
        EXPECT_LE(got.bounds.hi[i], want.bounds.hi[host] * 2.54 + slack) << "axis " << i;
    }
    // Every material of the file colours the triangles it colours in the file.
    EXPECT_TRUE(SameNames(got.materialNames, want.materialNames));
    EXPECT_EQ(got.trianglesByPaint, want.trianglesByPaint);

    ASSERT_FALSE(package.thumbnailEntry.empty());
    auto entry = package.files.find(package.thumbnailEntry);
    ASSERT_NE(entry, package.files.end());
    const std::string picture = scratch + "thumbnail.png";
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(entry->second.data()), std::streamsize(entry->second.size()));
    const auto image = hosttest::DecodeImage(picture);
    ASSERT_TRUE(image.has_value());
    ASSERT_GT(image->width * image->height, 0);
    // Not one flat colour: the background's colour (a corner) covers far from all of it,
    // and the house shows in several shades.
    std::set<uint32_t> colours;
    size_t background = 0;
    const uint8_t* corner = image->rgba.data();
    for (size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
        const uint8_t* px = &image->rgba[i];
        colours.insert(uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
        background += std::equal(px, px + 3, corner);
    }
    const size_t pixels = size_t(image->width) * size_t(image->height);
    EXPECT_LT(background, pixels * 95 / 100);
    EXPECT_GE(colours.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(TestModels, ImportedModelExportTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
