#pragma once
// Loading a shared library by path and finding its functions by name, as the Windows
// code does with LoadLibraryEx and GetProcAddress. Libraries the system loads this way
// (the renderer's plug-in library, the progress library) come from paths the Ruby
// scripts supply, so a load may fail for reasons outside the system: the error text
// says which path and why.
#include <string>

namespace platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads the library (its dependencies resolved now, its symbols kept to itself). On
    // failure the result is not loaded() and *error, when given, holds the reason.
    static SharedLibrary Open(const std::string& path, std::string* error = nullptr);

    bool loaded() const { return handle_ != nullptr; }
    // The address of an exported symbol; null when absent or when nothing is loaded.
    void* symbol(const char* name) const;

    // Keeps the library in the process for good: the handle is dropped without unloading,
    // for code whose function pointers must stay valid until the process ends.
    void leak() { handle_ = nullptr; }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace platform
