#include "platform/debug_output.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/atomic_file.h"

namespace platform {
namespace {

struct SinkState {
    std::mutex mutex;
    DebugSink custom;
    int fd = -1;
    bool opened = false;

    // Opened lazily so a process that never traces never touches the file system. Opened
    // as logs are (never waiting on a FIFO, never through a link, only a regular file of
    // ours), since it is opened under the lock every tracing thread waits on; a name that
    // is refused gives one line on standard error and no trace.
    int defaultFd() {
        if (!opened) {
            opened = true;
            const char* target = std::getenv("ORVEX_DEBUG_LOG");
            if (target && *target) {
                if (std::string_view(target) == "-") {
                    fd = STDERR_FILENO;
                } else {
                    std::string why;
                    fd = OpenLogForAppend(target, 0644, &why);
                    if (fd < 0) WarnLogNotUsed("ORVEX_DEBUG_LOG", target, why);
                }
            }
        }
        return fd;
    }
};

// Never destroyed: threads may still trace while static destructors run at exit.
SinkState& state() {
    static SinkState* s = new SinkState();
    return *s;
}

}  // namespace

void DebugOutput(std::string_view text) {
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.custom) {
        s.custom(text);
        return;
    }
    // A failed write (a full disk) loses the text; tracing never fails the traced work.
    if (const int fd = s.defaultFd(); fd >= 0) (void)AppendToLog(fd, text);
}

DebugSink SetDebugSink(DebugSink sink) {
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    DebugSink previous = std::move(s.custom);
    s.custom = std::move(sink);
    return previous;
}

ScopedDebugCapture::ScopedDebugCapture() {
    previous_ = SetDebugSink([this](std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.emplace_back(text);
    });
}

ScopedDebugCapture::~ScopedDebugCapture() { SetDebugSink(std::move(previous_)); }

std::vector<std::string> ScopedDebugCapture::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

std::string ScopedDebugCapture::joined() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& t : texts_) all += t;
    return all;
}

void ScopedDebugCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}

}  // namespace platform
