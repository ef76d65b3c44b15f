// The live update's messages to the Ruby scripts, kept apart from the update so that the
// interpreter's headers meet none of the scene-sync headers.
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "converter/services/live_update.h"

void PostStartDone(double seconds) {
    PostToMainThread([seconds] {
        VALUE command = RubyGlobal("$orvexConverter_cmdImplement");
        if (!NIL_P(command)) CallRuby(command, "on_start_done", {rb_float_new(seconds)});
    });
}

void PostStopOnException(const std::string& state) {
    PostToMainThread([state] { CallRuby(RubyModule("OrvexRizuVizo"), "stop_on_exception", {RubyUtf8String(state)}); });
}
