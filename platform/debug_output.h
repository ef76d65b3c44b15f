#pragma once
// The process's debugger output. On the host platform this is the debugger channel that
// any thread may write to; here it is a thread-safe sink that writes nowhere unless
// ORVEX_DEBUG_LOG names a file ("-" for standard error), so trace lines cost nothing in
// normal runs and tests can read the exact text through ScopedDebugCapture. The file is
// appended to when it is a regular file of this user's (made when absent); a link at the
// name, a FIFO, a device or a folder gives one line on standard error and no trace, and
// a failed write loses its text: tracing never waits or fails the traced work.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using DebugSink = std::function<void(std::string_view)>;

// Writes the text as it is: no prefix, no line break added.
void DebugOutput(std::string_view text);

// Replaces the active sink and returns the previous one. An empty sink restores the
// environment-selected default.
DebugSink SetDebugSink(DebugSink sink);

// Collects every text written to the debugger output while it lives.
class ScopedDebugCapture {
public:
    ScopedDebugCapture();
    ~ScopedDebugCapture();
    ScopedDebugCapture(const ScopedDebugCapture&) = delete;
    ScopedDebugCapture& operator=(const ScopedDebugCapture&) = delete;

    std::vector<std::string> texts() const;
    std::string joined() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    DebugSink previous_;
};

}  // namespace platform
