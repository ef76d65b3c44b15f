// The live-sync context's connect step and texture folder, with the host's Ruby API and
// the scripts stand-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "converter/conversion/ruby_call.h"
#include "converter/services/su_context.h"
#include "tests/services/link_fixture.h"
// Last: Ruby's headers turn memcpy into a macro of their own.
#include "tests/conversion/host_ruby_fixture.h"

namespace {

// Checks a msSuContext by driving it directly: Ruby evaluated in the test sets what the scripts
// answer, and environment variables set the temporary folder and the renderer's port. Results are
// read from return values, the sender's fields and the log of script calls. Port announcements
// must precede onPreStart, which is run against them.
class LiveContextTest : public convtest::HostRubyTest {};

TEST_F(LiveContextTest, TextureFolderFromTheScriptsOrTheTemporaryFolder) {
    msSuContext context;
    ruby_test::Eval("OrvexScripts.texture_dir = '/srv/textures/d\u00e9p\u00f4t'");
    EXPECT_EQ(context.getTextureFolder(), "/srv/textures/d\u00e9p\u00f4t");
    EXPECT_EQ(ruby_test::Eval("OrvexScripts.calls_to('OrvexInfoTrans', 'get_texture_dir') == [[Sketchup.active_model]]"), Qtrue)
        << "asked once, for the active model";

    context.textureFolderFromScripts = false;
    const char* saved = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer getenv returned; afterwards
    // the pointer serves only as a was-it-set test.
    const std::string saved_value = saved ? saved : "";
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::string tmp = ::testing::TempDir() + "orvex live " + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(context.getTextureFolder(), tmp + "/OrvexConverterTextureCache/");
    EXPECT_TRUE(std::filesystem::is_directory(tmp + "/OrvexConverterTextureCache")) << "made as a folder of ours";
    std::filesystem::remove_all(tmp);
    // An unset TMPDIR is removed again, since setting it to an empty string would leave a
    // different environment.
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // The one entry is from the first getTextureFolder call above.
    EXPECT_EQ(ruby_test::ScriptLog().size(), 1u) << "the scripts are not asked with the switch off";
}

// A folder the scripts cannot give is an error the caller sees, not a silent default.
TEST_F(LiveContextTest, TextureFolderErrorsOfTheScripts) {
    msSuContext context;
    ruby_test::Eval("OrvexScripts.raise_on('OrvexInfoTrans', 'get_texture_dir', RuntimeError, times: 1)");
    EXPECT_THROW(context.getTextureFolder(), RubyError);
    // The raise was limited to one call, so this second failure comes from the answer being a
    // number, not a string.
    ruby_test::Eval("OrvexScripts.texture_dir = 42");
    EXPECT_THROW(context.getTextureFolder(), RubyError);
}

TEST_F(LiveContextTest, PreStartConnectsTheSender) {
    // Declared before the context, so it is destroyed after it.
    syncserver::SyncServer server(syncserver::ServerOptions{.sessionId = 9});
    ruby_test::Eval("OrvexScripts.model_file_identifier = 'house.skp'");
    msSuContext context;
    linktest::AnnouncePort(linktest::DeadPort());
    const std::string error = context.onPreStart();
    EXPECT_NE(error, "");
    EXPECT_EQ(context.sender.serverSessionId, -1);

    // The same context tries again, so a failed connect must not prevent a later one; the session
    // id goes from -1 to the server's 9.
    linktest::AnnouncePort(server.port());
    EXPECT_EQ(context.onPreStart(), "");
    EXPECT_EQ(context.sender.serverSessionId, 9);
    EXPECT_EQ(context.sender.fenceText, "house.skp");
    EXPECT_EQ(SendFencePair(context.sender), "");
}

TEST_F(LiveContextTest, OneContextPerProcessMarkedForOthers) {
    msSuContext& context = msSuContext::Instance();
    // Comparing addresses proves one shared object, not two equal ones.
    EXPECT_EQ(&msSuContext::Instance(), &context);
    EXPECT_TRUE(LiveSyncMarkerExists());
}

}  // namespace
