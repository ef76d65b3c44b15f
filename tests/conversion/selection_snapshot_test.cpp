// The selection snapshot and the model-file identifier: what the converter reads of the
// host's Ruby API besides the edit path.
#include <gtest/gtest.h>

#include "converter/conversion/model_queries.h"
#include "converter/conversion/selection_snapshot.h"
#include "host_ruby_fixture.h"
#include "platform/debug_output.h"

using namespace convtest;
using ruby_test::Eval;

namespace {

// Checks, against a live Ruby interpreter, that selection queries are answered from a native
// snapshot while one is held and from the live Ruby selection when it is empty. The fixture places
// three instances of one definition; the tests change the model's selection directly, then
// collect, query, restore or clear the snapshot, in that order. Counting Ruby calls around a query
// tells which of the two paths answered it. A last test, independent of the snapshot, checks how
// the model-file identifier is turned into text.
class SelectionTest : public HostRubyTest {
protected:
    void SetUp() override {
        HostRubyTest::SetUp();
        Definition* def = model->addDefinition("Chair");
        e5 = PlaceWithIds(*model, model->root, def, 5, 10005);
        e7 = PlaceWithIds(*model, model->root, def, 7, 10007);
        e9 = PlaceWithIds(*model, model->root, def, 9, 10009);
    }

    // Counts every Ruby method call (in Ruby or in C) while fn runs, less what starting
    // and stopping the count costs.
    template <class F>
    long RubyCallsDuring(F fn) {
        // The closing Eval starts while tracing is still on, so its own set_trace_func(nil) is
        // counted too and even an empty run does not give zero. A counter that is not a small
        // integer gives -1.
        auto counted = [&](auto inner) {
            Eval("$ruby_calls = 0; set_trace_func(proc { |event, *| $ruby_calls += 1 if event == 'call' || event == 'c-call' })");
            inner();
            const VALUE n = Eval("set_trace_func(nil); $ruby_calls");
            return FIXNUM_P(n) ? FIX2LONG(n) : -1;
        };
        // Measuring an empty callable through the same lambda gives that fixed cost; subtracting
        // it lets the tests demand exactly 0.
        const long baseline = counted([] {});
        return counted(fn) - baseline;
    }

    // Keeps the order of the selection, which the restore check depends on, and holds the model's
    // lock only while copying.
    std::vector<int32_t> SelectedIds() {
        std::vector<int32_t> ids;
        std::shared_lock lock(model->mutex);
        for (Entity* e : model->selection) ids.push_back(e->id);
        return ids;
    }

    // Named after the ids they are placed with; the fixture does not free them.
    Instance *e5, *e7, *e9;
};

TEST_F(SelectionTest, ASnapshotAnswersWithoutRuby) {
    model->select(e5);
    model->select(e9);
    CollectSelection();
    model->clearSelection();  // as leaving the edit context does during an export

    // Each flag starts as the opposite of what is expected, so a query that never assigned it
    // would fail the checks below.
    bool five = false, seven = true;
    EXPECT_EQ(RubyCallsDuring([&] {
                  five = IsSelected(E(e5));
                  seven = IsSelected(E(e7));
              }),
              0);
    EXPECT_TRUE(five);
    EXPECT_FALSE(seven);
    // Worker threads answer from the snapshot without waiting for the main thread.
    EXPECT_EQ(std::async(std::launch::async, [&] { return std::make_pair(IsSelected(E(e9)), IsSelected(E(e7))); }).get(),
              std::make_pair(true, false));
    // The main thread was blocked in get() while the worker asked, so a query needing it could not
    // have finished; the empty queue shows that nothing was posted either.
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 0u);

    // The remembered entities are kept out of reach of ordinary Ruby code.
    EXPECT_NE(ruby_test::ErrorOf("Kestrune.instance_variable_get('export_mem_selection')"), "");
    // Ruby refuses an instance variable name without a leading @, hence the error expected above.
    // The name with @ is legal, and nil shows that nothing is stored under it.
    EXPECT_TRUE(NIL_P(Eval("Kestrune.instance_variable_get(:@export_mem_selection)")));

    // Restoring adds to what is selected now.
    model->select(e7);
    RestoreSelection();
    // Entity 7 was selected by hand, then 5 and 9 were appended in the order they were collected.
    EXPECT_EQ(SelectedIds(), (std::vector<int32_t>{7, 5, 9}));

    ClearSelectionSnapshot();
    // The snapshot of 5 and 9 had answered false for 7; once it is dropped the same query reaches
    // Ruby, where 7 is selected.
    EXPECT_GT(RubyCallsDuring([&] { seven = IsSelected(E(e7)); }), 0);
    EXPECT_TRUE(seven);
}

