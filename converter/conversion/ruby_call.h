// Calls from C++ into Ruby.
//
// A Ruby error unwinds with longjmp, which would skip the destructors of every C++ frame
// between the raise and Ruby's handler. So every call into Ruby goes through these
// helpers: the call runs under rb_protect from a frame that owns no C++ object, and a
// Ruby error comes out as a RubyError exception that unwinds the C++ frames the normal
// way. Ruby may only be called on a thread the interpreter knows (the host's main thread);
// anywhere else the helpers throw std::logic_error instead of touching it.
#pragma once

#include <ruby.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

// A Ruby error caught at a protected call; what() is "<class>: <message>". The Ruby
// error itself has been cleared by the time this is thrown.
class RubyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the calling thread may call Ruby: the interpreter runs and knows this thread.
bool RubyIsCallable();

// Runs fn(arg) under rb_protect. fn must own no C++ object that needs destroying, since a
// Ruby error jumps straight out of it. Throws RubyError on a Ruby error.
// Interrupts that reached this thread while it was in native code (a signal's trap, a
// Thread#raise) run first, in a protected call of their own: Ruby would run them at the
// first check inside fn, and what they raise would pass for fn's error and cost its
// work (a step that gives the host back its state). What they raise is kept for
// TakeKeptRubyInterruption, and fn runs all the same.
VALUE ProtectedRubyCall(VALUE (*fn)(VALUE), VALUE arg);

// receiver.method(*args), protected.
VALUE CallRuby(VALUE receiver, const char* method, std::initializer_list<VALUE> args = {});

// The top-level module of that name, created empty when absent, as the extension's
// scripts are reached. A constant of that name that is not a module is a RubyError.
VALUE RubyModule(const char* name);

// scope::name (rb_const_get), protected; a missing constant is a RubyError.
VALUE RubyConstant(VALUE scope, const char* name);

// The value of a global variable ("$name"), nil when it was never set.
VALUE RubyGlobal(const char* name);

// A new String of the text's bytes, tagged UTF-8.
VALUE RubyUtf8String(std::string_view text);

// The bytes of a String; anything else raises Ruby's TypeError (as a RubyError), the
// way Ruby's own string conversion refuses it.
std::string StringFromRuby(VALUE value);

// Takes the pending Ruby error (rb_errinfo) as "<class>: <message>" and clears it.
// Used right after rb_protect reported a non-zero state. An exception that is not a
// StandardError (SystemExit from exit or abort, SignalException and Interrupt for SIGTERM
// and SIGINT, NoMemoryError...) is the process being told to stop, not an error of the
// code called, which Ruby's own rescue would not catch either: it is also kept, for
// TakeKeptRubyInterruption, so that catching it on the way does not swallow it.
std::string TakeRubyErrorText();

// What a trap, an exit or an interrupt raised into a protected call on this Ruby thread
// (the first one kept by TakeRubyErrorText or by ProtectedRubyCall's look at pending
// interrupts), or nil; forgotten once taken. The wrapped methods raise it once they have
// left their C++ frames, in place of their own result.
VALUE TakeKeptRubyInterruption();

// On the interpreter's thread: whether a signal (or an exit, an interrupt) waits to be
// delivered there, kept by a protected call or still pending in the interpreter (which
// delivers it at its next check). False on any other thread. A wait of the main thread
// ends early when it is true.
bool RubySignalPending();
