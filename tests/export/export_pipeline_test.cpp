// The package export of the sample house, from the open model and from its file, read
// back through the plug-in stand-in's reader and checked against the model itself.
#include "tests/export/export_fixture.h"

#include "converter/binding/export_seam.h"

namespace exporttest {
namespace {

using orvex_plugin::ReadPackage;

TEST_F(ExportTest, OpenModelSinglePackage) {
    const fs::path file = out / "house.zizodo";
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), Settings(0, file), M(house.get())));
    EXPECT_EQ(Listing(out), std::vector<std::string>{"house.zizodo"});
    const orvex_plugin::Package package = ReadPackage(file.string());
    std::set<std::string> names;
    for (const auto& m : package.scene.materials) names.insert(m.name);
    std::set<std::string> modelMaterials;
    for (const orvex_host::Material* m : house->materials) modelMaterials.insert(m->name);
    for (const std::string& name : modelMaterials) EXPECT_TRUE(names.count(name)) << name;
    EXPECT_NE(package.thumbnailEntry, "");
    EXPECT_FALSE(package.scene.nodes.empty());
    ExpectLeftClean({});
}

}  // namespace
}  // namespace exporttest
