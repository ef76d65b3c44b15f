// The embedded interpreter of the C++ suites that call Ruby.
//
// A suite registered with orvex_add_ruby_gtest (tests/conversion/CMakeLists.txt) runs
// with a main that starts Ruby on the main thread before any test, with the build's
// extension folder and the scripts stand-in on the load path and "sketchup" (the host's
// Ruby API) and "orvex_scripts" already required. Tests run on that same thread, so the
// converter's main thread is the interpreter's.
#pragma once

#include <ruby.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruby_test {

// Evaluates Ruby code at top level. A Ruby error fails the current test (with the
// error's class and message) and gives nil.
VALUE Eval(const std::string& code);

// Evaluates code and returns "<class>: <message>" of the error it raised, or "" when it
// raised nothing.
std::string ErrorOf(const std::string& code);

// value.inspect.
std::string Inspect(VALUE value);

// The scripts stand-in's calls so far, as "Receiver.method(args inspected)" lines.
std::vector<std::string> ScriptLog();

// Starts each test with the scripts stand-in reset: no calls, default results, nothing
// told to raise.
class RubyTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace ruby_test