TEST_F(SelectionTest, AnEmptySnapshotAsksTheLiveSelectionOnTheMainThread) {
    CollectSelection();  // nothing selected: the snapshot stays empty
    model->select(e7);
    const auto answers = OnWorker([&] { return std::make_pair(IsSelected(E(e7)), IsSelected(E(e5))); });
    EXPECT_EQ(answers, std::make_pair(true, false));
    EXPECT_GT(RubyCallsDuring([&] { EXPECT_TRUE(IsSelected(E(e7))); }), 0);
}

TEST_F(SelectionTest, ARubyErrorKeepsThePreviousSnapshotAndIsLogged) {
    model->select(e5);
    CollectSelection();
    model->clearSelection();
    // The live selection is now 9 and the snapshot 5, so the two sources give opposite answers to
    // both queries below.
    model->select(e9);
    // Each entry breaks the read at a different point: an element access that raises, a count that
    // is no number, a list conversion that raises, an element that is nil, and a missing module.
    const char* patches[] = {
        "HostPatch.patch(Sketchup::Selection, :at) { |i| raise IndexError, 'gone' }",
        "HostPatch.patch(Sketchup::Selection, :count) { 'many' }",
        "HostPatch.patch(Sketchup::Selection, :to_a) { raise 'no list' }",
        "HostPatch.patch(Sketchup::Selection, :at) { |i| nil }",
        "Object.send(:remove_const, :Kestrune)",
    };
    for (const char* patch : patches) {
        SCOPED_TRACE(patch);
        const std::string log = LogUnderPatch(patch, [] { CollectSelection(); });
        EXPECT_NE(log.find("[OrvexConverter Log] CollectSelection: the selection could not be read: "), std::string::npos) << log;
        // Had the failed read emptied the snapshot, the queries would fall back to Ruby: the count
        // would rise above 0 and the answers would swap.
        EXPECT_EQ(RubyCallsDuring([&] {
                      EXPECT_TRUE(IsSelected(E(e5)));
                      EXPECT_FALSE(IsSelected(E(e9)));
                  }),
                  0);
        EXPECT_TRUE(NIL_P(rb_errinfo()));
    }

    // The live fallback: a raising selection is logged and counts as not selected.
    ClearSelectionSnapshot();
    // The snapshot has to be cleared first, or the query would be answered without ever reaching
    // the patched count.
    Eval("HostPatch.patch(Sketchup::Selection, :count) { raise 'host busy' }");
    platform::ScopedDebugCapture capture;
    // Entity 9 really is selected, so false can only come from the handled error.
    EXPECT_FALSE(OnWorker([&] { return IsSelected(E(e9)); }));
    EXPECT_NE(capture.joined().find("IsSelected: the selection could not be read: RuntimeError: host busy"), std::string::npos);
}

TEST_F(SelectionTest, ModelFileIdentifier) {
    struct Case {
        const char* setup;
        // Compared byte for byte as UTF-8: U+00E9 must arrive as C3 A9 and U+1F600 as F0 9F 98 80.
        std::string expected;
        // A nil identifier is an ordinary absence and falls back silently, while 42 or a raising
        // getter falls back with a log line. An object with to_str counts as text.
        bool logged;
    } cases[] = {
        {"OrvexScripts.model_file_identifier = 'C:/site/house.skp'", "C:/site/house.skp", false},
        {"OrvexScripts.model_file_identifier = nil", "Default file name", false},
        {"OrvexScripts.model_file_identifier = \"caf\\u00e9 \\u{1F600}.skp\"", "caf\xC3\xA9 \xF0\x9F\x98\x80.skp", false},
        {"o = Object.new; def o.to_str; 'by to_str'; end; OrvexScripts.model_file_identifier = o", "by to_str", false},
        {"OrvexScripts.model_file_identifier = 42", "Default file name", true},
        {"OrvexScripts.raise_on('OrvexConv::SYNC_PROTOCOL', 'model_file_identifier', RuntimeError.new('scripts broke'))",
         "Default file name", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        Eval("OrvexScripts.reset!");
        Eval(c.setup);
        platform::ScopedDebugCapture capture;
        EXPECT_EQ(GetModelFileIdentifier(false), c.expected);
        EXPECT_EQ(OnWorker([] { return GetModelFileIdentifier(true); }), c.expected);
        // One capture spans both calls, so this tells whether at least one of them logged, not
        // that both did.
        EXPECT_EQ(capture.joined().find("[OrvexConverter Log] GetModelFileIdentifier: ") != std::string::npos, c.logged) << capture.joined();
        EXPECT_TRUE(NIL_P(rb_errinfo()));
    }
}

}  // namespace
