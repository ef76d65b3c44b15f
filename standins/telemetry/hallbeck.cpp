#include "standins/telemetry/hallbeck.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"

namespace {

using nlohmann::json;

std::mutex g_record_mutex;

int ConfiguredResult() {
  const char* text = std::getenv("HALLBECK_RESULT");
  if (text == nullptr) return 0;
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// JSON has no infinities or NaN; a narrowed double can be either, and a test must still
// be able to tell them from a missing value.
json FloatJson(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return static_cast<double>(value);
}

json PropertiesJson(const DataTrackingProperties& properties) {
  json out = json::object();
  for (const auto& [key, value] : properties) {
    json entry;
    std::visit(
        [&entry](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            entry = {{"kind", "text"}, {"value", v}};
          } else if constexpr (std::is_same_v<T, int>) {
            entry = {{"kind", "int"}, {"value", v}};
          } else if constexpr (std::is_same_v<T, float>) {
            entry = {{"kind", "float"}, {"value", FloatJson(v)}};
          } else if constexpr (std::is_same_v<T, bool>) {
            entry = {{"kind", "bool"}, {"value", v}};
          } else {
            entry = {{"kind", "texts"}, {"value", v}};
          }
        },
        value);
    out[key] = std::move(entry);
  }
  return out;
}

// One line per call, written with a single append so concurrent callers (threads or
// processes sharing the file) never interleave within a line.
void Record(const json& call) {
  const char* path = std::getenv("HALLBECK_RECORD_FILE");
  if (path == nullptr || *path == '\0') return;
  // Texts arrive as raw bytes; the record replaces bytes that are not UTF-8 rather than
  // dropping the call.
  std::string line = call.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  // Opened as logs are: a FIFO nobody reads, a link or anything but a regular file of
  // ours gives a line on standard error, never a wait or a failed call.
  std::lock_guard<std::mutex> lock(g_record_mutex);
  platform::AppendToNamedLog("HALLBECK_RECORD_FILE", path, line);
}

}  // namespace

int InitDataTracking(int id, std::string name, DataTrackingProperties properties) {
  Record({{"function", "InitDataTracking"},
          {"id", id},
          {"name", std::move(name)},
          {"properties", PropertiesJson(properties)}});
  return ConfiguredResult();
}

int ReportDataTracking(std::string event, DataTrackingProperties properties, bool flag) {
  Record({{"function", "ReportDataTracking"},
          {"event", std::move(event)},
          {"properties", PropertiesJson(properties)},
          {"flag", flag}});
  return ConfiguredResult();
}

int FlushDataTracking() {
  Record({{"function", "FlushDataTracking"}});
  return ConfiguredResult();
}

int DestroyDataTracking() {
  Record({{"function", "DestroyDataTracking"}});
  return ConfiguredResult();
}
