// The package export of the sample house, from the open model and from its file, read
// back through the plug-in stand-in's reader, unzip and Python's zipfile, and checked
// against the model itself.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "converter/binding/export_seam.h"
#include "converter/conversion/model_queries.h"
#include "tests/export/export_fixture.h"
#include "tests/services/link_fixture.h"

namespace exporttest {
namespace {

using orvex_plugin::ReadContainer;
using orvex_plugin::ReadPackage;
using plugin_test::Quote;

std::set<std::string> MaterialNames(const orvex_plugin::Scene& scene) {
    std::set<std::string> names;
    for (const auto& m : scene.materials) names.insert(m.name);
    return names;
}

// Runs a checking command; true when it succeeded. Judged by what it prints rather than
// by its exit status, which the interpreter's own child reaping may take first, and read
// through reads that are retried when the interpreter's timer signal interrupts them.
::testing::AssertionResult Succeeds(const std::string& command) {
    const std::string full = "(" + command + ") 2>&1 && echo COMMAND-SUCCEEDED";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return ::testing::AssertionFailure() << "cannot run " << command;
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(::fileno(pipe), buffer, sizeof buffer);
        if (n > 0) output.append(buffer, size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::pclose(pipe);
    if (output.find("COMMAND-SUCCEEDED") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ":\n" << output;
}

bool HasNode(const orvex_plugin::Scene& scene, const std::string& path) { return scene.findNode(path) != nullptr; }

// The entry names of a zip file, read with libarchive.
std::vector<std::string> ZipEntries(const fs::path& file) {
    std::vector<std::string> names;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, file.c_str(), 1 << 16) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
    }
    archive_read_free(a);
    return names;
}

orvex_host::Instance* Named(orvex_host::Model& m, const std::string& name) {
    for (auto* list : {&m.root->instances, &m.root->groups})
        for (orvex_host::Instance* i : *list)
            if (i->name == name) return i;
    return nullptr;
}

TEST_F(ExportTest, OpenModelSinglePackageHoldsEveryMaterialAndTheThumbnail) {
    // A material no face carries still enters the single package.
    orvex_host::MaterialSpec unused;
    unused.name = "Unused Paint";
    house->addMaterial(unused);
    const fs::path file = out / "house.zizodo";
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), Settings(0, file), M(house.get())));
    EXPECT_EQ(Listing(out), std::vector<std::string>{"house.zizodo"});
    const orvex_plugin::Package package = ReadPackage(file.string());
    const std::set<std::string> names = MaterialNames(package.scene);
    for (const orvex_host::Material* m : house->materials) EXPECT_TRUE(names.count(m->name)) << m->name;
    EXPECT_NE(package.thumbnailEntry, "");
    EXPECT_TRUE(HasNode(package.scene, "/0")) << "the loose faces of the root";
    EXPECT_EQ(package.scene.metadata, "{\"dccDataVer\":0}");
    EXPECT_TRUE(fs::is_directory(tmp / "OrvexSyncExport")) << "the root of the work folders stays";
    ExpectLeftClean({});
}

TEST_F(ExportTest, SelectionRangeWithAnActivePathLeavesOutTheRootFaces) {
    orvex_host::Instance* table = Named(*house, "Kitchen table");
    ASSERT_TRUE(table);
    ASSERT_TRUE(house->setActivePath({table}));
    selectionBefore = SelectionIds();
    SuCacheSettings s = Settings(0, out / "selection.zizodo");
    s.range = 1;
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
    const orvex_plugin::Package package = ReadPackage((out / "selection.zizodo").string());
    EXPECT_FALSE(HasNode(package.scene, "/0"));
    ExpectLeftClean({table->id});
}

