// The Ruby module Kestrune. The value classes and MeshConverter come from their headers;
// what Ruby must see differently from the plain generated glue is set here.
//
// A new MeshConverter method is a static member declared in mesh_converter.h and defined
// in mesh_converter.cpp; it becomes a singleton method with the binding's argument checks
// and error texts. Only what differs from that goes here: a Ruby arity of its own (see
// the render-state names at the end), one wrapper under several names, a parameter that
// takes any Ruby object (declare it as VALUE).
%module(directors="1") Kestrune

%{
#include <stdexcept>
#include <string>

#include "converter/binding/interpreter_exit.h"
#include "converter/binding/mesh_converter.h"
#include "converter/binding/native_to_ruby.h"
#include "converter/binding/ruby_errors.h"
#include "converter/conversion/main_thread_queue.h"
#include "converter/conversion/ruby_call.h"
#include "converter/services/export_settings.h"

// Every TypeError text of the glue below, the vectors' included, is made by the binding's
// own function: SWIG's runtime calls the argument's inspect unprotected (ruby_errors.h).
#define Ruby_Format_TypeError OrvexFormatTypeError
%}

%include <std_string.i>
%include <stdint.i>
// FloatVector and IntVector, with their own %exception.
%include "converter/binding/vectors.i"

// A native exception must not unwind through the interpreter's frames, and a Ruby error
// must not jump out of a C++ handler: the exception is caught here and its Ruby error
// raised once the handler has been left (a director's error is already a Ruby error, a
// call off the main thread that would wait for it a ThreadError, any other a
// RuntimeError).
// Every method first makes sure that the threads it may start are stopped at interpreter
// exit (interpreter_exit.h says why once at load is not enough).
%exception {
  ArmInterpreterExitStop();
  VALUE orvex_native_error = Qnil;
  try {
    $action
  } catch (const Swig::DirectorException& e) {
    orvex_native_error = e.getError();
  } catch (const OffMainThreadError& e) {
    orvex_native_error = rb_exc_new_cstr(rb_eThreadError, e.what());
  } catch (const std::exception& e) {
    orvex_native_error = OrvexNativeErrorToRuby(e.what());
  } catch (...) {
    orvex_native_error = OrvexNativeErrorToRuby(nullptr);
  }
  // What a trap, an exit or an interrupt raised into a call into Ruby on the way (an
  // export's host calls, the scripts' notices that run inside on_sync and on_tick) is
  // raised now that the method has cleaned up, in place of its own result or error, as
  // Ruby would have raised it there.
  {
    const VALUE orvex_kept = TakeKeptRubyInterruption();
    if (!NIL_P(orvex_kept)) orvex_native_error = orvex_kept;
  }
  if (!NIL_P(orvex_native_error)) {
    $cleanup
    rb_exc_raise(orvex_native_error);
  }
}

// Text arguments. A Ruby error skips the C++ destructors of the wrapper's frame, so no
// argument may own a copy while another argument can still fail: the text is only checked
// while the arguments are converted (nil gives no text: a TypeError for a by-value
// parameter, an "invalid null reference" ArgumentError for a reference) and copied once
// every argument has passed.
%fragment("OrvexCheckText", "header", fragment=SWIG_AsPtr_frag(std::string)) %{
namespace {
// SWIG_OK when the object gives a text, SWIG_NullReferenceError when it gives none (nil),
// else the conversion's error.
int OrvexCheckText(VALUE input) {
  std::string *ptr = 0;
  const int res = SWIG_AsPtr_std_string(input, &ptr);
  if (SWIG_IsNewObj(res)) delete ptr;
  if (!SWIG_IsOK(res)) return res;
  return ptr ? SWIG_OK : SWIG_NullReferenceError;
}
}  // namespace
%}
%typemap(in, fragment="OrvexCheckText") std::string (VALUE text_input = Qnil) {
  const int res = OrvexCheckText($input);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res == SWIG_NullReferenceError ? SWIG_TypeError : res),
                        Ruby_Format_TypeError("", "$type", "$symname", $argnum, $input));
  }
  text_input = $input;
}
%typemap(check) std::string {
  std::string *ptr = 0;
  const int res = SWIG_AsPtr_std_string(text_input$argnum, &ptr);
  if (ptr) {
    $1 = *ptr;
    if (SWIG_IsNewObj(res)) delete ptr;
  }
}
%typemap(in, fragment="OrvexCheckText") const std::string & (int res = SWIG_OLDOBJ, VALUE text_input = Qnil) {
  const int checked = OrvexCheckText($input);
  if (checked == SWIG_NullReferenceError) {
    SWIG_exception_fail(SWIG_ValueError, Ruby_Format_TypeError("invalid null reference ", "$type", "$symname", $argnum, $input));
  }
  if (!SWIG_IsOK(checked)) {
    SWIG_exception_fail(SWIG_ArgError(checked), Ruby_Format_TypeError("", "$type", "$symname", $argnum, $input));
  }
  text_input = $input;
}
%typemap(check) const std::string & {
  res$argnum = SWIG_AsPtr_std_string(text_input$argnum, &$1);
}
%typemap(freearg) const std::string & {
  if (SWIG_IsNewObj(res$argnum)) delete $1;
}

