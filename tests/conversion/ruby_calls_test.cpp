// The queue and the log with the interpreter running: Ruby errors stop at the converter's
// own frames, whoever raised them.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "platform/debug_output.h"
#include "tests/conversion/ruby_test_env.h"

namespace {

using ruby_test::Eval;
using ruby_test::ScriptLog;

class RubyCallsTest : public ruby_test::RubyTest {
protected:
    void SetUp() override {
        RubyTest::SetUp();
        // A drain returns how many tasks it ran, so the loop ends on an empty queue. Tasks left by
        // an earlier test would otherwise add to the drain counts and PendingCount checks here.
        while (DrainMainThreadQueue() != 0) {
        }
    }
};

// Counts destructor runs, to show that a Ruby error did not jump over a C++ frame.
struct Sentinel {
    std::atomic<int>* destroyed;
    ~Sentinel() { ++*destroyed; }
};

TEST_F(RubyCallsTest, ARubyErrorBecomesACxxExceptionAfterTheCxxFramesUnwound) {
    std::atomic<int> destroyed{0};
    std::string message;
    try {
        // Lives inside the try block, so its destructor has to run while the exception leaves the
        // block, before the handler is entered. Ruby's own raise is a longjmp, which would skip it
        // and leave the count at 0.
        Sentinel sentinel{&destroyed};
        CallRuby(rb_mKernel, "raise", {rb_eArgError, RubyUtf8String("bad value")});
    } catch (const RubyError& e) {
        message = e.what();
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(message, "ArgumentError: bad value");
    // nil means no Ruby error is still pending; a leftover one could be taken for the failure of a
    // later call.
    EXPECT_TRUE(NIL_P(rb_errinfo()));
}

TEST_F(RubyCallsTest, HelpersReachTheScriptsAndRefuseWhatIsNotThere) {
    Eval("OrvexScripts.model_file_identifier = 'site.skp'");
    VALUE protocol = RubyConstant(RubyModule("OrvexConv"), "SYNC_PROTOCOL");
    EXPECT_EQ(StringFromRuby(CallRuby(protocol, "model_file_identifier")), "site.skp");
    EXPECT_TRUE(RB_TYPE_P(RubyGlobal("$orvexConverter_material_map"), T_HASH));
    EXPECT_TRUE(NIL_P(RubyGlobal("$orvex_never_set")));

    EXPECT_THROW(StringFromRuby(INT2FIX(3)), RubyError) << "a non-String where a String is relied on";
    EXPECT_THROW(RubyConstant(rb_cObject, "OrvexNoSuchConstant"), RubyError);
    // The constant exists but holds an Integer, so finding the name is not enough for RubyModule.
    Eval("OrvexNotAModule = 1");
    EXPECT_THROW(RubyModule("OrvexNotAModule"), RubyError);
    // A module the scripts never defined is created empty, as the extension finds it.
    EXPECT_TRUE(RB_TYPE_P(RubyModule("OrvexFreshModule"), T_MODULE));

    std::string off_thread;
    std::thread([&] {
        try {
            RubyModule("OrvexMessage");
        } catch (const std::logic_error& e) {
            // Only logic_error is caught: another type would leave the thread function and end the
            // process.
            off_thread = e.what();
        }
    }).join();
    EXPECT_FALSE(off_thread.empty()) << "Ruby is never touched off the main thread";
}

// Whatever the function raises, a caller blocked on another thread is released and the
// tasks after it run; a Ruby error is reported on the debugger output.
TEST_F(RubyCallsTest, BlockedCallersAreReleasedWhateverTheirFunctionRaised) {
    struct Case {
        const char* name;
        std::function<void()> fn;
        // Null marks the exception that carries no text: no output is checked for it, and the
        // direct call must let it through.
        const char* debug_text;
    };
    const Case cases[] = {
        {"Ruby error, unprotected", [] { rb_raise(rb_eRuntimeError, "raw raise"); },
         "[OrvexConverter Log] Ruby error in a main-thread task: RuntimeError: raw raise\n"},
        {"Ruby error through the helpers", [] { CallRuby(rb_mKernel, "raise", {RubyUtf8String("helper raise")}); },
         "[OrvexConverter Log] RuntimeError: helper raise\n"},
        {"standard", [] { throw std::runtime_error("std"); }, "[OrvexConverter Log] std\n"},
        {"non-standard", [] { throw 1; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedDebugCapture capture;
        // Atomic because the worker sets it; next_ran is plain because its task runs in the drain,
        // on this thread.
        std::atomic<bool> returned{false};
        bool next_ran = false;
        std::thread worker([&] {
            RunOnMainThread(c.fn);
            returned = true;
        });
        while (MainThreadQueue::Instance().PendingCount() == 0) std::this_thread::yield();
        // Posted only once the worker's task is pending, so it stands behind the raising one and
        // shows that the drain goes on after the error. Both count, hence 2.
        PostToMainThread([&] { next_ran = true; });
        EXPECT_EQ(DrainMainThreadQueue(), 2u);
        worker.join();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(next_ran);
        EXPECT_TRUE(NIL_P(rb_errinfo()));
        if (c.debug_text != nullptr) {
            EXPECT_NE(capture.joined().find(c.debug_text), std::string::npos) << capture.joined();
        }

        // The same function called on the main thread: only a non-standard exception
        // reaches the caller, and no Ruby error is left pending.
        capture.clear();
        bool rethrown = false;
        try {
            // No drain follows before the checks: on the main thread the function runs inside the
            // call. Queued and waited for, it would block the only thread able to drain.
            RunOnMainThread(c.fn);
        } catch (int) {
            rethrown = true;
        }
        EXPECT_EQ(rethrown, c.debug_text == nullptr);
        EXPECT_TRUE(NIL_P(rb_errinfo()));
        if (c.debug_text != nullptr) {
            EXPECT_NE(capture.joined().find(c.debug_text), std::string::npos) << capture.joined();
        }
        // Empties what the failures may have posted. A leftover task would end the next case's
        // wait before its worker had queued anything, and upset the count of 2.
        while (DrainMainThreadQueue() != 0) {
        }
    }
}

TEST_F(RubyCallsTest, LogLinesReachTheScriptsInPostingOrderAtTheNextDrain) {
    ConverterLog("first");
    // Joined before the next line is posted, which fixes the order of the three.
    std::thread([] { ConverterLog("from a worker"); }).join();
    // Eight bytes with a NUL after the third: the scripts receive the text up to it, "cut".
    PostLogToRuby(std::string("cut\0here", 8));
    EXPECT_TRUE(ScriptLog().empty());
    DrainMainThreadQueue();
    EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"OrvexMessage.orvex_puts(\"first\", 0)",
                                                     "OrvexMessage.orvex_puts(\"from a worker\", 0)",
                                                     "OrvexMessage.orvex_puts(\"cut\", 0)"}));
}

TEST_F(RubyCallsTest, ARaisingOrvexPutsIsReportedAndTheNextLineStillArrives) {
    Eval("OrvexScripts.raise_on('OrvexMessage', 'orvex_puts', ArgumentError.new('scripts broke'), times: 1)");
    platform::ScopedDebugCapture capture;
    ConverterLog("lost line");
    ConverterLog("next line");
    DrainMainThreadQueue();
    EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"OrvexMessage.orvex_puts(\"lost line\", 0)",
                                                     "OrvexMessage.orvex_puts(\"next line\", 0)"}));
    EXPECT_NE(capture.joined().find("[OrvexConverter Log] OrvexMessage.orvex_puts failed: ArgumentError: scripts broke\n"),
              std::string::npos)
        << capture.joined();
    EXPECT_EQ(MainThreadQueue::Instance().PendingCount(), 0u) << "the failure feeds no new line back";
}

}  // namespace
