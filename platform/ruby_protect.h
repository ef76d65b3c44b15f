// Running Ruby calls that may raise from C++ code, for every extension of the system.
// Header only: the platform library itself does not link Ruby; the extensions that
// include this do.
//
// A Ruby exception unwinds with longjmp, which would skip the destructors of every C++
// object between the raise and Ruby's handler. So every Ruby call that may raise runs
// under rb_protect from a frame that holds no C++ objects itself; the caller sees the
// pending Ruby error as a RubyError exception, lets its C++ objects go the normal way,
// and re-raises only at the Ruby boundary (RubyBoundary), once nothing is left alive.
#pragma once

#include <ruby.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// A Ruby error caught by rb_protect, carried across C++ frames to the boundary.
struct RubyError {
  int state;
};

namespace detail {

template <class F>
struct ProtectedCall {
  F* fn;
  VALUE result;
  std::exception_ptr error;
};

// Runs inside rb_protect: a C++ exception must not cross Ruby's C frames, so it is kept
// and rethrown once rb_protect has returned.
template <class F>
VALUE RunProtected(VALUE arg) {
  auto* call = reinterpret_cast<ProtectedCall<F>*>(arg);
  try {
    call->result = (*call->fn)();
  } catch (...) {
    call->error = std::current_exception();
  }
  return Qnil;
}

}  // namespace detail

// Calls fn (returning VALUE) under rb_protect; a Ruby error becomes RubyError.
template <class F>
VALUE Protect(F&& fn) {
  detail::ProtectedCall<std::remove_reference_t<F>> call{&fn, Qnil, nullptr};
  int state = 0;
  rb_protect(&detail::RunProtected<std::remove_reference_t<F>>, reinterpret_cast<VALUE>(&call), &state);
  if (state != 0) throw RubyError{state};
  if (call.error) std::rethrow_exception(call.error);
  return call.result;
}

// The outermost frame of a Ruby method written in C++: runs body (returning VALUE) and
// turns whatever it threw into a Ruby exception after the C++ frames are gone.
template <class F>
VALUE RubyBoundary(F&& body) {
  int state = 0;
  VALUE exception_class = Qnil;
  // Message copied out of the C++ exception before it is destroyed; a fixed buffer so
  // nothing needing a destructor is alive when rb_raise jumps.
  char message[256] = {0};
  VALUE result = Qnil;
  try {
    result = body();
  } catch (const RubyError& e) {
    state = e.state;
  } catch (const std::bad_alloc&) {
    exception_class = rb_eNoMemError;
  } catch (const std::exception& e) {
    exception_class = rb_eRuntimeError;
    std::snprintf(message, sizeof message, "%s", e.what());
  } catch (...) {
    exception_class = rb_eRuntimeError;
    std::snprintf(message, sizeof message, "%s", "unknown C++ exception");
  }
  if (state != 0) rb_jump_tag(state);
  if (exception_class == rb_eNoMemError) rb_memerror();
  if (exception_class != Qnil) rb_raise(exception_class, "%s", message);
  return result;
}

}  // namespace platform
