// The telemetry library Hallbeck, as the extensions see it: four functions taking every
// argument by value and answering with an int whose meaning is the library's own.
//
// This build carries a stand-in for it. Each call is appended as one JSON line to the
// file named by HALLBECK_RECORD_FILE (nothing is recorded when it is unset), and every
// function answers with the integer in HALLBECK_RESULT (0 when unset or not an integer).
// Both variables are read at every call, so a test can change them between calls. The
// record is a regular file of this user's, made when absent; a link at the name, a FIFO,
// a device or a folder (or a failed write) loses the record and gives one line on
// standard error for that name, never a wait or a failed call.
#pragma once

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#if defined(HALLBECK_BUILDING)
#define HALLBECK_API __attribute__((visibility("default")))
#else
#define HALLBECK_API
#endif

using DataTrackingPropertyValue = std::variant<std::string, int, float, bool, std::vector<std::string>>;
using DataTrackingProperties = std::unordered_map<std::string, DataTrackingPropertyValue>;

// Deliberately C++ linkage: the library exports these under their full signatures, so a
// caller built against different argument types fails to link instead of misbehaving.
HALLBECK_API int InitDataTracking(int id, std::string name, DataTrackingProperties properties);
HALLBECK_API int ReportDataTracking(std::string event, DataTrackingProperties properties, bool flag);
HALLBECK_API int FlushDataTracking();
HALLBECK_API int DestroyDataTracking();