TEST_F(ExportTest, MultiPartLayout) {
    const fs::path file = out / "parts.zizodo";
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), Settings(1, file), M(house.get())));
    EXPECT_EQ(Listing(out), std::vector<std::string>{"parts.zizodo"});

    EXPECT_TRUE(Succeeds("unzip -tq " + Quote(file)));
    EXPECT_TRUE(Succeeds("python3 -c 'import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); "
                                   "assert z.testzip() is None; "
                                   "[json.loads(z.read(n)) for n in z.namelist() if n.endswith(\".json\")]' " +
                                   Quote(file)));

    std::set<std::string> folders;
    bool icon = false, groupInfo = false;
    for (const std::string& name : ZipEntries(file)) {
        EXPECT_EQ(name.find(".zizodo"), std::string::npos) << name;
        if (name == "icon.png") icon = true;
        else if (name == "groupinfo.json") groupInfo = true;
        else folders.insert(name.substr(0, name.find('/')));
    }
    EXPECT_TRUE(icon);
    EXPECT_TRUE(groupInfo);
    // The root's folder and one for each first-level instance, group or image with a part.
    std::set<std::string> firstLevel{"_0"};
    for (auto* list : {&house->root->instances, &house->root->groups, &house->root->images})
        for (const orvex_host::Instance* i : *list) firstLevel.insert("_0_" + std::to_string(i->id));
    EXPECT_TRUE(folders.count("_0"));
    EXPECT_GE(folders.size(), 3u);
    for (const std::string& f : folders) EXPECT_TRUE(firstLevel.count(f)) << f;

    // Every line break of the group index stored as CR LF.
    EXPECT_TRUE(Succeeds("python3 -c 'import zipfile,sys; b=zipfile.ZipFile(sys.argv[1]).read(\"groupinfo.json\"); "
                         "assert b.count(b\"\\n\") > 0 and b.count(b\"\\n\") == b.count(b\"\\r\\n\")' " +
                         Quote(file)));

    const orvex_plugin::Container container = ReadContainer(file.string());
    EXPECT_TRUE(container.hasIcon);
    ExpectLeftClean({});
}

TEST_F(ExportTest, AHiddenFirstLevelInstanceIsStillSavedAsAnEmptyPart) {
    orvex_host::Instance* table = Named(*house, "Kitchen table");
    ASSERT_TRUE(table);
    house->setHidden(table, true);
    const fs::path file = out / "hidden.zizodo";
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), Settings(1, file), M(house.get())));
    const orvex_plugin::Container container = ReadContainer(file.string());
    const std::string folder = "_0_" + std::to_string(table->id);
    bool found = false;
    for (const auto& part : container.parts)
        if (part.folder == folder) {
            found = true;
            EXPECT_TRUE(part.package.scene.nodes.empty());
        }
    EXPECT_TRUE(found) << folder;
}

// From a file: no thumbnail, no snapshot, the open model's active path and selection
// untouched (never even set), and the current model as before.
TEST_F(ExportTest, FromFileTouchesNothingOfTheOpenModel) {
    // The open model differs from the file: a material and a group of its own, which the
    // export of the file must not see.
    orvex_host::MaterialSpec paint;
    paint.name = "Only In The Open Model";
    orvex_host::Material* openOnly = house->addMaterial(paint);
    orvex_host::Instance* extra = house->addGroup(house->root, orvex_host::Transform{}, "Open extra");
    house->addFace(extra->definition->entities, Square(10, openOnly));
    orvex_host::Instance* table = Named(*house, "Kitchen table");
    ASSERT_TRUE(house->setActivePath({table}));
    selectionBefore = SelectionIds();
    ruby_test::Eval(R"(
      $path_sets = 0
      $selection_reads = 0
      HostPatch.patch(Sketchup::Model, :active_path=) { |p| $path_sets += 1 }
      HostPatch.patch(Sketchup::Model, :selection) { $selection_reads += 1; raise 'no selection here' })");
    for (int strategy : {0, 1, 2}) {
        SCOPED_TRACE(strategy);
        const fs::path file = out / ("file" + std::to_string(strategy) + ".zizodo");
        ASSERT_TRUE(RunModelFileExport(GetExportProgress(), HousePath(), Settings(strategy, file)));
        EXPECT_TRUE(SUAreEqual(CurrentModel(), M(house.get())));
        if (strategy == 0) {
            const auto package = ReadPackage(file.string());
            EXPECT_EQ(package.thumbnailEntry, "");
            EXPECT_TRUE(HasNode(package.scene, "/0"));
            EXPECT_FALSE(MaterialNames(package.scene).count("Only In The Open Model"));
        } else {
            const auto container = ReadContainer(file.string());
            EXPECT_FALSE(container.hasIcon);
            EXPECT_FALSE(container.parts.empty());
            for (const auto& part : container.parts) {
                EXPECT_NE(part.folder, "_0_" + std::to_string(extra->id));
                EXPECT_FALSE(MaterialNames(part.package.scene).count("Only In The Open Model")) << part.folder;
            }
        }
    }
    EXPECT_EQ(NUM2INT(ruby_test::Eval("$path_sets")), 0);
    EXPECT_EQ(NUM2INT(ruby_test::Eval("$selection_reads")), 0);
    ruby_test::Eval("HostPatch.restore_all");
    ExpectLeftClean({table->id});
}

