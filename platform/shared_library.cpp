/*
 * Owns one dlopen handle at a time: Open returns an object holding it or an empty one, a move
 * leaves the source null, and the destructor closes what is still held.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // The library held so far may be unloaded here, so function pointers taken from it must no
        // longer be called.
        if (handle_) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary SharedLibrary::Open(const std::string& path, std::string* error) {
    if (path.empty()) {
        // dlopen(nullptr or "") would hand back the main program instead of failing.
        if (error) *error = "empty library path";
        return SharedLibrary();
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) {
            // dlerror clears its message as it returns it, so it is called once and the result
            // kept.
            const char* why = dlerror();
            *error = why ? why : ("cannot load " + path);
        }
        return SharedLibrary();
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return dlsym(handle_, name);
}

}  // namespace platform
