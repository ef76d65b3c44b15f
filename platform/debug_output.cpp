#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

struct SinkState {
    std::mutex mutex;
    DebugSink custom;
    std::FILE* file = nullptr;
    bool opened = false;

    // Opened lazily so a process that never traces never touches the file system.
    std::FILE* defaultFile() {
        if (!opened) {
            opened = true;
            const char* target = std::getenv("ORVEX_DEBUG_LOG");
            if (target && *target) {
                if (std::string_view(target) == "-")
                    file = stderr;
                else
                    file = std::fopen(target, "a");
            }
        }
        return file;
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
    if (std::FILE* f = s.defaultFile()) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
    }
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
