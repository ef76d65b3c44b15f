// The numbers an export and a first live update write, from the sample house opened through
// the host's Ruby API: under a host's comma-decimal locale they come out byte for byte as
// under the C locale, and placements that cannot be written (not finite, or past a float)
// leave their instances out with a log line each, while flattened ones keep their geometry
// with finite normals. Read back with libarchive, Python's json, the plug-in stand-in's
// reader and the sync-server stand-in's copy of the scene.
#include <langinfo.h>
#include <locale.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "converter/binding/export_seam.h"
#include "platform/debug_output.h"
#include "standins/sync_server/renderer_scene.h"
#include "standins/sync_server/sync_server.h"
#include "tests/services/link_fixture.h"
#include "tests/services/live_first_update.h"
// Last: Ruby's headers turn memcpy into a macro of their own.
#include "tests/export/export_fixture.h"

namespace exporttest {
namespace {

using plugin_test::Quote;

// glibc's newlocale keeps the search path it makes of LOCPATH (a few bytes a call), which the
// address build is told not to count.
struct LocalePathLeakIgnored {
#ifdef __SANITIZE_ADDRESS__
    LocalePathLeakIgnored() { __lsan_disable(); }
    ~LocalePathLeakIgnored() { __lsan_enable(); }
#endif
};

// A locale whose decimal separator is a comma, as a host sets one with setlocale(LC_ALL, ""):
// the system's de_DE.UTF-8, or one made from the system's locale sources into `folder`,
// which LOCPATH then names. "" when neither can be had.
std::string CommaLocale(const fs::path& folder) {
    static const char kName[] = "de_DE.UTF-8";
    auto usable = [] {
        const LocalePathLeakIgnored ignored;
        const locale_t l = newlocale(LC_NUMERIC_MASK, kName, locale_t(0));
        if (l == locale_t(0)) return false;
        const bool comma = std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") == 0;
        freelocale(l);
        return comma;
    };
    if (usable()) return kName;
    fs::create_directories(folder);
    plugin_test::RunCommand("localedef -i de_DE -f UTF-8 " + Quote(folder / kName));
    ::setenv("LOCPATH", folder.c_str(), 1);
    return usable() ? kName : "";
}

// The process's C and C++ locales (std::locale::global sets both) for a scope.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::string& name) {
        const LocalePathLeakIgnored ignored;
        std::locale::global(std::locale(name));
    }
    ~GlobalLocale() { std::locale::global(std::locale::classic()); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
};

// Python's json over every JSON entry of the package and the side file, refusing NaN and
// Infinity (which it would otherwise take); what went wrong, or "".
std::string JsonProblems(const fs::path& package, const fs::path& side) {
    const std::string script =
        "import json, sys, zipfile\n"
        "def refuse(name): raise ValueError(\"not a JSON number: \" + name)\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "texts = [(n, z.read(n)) for n in z.namelist() if n.endswith(\".json\")]\n"
        "texts.append((sys.argv[2], open(sys.argv[2], \"rb\").read()))\n"
        "for name, text in texts:\n"
        "    try: json.loads(text.decode(\"utf-8\"), parse_constant=refuse)\n"
        "    except Exception as e: print(name + \": \" + str(e))\n"
        "print(\"JSON-CHECKED\")\n";
    const plugin_test::CommandResult r =
        plugin_test::RunCommand("python3 -c " + Quote(script) + " " + Quote(package) + " " + Quote(side));
    if (r.output == "JSON-CHECKED\n") return "";
    return r.output.empty() ? "python3 did not run" : r.output;
}

// How many float32 values of the package's geometry files are not finite, read straight
// from the archive.
size_t NonFiniteGeometryFloats(const fs::path& package, size_t* total) {
    size_t bad = 0;
    *total = 0;
    for (const auto& [name, bytes] : plugin_test::ReadZip(package)) {
        if (name.size() < 12 || name.compare(name.size() - 12, 12, "geometry.bin") != 0) continue;
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            float v;
            std::copy_n(bytes.data() + at, 4, reinterpret_cast<char*>(&v));
            ++*total;
            if (!std::isfinite(v)) ++bad;
        }
    }
    return bad;
}

// The paths the log names as left out, one entry per line.
std::multiset<std::string> LeftOutPaths(const std::string& log) {
    std::multiset<std::string> paths;
    static const std::regex line(R"(Instance (/0[/0-9]*)[^\n]* left out: [^\n]*)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) paths.insert((*it)[1]);
    return paths;
}

class NumberOutputTest : public ExportTest {
protected:
    void TearDown() override {
        stopLive();
        ExportTest::TearDown();
    }

    // `folder/house.zizodo` and its side file `folder/house.json`.
    fs::path exportWithSideFile(int strategy, const fs::path& folder) {
        fs::create_directories(folder);
        SuCacheSettings s = Settings(strategy, folder / "house.zizodo");
        s.with_additional_json = true;
        EXPECT_TRUE(RunOpenModelExport(GetExportProgress(), s, M(house.get()))) << folder;
        return s.out_file_path;
    }

    // A live session's start and first update against a renderer of the test's own, as the
    // scripts drive them; the renderer's copy of the scene afterwards.
    syncserver::SceneSnapshot firstLiveUpdate() {
        server = std::make_unique<syncserver::SyncServer>(syncserver::ServerOptions{.sessionId = 41});
        server->setDefaultQueryReply(syncserver::QueryReply{{"OK"}});
        linktest::AnnouncePort(server->port());
        context = livetest::StartWithFirstUpdate(M(house.get()), (scratch / "live_textures").string() + "/");
        return server->scene();
    }

    void stopLive() {
        livetest::StopLive(context);
        server.reset();
    }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;
};

TEST_F(NumberOutputTest, CommaDecimalLocaleChangesNoByte) {
    const std::string comma = CommaLocale(scratch / "locales");
    ASSERT_NE(comma, "") << "no de_DE locale, and localedef could not make one (Debian package locales)";

    // Both strategies with their side files, and the renderer's copy after a first update.
    auto outputs = [&](const std::string& run) {
        std::map<std::string, std::string> bytes;
        for (const int strategy : {0, 1}) {
            const std::string key = std::to_string(strategy);
            const fs::path file = exportWithSideFile(strategy, out / run / key);
            for (auto& [entry, data] : plugin_test::ReadZip(file)) bytes[key + "/" + entry] = std::move(data);
            bytes[key + ".json"] = plugin_test::ReadFile(out / run / key / "house.json");
        }
        // The session is a new one each time, and mesh variants are named by a counter of
        // the process, which the second run goes on.
        nlohmann::json scene = syncserver::SceneJson(firstLiveUpdate());
        scene.erase("session_id");
        const std::string live = scene.dump(1);
        bytes["live"] = std::regex_replace(live, std::regex(R"(\[unique\][0-9]+)"), "[unique]");
        stopLive();
        return bytes;
    };
    const std::map<std::string, std::string> plain = outputs("c");
    ASSERT_TRUE(plain.count("1/groupinfo.json"));

    std::map<std::string, std::string> underComma;
    std::string log;
    {
        GlobalLocale scope(comma);
        ASSERT_EQ(std::to_string(0.5), "0,500000") << "the C library writes decimal commas now";
        platform::ScopedDebugCapture capture;
        underComma = outputs("comma");
        log = capture.joined();
    }
    for (const auto& [name, data] : plain) {
        auto it = underComma.find(name);
        if (it == underComma.end()) {
            ADD_FAILURE() << name << " is missing under " << comma;
            continue;
        }
        if (it->second == data) continue;
        const size_t at = size_t(std::mismatch(data.begin(), data.end(), it->second.begin(), it->second.end()).first - data.begin());
        const size_t from = at < 40 ? 0 : at - 40;
        ADD_FAILURE() << name << " differs under " << comma << " at byte " << at << ":\n  C: "
                      << data.substr(from, 80) << "\n  " << comma << ": " << it->second.substr(from, 80);
    }
    EXPECT_EQ(underComma.size(), plain.size());
    // The times in the log, which peers read, keep their point.
    static const std::regex time(R"(Cost time ?: ([^ \n]*) s\.)");
    size_t times = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), time), end; it != end; ++it, ++times)
        EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex(R"([0-9]+\.[0-9]{6})"))) << it->str();
    EXPECT_GT(times, 0u);
}

