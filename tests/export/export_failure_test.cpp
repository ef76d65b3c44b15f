// Every way an export can fail: the result is false, nothing is at the output path (nor
// beside it), no work folder is left, the open model has its active path and selection
// back, no plug-in session is alive and the stage reads "".
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "converter/binding/export_seam.h"
#include "converter/conversion/main_thread_queue.h"
#include "platform/debug_output.h"
#include "tests/export/export_fixture.h"

namespace exporttest {
namespace {

class ExportFailureTest : public ExportTest {
public:
    void SetUp() override {
        ExportTest::SetUp();
        // An open path and a selection inside it: the export clears both and must give
        // them back.
        table = nullptr;
        for (orvex_host::Instance* i : house->root->instances)
            if (i->name == "Kitchen table") table = i;
        ASSERT_TRUE(table);
        ASSERT_TRUE(house->setActivePath({table}));
        ASSERT_FALSE(table->definition->entities->instances.empty());
        house->select(table->definition->entities->instances.front());
        selectionBefore = SelectionIds();
        ASSERT_FALSE(selectionBefore.empty());
    }

    orvex_host::Instance* table = nullptr;
};

struct FailureCase {
    const char* name;
    int strategy;
    std::function<void(ExportFailureTest&)> arrange;
    // The export itself; by default the open model to out / "house.zizodo".
    std::function<bool(ExportFailureTest&, const SuCacheSettings&)> run;
};

bool OpenModel(ExportFailureTest& t, const SuCacheSettings& s) {
    return RunOpenModelExport(GetExportProgress(), s, M(t.house.get()));
}

}  // namespace

TEST_F(ExportFailureTest, EveryFailureLeavesNothingBehind) {
    const FailureCase cases[] = {
        {"unwritable output path, single package", 0, nullptr, nullptr},
        {"unwritable output path, multi-part", 1, nullptr, nullptr},
        {"unloadable model file", 1, nullptr,
         [](ExportFailureTest& t, const SuCacheSettings& s) {
             return RunModelFileExport(GetExportProgress(), (t.scratch / "missing.json").string(), s);
         }},
        {"missing temporary folder", 0, [](ExportFailureTest& t) { ::setenv("TMPDIR", (t.scratch / "gone").c_str(), 1); },
         nullptr},
        {"save failing in the plug-in, single package", 0, [](ExportFailureTest&) { orvex_plugin::FailNextSaves(1); },
         nullptr},
        {"save failing in the plug-in, one part", 2, [](ExportFailureTest&) { orvex_plugin::FailNextSaves(1); }, nullptr},
        // A call the library could not carry out leaves its session short of a node's
        // triangles; the package it would save is not the model.
        {"triangles lost inside the plug-in, single package", 0,
         [](ExportFailureTest&) { orvex_plugin::FailNextCalls("MaxAddTriangles", 1); }, nullptr},
        {"triangles lost inside the plug-in, one part", 2,
         [](ExportFailureTest&) { orvex_plugin::FailNextCalls("MaxAddTriangles", 1); }, nullptr},
        {"host exception inside Collect Data", 0,
         [](ExportFailureTest&) { orvex_host::InjectThrow("SUModelGetAllMaterials", 1); }, nullptr},
        {"part strategy 7", 7, nullptr, nullptr},
        {"part strategy -1", -1, nullptr, nullptr},
        {"part strategy 3 from a file", 3, nullptr,
         [](ExportFailureTest&, const SuCacheSettings& s) {
             return RunModelFileExport(GetExportProgress(), HousePath(), s);
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool unwritable = std::string(c.name).rfind("unwritable", 0) == 0;
        const fs::path file = unwritable ? out / "no such folder" / "house.zizodo" : out / "house.zizodo";
        if (c.arrange) c.arrange(*this);
        SuCacheSettings s = Settings(c.strategy, file);
        s.with_additional_json = true;
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(c.run ? c.run(*this, s) : OpenModel(*this, s));
        // Every failure says what it was.
        EXPECT_NE(log.joined().find("[OrvexConverter Log] Export: "), std::string::npos) << log.joined();
        ::setenv("TMPDIR", tmp.c_str(), 1);
        orvex_host::ClearInjectedThrows();
        orvex_plugin::FailNextSaves(0);
        orvex_plugin::FailNextCalls("", 0);
        EXPECT_EQ(Listing(out), std::vector<std::string>{});
        ExpectLeftClean({table->id});
    }
}

// The work root lies in the shared temporary folder: a link planted at its name, or a
// folder another user made there, is not used, so nothing is written or removed where it
// leads.
TEST_F(ExportFailureTest, AWorkRootThatIsNotOursIsRefused) {
    const fs::path root = tmp / "OrvexSyncExport";
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(elsewhere / "kept");
    struct Plant {
        const char* name;
        std::function<void()> make;
    } plants[] = {
        {"a link", [&] { fs::create_symlink(elsewhere, root); }},
        {"another user's folder", [&] { fs::create_directory(root); ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0); }},
        {"a file", [&] { std::ofstream(root) << "x"; }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        fs::remove_all(root);
        p.make();
        platform::ScopedDebugCapture log;
        EXPECT_FALSE(OpenModel(*this, Settings(0, out / "house.zizodo")));
        EXPECT_NE(log.joined().find("Export: failed: the work folder cannot be made in"), std::string::npos)
            << log.joined();
        EXPECT_EQ(Listing(out), std::vector<std::string>{});
        EXPECT_EQ(Listing(elsewhere), std::vector<std::string>{"kept"});
    }
    fs::remove_all(root);
    EXPECT_TRUE(OpenModel(*this, Settings(0, out / "house.zizodo"))) << "a root of our own is made again";
}

// An export started while another runs is refused at once, whichever way either came in;
// the running one is not disturbed and completes.
TEST_F(ExportFailureTest, ASecondExportWhileOneRunsIsRefused) {
    ExportProgressRecord& progress = GetExportProgress();
    const fs::path first = out / "first.zizodo";
    ASSERT_TRUE(StartOpenModelExport(progress, Settings(0, first), M(house.get())));
    // The running export waits for the main thread (its selection snapshot) until the
    // next drain: it is surely running now.
    while (MainThreadQueue::Instance().PendingCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ExportRunning());
    const fs::path second = out / "second.zizodo";
    EXPECT_FALSE(RunOpenModelExport(progress, Settings(0, second), M(house.get())));
    EXPECT_FALSE(RunModelFileExport(progress, HousePath(), Settings(1, second)));
    EXPECT_FALSE(StartOpenModelExport(progress, Settings(0, second), M(house.get())));
    EXPECT_NE(progress.snapshot().stage, "") << "the refusals leave the running export's stage alone";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (progress.lastAsyncExport.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        DrainMainThreadQueue();
    ASSERT_EQ(progress.lastAsyncExport.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(progress.lastAsyncExport.get());
    EXPECT_EQ(Listing(out), std::vector<std::string>{"first.zizodo"});
    ExpectLeftClean({table->id});
}

}  // namespace exporttest

namespace exporttest {
namespace {

// An asynchronous export seen from the main thread: its stages come in the order of the
// pipeline, and the active path it cleared survives garbage collections while it is held
// (the export waits for the main thread between clearing and restoring it).
TEST_F(ExportFailureTest, AnAsynchronousExportShowsItsStagesAndKeepsThePathThroughCollections) {
    const std::vector<std::string> order = {"Started", "Preparing", "Build merge mapping", "Build part mapping",
                                            "Pre work", "Collect Data", "Build cache files", "Build orvexa file",
                                            "Build Additional Json", ""};
    ExportProgressRecord& progress = GetExportProgress();
    SuCacheSettings s = Settings(1, out / "async.zizodo");
    s.with_additional_json = true;
    ASSERT_TRUE(StartOpenModelExport(progress, s, M(house.get())));
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (progress.lastAsyncExport.wait_for(std::chrono::microseconds(200)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        const std::string stage = progress.snapshot().stage;
        if (seen.empty() || seen.back() != stage) seen.push_back(stage);
        rb_gc();
        DrainMainThreadQueue();
    }
    ASSERT_EQ(progress.lastAsyncExport.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(progress.lastAsyncExport.get());
    seen.push_back(progress.snapshot().stage);
    // What was seen is the pipeline's order with stages skipped, never reordered.
    size_t at = 0;
    for (const std::string& stage : seen) {
        if (stage.empty() && at == 0) continue;  // before the task set its first stage
        while (at < order.size() && order[at] != stage) ++at;
        EXPECT_LT(at, order.size()) << "stage \"" << stage << "\" out of order";
    }
    // The export waits for the main thread in these stages, so they are always seen.
    for (const char* stage : {"Preparing", "Collect Data", "Build orvexa file"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), stage), seen.end()) << stage;
    EXPECT_EQ(Listing(out), (std::vector<std::string>{"async.json", "async.zizodo"}));
    ExpectLeftClean({table->id});
}

}  // namespace
}  // namespace exporttest

namespace exporttest {
namespace {

// The scripts start the next export as soon as the stage reads "": an export that is only
// letting go of its claim then is waited for (briefly), one in a stage is not.
TEST_F(ExportFailureTest, AnExportFinishingIsWaitedForBrieflyARunningOneIsNot) {
    ExportProgressRecord& progress = GetExportProgress();
    {
        ExportClaim held = ExportClaim::TryClaim();
        ASSERT_TRUE(held);
        progress.setStage("Collect Data", 0, 3);
        EXPECT_FALSE(RunOpenModelExport(progress, Settings(0, out / "busy.zizodo"), M(house.get())));
        EXPECT_EQ(progress.snapshot().stage, "Collect Data");
        progress.setStage("", 1);
    }
    ExportClaim finishing = ExportClaim::TryClaim();
    ASSERT_TRUE(finishing);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finishing = ExportClaim();
    });
    EXPECT_TRUE(RunOpenModelExport(progress, Settings(0, out / "next.zizodo"), M(house.get())));
    release.join();
    EXPECT_EQ(Listing(out), std::vector<std::string>{"next.zizodo"});
    ExpectLeftClean({table->id});
}

}  // namespace
}  // namespace exporttest
