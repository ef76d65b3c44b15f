// The live update's messages to the Ruby scripts, kept apart from the update so that the
// interpreter's headers meet none of the scene-sync headers.
#include <exception>
#include <string>

#include "converter/conversion/converter_log.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "converter/services/live_update.h"

namespace {

// A script that raises is the scripts' business: its error is logged and the drain (and
// so the tick) goes on with the next task.
template <class Call>
void PostScriptCall(const char* what, Call call) {
    PostToMainThread([what, call = std::move(call)] {
        try {
            call();
        } catch (const std::exception& e) {
            ConverterLog(std::string(what) + " failed: " + e.what());
        }
    });
}

}  // namespace

void PostStartDone(double seconds) {
    PostScriptCall("$orvexConverter_cmdImplement.on_start_done", [seconds] {
        VALUE command = RubyGlobal("$orvexConverter_cmdImplement");
        if (!NIL_P(command)) CallRuby(command, "on_start_done", {rb_float_new(seconds)});
    });
}

void PostStopOnException(const std::string& state) {
    PostScriptCall("OrvexRizuVizo.stop_on_exception", [state] {
        CallRuby(RubyModule("OrvexRizuVizo"), "stop_on_exception", {RubyUtf8String(state)});
    });
}

void PostShowWaitingLivePause() {
    PostScriptCall("OrvexRizuVizo.show_waiting_live_pause",
                   [] { CallRuby(RubyModule("OrvexRizuVizo"), "show_waiting_live_pause"); });
}

bool MainThreadSignalPending() { return RubySignalPending(); }
