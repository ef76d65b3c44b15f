#include "standins/progress/progress.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/utf16.h"

namespace {

std::mutex g_record_mutex;

}  // namespace

extern "C" void updateProgress(int percent, int total, const char16_t* text, int mode) {
    const char* path = std::getenv("ORVEX_PROGRESS_RECORD_FILE");
    if (path == nullptr || *path == '\0') return;
    nlohmann::json record = {{"percent", percent}, {"total", total}, {"mode", mode}};
    record["text"] = text ? nlohmann::json(platform::Utf16ToUtf8(text)) : nlohmann::json(nullptr);
    const std::string line = record.dump() + "\n";
    // Opened as logs are: a FIFO nobody reads, a link or anything but a regular file of
    // ours gives a line on standard error, never a wait or a failed call.
    std::lock_guard<std::mutex> lock(g_record_mutex);
    platform::AppendToNamedLog("ORVEX_PROGRESS_RECORD_FILE", path, line);
}