// Placements that can and cannot be written, given through the host's Ruby API to chairs
// added at the root, to the roof group and to the kitchen table (whose four chairs go with it).
struct PlacementCase {
    const char* what;
    const char* matrix;  // 16 numbers in Ruby, translation in the fourth row
    bool fits;
};
const PlacementCase kPlacements[] = {
    {"flattened to a plane", "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 0, 0,  300, 0, 0, 1]", true},
    {"turned and flattened", "[0, 1, 0, 0,  -1, 0, 0, 0,  0, 0, 0, 0,  340, 0, 0, 1]", true},
    {"flattened to a line", "[0, 0, 0, 0,  0, 2, 0, 0,  0, 0, 0, 0,  360, 0, 0, 1]", true},
    {"scaled to a point", "[0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  380, 0, 0, 1]", true},
    {"scaled by 1e-310", "[1e-310, 0, 0, 0,  0, 1e-310, 0, 0,  0, 0, 1e-310, 0,  420, 0, 0, 1]", true},
    {"NaN", "[Float::NAN, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  440, 0, 0, 1]", false},
    {"infinite", "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  Float::INFINITY, 0, 0, 1]", false},
    {"scaled by 1e308", "[1e308, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  460, 0, 0, 1]", false},
    {"moved by 1e39", "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  1e39, 0, 0, 1]", false},
    {"w = 0", "[1, 0, 0, 0,  0, 1, 0, 0,  0, 0, 1, 0,  500, 0, 0, 0]", false},
};

