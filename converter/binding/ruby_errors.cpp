#include "converter/binding/ruby_errors.h"

#include <new>
#include <stdexcept>

VALUE OrvexNativeErrorToRuby(const char* what) {
    return rb_exc_new_cstr(rb_eRuntimeError, what && *what ? what : "Unknown exception");
}

VALUE OrvexContainerErrorToRuby() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return rb_exc_new_cstr(rb_eNoMemError, "failed to allocate memory");
    } catch (const std::length_error& e) {
        return rb_exc_new_cstr(rb_eRangeError, e.what());
    } catch (const std::out_of_range& e) {
        return rb_exc_new_cstr(rb_eIndexError, e.what());
    } catch (const std::invalid_argument& e) {
        return rb_exc_new_cstr(rb_eArgError, e.what());
    } catch (const std::exception& e) {
        return OrvexNativeErrorToRuby(e.what());
    } catch (...) {
        return OrvexNativeErrorToRuby(nullptr);
    }
}
