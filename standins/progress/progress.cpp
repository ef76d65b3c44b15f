#include "standins/progress/progress.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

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
    std::lock_guard<std::mutex> lock(g_record_mutex);
    if (std::FILE* f = std::fopen(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}