// The settings overloads of export_zizodo: nil passes the type check, so that it reaches
// the settings form and its "invalid null reference" error instead of the overload error.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) const SuCacheSettings & {
  void *vptr = 0;
  $1 = SWIG_CheckState(SWIG_ConvertPtr($input, &vptr, $descriptor(SuCacheSettings *), 0));
}

// Live sync lifecycle: the layers of on_layers_change arrive as any Ruby object. All of it
// is checked before anything is kept, so that a raise leaves no C++ object behind: it must
// be an Array, and each element an Integer (or what Ruby's integer conversion takes); a
// small integer is taken as the 32-bit id, others through that conversion. The conversion
// runs Ruby code and raises from inside the interpreter, which would jump over this
// frame unseen by the address sanitizer: it runs under rb_protect, once for each element,
// and its error is raised again from here.
%{
namespace {
VALUE OrvexLayerNumbers(VALUE layers) {
  const VALUE numbers = rb_ary_new();
  for (long i = 0; i < RARRAY_LEN(layers); ++i) {
    const VALUE element = rb_ary_entry(layers, i);
    rb_ary_push(numbers, FIXNUM_P(element) ? element : LONG2NUM(NUM2LONG(element)));
  }
  return numbers;
}
}  // namespace
%}
%typemap(in) const std::vector<int32_t>& layer_ids (std::vector<int32_t> ids) {
  if (!RB_TYPE_P($input, T_ARRAY)) SWIG_exception_fail(SWIG_TypeError, "Expected an array");
  int layers_state = 0;
  VALUE numbers = rb_protect(OrvexLayerNumbers, $input, &layers_state);
  if (layers_state != 0) rb_jump_tag(layers_state);
  for (long i = 0; i < RARRAY_LEN(numbers); ++i) ids.push_back(static_cast<int32_t>(NUM2LONG(rb_ary_entry(numbers, i))));
  RB_GC_GUARD(numbers);
  $1 = &ids;
}
%typemap(freearg) const std::vector<int32_t>& layer_ids ""

// Ruby cannot change the thumbnail switch.
%ignore SuCacheSettings::skip_thumbnail;
%ignore ExportProgressRecord;
%ignore GetExportProgress;

// The render-state names are defined below with Ruby's own arity 0.
%ignore MeshConverter::RENDER_STATE_OK;
%ignore MeshConverter::RENDER_STATE_CANCEL;
%ignore MeshConverter::RENDER_STATE_RENDERING;
%ignore MeshConverter::RENDER_STATE_NOT_OPEN;
%ignore MeshConverter::RENDER_STATE_WAIT;
%ignore MeshConverter::RENDER_STATE_MODEL_INVALID;

%feature("director") INativeToRuby;

%include "converter/services/export_settings.h"
%include "converter/binding/mesh_converter.h"
%include "converter/binding/native_to_ruby.h"

%{
namespace {
VALUE OrvexRenderStateText(const std::string& text) { return rb_str_new(text.data(), static_cast<long>(text.size())); }
VALUE OrvexRenderStateOk(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_OK()); }
VALUE OrvexRenderStateCancel(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_CANCEL()); }
VALUE OrvexRenderStateRendering(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_RENDERING()); }
VALUE OrvexRenderStateNotOpen(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_NOT_OPEN()); }
VALUE OrvexRenderStateWait(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_WAIT()); }
VALUE OrvexRenderStateModelInvalid(VALUE) { return OrvexRenderStateText(MeshConverter::RENDER_STATE_MODEL_INVALID()); }
}  // namespace
%}

%init %{
  {
    VALUE klass = SwigClassMeshConverter.klass;
    rb_define_singleton_method(klass, "RENDER_STATE_OK", VALUEFUNC(OrvexRenderStateOk), 0);
    rb_define_singleton_method(klass, "RENDER_STATE_CANCEL", VALUEFUNC(OrvexRenderStateCancel), 0);
    rb_define_singleton_method(klass, "RENDER_STATE_RENDERING", VALUEFUNC(OrvexRenderStateRendering), 0);
    rb_define_singleton_method(klass, "RENDER_STATE_NOT_OPEN", VALUEFUNC(OrvexRenderStateNotOpen), 0);
    rb_define_singleton_method(klass, "RENDER_STATE_WAIT", VALUEFUNC(OrvexRenderStateWait), 0);
    rb_define_singleton_method(klass, "RENDER_STATE_MODEL_INVALID", VALUEFUNC(OrvexRenderStateModelInvalid), 0);
  }
%}

// Live sync lifecycle: undo and redo are the commit's no-op under other names.
%init %{
  rb_define_singleton_method(SwigClassMeshConverter.klass, "on_undo", VALUEFUNC(_wrap_MeshConverter_on_commit), -1);
  rb_define_singleton_method(SwigClassMeshConverter.klass, "on_redo", VALUEFUNC(_wrap_MeshConverter_on_commit), -1);
%}

// Threads this module starts are stopped and joined when the interpreter ends.
%init %{
  ArmInterpreterExitStop();
%}
