// The numbers an export and a first live update write, from the sample house opened through
// the host's Ruby API: under a host's comma-decimal locale they come out byte for byte as
// under the C locale. Read back with libarchive and the sync-server stand-in's copy of the
// scene.
#include <langinfo.h>
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <locale>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "converter/binding/export_seam.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/mesh_manager.h"
#include "converter/services/su_context.h"
#include "platform/debug_output.h"
#include "standins/sync_server/renderer_scene.h"
#include "standins/sync_server/sync_server.h"
#include "tests/services/link_fixture.h"
// Last: Ruby's headers turn memcpy into a macro of their own.
#include "tests/export/export_fixture.h"

namespace exporttest {
namespace {

using plugin_test::Quote;

// A locale whose decimal separator is a comma, as a host sets one with setlocale(LC_ALL, ""):
// the system's de_DE.UTF-8, or one made from the system's locale sources into `folder`,
// which LOCPATH then names. "" when neither can be had.
std::string CommaLocale(const fs::path& folder) {
    static const char kName[] = "de_DE.UTF-8";
    auto usable = [] {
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
    explicit GlobalLocale(const std::string& name) { std::locale::global(std::locale(name)); }
    ~GlobalLocale() { std::locale::global(std::locale::classic()); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
};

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
        context = std::make_unique<msSuContext>();
        context->model = M(house.get());
        context->textureFolderFromScripts = false;
        context->meshManager->setTextureFolder((scratch / "live_textures").string() + "/");
        EXPECT_EQ(context->onPreStart(), "");
        context->meshManager->onStart();
        context->allowWaits();
        context->started = true;
        ++context->editCounter;
        context->onSync();
        finishUpdate();
        DrainMainThreadQueue();
        return server->scene();
    }

    void stopLive() {
        if (context) {
            finishUpdate();
            context->started = false;
            context.reset();
        }
        server.reset();
    }

    std::unique_ptr<syncserver::SyncServer> server;
    std::unique_ptr<msSuContext> context;

private:
    void finishUpdate() {
        if (auto f = context->updateFuture(); f.valid())
            while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) DrainMainThreadQueue();
        context->sender.wait();
    }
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

}  // namespace
}  // namespace exporttest