TEST_F(ExportTest, SkipThumbnailLeavesTheIconOut) {
    SuCacheSettings s = Settings(1, out / "noicon.zizodo");
    s.skip_thumbnail = 1;
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
    EXPECT_FALSE(ReadContainer(s.out_file_path).hasIcon);
}

TEST_F(ExportTest, SideJsonBesideThePackage) {
    EXPECT_EQ(AdditionalJsonPath("/a/house.zizodo"), "/a/house.json");
    EXPECT_EQ(AdditionalJsonPath("/a/house"), "/a/house.json");
    EXPECT_EQ(AdditionalJsonPath("/a/house.zip"), "/a/house.zip.json");
    EXPECT_EQ(AdditionalJsonPath(".zizodo"), ".zizodo.json");
    EXPECT_EQ(AdditionalJsonPath("a.ZIZODO"), "a.ZIZODO.json");

    for (const char* name : {"side.zizodo", "side"}) {
        SCOPED_TRACE(name);
        SuCacheSettings s = Settings(1, out / name);
        s.with_additional_json = true;
        ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
        const fs::path json = AdditionalJsonPath(s.out_file_path);
        ASSERT_TRUE(fs::exists(json));
        EXPECT_TRUE(Succeeds("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert \"scenes\" in d' " +
                             Quote(json)));
    }
    // Not asked for: none, and the result is not affected.
    SuCacheSettings s = Settings(0, out / "plain.zizodo");
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
    EXPECT_FALSE(fs::exists(out / "plain.json"));
}

// Send mode from the main thread: the parts go to the renderer from a parallel loop that
// the main thread itself waits for, so nothing in it may wait for the main thread.
class SendExportTest : public ExportTest, public linktest::RendererStandIn {};

TEST_F(SendExportTest, SendModeSendsEveryPartWithoutAPackage) {
    server->setDefaultQueryReply(syncserver::QueryReply{.texts = {"OK"}});
    SuCacheSettings s = Settings(1, out / "sent.zizodo");
    s.export_zizodo = false;
    ASSERT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
    EXPECT_EQ(Listing(out), std::vector<std::string>{});
    size_t partFences = 0;
    for (const auto& r : server->log())
        if (auto f = r.as<ms::FenceMessage>(); f && f->type == ms::FenceMessage::kBegin &&
                                                f->session_name.rfind("Separate(", 0) == 0)
            ++partFences;
    EXPECT_GE(partFences, 2u);
    ExpectLeftClean({});
}

TEST_F(SendExportTest, ARendererThatIsGoneFailsTheExport) {
    server->stop();
    SuCacheSettings s = Settings(1, out / "sent.zizodo");
    s.export_zizodo = false;
    EXPECT_FALSE(RunOpenModelExport(GetExportProgress(), s, M(house.get())));
    ExpectLeftClean({});
}

}  // namespace
}  // namespace exporttest
