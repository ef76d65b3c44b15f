// Fennimet: the Ruby module OrvexCommonUtils, through which the extension's scripts report
// usage events to the telemetry library. The binding keeps no state; each call converts
// its arguments, hands copies to the library and returns the library's int unchanged.
#include <ruby.h>

#include <string>
#include <utility>

#include "standins/telemetry/hallbeck.h"
#include "telemetry_binding/ruby_protect.h"
#include "telemetry_binding/tracking_conversion.h"

namespace fennimet {
namespace {

// Every argument is converted before the library is called, so an invalid one raises
// without the library having seen anything of the call.
VALUE InitDataTrackingMethod(VALUE, VALUE id, VALUE name, VALUE properties) {
  return RubyBoundary([&] {
    const int tracking_id = ToTrackingId(id);
    std::string text = ToTrackingText(name);
    DataTrackingProperties map = ToTrackingProperties(properties);
    return INT2NUM(InitDataTracking(tracking_id, std::move(text), std::move(map)));
  });
}

VALUE ReportDataTrackingMethod(VALUE, VALUE event, VALUE properties, VALUE flag) {
  return RubyBoundary([&] {
    std::string text = ToTrackingText(event);
    DataTrackingProperties map = ToTrackingProperties(properties);
    return INT2NUM(ReportDataTracking(std::move(text), std::move(map), RTEST(flag)));
  });
}

VALUE FlushDataTrackingMethod(VALUE) {
  return RubyBoundary([] { return INT2NUM(FlushDataTracking()); });
}

VALUE DestroyDataTrackingMethod(VALUE) {
  return RubyBoundary([] { return INT2NUM(DestroyDataTracking()); });
}

}  // namespace
}  // namespace fennimet

extern "C" __attribute__((visibility("default"))) void Init_Fennimet(void) {
  VALUE utils = rb_define_module("OrvexCommonUtils");
  rb_define_module_function(utils, "init_data_tracking",
                            RUBY_METHOD_FUNC(fennimet::InitDataTrackingMethod), 3);
  rb_define_module_function(utils, "report_data_tracking",
                            RUBY_METHOD_FUNC(fennimet::ReportDataTrackingMethod), 3);
  rb_define_module_function(utils, "flush_data_tracking",
                            RUBY_METHOD_FUNC(fennimet::FlushDataTrackingMethod), 0);
  rb_define_module_function(utils, "destroy_data_tracking",
                            RUBY_METHOD_FUNC(fennimet::DestroyDataTrackingMethod), 0);
}
