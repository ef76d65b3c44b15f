// MeshConverter.set_metadata called from Ruby while live sends run on the sender's task:
// the metadata is the one list a send copies while the scripts may change it. Registered
// for the ThreadSanitizer build, which checks that no change overlaps a send's reading;
// every build checks that what reached the renderer is one whole text the scripts set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "converter/ms/message.h"
#include "tests/services/link_fixture.h"
// Last: Ruby's headers turn memcpy into a macro of their own.
#include "tests/conversion/ruby_test_env.h"

namespace {

// "{"n":" eight digits "}", as the Ruby side below writes it.
bool IsOneWholeText(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.size() != 14 || text.rfind("{\"n\":", 0) != 0 || text.back() != '}') return false;
    for (size_t i = 5; i < 13; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

class LiveMetadataRaceTest : public ruby_test::RubyTest {};

TEST_F(LiveMetadataRaceTest, MetadataSetFromRubyWhileLiveSendsRun) {
    syncserver::SyncServer server(syncserver::ServerOptions{.sessionId = 17});
    server.setDefaultQueryReply(syncserver::QueryReply{.texts = {"OK"}});
    linktest::AnnouncePort(server.port());
    // Textures go to a folder of the test's own (the scripts' default one needs more of
    // the interpreter than the embedded one has).
    const std::string textures = ::testing::TempDir() + "live_race_" + std::to_string(getpid());
    std::filesystem::create_directories(textures);
    ruby_test::Eval("OrvexScripts.texture_dir = '" + textures + "'");
    ruby_test::Eval(R"(
      require "Kestrune"
      raise "the house did not open" unless Sketchup.open_file(")" ORVEX_SAMPLE_MODELS R"(/house.json")
      LiveRace = Kestrune::MeshConverter
      LiveRace.on_new_scene
      raise "no renderer" unless LiveRace.on_pre_start == ""
      LiveRace.set_live(true)
      $live_race_n = 0
      def live_race_metadata
        LiveRace.set_metadata(format('{"n":%08d}', $live_race_n += 1), true)
      end
      live_race_metadata
    )");
    // Each start sends the whole model from the update's task while this (the main)
    // thread keeps setting the metadata, until the scripts hear that the update is done.
    for (int start = 1; start <= 3; ++start) {
        ruby_test::Eval(R"(
          done = OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size
          deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 60
          LiveRace.on_startup
          until OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size > done
            raise "the update did not end" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
            live_race_metadata
            LiveRace.on_tick
          end
          LiveRace.on_shutdown
        )");
    }
    ruby_test::Eval("LiveRace.set_live(false)");

    size_t carried = 0;
    for (const syncserver::LoggedRequest& request : server.log(syncserver::RequestKind::Set)) {
        const auto set = request.as<ms::SetMessage>();
        if (!set || !set->scene) continue;
        for (const auto& info : set->scene->property_infos) {
            if (!info || info->name != "DCC_CONFIG") continue;
            ++carried;
            EXPECT_TRUE(IsOneWholeText(std::string(info->data.data(), info->data.size())))
                << std::string(info->data.data(), info->data.size());
        }
    }
    EXPECT_GE(carried, 3u) << "every start's send carries the metadata";
    std::filesystem::remove_all(textures);
}

}  // namespace
