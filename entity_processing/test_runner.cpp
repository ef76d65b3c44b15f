#include "entity_processing/test_runner.h"

#include <memory>
#include <string>

#include "entity_processing/ruby_access.h"
#include "entity_processing/test_port.h"
#include "platform/ruby_protect.h"
#include "platform/udp_socket.h"

namespace pellicor {

namespace {

// Set by the first enable_test_port; only the main thread reads it.
CmdHandler* g_active_handler = nullptr;

CmdHandler& Handler() {
    // Lives until the extension is unloaded; its destructor stops the port.
    static CmdHandler handler;
    return handler;
}

// False when the command ran but did not do its work.
bool RunInRuby(const TestCommand& command) {
    const VALUE impl = Global("$orvexConverter_cmdImplement");
    if (command.name == kOpenScene) {
        // The host answers false for a file it cannot open: the scene the timings that
        // follow were meant for is not there, so the command is logged as failed.
        const VALUE opened = Call(TopConstant("Sketchup"), "open_file", {Utf8String(command.argument)});
        if (!RTEST(opened)) {
            ConsoleWrite("Test command " + command.name + " failed: the host could not open \"" + command.argument + "\"\n");
            return false;
        }
    } else if (command.name == kStartSync) {
        Call(impl, "start");
    } else if (command.name == kStopSync) {
        Call(impl, "stop");
    } else if (command.name == kSyncLight) {
        Call(impl, "view_switch", {Qfalse});
        Call(impl, "view_switch", {Qtrue});
    } else if (command.name == kSyncScenes) {
        Call(impl, "send_scenes");
    }
    return true;
}

std::string DescribeRubyError(VALUE error) {
    std::string text = rb_obj_classname(error);
    try {
        const VALUE message = Call(error, "message");
        if (RB_TYPE_P(message, T_STRING)) {
            text += ": ";
            text.append(RSTRING_PTR(message), static_cast<std::size_t>(RSTRING_LEN(message)));
        }
    } catch (const platform::RubyError&) {
        rb_set_errinfo(Qnil);
    }
    return text;
}

}  // namespace

VALUE EnableTestPort(int argc, VALUE* argv) {
    std::string address = kTestPortAddress;
    std::uint16_t port = kTestPort;
    platform::Protect([&] {
        if (argc > 2) rb_raise(rb_eArgError, "wrong number of arguments (given %d, expected 0..2)", argc);
        if (argc >= 1 && !NIL_P(argv[0])) {
            VALUE text = argv[0];
            address = StringValueCStr(text);
        }
        if (argc >= 2 && !NIL_P(argv[1])) {
            const long value = NUM2LONG(argv[1]);
            if (value < 0 || value > 65535) rb_raise(rb_eRangeError, "test port %ld is not a UDP port", value);
            port = static_cast<std::uint16_t>(value);
        }
        return Qnil;
    });
    std::uint32_t ipv4 = 0;
    if (!platform::ParseIpv4(address, ipv4)) {
        platform::Protect([&] {
            rb_raise(rb_eArgError, "test port address %s is not an IPv4 address", address.c_str());
            return Qnil;
        });
    }
    CmdHandler& handler = Handler();
    g_active_handler = &handler;
    handler.RegisterCommands();
    if (!handler.StartServer(ipv4, port)) return Qnil;
    return INT2FIX(handler.Port());
}

VALUE RunTest() {
    if (g_active_handler == nullptr) return Qnil;
    // An error that is not a StandardError (an exit, an interrupt) is logged with the
    // command and then raised again once the command's time is written.
    int reraise = 0;
    g_active_handler->RunNextCommand([&](const TestCommand& command) {
        try {
            return RunInRuby(command);
        } catch (const platform::RubyError& e) {
            const VALUE error = rb_errinfo();
            const bool is_exception = RB_TYPE_P(error, T_OBJECT) && RTEST(rb_obj_is_kind_of(error, rb_eException));
            const bool is_standard = is_exception && RTEST(rb_obj_is_kind_of(error, rb_eStandardError));
            std::string description = is_standard ? DescribeRubyError(error)
                                      : is_exception ? std::string(rb_obj_classname(error))
                                                     : "a non-local exit";
            if (is_standard) {
                rb_set_errinfo(Qnil);
            } else {
                reraise = e.state;
            }
            ConsoleWrite("Test command " + command.name + " failed: " + description + "\n");
            return false;
        }
    });
    if (reraise != 0) throw platform::RubyError{reraise};
    return Qnil;
}

void StopTestPort() {
    if (g_active_handler != nullptr) g_active_handler->StopServer();
}

}  // namespace pellicor
