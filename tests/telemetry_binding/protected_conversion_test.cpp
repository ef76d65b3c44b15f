// A Ruby error during argument conversion must leave no C++ object behind, and a C++
// error must not unwind through Ruby's own frames. Both show in the number of live
// operator-new blocks, which this program counts, around conversions run inside an
// embedded interpreter.
#include <ruby.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "telemetry_binding/ruby_protect.h"
#include "telemetry_binding/tracking_conversion.h"

namespace {
std::atomic<long> g_live_blocks{0};
std::atomic<long> g_fail_after{-1};  // allocations left before operator new throws; -1 never
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_after.load() == 0) throw std::bad_alloc();
  if (g_fail_after.load() > 0) --g_fail_after;
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  ++g_live_blocks;
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --g_live_blocks;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using fennimet::Protect;
using fennimet::RubyBoundary;
using fennimet::RubyError;

VALUE Eval(const char* code) {
  int state = 0;
  VALUE value = rb_eval_string_protect(code, &state);
  EXPECT_EQ(state, 0) << code;
  return value;
}

// Runs fn, expecting it to report a Ruby error of the given class; clears the error.
template <class F>
void ExpectRubyError(VALUE error_class, F fn, const char* what) {
  bool raised = false;
  try {
    fn();
  } catch (const RubyError& e) {
    raised = e.state != 0;
  }
  ASSERT_TRUE(raised) << what;
  VALUE error = rb_errinfo();
  EXPECT_TRUE(RTEST(rb_obj_is_kind_of(error, error_class)))
      << what << ": got " << rb_obj_classname(error);
  rb_set_errinfo(Qnil);
}

TEST(ProtectedConversion, RubyErrorsReleaseTheCxxObjectsAlreadyBuilt) {
  // Long values so each converted text owns a heap block; the bad Integer comes last.
  VALUE properties = Eval("{ 'first' => 'a' * 200, 'second' => 'b' * 200, 'big' => 2**64 }");
  VALUE raising_to_str = Eval("o = Object.new; def o.to_str; raise KeyError, 'k'; end; o");
  const long before = g_live_blocks.load();

  ExpectRubyError(rb_eRangeError, [&] { fennimet::ToTrackingProperties(properties); }, "properties");
  ExpectRubyError(rb_eKeyError, [&] { fennimet::ToTrackingText(raising_to_str); }, "text");
  ExpectRubyError(rb_eTypeError, [&] { fennimet::ToTrackingId(rb_str_new_cstr("12")); }, "id");
  // The boundary keeps its own objects out of the jump too: an error raised after the body
  // built a string must still find that string freed.
  ExpectRubyError(rb_eRangeError, [&] {
    Protect([&] {
      return RubyBoundary([&] {
        std::string held(300, 'h');
        return fennimet::ToTrackingProperties(properties).empty() ? Qtrue : Qfalse;
      });
    });
  }, "boundary");

  EXPECT_EQ(g_live_blocks.load(), before);
  RB_GC_GUARD(properties);
  RB_GC_GUARD(raising_to_str);
}

TEST(ProtectedConversion, CxxErrorsEndTheIterationInsideRuby) {
  VALUE properties = Eval("{ 'first' => 'a' * 200, 'second' => 'b' * 200, 'third' => 'c' * 200 }");
  const long before = g_live_blocks.load();
  g_fail_after = 3;  // fails while building the second or third pair
  EXPECT_THROW(fennimet::ToTrackingProperties(properties), std::bad_alloc);
  g_fail_after = -1;
  EXPECT_EQ(g_live_blocks.load(), before);

  // Had the exception unwound through rb_hash_foreach, the Hash would still count as
  // being iterated and refuse new keys.
  int state = 0;
  rb_protect([](VALUE hash) { return rb_hash_aset(hash, rb_str_new_cstr("fourth"), INT2FIX(4)); },
             properties, &state);
  EXPECT_EQ(state, 0);
  rb_set_errinfo(Qnil);
  EXPECT_EQ(fennimet::ToTrackingProperties(properties).size(), 4u);
  RB_GC_GUARD(properties);
}

TEST(ProtectedConversion, BoundaryTurnsCxxExceptionsIntoRubyErrors) {
  struct Case {
    const char* name;
    VALUE (*body)();
    VALUE error_class;
    const char* message;
  };
  const Case cases[] = {
      {"runtime_error", [] () -> VALUE { throw std::runtime_error("telemetry failed"); },
       rb_eRuntimeError, "telemetry failed"},
      {"bad_alloc", [] () -> VALUE { throw std::bad_alloc(); }, rb_eNoMemError, nullptr},
      {"value", [] () -> VALUE { return INT2FIX(-7); }, Qnil, nullptr},
  };
  for (const Case& c : cases) {
    if (c.error_class == Qnil) {
      EXPECT_EQ(Protect([&] { return RubyBoundary(c.body); }), INT2FIX(-7)) << c.name;
      continue;
    }
    ExpectRubyError(c.error_class, [&] { Protect([&] { return RubyBoundary(c.body); }); }, c.name);
  }
  // the message survives the C++ exception it came from
  try {
    Protect([] { return RubyBoundary([]() -> VALUE { throw std::runtime_error("kept text"); }); });
  } catch (const RubyError&) {
  }
  VALUE message = rb_funcall(rb_errinfo(), rb_intern("message"), 0);
  EXPECT_EQ(std::string(RSTRING_PTR(message), RSTRING_LEN(message)), "kept text");
  rb_set_errinfo(Qnil);
}

}  // namespace

// The interpreter does not free all of its heap at exit; in the AddressSanitizer build
// those blocks are its business, not leaks of ours. The blocks this program's conversions
// own are checked by the live-block counts above.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libruby\n";
}

int main(int argc, char** argv) {
  RUBY_INIT_STACK;
  ruby_init();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ruby_cleanup(0);
  return result;
}
