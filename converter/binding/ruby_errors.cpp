#include "converter/binding/ruby_errors.h"

VALUE OrvexNativeErrorToRuby(const char* what) {
    return rb_exc_new_cstr(rb_eRuntimeError, what && *what ? what : "Unknown exception");
}