bool Unit(float x, float y, float z) { return std::fabs(std::sqrt(double(x) * x + double(y) * y + double(z) * z) - 1) < 1e-3; }

TEST_F(NumberOutputTest, UnwritablePlacementsLeaveTheirInstancesOutAndFlattenedOnesStay) {
    std::map<std::string, const PlacementCase*> caseOf;  // instance path of each added chair
    for (const PlacementCase& c : kPlacements) {
        const VALUE id = ruby_test::Eval("m = Sketchup.active_model; m.entities.add_instance(m.definitions['Chair'], "
                                         "Geom::Transformation.new(" + std::string(c.matrix) + ")).entityID");
        caseOf["/0/" + std::to_string(NUM2INT(id))] = &c;
    }
    ruby_test::Eval("Sketchup.active_model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == 'Roof' }"
                    ".transformation = Geom::Transformation.new(" + std::string(kPlacements[0].matrix) + ")");
    ruby_test::Eval("Sketchup.active_model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == 'Kitchen table' }"
                    ".transformation = Geom::Transformation.new(" + std::string(kPlacements[5].matrix) + ")");
    std::multiset<std::string> leftOut;
    for (const auto& [path, c] : caseOf)
        if (!c->fits) leftOut.insert(path);
    const orvex_host::Instance* table = nullptr;
    for (const orvex_host::Instance* i : house->root->instances)
        if (i->name == "Kitchen table") table = i;
    ASSERT_TRUE(table);
    leftOut.insert("/0/" + std::to_string(table->id));
    for (const orvex_host::Instance* chair : table->definition->entities->instances)
        leftOut.insert("/0/" + std::to_string(table->id) + "/" + std::to_string(chair->id));
    ASSERT_EQ(leftOut.size(), 10u);

    for (const int strategy : {0, 1}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        platform::ScopedDebugCapture capture;
        const fs::path file = exportWithSideFile(strategy, out / std::to_string(strategy));
        EXPECT_EQ(LeftOutPaths(capture.joined()), leftOut) << "each instance left out is logged once";
        size_t floats = 0;
        EXPECT_EQ(NonFiniteGeometryFloats(file, &floats), 0u) << "of " << floats;
        EXPECT_GT(floats, 0u);
        EXPECT_EQ(JsonProblems(file, out / std::to_string(strategy) / "house.json"), "");
        if (strategy == 0) {
            // Flattened faces keep normals of unit length: those seen edge-on keep their own.
            const orvex_plugin::Package package = orvex_plugin::ReadPackage(file.string());
            size_t normals = 0;
            for (const orvex_plugin::Node& node : package.scene.nodes)
                for (const orvex_plugin::TriangleBatch& b : node.batches)
                    for (size_t k = 0; k + 2 < b.normals.size(); k += 3, ++normals)
                        ASSERT_TRUE(Unit(b.normals[k], b.normals[k + 1], b.normals[k + 2])) << node.path;
            EXPECT_GT(normals, 0u);
        }
    }

    platform::ScopedDebugCapture capture;
    const syncserver::SceneSnapshot scene = firstLiveUpdate();
    const std::multiset<std::string> logged = LeftOutPaths(capture.joined());
    for (const std::string& path : leftOut) EXPECT_TRUE(logged.count(path)) << path << " left out without a word";
    EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()), std::set<std::string>(leftOut.begin(), leftOut.end()));
    auto allFinite = [](const auto& values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    for (const auto& [path, e] : scene.entities) {
        EXPECT_TRUE(!e.position || allFinite(*e.position)) << path;
        EXPECT_TRUE(!e.rotation || allFinite(*e.rotation)) << path;
        EXPECT_TRUE(!e.scale || allFinite(*e.scale)) << path;
        if (!e.geometry) continue;
        for (const auto& p : e.geometry->points) ASSERT_TRUE(allFinite(p)) << path;
        for (const auto& n : e.geometry->normals) ASSERT_TRUE(Unit(n[0], n[1], n[2])) << path;
        for (const auto& uv : e.geometry->uv0) ASSERT_TRUE(allFinite(uv)) << path;
    }
    // What fits is in the renderer's copy, placed; what does not is not.
    for (const auto& [path, c] : caseOf)
        EXPECT_EQ(scene.entities.count(path + "/Instance"), c->fits ? 1u : 0u) << c->what;
}

}  // namespace
}  // namespace exporttest
